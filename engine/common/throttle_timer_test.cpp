#include "engine/common/throttle_timer.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace common {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ThrottleTimer, ManySetsWithAWaitingReaderGiveOneSignal) {
  ThrottleTimer t("flush", 50ms);
  auto start = Clock::now();
  Clock::time_point got;
  bool received = false;
  std::thread reader([&] {
    received = t.Ch.ReceiveFor(10s).has_value();
    got = Clock::now();
  });
  for (int i = 0; i < 100; ++i) t.Set();
  reader.join();
  ASSERT_TRUE(received);
  EXPECT_GE(got - start, 50ms);
  EXPECT_FALSE(t.Ch.ReceiveFor(150ms)) << "second signal without a new Set";
}

TEST(ThrottleTimer, BusyReaderIsSignalledAtTheFirstExpiryItWaitsFor) {
  ThrottleTimer t("busy", 40ms);
  auto start = Clock::now();
  t.Set();
  std::this_thread::sleep_for(100ms);    // expiries at 40 and 80 find nobody waiting
  for (int i = 0; i < 10; ++i) t.Set();  // armed already: adds nothing
  ASSERT_TRUE(t.Ch.ReceiveFor(10s));
  EXPECT_GE(Clock::now() - start, 120ms);

  // Delivered means disarmed: the next Set starts a new period.
  auto again = Clock::now();
  t.Set();
  ASSERT_TRUE(t.Ch.ReceiveFor(10s));
  EXPECT_GE(Clock::now() - again, 40ms);
}

// A Set made the moment the reader has its signal, before the timer's thread is back from
// the offer, arms the next period: no signal is swallowed between delivery and disarming.
TEST(ThrottleTimer, ASetRightAfterDeliveryArmsTheNextPeriod) {
  // Both threads on one processor: the woken reader then often runs before the timer's
  // thread is back from the offer, which is the moment that matters.
  cpu_set_t old, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof old, &old), 0);
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &old)) {
      CPU_SET(c, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  struct Restore {
    cpu_set_t* set;
    ~Restore() { sched_setaffinity(0, sizeof *set, set); }
  } restore{&old};
  ThrottleTimer t("again", 1ms);
  t.Set();
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(t.Ch.ReceiveFor(5s)) << "signal " << i << " lost";
    t.Set();
  }
}

TEST(ThrottleTimer, Stop) {
  ThrottleTimer idle("idle", 20ms);
  EXPECT_FALSE(idle.Stop());

  ThrottleTimer armed("armed", 20ms);
  armed.Set();
  EXPECT_TRUE(armed.Stop());
  EXPECT_FALSE(armed.Stop());
  armed.Set();
  EXPECT_FALSE(armed.Ch.ReceiveFor(100ms)) << "signal after Stop";

  // Stopped while disarmed: a later Set must not arm it either.
  ThrottleTimer late("late", 20ms);
  late.Stop();
  late.Set();
  EXPECT_FALSE(late.Ch.ReceiveFor(100ms));
}

}  // namespace
}  // namespace common
