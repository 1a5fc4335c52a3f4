#include "engine/p2p/flowrate.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "engine/common/clock.h"

namespace p2p {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class RateMonitorTest : public ::testing::Test {
 protected:
  common::FakeClock clock;
  common::ScopedClock scoped{&clock};
};

// A mover that records `batch` bytes whenever it is given leave, at 51200 B/s (5120 per
// 100 ms sample), stepping the clock 100 ms at a time: the excess of a batch is carried, so
// a 10300-byte batch leaves every other sample and the average stays at the rate.
TEST_F(RateMonitorTest, ScheduleOfBatchesLargerThanAShare) {
  RateMonitor m;
  std::vector<int> grantedAt;  // sample numbers
  int64_t moved = 0;
  for (int sample = 0; sample < 100; ++sample) {
    if (m.Limit(1024, 51200, false) > 0) {
      grantedAt.push_back(sample);
      moved += m.Update(10300);
    }
    clock.Advance(milliseconds(100));
  }
  ASSERT_GE(grantedAt.size(), 5u);
  EXPECT_EQ(std::vector<int>(grantedAt.begin(), grantedAt.begin() + 5),
            (std::vector<int>{0, 2, 4, 6, 8}));
  // Over 10 s: never more than the rate allows, plus the one batch given at the start.
  EXPECT_LE(moved, 51200 * 10 + 10300);
  EXPECT_GE(moved, 51200 * 10 - 10300);
}

TEST_F(RateMonitorTest, LeaveWhileTheSampleHoldsLessThanItsShare) {
  RateMonitor m;
  struct Step {
    int64_t record;  // bytes recorded before asking
    int64_t want;    // Limit's answer for 1024 bytes at 51200 B/s
  };
  const std::vector<Step> steps = {{0, 1024}, {4000, 1024}, {100, 1020}, {1019, 1}, {1, 0}};
  for (const Step& s : steps) {
    m.Update(s.record);
    EXPECT_EQ(m.Limit(1024, 51200, false), s.want) << "after " << s.record;
  }
  clock.Advance(milliseconds(100));  // exactly the share was used: nothing carried
  EXPECT_EQ(m.Limit(1024, 51200, false), 1024);
  // A tiny rate still admits one byte per sample.
  EXPECT_EQ(m.Limit(10, 1, false), 1);
  // No rate, no limit.
  m.Update(1 << 20);
  EXPECT_EQ(m.Limit(4096, 0, false), 4096);
}

TEST_F(RateMonitorTest, IdleTimeBuildsNoCredit) {
  RateMonitor m;
  EXPECT_EQ(m.Limit(1, 51200, false), 1);
  m.Update(5120);
  clock.Advance(seconds(5));
  EXPECT_EQ(m.Limit(100000, 51200, false), 5120);  // one share, not fifty
  m.Update(5120);
  EXPECT_EQ(m.Limit(1, 51200, false), 0);
}

TEST_F(RateMonitorTest, BlockingWaitsForTheNextSampleOrCancel) {
  RateMonitor m;
  m.Limit(1, 51200, false);
  m.Update(5120);
  auto waiter = std::async(std::launch::async, [&] { return m.Limit(1024, 51200, true); });
  while (clock.Waiters() == 0) std::this_thread::sleep_for(milliseconds(1));
  clock.Advance(milliseconds(99));
  EXPECT_EQ(waiter.wait_for(milliseconds(50)), std::future_status::timeout);
  clock.Advance(milliseconds(1));
  ASSERT_EQ(waiter.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), 1024);

  m.Update(5120);
  common::Channel<common::Empty> quit;
  auto cancelled =
      std::async(std::launch::async, [&] { return m.Limit(1024, 51200, true, &quit); });
  while (clock.Waiters() == 0) std::this_thread::sleep_for(milliseconds(1));
  quit.Close();
  ASSERT_EQ(cancelled.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_EQ(cancelled.get(), 0);
}

TEST_F(RateMonitorTest, StatusAveragesOverTheWindow) {
  RateMonitor m;
  for (int i = 0; i < 20; ++i) {
    m.Update(i < 10 ? 1000 : 3000);
    clock.Advance(milliseconds(100));
  }
  RateMonitor::Status s = m.GetStatus();
  EXPECT_EQ(s.Bytes, 10 * 1000 + 10 * 3000);
  EXPECT_EQ(s.CurRate, 30000);
  EXPECT_EQ(s.AvgRate, 30000);  // the window holds the last 10 samples only
  EXPECT_EQ(s.PeakRate, 30000);
  EXPECT_EQ(s.Elapsed, seconds(2));
}

}  // namespace
}  // namespace p2p
