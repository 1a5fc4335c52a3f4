#include "engine/state/event_budget.h"

#include <memory>

#include "engine/events/event_cache.h"
#include "engine/types/events.h"

namespace state {
namespace {

// The largest record an event holds besides its payload: a call event with its call data,
// their two shared blocks, the event's name and the cache's entry, and the four 20-byte
// strings (caller, callee, origin, transaction id) on the heap.
constexpr uint64_t kCallEventRecordBytes = sizeof(types::EventMsgCall) + sizeof(types::CallData) +
                                           2 * 16 + sizeof(std::string) +
                                           sizeof(events::EventData) + 64 + 4 * 32;
static_assert(kCallEventRecordBytes <= EventBudget::kEventOverheadBytes);
static_assert(EventBudget::kEventOverheadBytes >= 256);

// The bytes an event holds beyond its fixed record.
uint64_t payloadBytes(const events::EventData& data) {
  if (const auto* call = std::any_cast<std::shared_ptr<types::EventMsgCall>>(&data)) {
    if (!*call) return 0;
    uint64_t n = (*call)->Return.size();
    if ((*call)->CallData) n += (*call)->CallData->Data.size();
    return n;
  }
  if (const auto* tx = std::any_cast<std::shared_ptr<types::EventMsgCallTx>>(&data)) {
    return *tx ? (*tx)->Return.size() : 0;
  }
  return 0;
}

}  // namespace

void EventBudget::FireEvent(const std::string& event, const events::EventData& data) {
  if (inner_ == nullptr) return;
  const uint64_t n = kEventOverheadBytes + payloadBytes(data);
  if (n > kMaxBlockEventBytes - spent_) {
    ++dropped_;
    return;
  }
  spent_ += n;
  inner_->FireEvent(event, data);
}

}  // namespace state
