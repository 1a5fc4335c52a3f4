#include "engine/events/event_cache.h"

#include "engine/common/error.h"

namespace events {

EventCache::EventCache(Fireable* evsw) : evsw_(evsw) {
  if (evsw_ == nullptr) throw common::Panic("EventCache needs a switch to flush into");
  events_.reserve(kReserve);
}

EventCache NewEventCache(Fireable* evsw) { return EventCache(evsw); }

void EventCache::FireEvent(const std::string& event, const EventData& data) {
  events_.push_back(eventInfo{event, data});
}

void EventCache::Flush() {
  // Taken out first: a listener that fires into this cache must not grow the buffer being
  // walked.
  std::vector<eventInfo> batch;
  batch.reserve(kReserve);
  batch.swap(events_);
  for (const auto& ei : batch) evsw_->FireEvent(ei.event, ei.msg);
}

}  // namespace events
