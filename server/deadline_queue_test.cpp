/*
 * Checks the queue's order, cancelling and stopping on a fake clock, and a past deadline on the
 * clock in use by default. The callbacks run on the queue's thread, so the tests poll for results
 * for a bounded number of 1 ms sleeps.
 */
#include "server/deadline_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace server {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineQueueTest, RunsCallbacksInDeadlineOrderWhenTheClockGetsThere) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  std::mutex mu;
  std::vector<int> ran;
  auto record = [&](int i) {
    return [&, i] {
      std::scoped_lock lock(mu);
      ran.push_back(i);
    };
  };
  auto snapshot = [&] {
    std::scoped_lock lock(mu);
    return ran;
  };
  // Waits until the queue's thread is waiting on the fake clock, so that Advance finds a waiter to
  // wake.
  auto settle = [&](size_t pending) {
    for (int i = 0; i < 2000; ++i) {
      if (clock.Waiters() > 0 || pending == 0) break;
      std::this_thread::sleep_for(1ms);
    }
  };
  {
    DeadlineQueue q;
    auto now = clock.Now();
    q.Add(now + 3s, record(3));
    q.Add(now + 1s, record(1));
    DeadlineQueue::Id two = q.Add(now + 2s, record(2));
    // Shares its deadline with 1: the multimap keeps equal keys in insertion order, so 1 runs
    // before 11.
    q.Add(now + 1s, record(11));
    settle(4);
    EXPECT_TRUE(q.Cancel(two));
    EXPECT_FALSE(q.Cancel(two));
    clock.Advance(1s);
    for (int i = 0; i < 2000 && snapshot().size() < 2; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(snapshot(), (std::vector<int>{1, 11}));
    clock.Advance(5s);
    for (int i = 0; i < 2000 && snapshot().size() < 3; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(snapshot(), (std::vector<int>{1, 11, 3}));
    EXPECT_EQ(q.Pending(), 0u);
    // One not yet due when the queue stops never runs.
    q.Add(clock.Now() + 1h, record(99));
  }
  EXPECT_EQ(snapshot(), (std::vector<int>{1, 11, 3}));
}

// No Advance is needed here, as the deadline has passed before Add is called.
TEST(DeadlineQueueTest, APastDeadlineRunsAtOnce) {
  DeadlineQueue q;
  std::atomic<bool> ran{false};
  q.Add(common::GetClock().Now() - 1s, [&] { ran = true; });
  for (int i = 0; i < 2000 && !ran; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace server
