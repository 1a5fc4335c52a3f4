#include "engine/state/event_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/state/tx_cache.h"
#include "engine/types/events.h"

namespace state {
namespace {

struct Recorder : events::Fireable {
  std::vector<std::string> names;
  void FireEvent(const std::string& event, const events::EventData&) override {
    names.push_back(event);
  }
};

events::EventData CallEvent(size_t input, size_t output) {
  auto msg = std::make_shared<types::EventMsgCall>();
  msg->CallData = std::make_shared<types::CallData>();
  msg->CallData->Data.assign(input, 0xAB);
  msg->Return.assign(output, 0xCD);
  return events::EventData(msg);
}

TEST(EventBudget, DropsCallEventsPastTheBlockBound) {
  Recorder rec;
  EventBudget budget(&rec);
  const uint64_t mib = 1 << 20;
  // 63 MiB pass, the next 2 MiB would pass the bound and are dropped, 1 MiB still fits.
  budget.FireEvent("big", CallEvent(63 * mib, 0));
  budget.FireEvent("over", CallEvent(mib, mib));
  budget.FireEvent("fits", CallEvent(mib / 2, mib / 2));
  budget.FireEvent("full", CallEvent(1, 0));
  // Events without a call payload always pass.
  budget.FireEvent("Bond", events::EventData(std::make_shared<int>(1)));
  budget.FireEvent("empty call", CallEvent(0, 0));
  EXPECT_EQ(rec.names, (std::vector<std::string>{"big", "fits", "Bond", "empty call"}));
  EXPECT_EQ(budget.Spent(), EventBudget::kMaxBlockCallEventBytes);
  EXPECT_EQ(budget.Dropped(), 2u);

  EventBudget none(nullptr);
  none.FireEvent("x", CallEvent(1, 1));  // no sink: nothing to deliver to, no crash
}

}  // namespace
}  // namespace state
