#include "engine/common/throttle_timer.h"

#include <gtest/gtest.h>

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
  std::this_thread::sleep_for(100ms);  // expiries at 40 and 80 find nobody waiting
  for (int i = 0; i < 10; ++i) t.Set();  // armed already: adds nothing
  ASSERT_TRUE(t.Ch.ReceiveFor(10s));
  EXPECT_GE(Clock::now() - start, 120ms);

  // Delivered means disarmed: the next Set starts a new period.
  auto again = Clock::now();
  t.Set();
  ASSERT_TRUE(t.Ch.ReceiveFor(10s));
  EXPECT_GE(Clock::now() - again, 40ms);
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
