#include "kelvodb/event_subs.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/common/clock.h"
#include "kelvodb/api_test_util.h"

namespace kelvodb {
namespace {

using testing::Api;

// Waits (in real time) until the reaper thread sleeps on the fake clock.
void waitForReaper(common::FakeClock& clock) {
  for (int i = 0; i < 2000 && clock.Waiters() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Moves the fake clock to the reaper's next wake-up (reaperTimeout on) and waits until that
// sweep is done.
void sweep(common::FakeClock& clock, EventSubscriptions& subs) {
  waitForReaper(clock);
  uint64_t before = subs.Sweeps();
  ASSERT_TRUE(clock.AdvanceToNextDeadline());
  for (int i = 0; i < 2000 && subs.Sweeps() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(subs.Sweeps(), before);
}

TEST(EventSubscriptionsTest, ReaperDropsWhatNobodyPolls) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Api api;
  auto [kept, err1] = api.subs->add("NewBlock");
  auto [idle, err2] = api.subs->add("NewBlock");
  ASSERT_FALSE(err1);
  ASSERT_FALSE(err2);
  sweep(clock, *api.subs);  // 5 s
  sweep(clock, *api.subs);  // 10 s: neither is more than 10 s idle
  EXPECT_EQ(api.subs->Size(), 2u);
  EXPECT_FALSE(api.subs->poll(kept).second);
  sweep(clock, *api.subs);  // 15 s: the idle one goes
  auto [events, err] = api.subs->poll(idle);
  EXPECT_EQ(err.Message(), "Subscription not active. ID: " + idle);
  // A subscription polled at least every 10 s stays.
  for (int i = 0; i < 10; ++i) {
    sweep(clock, *api.subs);
    if (i % 2 == 0) {
      EXPECT_FALSE(api.subs->poll(kept).second) << i;
    }
  }
  EXPECT_EQ(api.subs->Size(), 1u);
  // The dropped subscription's listener is gone too.
  EXPECT_EQ(api.node.evsw->NumListeners("NewBlock"), 1u);
}

TEST(EventSubscriptionsTest, IdleLimitIsMoreThanTenSeconds) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Api api;
  auto [id, err] = api.subs->add("NewBlock");
  ASSERT_FALSE(err);
  waitForReaper(clock);
  clock.Advance(reaperThreshold);
  api.subs->Reap();
  EXPECT_FALSE(api.subs->poll(id).second);  // exactly 10 s: kept, and renewed by the poll
  clock.Advance(reaperThreshold + std::chrono::nanoseconds(1));
  api.subs->Reap();
  EXPECT_TRUE(api.subs->poll(id).second);
}

TEST(EventSubscriptionsTest, BuffersAreIndependentAndRemovable) {
  Api api;
  auto [a, ea] = api.subs->add("Acc/X/Input");
  auto [b, eb] = api.subs->add("Acc/X/Input");
  ASSERT_NE(a, b);
  api.node.evsw->FireEvent("Acc/X/Input", events::EventData(1));
  EXPECT_EQ(api.subs->poll(a).first.size(), 1u);
  api.node.evsw->FireEvent("Acc/X/Input", events::EventData(2));
  EXPECT_EQ(api.subs->poll(a).first.size(), 1u);
  EXPECT_EQ(api.subs->poll(b).first.size(), 2u);

  EXPECT_EQ(api.subs->remove("unknown%s").Message(), "Subscription not active. ID: unknown%s");
  EXPECT_FALSE(api.subs->remove(a));
  EXPECT_TRUE(api.subs->remove(a));
}

TEST(EventSubscriptionsTest, NumberOfSubscriptionsIsBounded) {
  Api api;
  for (size_t i = 0; i < kMaxEventSubscriptions; ++i) {
    ASSERT_FALSE(api.subs->add("NewBlock").second) << i;
  }
  auto over = api.Call("kelvodb.eventSubscribe", R"({"event_id":"NewBlock"})");
  EXPECT_EQ(over.json["error"]["code"], kInternalError);
  EXPECT_NE(over.json["error"]["message"].get<std::string>().find("Too many event subscriptions"),
            std::string::npos);
  EXPECT_EQ(api.subs->Size(), kMaxEventSubscriptions);
  EXPECT_EQ(api.node.evsw->NumListeners("NewBlock"), kMaxEventSubscriptions);
}

}  // namespace
}  // namespace kelvodb
