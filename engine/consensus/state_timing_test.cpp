// A lone validator at the protocol's own timing on the real clock. Only an upper bound is
// checked: a loaded machine may be slow, never fast.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/consensus/state_test_util.h"

namespace consensus {
namespace {

using namespace std::chrono_literals;
using namespace consensus::testing;

TEST(ConsensusTimingTest, ALoneValidatorCommitsBlocksAtMost14AndAHalfSecondsApart) {
  Chain c(Chain::kProposer, {1});
  c.cs->Start();
  auto waitForHeight = [&](uint64_t h) {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (c.store->Height() < h && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    return std::chrono::steady_clock::now();
  };
  waitForHeight(1);
  ASSERT_EQ(c.store->Height(), 1u);
  const auto first = std::chrono::steady_clock::now();
  waitForHeight(2);
  ASSERT_GE(c.store->Height(), 2u);
  const auto gap = std::chrono::steady_clock::now() - first;
  EXPECT_LE(gap, 14500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count();
}

}  // namespace
}  // namespace consensus
