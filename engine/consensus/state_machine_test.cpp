// The running machine on a fake clock: its own timers drive the rounds while the test plays
// the other validators from several threads at once.
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/consensus/state.h"
#include "engine/consensus/state_test_util.h"
#include "engine/state/priv_validator.h"
#include "engine/types/events.h"

namespace consensus {
namespace {

using namespace std::chrono_literals;
using namespace consensus::testing;
using logger::Lvl;

bool WaitReal(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20000ms) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Round 0 of height 1 with this node not proposing: each step starts exactly when its
// fraction of the round has passed, the others' votes arrive from their own threads, and
// the block's events reach listeners once, after "NewBlock", even past a throwing listener.
TEST(ConsensusMachineTest, FourValidatorsCommitOnTheMachinesOwnTimers) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Chain c;
  auto tx = state::testing::Send({{10, 500, 1}}, {{Addr(11), 500}});
  ASSERT_TRUE(c.pool->AddTx(tx).IsNil());

  std::mutex mu;
  std::vector<std::string> seen;
  const std::string input = ::types::EventStringAccInput(Addr(10));
  c.evsw.AddListenerForEvent("rec", EventStringNewBlock, [&](const events::EventData& d) {
    std::scoped_lock lock(mu);
    seen.push_back(
        "NewBlock " +
        std::to_string(std::any_cast<std::shared_ptr<::types::Block>>(d)->Header->Height));
  });
  c.evsw.AddListenerForEvent("thrower", EventStringNewBlock,
                             [](const events::EventData&) { throw std::runtime_error("boom"); });
  c.evsw.AddListenerForEvent("rec", input, [&](const events::EventData&) {
    std::scoped_lock lock(mu);
    seen.push_back("Input");
  });

  const common::Time start = c.cs->GetRoundState().StartTime;
  auto [block, parts] = c.NextBlock({tx});
  const Bytes hash = block->Hash();
  c.cs->Start();

  // Propose at StartTime.
  ASSERT_TRUE(AdvanceToNextTimer(clock));
  ASSERT_TRUE(c.watcher->WaitFor(1, 0, RoundStepPropose));
  EXPECT_NEAR(SubNanos(common::Time::Now(), start), 0, 1);
  c.Propose(1, 0, *parts);

  // The prevote is due after 0.3333333333333333 of the 10 s round, truncated to whole ns.
  ASSERT_TRUE(WaitReal([&] { return clock.Waiters() > 0; }));
  clock.Advance(std::chrono::nanoseconds(3333333332));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(c.cs->GetRoundState().Step, RoundStepPropose);
  clock.Advance(1ns);
  ASSERT_TRUE(c.watcher->WaitFor(1, 0, RoundStepPrevote));
  c.VoteFrom(c.others, 1, 0, ::types::VoteTypePrevote, hash, parts->Header());

  ASSERT_TRUE(AdvanceToNextTimer(clock));
  ASSERT_TRUE(c.watcher->WaitFor(1, 0, RoundStepPrecommit));
  EXPECT_NEAR(SubNanos(common::Time::Now(), start), 6666666666, 1);
  EXPECT_EQ(c.cs->GetRoundState().LockedBlock->Hash(), hash);
  c.VoteFrom(c.others, 1, 0, ::types::VoteTypePrecommit, hash, parts->Header());

  // At the end of the round: commit, this node's commit vote, then the others'.
  ASSERT_TRUE(AdvanceToNextTimer(clock));
  ASSERT_TRUE(c.watcher->WaitFor(1, 0, RoundStepCommit));
  EXPECT_NEAR(SubNanos(common::Time::Now(), start), 10'000'000'000, 1);
  EXPECT_EQ(c.cs->LastCommitVoteHeight(), 1u);
  c.VoteFrom(c.others, 1, 0, ::types::VoteTypeCommit, hash, parts->Header());

  ASSERT_TRUE(c.watcher->WaitFor(2, 0, RoundStepNewHeight));
  EXPECT_EQ(c.store->Height(), 1u);
  EXPECT_EQ(c.store->LoadBlock(1)->Hash(), hash);
  ASSERT_TRUE(WaitReal([&] { return c.cs->DeliveredBlocks() == 1; }));
  {
    std::scoped_lock lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"NewBlock 1", "Input"}));
  }
  // Height 2 starts 3.33 s after the commit votes' majority, and the machine keeps going.
  RoundState rs = c.cs->GetRoundState();
  EXPECT_EQ(SubNanos(rs.StartTime, common::Time::Now()), newHeightDelta);
  ASSERT_TRUE(AdvanceToNextTimer(clock));
  ASSERT_TRUE(c.watcher->WaitFor(2, 0, RoundStepPropose));
}

// Round 0 fails (no precommits from the others): the try-commit sets up round 1 and its
// propose runs at once. Queued actions of another height are dropped, and of another round
// only when they are a precommit or a commit; the others' commit votes of round 0 still
// count in round 1.
TEST(ConsensusMachineTest, AFailedRoundMovesOnAndStaleActionsFollowTheDiscardRules) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Chain c;
  auto [block, parts] = c.NextBlock();
  const Bytes hash = block->Hash();
  c.cs->Start();
  ASSERT_TRUE(AdvanceToNextTimer(clock));  // propose (round 0)
  ASSERT_TRUE(c.watcher->WaitFor(1, 0, RoundStepPropose));
  ASSERT_TRUE(AdvanceToNextTimer(clock));  // prevote: no proposal, nil
  ASSERT_TRUE(c.watcher->WaitFor(1, 0, RoundStepPrevote));
  ASSERT_TRUE(AdvanceToNextTimer(clock));  // precommit: no majority
  ASSERT_TRUE(c.watcher->WaitFor(1, 0, RoundStepPrecommit));
  ASSERT_TRUE(AdvanceToNextTimer(clock));  // try-commit: round 1, proposed at once
  ASSERT_TRUE(c.watcher->WaitFor(1, 1, RoundStepPropose));
  EXPECT_TRUE(LogCapture::Get().Has(Lvl::Info, "Insufficient prevotes for precommit"));

  c.cs->QueueActionForTest(RoundAction{1, 0, RoundActionPrecommit});  // round mismatch
  c.cs->QueueActionForTest(RoundAction{2, 1, RoundActionPrevote});    // height mismatch
  c.cs->QueueActionForTest(RoundAction{1, 0, RoundActionPrevote});    // runs for round 1
  ASSERT_TRUE(c.watcher->WaitFor(1, 1, RoundStepPrevote));
  EXPECT_EQ(LogCapture::Get().Count(Lvl::Debug, "Discarding round action: Round mismatch"), 1u);
  EXPECT_EQ(LogCapture::Get().Count(Lvl::Debug, "Discarding round action: Height mismatch"), 1u);
  EXPECT_EQ(c.cs->GetRoundState().Round, 1u);
  EXPECT_EQ(c.cs->GetRoundState().Step, RoundStepPrevote);

  // Commit votes of round 0 from the others make a majority in Commits and, carried in, in
  // round 1's precommits: the machine commits, collects the missing block, finalizes.
  c.VoteFrom(c.others, 1, 0, ::types::VoteTypeCommit, hash, parts->Header());
  ASSERT_TRUE(c.watcher->WaitFor(1, 1, RoundStepCommit));
  EXPECT_TRUE(c.cs->GetRoundState().Precommits->HasTwoThirdsMajority());
  for (uint64_t i = 0; i < parts->Total(); ++i) {
    ASSERT_TRUE(c.cs->AddProposalBlockPart(1, 0, parts->GetPart(i)).second.IsNil());
  }
  ASSERT_TRUE(c.watcher->WaitFor(2, 0, RoundStepNewHeight));
  EXPECT_EQ(c.store->LoadBlock(1)->Hash(), hash);
}

// After Stop neither timers nor queued actions run, and no copy is pushed.
TEST(ConsensusMachineTest, StopEndsTheMachine) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Chain c;
  c.cs->Start();
  ASSERT_TRUE(AdvanceToNextTimer(clock));
  ASSERT_TRUE(c.watcher->WaitFor(1, 0, RoundStepPropose));
  c.cs->Stop();
  EXPECT_TRUE(c.cs->IsStopped());
  const size_t pushes = c.watcher->Count();
  clock.Advance(60s);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(c.cs->GetRoundState().Step, RoundStepPropose);
  EXPECT_EQ(c.watcher->Count(), pushes);
  c.cs->Stop();  // idempotent
}

// A lone validator killed right after signing its commit vote, before the block was saved:
// it may sign nothing more at that height, so only the vote and the block written before it
// let the chain go on. After the restart it commits that same block.
TEST(ConsensusMachineTest, ACommitVoteSignedBeforeACrashIsRecovered) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Chain c(Chain::kProposer, {1});
  c.cs->RunActionPropose(1, 0);
  c.cs->RunActionPrevote(1, 0);
  c.cs->RunActionPrecommit(1, 0);
  std::vector<std::string> points;
  c.cs->SetCommitProbe([&](std::string_view p) { points.emplace_back(p); });
  c.cs->RunActionCommit(1);
  EXPECT_EQ(points, std::vector<std::string>{"commit-vote-signed"});
  const Bytes hash = c.cs->GetRoundState().ProposalBlock->Hash();
  ASSERT_EQ(c.pv->LastStep, state::stepCommit);
  // The crash: nothing else of this machine reaches the store.
  c.cs->Stop();
  c.watcher->Stop();

  auto pv = state::LoadPrivValidator(c.dir.Join("priv_validator.json"));
  auto restarted = NewConsensusState(c.genesis, c.store, c.reactor);
  restarted->SetPrivValidator(pv);
  StepWatcher watcher(restarted->NewStepCh());
  LogCapture::Get().Clear();
  restarted->Start();
  EXPECT_EQ(restarted->LastCommitVoteHeight(), 1u);
  ASSERT_TRUE(watcher.WaitFor(2, 0, RoundStepNewHeight));
  EXPECT_EQ(c.store->Height(), 1u);
  EXPECT_EQ(c.store->LoadBlock(1)->Hash(), hash);
  EXPECT_FALSE(LogCapture::Get().Has(Lvl::Warn, "Error signing vote"));
  // The lone validator carries on at the next height.
  ASSERT_TRUE(AdvanceToNextTimer(clock));
  ASSERT_TRUE(watcher.WaitFor(2, 0, RoundStepPropose));
  restarted->Stop();
}

// A lone validator on the fake clock: one block after the other, each seen validation made of
// its own commit vote, blocks 13.33 s apart.
TEST(ConsensusMachineTest, ALoneValidatorCommitsBlockAfterBlock) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Chain c(Chain::kProposer, {1});
  c.cs->Start();
  std::vector<common::Time> times;
  for (uint64_t h = 1; h <= 3; ++h) {
    while (c.store->Height() < h) ASSERT_TRUE(AdvanceToNextTimer(clock));
    times.push_back(common::Time::Now());
    EXPECT_FALSE(c.store->LoadSeenValidation(h)->Commits.at(0).IsZero());
  }
  EXPECT_EQ(SubNanos(times[2], times[1]), RoundDuration0 + newHeightDelta);
}

}  // namespace
}  // namespace consensus
