#include "engine/consensus/action_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace consensus {
namespace {

using namespace std::chrono_literals;

TEST(ActionQueueTest, ImmediateActionsComeFirstInOrderAndTimersWhenDue) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  ActionQueue<int> q;
  const auto now = clock.Now();
  q.PushAt(now + 2s, 20);
  q.PushAt(now + 1s, 10);
  q.PushAt(now + 1s, 11);  // same deadline: queued order
  q.Push(1);
  q.Push(2);
  EXPECT_EQ(q.TryTake(), 1);
  EXPECT_EQ(q.TryTake(), 2);
  EXPECT_EQ(q.TryTake(), std::nullopt);

  clock.Advance(999ms);
  EXPECT_EQ(q.TryTake(), std::nullopt);
  clock.Advance(1ms);
  q.Push(3);  // due now, but behind the timers that became due first
  EXPECT_EQ(q.TryTake(), 10);
  EXPECT_EQ(q.TryTake(), 11);
  EXPECT_EQ(q.TryTake(), 3);
  EXPECT_EQ(q.TimerCount(), 1u);
}

TEST(ActionQueueTest, WaitSleepsOnTheClockUntilTheTimerAndCloseEndsIt) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  ActionQueue<int> q;
  q.PushAt(clock.Now() + 10s, 7);
  std::optional<int> got;
  std::thread consumer([&] { got = q.Wait(); });
  while (clock.Waiters() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(got.has_value());
  ASSERT_TRUE(clock.AdvanceToNextDeadline());
  consumer.join();
  EXPECT_EQ(got, 7);

  // A consumer waiting with no timer at all wakes for a push from another thread.
  std::thread pusher([&] {
    std::this_thread::sleep_for(5ms);
    q.Push(8);
  });
  EXPECT_EQ(q.Wait(), 8);
  pusher.join();

  std::optional<int> afterClose = 0;
  std::thread waiter([&] { afterClose = q.Wait(); });
  std::this_thread::sleep_for(5ms);
  q.Close();
  waiter.join();
  EXPECT_EQ(afterClose, std::nullopt);
  q.Push(9);  // dropped once closed
  EXPECT_EQ(q.ReadyCount(), 0u);
}

}  // namespace
}  // namespace consensus
