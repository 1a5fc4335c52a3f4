/*
 * Checks that fake time moves only by hand, that channels and timers follow the installed clock,
 * and that a scaled clock outruns real time. Tests with a second thread first wait until Waiters()
 * is nonzero, so the deadline is set before time moves.
 */
#include "engine/common/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/common/channel.h"
#include "engine/common/repeat_timer.h"
#include "engine/common/throttle_timer.h"

namespace common {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, StandsStillUntilAdvancedAndMovesWallTimeAlong) {
  FakeClock fake;
  auto t0 = fake.Now();
  Time w0 = fake.WallNow();
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fake.Now(), t0);
  fake.Advance(13s);
  EXPECT_EQ(fake.Now() - t0, 13s);
  EXPECT_EQ(fake.WallNow().UnixNano() - w0.UnixNano(), 13000000000);
}

TEST(FakeClock, TimeoutsFireOnlyWhenTimeIsAdvanced) {
  FakeClock fake;
  // Declared after fake, so it is destroyed first and the override is gone before the clock it
  // points to.
  ScopedClock scope(&fake);
  EXPECT_EQ(Time::Now(), fake.WallNow());

  Channel<int> ch;
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_FALSE(ch.ReceiveFor(10s).has_value());
    done = true;
  });
  while (fake.Waiters() == 0) std::this_thread::sleep_for(1ms);
  // Long enough for several of the fake clock's 2 ms polls, so a wrongly reported timeout would
  // show.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done) << "a fake 10 s timeout passed in real milliseconds";
  fake.Advance(9s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done);
  // 9 s + 1 s lands exactly on the deadline, which counts as reached.
  fake.Advance(1s);
  t.join();
  EXPECT_TRUE(done);
}

TEST(FakeClock, AdvanceToNextDeadlineDrivesARepeatTimer) {
  FakeClock fake;
  ScopedClock scope(&fake);
  auto t0 = fake.Now();
  RepeatTimer timer("fake", 2s);
  for (int k = 1; k <= 3; ++k) {
    std::optional<Time> tick;
    while (!(tick = timer.Ch.TryReceive())) {
      // Returns false without moving while no future deadline is registered, so retrying until the
      // timer thread waits again does not overshoot: the ticks come at 2, 4 and 6 s.
      fake.AdvanceToNextDeadline();
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(fake.Now() - t0, k * 2s);
  }
  timer.Stop();
}

TEST(FakeClock, ThrottleTimerSignalsAfterItsPeriod) {
  FakeClock fake;
  ScopedClock scope(&fake);
  ThrottleTimer timer("throttle", 50ms);
  timer.Set();
  std::atomic<bool> got{false};
  std::thread reader([&] {
    got = timer.Ch.Receive().has_value();
  });
  while (fake.Waiters() == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got);
  fake.Advance(50ms);
  reader.join();
  EXPECT_TRUE(got);
  timer.Stop();
}

TEST(ScaledClock, RunsFasterThanRealTime) {
  ScaledClock fast(50);
  auto t0 = fast.Now();
  Time w0 = fast.WallNow();
  auto real0 = std::chrono::steady_clock::now();
  fast.SleepFor(1s);  // about 20 ms of real time
  auto real = std::chrono::steady_clock::now() - real0;
  EXPECT_GE(fast.Now() - t0, 1s);
  // A wide margin over the expected 20 ms for slow machines, yet still under the full second an
  // unscaled sleep would take.
  EXPECT_LT(real, 900ms);
  EXPECT_GE(fast.WallNow().UnixNano() - w0.UnixNano(), 1000000000);
}

}  // namespace
}  // namespace common
