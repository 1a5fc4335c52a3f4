#include "engine/state/event_budget.h"

#include <memory>

#include "engine/types/events.h"

namespace state {
namespace {
// The bytes an event holds beyond its fixed fields.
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
  uint64_t n = payloadBytes(data);
  if (n > 0) {
    if (n > kMaxBlockCallEventBytes - spent_) {
      ++dropped_;
      return;
    }
    spent_ += n;
  }
  inner_->FireEvent(event, data);
}

}  // namespace state
