#include "engine/common/repeat_timer.h"

#include <gtest/gtest.h>

#include <thread>

namespace common {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int64_t Millis(const Time& a, const Time& b) { return (a.UnixNano() - b.UnixNano()) / 1000000; }

TEST(RepeatTimer, TicksOnThePeriodGrid) {
  Time t0 = Time::Now();
  auto start = Clock::now();
  RepeatTimer t("grid", 20ms);
  for (int k = 1; k <= 3; ++k) {
    auto tick = t.Ch.ReceiveFor(10s);
    ASSERT_TRUE(tick);
    EXPECT_GE(Clock::now() - start, k * 20ms);
    EXPECT_GE(Millis(*tick, t0), k * 20 - 2);
  }
}

// A reader that takes nothing for ten periods gets the held tick and the one kept meanwhile,
// then waits for the grid: no backlog of stale ticks.
TEST(RepeatTimer, SlowReaderGetsTwoStaleTicksThenTheGrid) {
  Time t0 = Time::Now();
  RepeatTimer t("slow", 100ms);
  std::this_thread::sleep_for(1000ms);  // the reader is busy
  Time woke = Time::Now();
  auto a = t.Ch.ReceiveFor(10s);
  auto b = t.Ch.ReceiveFor(10s);
  auto c = t.Ch.ReceiveFor(10s);
  ASSERT_TRUE(a && b && c);
  EXPECT_NEAR(Millis(*a, t0), 100, 30);
  EXPECT_NEAR(Millis(*b, *a), 100, 10);
  EXPECT_GE(Millis(*c, woke), -5);  // due after the reader came back, not a stale one
  t.Stop();
}

TEST(RepeatTimer, StopAndReset) {
  RepeatTimer t("stop", 10ms);
  std::this_thread::sleep_for(50ms);  // fall behind: a tick is held for the reader
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(t.Ch.ReceiveFor(100ms)) << "tick after Stop";

  auto reset = Clock::now();
  t.Reset();
  ASSERT_TRUE(t.Ch.ReceiveFor(10s));
  EXPECT_GE(Clock::now() - reset, 10ms);
  EXPECT_TRUE(t.Stop());
}

TEST(RepeatTimer, ResetPostponesTheNextTickByAFullPeriod) {
  RepeatTimer t("reset", 100ms);
  std::this_thread::sleep_for(60ms);
  auto reset = Clock::now();
  t.Reset();
  ASSERT_TRUE(t.Ch.ReceiveFor(10s));
  EXPECT_GE(Clock::now() - reset, 100ms);
}

TEST(RepeatTimer, ConcurrentStopResetAndDestruction) {
  for (int i = 0; i < 20; ++i) {
    auto t = NewRepeatTimer("churn", 1ms);
    std::thread a([&] {
      for (int k = 0; k < 20; ++k) t->Reset();
    });
    std::thread b([&] {
      for (int k = 0; k < 20; ++k) t->Stop();
    });
    std::thread r([&] {
      for (int k = 0; k < 20; ++k) t->Ch.ReceiveFor(1ms);
    });
    a.join();
    b.join();
    r.join();
  }  // each destructor joins whatever generation is left
}

}  // namespace
}  // namespace common
