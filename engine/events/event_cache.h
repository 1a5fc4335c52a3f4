// events::EventCache: holds events back until a block is committed.
//
// Block execution fires into a cache; consensus flushes it into the switch only after the
// block is committed, so listeners never see events of a block that is thrown away. A cache
// is filled and flushed by one thread and has no lock.
#pragma once

#include <string>
#include <vector>

#include "engine/events/fireable.h"

namespace events {

class EventCache : public Fireable {
 public:
  // REQUIRES: evsw is not null and outlives the cache.
  explicit EventCache(Fireable* evsw);

  // Buffers the event; nothing is delivered.
  void FireEvent(const std::string& event, const EventData& data) override;
  // Fires every buffered event through evsw in the order they were fired, and empties the
  // buffer. Events fired into this cache by the flushed listeners wait for the next flush.
  void Flush();

  size_t Size() const { return events_.size(); }

 private:
  struct eventInfo {
    std::string event;
    EventData msg;
  };

  // A block's events fit without regrowing the buffer.
  static constexpr size_t kReserve = 1000;

  Fireable* evsw_;
  std::vector<eventInfo> events_;
};

EventCache NewEventCache(Fireable* evsw);

}  // namespace events
