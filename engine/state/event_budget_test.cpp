#include "engine/state/event_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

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

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kOverhead = EventBudget::kEventOverheadBytes;

TEST(EventBudget, CountsEachEventsRecordAndPayload) {
  Recorder rec;
  EventBudget budget(&rec);
  // 63 MiB of payload pass; 2 MiB more would pass the bound; what is left then fits an
  // event whose payload and record fill it exactly; after that not even an empty one fits.
  budget.FireEvent("big", CallEvent(63 * kMiB, 0));
  budget.FireEvent("over", CallEvent(kMiB, kMiB));
  budget.FireEvent("fits", CallEvent(kMiB / 2, kMiB / 2 - 2 * kOverhead));
  budget.FireEvent("full", CallEvent(0, 0));
  budget.FireEvent("Bond", events::EventData(std::make_shared<int>(1)));
  EXPECT_EQ(rec.names, (std::vector<std::string>{"big", "fits"}));
  EXPECT_EQ(budget.Spent(), EventBudget::kMaxBlockEventBytes);
  EXPECT_EQ(budget.Dropped(), 3u);

  EventBudget none(nullptr);
  none.FireEvent("x", CallEvent(1, 1));  // no sink: nothing to deliver to, no crash
}

TEST(EventBudget, EventsWithoutPayloadAreBoundedToo) {
  // A loop of CREATE(0,0,0) fires a call event with no input and no output per account.
  Recorder rec;
  EventBudget budget(&rec);
  const events::EventData empty = CallEvent(0, 0);
  const uint64_t fired = 1200000;
  for (uint64_t i = 0; i < fired; ++i) budget.FireEvent("Acc/X/Receive", empty);
  const uint64_t held = EventBudget::kMaxBlockEventBytes / kOverhead;
  EXPECT_EQ(rec.names.size(), held);
  EXPECT_EQ(budget.Dropped(), fired - held);
  EXPECT_EQ(budget.Spent(), held * kOverhead);
}

}  // namespace
}  // namespace state
