/*
 * Pins the round schedule, the panics of the root formula and the exact text forms. The timing
 * tests compare against hand-worked seconds, mostly through the functions that take an explicit
 * instant; one test installs a fake clock to cover those that read it. The text tests compare
 * whole strings, so a change in spacing or wording fails them.
 */
#include "engine/consensus/round_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/common/clock.h"
#include "engine/consensus/types/init.h"
#include "engine/state/exec_test_util.h"

namespace consensus {
namespace {

constexpr int64_t kSec = 1'000'000'000;

// Returns the message of a Panic thrown by fn. A call that throws nothing yields "(no panic)",
// which fails the comparison with a readable text; other exception types pass through to the test
// framework.
std::string panicText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const common::Panic& p) {
    return p.what();
  }
  return "(no panic)";
}

// A whole second, so the expected offsets carry no stray nanoseconds.
const common::Time kStart = common::Time::FromUnixNano(1'700'000'000 * kSec);

TEST(RoundTimingTest, RoundStartsAndLengths) {
  // Seconds from the height's start; the gaps are the round lengths 10, 13, 16, 19 and 22.
  const int64_t starts[] = {0, 10, 23, 39, 58, 80};
  for (uint64_t r = 0; r < 6; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(SubNanos(calcRoundStartTime(r, kStart), kStart), starts[r] * kSec);
    // Feeds each computed start back in. The root must come out as r exactly, since a result just
    // below it would floor to r − 1.
    RoundInfo info = calcRoundInfoAt(kStart, calcRoundStartTime(r, kStart));
    EXPECT_EQ(info.round, r);
    EXPECT_EQ(info.roundDuration, (10 + 3 * static_cast<int64_t>(r)) * kSec);
  }
}

TEST(RoundTimingTest, ClockRoundAndRatio) {
  struct Case {
    int64_t sinceStart;  // ns after StartTime
    uint64_t round;
    int64_t roundStart;  // s after StartTime
    int64_t duration;    // s
    double ratio;
  };
  // The ratio is time into the round over its length: at 30 s, (30 − 23) / 16 = 0.4375, and at 91
  // s, (91 − 80) / 25 = 0.44. The cases one nanosecond short of a boundary check that doubles
  // still resolve it: near 39 s, 1 ns moves the root by about 6e-11.
  const std::vector<Case> cases = {
      {-5 * kSec, 0, 0, 10, -0.5},  // before the start: round 0, negative ratio
      {0, 0, 0, 10, 0.0},
      {10 * kSec - 1, 0, 0, 10, (10.0 * kSec - 1) / (10.0 * kSec)},
      {10 * kSec, 1, 10, 13, 0.0},  // boundaries belong to the later round
      {23 * kSec, 2, 23, 16, 0.0},
      {30 * kSec, 2, 23, 16, 0.4375},
      {39 * kSec - 1, 2, 23, 16, (16.0 * kSec - 1) / (16.0 * kSec)},
      {39 * kSec, 3, 39, 19, 0.0},
      {58 * kSec, 4, 58, 22, 0.0},
      {80 * kSec + 11 * kSec, 5, 80, 25, 0.44},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sinceStart);
    const common::Time now = AddNanos(kStart, c.sinceStart);
    EXPECT_EQ(calcRoundAt(kStart, now), c.round);
    RoundInfo info = calcRoundInfoAt(kStart, now);
    EXPECT_EQ(info.round, c.round);
    EXPECT_EQ(SubNanos(info.roundStartTime, kStart), c.roundStart * kSec);
    EXPECT_EQ(info.roundDuration, c.duration * kSec);
    // Holds before the start too: at -5 s round 0 starts at 0, so the elapsed time is -5 s.
    EXPECT_EQ(info.roundElapsed, c.sinceStart - c.roundStart * kSec);
    EXPECT_DOUBLE_EQ(info.elapsedRatio, c.ratio);
  }
}

TEST(RoundTimingTest, ReadsTheProcessClock) {
  common::FakeClock clock;
  // Declared after the clock, so it is destroyed first and never outlives the clock it points to.
  common::ScopedClock scoped(&clock);
  // 30 s in is round 2, which began at 23 s, leaving 7 s elapsed.
  const common::Time start = AddNanos(common::Time::Now(), -30 * kSec);
  EXPECT_EQ(calcRound(start), 2u);
  RoundInfo info = calcRoundInfo(start);
  EXPECT_EQ(info.round, 2u);
  EXPECT_EQ(info.roundElapsed, 7 * kSec);
  EXPECT_DOUBLE_EQ(info.elapsedRatio, 0.4375);

  clock.Advance(std::chrono::seconds(28));  // 58 s after the start
  EXPECT_EQ(calcRound(start), 4u);
  EXPECT_DOUBLE_EQ(calcRoundInfo(start).elapsedRatio, 0.0);

  // A start 2 s ahead gives round 0 and -2 / 10 = -0.2.
  const common::Time later = AddNanos(common::Time::Now(), 2 * kSec);
  EXPECT_EQ(calcRound(later), 0u);
  EXPECT_DOUBLE_EQ(calcRoundInfo(later).elapsedRatio, -0.2);
}

TEST(RoundTimingTest, RootAborts) {
  EXPECT_EQ(calcRoundOfElapsed(30.0 * kSec), 2u);
  // The root is just below zero and floors to -1, which is returned as round 0.
  EXPECT_EQ(calcRoundOfElapsed(-1.0), 0u);
  EXPECT_EQ(panicText([] { calcRoundOfElapsed(std::nan("")); }),
            "Could not calc round, should not happen");
  // Far enough below zero that the square root's argument is negative, so the result is NaN as in
  // the case before.
  EXPECT_EQ(panicText([] { calcRoundOfElapsed(-1e30); }),
            "Could not calc round, should not happen");
  // Round 2^31 starts about 6.9e27 ns after the start.
  EXPECT_EQ(panicText([] { calcRoundOfElapsed(1e28); }).substr(0, 40),
            "Could not calc round, round overflow: 2.");
  // Just under the limit: √(4.6e18) is about 2144761058.95, and subtracting 17/6 leaves
  // 2144761056.1.
  EXPECT_EQ(calcRoundOfElapsed(6.9e27), 2144761056u);
}

TEST(RoundTextTest, StepAndActionCodes) {
  const std::vector<std::pair<RoundStepType, std::string>> steps = {
      {RoundStepNewHeight, "RoundStepNewHeight"}, {RoundStepNewRound, "RoundStepNewRound"},
      {RoundStepPropose, "RoundStepPropose"},     {RoundStepPrevote, "RoundStepPrevote"},
      {RoundStepPrecommit, "RoundStepPrecommit"}, {RoundStepCommit, "RoundStepCommit"},
  };
  for (const auto& [step, text] : steps) EXPECT_EQ(RoundStepString(step), text);
  // The hex form is not padded: 7 prints as one digit.
  EXPECT_EQ(panicText([] { RoundStepString(static_cast<RoundStepType>(7)); }),
            "Unknown RoundStep 7");
  EXPECT_EQ(panicText([] { RoundStepString(static_cast<RoundStepType>(0xAB)); }),
            "Unknown RoundStep AB");
  EXPECT_LT(RoundStepPrecommit, RoundStepCommit);

  const std::vector<std::pair<RoundActionType, std::string>> actions = {
      {RoundActionPropose, "RoundActionPropose"},
      {RoundActionPrevote, "RoundActionPrevote"},
      {RoundActionPrecommit, "RoundActionPrecommit"},
      {RoundActionTryCommit, "RoundActionTryCommit"},
      {RoundActionCommit, "RoundActionCommit"},
      {RoundActionTryFinalize, "RoundActionTryFinalize"},
  };
  for (const auto& [action, text] : actions) EXPECT_EQ(RoundActionString(action), text);
  // The bytes of "XY" are 0x58 and 0x59.
  EXPECT_EQ(panicText([] { RoundActionString("XY"); }), "Unknown RoundAction 5859");
  // The thread's round filter relies on this byte order.
  EXPECT_LT(RoundActionCommit, RoundActionPrecommit);
  EXPECT_LT(RoundActionPrecommit, RoundActionPropose);
  EXPECT_LT(RoundActionPropose, RoundActionPrevote);
  EXPECT_LT(RoundActionPrevote, RoundActionTryCommit);
  EXPECT_LT(RoundActionTryCommit, RoundActionTryFinalize);

  EXPECT_EQ((RoundAction{3, 1, RoundActionPrevote}).String(),
            "RoundAction{H:3 R:1 A:RoundActionPrevote}");
  // The panic comes from RoundActionString and passes through String; '?' is 0x3F.
  EXPECT_EQ(panicText([] { (RoundAction{3, 1, "??"}).String(); }), "Unknown RoundAction 3F3F");
}

TEST(RoundTextTest, TimeForm) {
  common::Time t = common::Time::FromUnixNano(1257894000 * kSec);
  EXPECT_EQ(TimeString(t), "2009-11-10 23:00:00 +0000 UTC");
  t.nsec = 120000000;
  t.offset = -7 * 3600;
  // Same second as above, shown seven hours earlier. The offset appears twice because a fixed
  // non-zero offset also serves as the zone name.
  EXPECT_EQ(TimeString(t), "2009-11-10 16:00:00.12 -0700 -0700");
  // A default Time lies 719162 days before 1970, so this covers a negative day count.
  EXPECT_EQ(TimeString(common::Time{}), "0001-01-01 00:00:00 +0000 UTC");
}

// The state dump tests build validators and vote sets, so both setup calls run before each test
// body; the tests above do without them.
class RoundStateTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state::testing::Setup();
    consensus::types::Init();
  }
};

TEST_F(RoundStateTextTest, AbsentMembers) {
  auto v = std::make_shared<state::Validator>();
  v->Address = state::testing::Addr(1);
  v->PubKey = state::testing::EdKey(1);
  v->VotingPower = 1;
  RoundState rs;
  rs.Height = 4;
  rs.Round = 1;
  rs.Step = RoundStepPrevote;
  rs.StartTime = kStart;
  rs.Validators = state::NewValidatorSet({v});
  rs.Prevotes = NewVoteSet(4, 1, ::types::VoteTypePrevote, rs.Validators);
  rs.Precommits = NewVoteSet(4, 1, ::types::VoteTypePrecommit, rs.Validators);
  // Round 0 although the state is in round 1, because this set spans the whole height.
  rs.Commits = NewVoteSet(4, 0, ::types::VoteTypeCommit, rs.Validators);

  const std::string in = "  ";
  // Nested values are rendered by their own StringIndented, so this checks the labels, their order
  // and the four extra columns of indent, not the nested text itself.
  const std::string want =
      "RoundState{\n" + in + "  H:4 R:1 S:RoundStepPrevote\n" + in +
      "  StartTime:     " + TimeString(kStart) + "\n" + in +
      "  CommitTime:    0001-01-01 00:00:00 +0000 UTC\n" + in +
      "  Validators:    " + rs.Validators->StringIndented(in + "    ") + "\n" + in +
      "  Proposal:      <nil>\n" + in + "  ProposalBlock: nil-PartSet nil-Block\n" + in +
      "  ProposalPOL:   nil-PartSet nil-POL\n" + in + "  LockedBlock:   nil-PartSet nil-Block\n" +
      in + "  LockedPOL:     nil-POL\n" + in +
      "  Prevotes:      " + rs.Prevotes->StringIndented(in + "    ") + "\n" + in +
      "  Precommits:    " + rs.Precommits->StringIndented(in + "    ") + "\n" + in +
      "  Commits:       " + rs.Commits->StringIndented(in + "    ") + "\n" + in +
      "  LastCommits:   nil-VoteSet\n" + in + "}";
  EXPECT_EQ(rs.StringIndented(in), want);
  EXPECT_EQ(rs.String(), rs.StringIndented(""));
  EXPECT_EQ(rs.StringShort(),
            "RoundState{H:4 R:1 S:RoundStepPrevote ST:" + TimeString(kStart) + "}");

  // Present members print their short forms.
  auto block = std::make_shared<::types::Block>();
  // LockedBlockParts stays unset, so one line shows an absent part set beside a present block.
  rs.LockedBlock = block;
  rs.LockedPOL = std::make_shared<POL>();
  rs.LockedPOL->Height = 4;
  // Commits of height 3, the one before the state's height 4.
  rs.LastCommits = NewVoteSet(3, 0, ::types::VoteTypeCommit, rs.Validators);
  const std::string s = rs.StringIndented("");
  EXPECT_NE(s.find("  LockedBlock:   nil-PartSet " + ::types::StringShort(block.get()) + "\n"),
            std::string::npos);
  EXPECT_NE(s.find("  LockedPOL:     POL{H:4 R:0 BH:000000000000}\n"), std::string::npos);
  EXPECT_NE(s.find("  LastCommits:   " + rs.LastCommits->StringShort() + "\n"), std::string::npos);
}

}  // namespace
}  // namespace consensus
