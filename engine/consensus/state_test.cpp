// The round state moves, the intake and the round actions, called directly (the machine's
// thread is not started): each test plays the other three validators of a four-validator
// genesis, several of them at once from their own threads.
#include "engine/consensus/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/consensus/state_test_util.h"
#include "engine/mempool/block_budget.h"
#include "engine/state/exec_block.h"
#include "engine/state/exec_tx.h"

namespace consensus {
namespace {

using namespace std::chrono_literals;
using namespace consensus::testing;
using logger::Lvl;

bool HoldsVoteOf(const VoteSet& set, uint8_t key) { return set.GetByAddress(Addr(key)) != nullptr; }

TEST(ConsensusStateTest, NewHeightAndNewRounds) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  const common::Time t0 = common::Time::Now();
  Chain c;
  RoundState rs = c.cs->GetRoundState();
  EXPECT_EQ(rs.Height, 1u);
  EXPECT_EQ(rs.Round, 0u);
  EXPECT_EQ(rs.Step, RoundStepNewHeight);
  EXPECT_EQ(SubNanos(rs.StartTime, t0), newHeightDelta);
  EXPECT_TRUE(rs.CommitTime.IsZero());
  EXPECT_EQ(rs.Validators, c.genesis->BondedValidators);  // the state's own set
  EXPECT_EQ(rs.LastCommits, nullptr);
  ASSERT_NE(rs.Commits, nullptr);
  EXPECT_EQ(rs.Commits->Type(), ::types::VoteTypeCommit);

  // Refused: another height, a round not above the current one, a round beyond the next
  // one that the clock does not show yet.
  EXPECT_FALSE(c.cs->SetupNewRound(2, 1));
  EXPECT_FALSE(c.cs->SetupNewRound(1, 0));
  EXPECT_FALSE(c.cs->SetupNewRound(1, 2));
  EXPECT_FALSE(c.cs->SetupNewRound(1, 1u << 31));
  EXPECT_EQ(c.cs->GetRoundState().Round, 0u);

  auto rotated = c.genesis->BondedValidators->Copy();
  rotated->IncrementAccum(1);
  ASSERT_TRUE(c.cs->SetupNewRound(1, 1));
  rs = c.cs->GetRoundState();
  EXPECT_EQ(rs.Round, 1u);
  EXPECT_EQ(rs.Step, RoundStepNewRound);
  EXPECT_NE(rs.Validators, c.genesis->BondedValidators);  // a copy, one rotation step on
  EXPECT_EQ(rs.Validators->Hash(), rotated->Hash());
  EXPECT_EQ(rs.Prevotes->Round(), 1u);
  EXPECT_EQ(rs.Commits, c.cs->GetRoundState().Commits);  // commits stay across rounds
  EXPECT_TRUE(c.watcher->WaitFor(1, 1, RoundStepNewRound));

  // 30 s after StartTime the clock says round 2: that round may be set up directly.
  clock.Advance(std::chrono::nanoseconds(newHeightDelta) + 30s);
  EXPECT_FALSE(c.cs->SetupNewRound(1, 3));
  ASSERT_TRUE(c.cs->SetupNewRound(1, 2));
  EXPECT_EQ(c.cs->GetRoundState().Round, 2u);
}

// A commit vote counts as a prevote and a precommit of every later round, and in Commits.
TEST(ConsensusStateTest, CommitVotesOfEarlierRoundsCountInLaterRounds) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Chain c;
  auto [block, parts] = c.NextBlock();
  for (uint64_t r = 1; r <= 3; ++r) ASSERT_TRUE(c.cs->SetupNewRound(1, r));
  const uint8_t a = c.others[0], b = c.others[1];
  auto r1 = c.cs->AddVote(
      Addr(a), SignedVote(a, 1, 1, ::types::VoteTypeCommit, block->Hash(), parts->Header()));
  EXPECT_TRUE(r1.added && r1.err.IsNil());
  auto r3 = c.cs->AddVote(
      Addr(b), SignedVote(b, 1, 3, ::types::VoteTypeCommit, block->Hash(), parts->Header()));
  EXPECT_TRUE(r3.added && r3.err.IsNil());
  RoundState rs = c.cs->GetRoundState();
  EXPECT_TRUE(HoldsVoteOf(*rs.Prevotes, a));
  EXPECT_TRUE(HoldsVoteOf(*rs.Precommits, a));
  EXPECT_TRUE(HoldsVoteOf(*rs.Commits, a));
  EXPECT_FALSE(HoldsVoteOf(*rs.Prevotes, b));
  EXPECT_FALSE(HoldsVoteOf(*rs.Precommits, b));
  EXPECT_TRUE(HoldsVoteOf(*rs.Commits, b));

  // A round set up later takes both from Commits.
  clock.Advance(std::chrono::nanoseconds(newHeightDelta) + 80s);  // the clock's round is 5
  ASSERT_TRUE(c.cs->SetupNewRound(1, 5));
  rs = c.cs->GetRoundState();
  EXPECT_TRUE(HoldsVoteOf(*rs.Prevotes, a));
  EXPECT_TRUE(HoldsVoteOf(*rs.Precommits, b));
}

TEST(ConsensusStateTest, ProposalIntake) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Chain c;
  auto [block, parts] = c.NextBlock();
  const uint8_t proposer = c.Proposer();
  const uint8_t notProposer = proposer == c.others[0] ? c.others[1] : c.others[0];
  ::types::PartSetHeader huge{::types::kMaxPartSetTotal + 1, parts->Header().Hash};

  struct Case {
    const char* name;
    std::shared_ptr<consensus::types::Proposal> proposal;
    common::Error want;
  };
  const Case refused[] = {
      {"wrong signer", SignedProposal(notProposer, 1, 0, parts->Header()),
       ErrInvalidProposalSignature},
      {"another height", SignedProposal(proposer, 2, 0, parts->Header()), common::Error()},
      {"another round", SignedProposal(proposer, 1, 1, parts->Header()), common::Error()},
      {"block parts no set takes", SignedProposal(proposer, 1, 0, huge),
       ::types::ErrPartSetTooManyParts},
      {"POL parts no set takes", SignedProposal(proposer, 1, 0, parts->Header(), huge),
       ::types::ErrPartSetTooManyParts},
  };
  for (const Case& tc : refused) {
    EXPECT_EQ(c.cs->SetProposal(tc.proposal), tc.want) << tc.name;
    RoundState rs = c.cs->GetRoundState();
    EXPECT_EQ(rs.Proposal, nullptr) << tc.name;
    EXPECT_EQ(rs.ProposalBlockParts, nullptr) << tc.name;
    EXPECT_EQ(rs.ProposalPOLParts, nullptr) << tc.name;
  }

  // A part before any proposal has no set to go to.
  EXPECT_EQ(c.cs->AddProposalBlockPart(1, 0, parts->GetPart(0)),
            std::make_pair(false, common::Error()));

  auto good = SignedProposal(proposer, 1, 0, parts->Header());
  ASSERT_TRUE(c.cs->SetProposal(good).IsNil());
  // A second proposal for the round is ignored.
  auto [otherBlock, otherParts] =
      c.NextBlock({state::testing::Send({{10, 5, 1}}, {{Addr(11), 5}})});
  EXPECT_TRUE(c.cs->SetProposal(SignedProposal(proposer, 1, 0, otherParts->Header())).IsNil());
  EXPECT_EQ(c.cs->GetRoundState().Proposal, good);
  EXPECT_TRUE(c.cs->GetRoundState().ProposalBlockParts->HasHeader(parts->Header()));

  // Parts: a foreign part fails its trail, an index past the total is refused, another
  // height is dropped; the last part decodes the block.
  EXPECT_EQ(c.cs->AddProposalBlockPart(1, 0, otherParts->GetPart(0)).second,
            ::types::ErrPartSetInvalidTrail);
  auto pastEnd = std::make_shared<::types::Part>(*parts->GetPart(0));
  pastEnd->Index = parts->Total();
  EXPECT_EQ(c.cs->AddProposalBlockPart(1, 0, pastEnd).second, ::types::ErrPartSetUnexpectedIndex);
  EXPECT_EQ(c.cs->AddProposalBlockPart(2, 0, parts->GetPart(0)),
            std::make_pair(false, common::Error()));
  // Any round of the current height is taken: the root decides.
  for (uint64_t i = 0; i < parts->Total(); ++i) {
    EXPECT_EQ(c.cs->AddProposalBlockPart(1, 7, parts->GetPart(i)),
              std::make_pair(true, common::Error()));
  }
  EXPECT_EQ(c.cs->AddProposalBlockPart(1, 0, parts->GetPart(0)),
            std::make_pair(false, common::Error()));  // held already
  RoundState rs = c.cs->GetRoundState();
  ASSERT_NE(rs.ProposalBlock, nullptr);
  EXPECT_EQ(rs.ProposalBlock->Hash(), block->Hash());
  EXPECT_TRUE(LogCapture::Get().Has(Lvl::Debug, "Received complete proposal"));

  // POL parts are tied to the round; the set for an empty header takes none.
  EXPECT_EQ(c.cs->AddProposalPOLPart(1, 1, parts->GetPart(0)),
            std::make_pair(false, common::Error()));
  EXPECT_EQ(c.cs->AddProposalPOLPart(1, 0, parts->GetPart(0)).second,
            ::types::ErrPartSetUnexpectedIndex);
}

TEST(ConsensusStateTest, CompletePartsThatAreNoBlockLeaveNoBlock) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Chain c;
  common::Bytes junk(5000, 0xEE);
  auto parts = ::types::NewPartSetFromData(junk);
  ASSERT_TRUE(c.cs->SetProposal(SignedProposal(c.Proposer(), 1, 0, parts->Header())).IsNil());
  ASSERT_TRUE(c.cs->AddProposalBlockPart(1, 0, parts->GetPart(0)).second.IsNil());
  auto [added, err] = c.cs->AddProposalBlockPart(1, 0, parts->GetPart(1));
  EXPECT_TRUE(added);
  EXPECT_FALSE(err.IsNil());
  EXPECT_EQ(c.cs->GetRoundState().ProposalBlock, nullptr);
  // Without a block the prevote is for nil.
  c.cs->RunActionPrevote(1, 0);
  EXPECT_TRUE(LogCapture::Get().Has(Lvl::Warn, "ProposalBlock is nil"));
  auto own = c.cs->GetRoundState().Prevotes->GetByAddress(Addr(c.self));
  ASSERT_NE(own, nullptr);
  EXPECT_TRUE(own->BlockHash.empty());
}

TEST(ConsensusStateTest, VoteIntake) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Chain c;
  auto [block, parts] = c.NextBlock();
  const uint8_t v = c.others[0];
  auto first = SignedVote(v, 1, 0, ::types::VoteTypePrevote, block->Hash(), parts->Header());
  EXPECT_TRUE(c.cs->AddVote(Addr(v), first).added);
  // A repeat (same hash, whatever else) is no error; another hash is a conflict that keeps
  // the first vote and names both.
  auto repeat = c.cs->AddVote(Addr(v), SignedVote(v, 1, 0, ::types::VoteTypePrevote, block->Hash(),
                                                  ::types::PartSetHeader()));
  EXPECT_FALSE(repeat.added);
  EXPECT_TRUE(repeat.err.IsNil());
  auto nilVote = SignedVote(v, 1, 0, ::types::VoteTypePrevote, Bytes(), ::types::PartSetHeader());
  auto conflict = c.cs->AddVote(Addr(v), nilVote);
  EXPECT_FALSE(conflict.added);
  EXPECT_EQ(conflict.err.String(), "Conflicting round vote signature");
  ASSERT_NE(conflict.conflict, nullptr);
  EXPECT_EQ(conflict.conflict->VoteA, first);
  EXPECT_EQ(conflict.conflict->VoteB, nilVote);

  // Refusals of the sets pass through.
  auto stranger = c.cs->AddVote(
      Addr(9), SignedVote(9, 1, 0, ::types::VoteTypePrevote, block->Hash(), parts->Header()));
  EXPECT_EQ(stranger.err, ::types::ErrVoteInvalidAccount);
  auto forged = SignedVote(v, 1, 0, ::types::VoteTypePrecommit, block->Hash(), parts->Header());
  forged->Signature =
      SignedVote(c.others[1], 1, 0, ::types::VoteTypePrecommit, block->Hash(), parts->Header())
          ->Signature;
  EXPECT_EQ(c.cs->AddVote(Addr(v), forged).err, ::types::ErrVoteInvalidSignature);
  EXPECT_EQ(c.cs->AddVote(Addr(v), SignedVote(v, 1, 1, ::types::VoteTypePrecommit, block->Hash(),
                                              parts->Header()))
                .err,
            ::types::ErrVoteUnexpectedStep);

  // An unknown type aborts before anything changes, and the lock is free afterwards.
  auto before = c.cs->GetRoundState().Prevotes->BitArray()->String();
  auto odd = SignedVote(c.others[1], 1, 0, 7, block->Hash(), parts->Header());
  EXPECT_THROW(c.cs->AddVote(Addr(c.others[1]), odd), common::Panic);
  RoundState rs = c.cs->GetRoundState();
  EXPECT_EQ(rs.Prevotes->BitArray()->String(), before);
  EXPECT_FALSE(HoldsVoteOf(*rs.Precommits, c.others[1]));
  EXPECT_FALSE(HoldsVoteOf(*rs.Commits, c.others[1]));

  // Commit votes of other heights: two back (or ahead) are ignored, one back is for
  // LastCommits, which the first height after start does not have.
  for (uint64_t h : {0ull, 2ull, 3ull}) {
    auto r = c.cs->AddVote(
        Addr(v), SignedVote(v, h, 0, ::types::VoteTypeCommit, block->Hash(), parts->Header()));
    EXPECT_FALSE(r.added) << h;
    EXPECT_TRUE(r.err.IsNil()) << h;
  }
}

// One height driven through every action by hand: prevote, lock, commit vote (with the
// block's records written first), the others' commits, finalize, and the commit votes that
// arrive late for the previous height.
TEST(ConsensusStateTest, OneHeightThroughTheActions) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Chain c;
  auto [block, parts] = c.NextBlock();
  const Bytes hash = block->Hash();

  c.cs->RunActionPropose(1, 0);
  EXPECT_TRUE(LogCapture::Get().Has(Lvl::Debug, "Not our turn to propose"));
  EXPECT_EQ(c.cs->GetRoundState().Step, RoundStepPropose);
  EXPECT_TRUE(c.watcher->WaitFor(1, 0, RoundStepPropose));
  c.Propose(1, 0, *parts);

  c.cs->RunActionPrevote(1, 0);
  EXPECT_EQ(c.cs->GetRoundState().Prevotes->GetByAddress(Addr(c.self))->BlockHash, hash);
  c.VoteFrom(c.others, 1, 0, ::types::VoteTypePrevote, hash, parts->Header());

  c.cs->RunActionPrecommit(1, 0);
  RoundState rs = c.cs->GetRoundState();
  EXPECT_EQ(rs.LockedBlock, rs.ProposalBlock);
  ASSERT_NE(rs.LockedPOL, nullptr);
  EXPECT_EQ(rs.LockedPOL->BlockHash, hash);
  EXPECT_EQ(rs.Precommits->GetByAddress(Addr(c.self))->BlockHash, hash);
  c.VoteFrom({c.others[0], c.others[1]}, 1, 0, ::types::VoteTypePrecommit, hash, parts->Header());

  EXPECT_EQ(c.store->LoadPendingBlock().Block, nullptr);
  c.cs->RunActionCommit(1);
  rs = c.cs->GetRoundState();
  EXPECT_EQ(rs.Step, RoundStepCommit);
  EXPECT_EQ(rs.LockedBlock, nullptr);  // the lock moved to the commit
  EXPECT_EQ(rs.ProposalBlock->Hash(), hash);
  EXPECT_EQ(c.cs->LastCommitVoteHeight(), 1u);
  EXPECT_TRUE(HoldsVoteOf(*rs.Commits, c.self));
  // The block reached the store before the vote could be signed, without its height record.
  EXPECT_EQ(c.store->Height(), 0u);
  ASSERT_NE(c.store->LoadPendingBlock().Block, nullptr);
  EXPECT_EQ(c.store->LoadPendingBlock().Block->Hash(), hash);

  // A second commit action signs nothing more.
  c.cs->RunActionCommit(1);
  EXPECT_TRUE(LogCapture::Get().Has(Lvl::Error, "Duplicate commitVoteBlock() attempt"));

  c.VoteFrom({c.others[0], c.others[1]}, 1, 0, ::types::VoteTypeCommit, hash, parts->Header());
  rs = c.cs->GetRoundState();
  EXPECT_FALSE(rs.CommitTime.IsZero());
  const common::Time commitTime = rs.CommitTime;

  // Finalizing late: the next height starts 3.33 s after CommitTime, so 40 s later the
  // clock is in round 2 of height 2 and the machine goes straight there.
  clock.Advance(40s);
  ASSERT_TRUE(c.cs->TryFinalizeCommit(1));
  EXPECT_EQ(c.store->Height(), 1u);
  EXPECT_EQ(c.store->LoadBlock(1)->Hash(), hash);
  EXPECT_EQ(c.cs->GetState()->LastBlockHeight, 1u);
  rs = c.cs->GetRoundState();
  EXPECT_EQ(rs.Height, 2u);
  EXPECT_EQ(SubNanos(rs.StartTime, commitTime), newHeightDelta);
  EXPECT_EQ(rs.Round, calcRound(rs.StartTime));
  EXPECT_GE(rs.Round, 2u);
  EXPECT_EQ(rs.Step, RoundStepNewRound);
  ASSERT_NE(rs.LastCommits, nullptr);
  EXPECT_TRUE(rs.LastCommits->HasTwoThirdsMajority());
  EXPECT_FALSE(c.cs->TryFinalizeCommit(2));

  // The last validator's commit for height 1 arrives late and joins LastCommits.
  const uint8_t late = c.others[2];
  auto r = c.cs->AddVote(Addr(late),
                         SignedVote(late, 1, 0, ::types::VoteTypeCommit, hash, parts->Header()));
  EXPECT_TRUE(r.added);
  EXPECT_TRUE(HoldsVoteOf(*c.cs->GetRoundState().LastCommits, late));
  EXPECT_TRUE(LogCapture::Get().HasPrefix("Added lastCommits: "));
}

// Locking across rounds: locked on a block, the node prevotes it against a new proposal;
// a nil majority unlocks it (its proof stays), and as proposer it then offers a new block
// with that proof.
TEST(ConsensusStateTest, LockPrevoteUnlockAndProposeWithTheUnlockProof) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Chain c;
  auto [block, parts] = c.NextBlock();
  const Bytes hash = block->Hash();
  c.cs->RunActionPropose(1, 0);
  c.Propose(1, 0, *parts);
  c.cs->RunActionPrevote(1, 0);
  c.VoteFrom(c.others, 1, 0, ::types::VoteTypePrevote, hash, parts->Header());
  c.cs->RunActionPrecommit(1, 0);
  ASSERT_EQ(c.cs->GetRoundState().LockedBlock->Hash(), hash);

  // No precommit majority: the next round, with a different block proposed.
  ASSERT_TRUE(c.cs->SetupNewRound(1, 1));
  EXPECT_EQ(c.cs->GetRoundState().LockedBlock->Hash(), hash);  // survives the round
  if (c.Proposer() != c.self) {
    auto [block1, parts1] = c.NextBlock({state::testing::Send({{10, 5, 1}}, {{Addr(11), 5}})});
    c.Propose(1, 1, *parts1);
    ASSERT_NE(c.cs->GetRoundState().ProposalBlock->Hash(), hash);
  }
  LogCapture::Get().Clear();
  c.cs->RunActionPrevote(1, 1);
  EXPECT_TRUE(LogCapture::Get().Has(Lvl::Debug, "Block was locked"));
  EXPECT_EQ(c.cs->GetRoundState().Prevotes->GetByAddress(Addr(c.self))->BlockHash, hash);

  // The others prevote nil: unlock, no precommit.
  c.VoteFrom(c.others, 1, 1, ::types::VoteTypePrevote, Bytes(), ::types::PartSetHeader());
  c.cs->RunActionPrecommit(1, 1);
  EXPECT_TRUE(LogCapture::Get().Has(Lvl::Info, "+2/3 prevoted for nil. Unlocking"));
  RoundState rs = c.cs->GetRoundState();
  EXPECT_EQ(rs.LockedBlock, nullptr);
  ASSERT_NE(rs.LockedPOL, nullptr);
  EXPECT_TRUE(rs.LockedPOL->BlockHash.empty());
  EXPECT_FALSE(HoldsVoteOf(*rs.Precommits, c.self));
  EXPECT_TRUE(rs.LockedPOL->Verify(*rs.Validators).IsNil());

  // Rounds until this node proposes (four validators of equal power take turns).
  uint64_t round = 1;
  while (c.Proposer() != c.self) {
    clock.Advance(60s);
    ASSERT_TRUE(c.cs->SetupNewRound(1, ++round));
  }
  c.cs->RunActionPropose(1, round);
  rs = c.cs->GetRoundState();
  ASSERT_NE(rs.Proposal, nullptr);
  EXPECT_NE(rs.ProposalBlock, nullptr);
  EXPECT_EQ(rs.ProposalPOL, rs.LockedPOL);
  ASSERT_NE(rs.ProposalPOLParts, nullptr);
  EXPECT_TRUE(rs.Proposal->POLParts.Equals(rs.ProposalPOLParts->Header()));
  EXPECT_FALSE(rs.Proposal->POLParts.IsZero());
  EXPECT_TRUE(LogCapture::Get().Has(Lvl::Info, "Signed and set proposal"));
  // The prevote stages its own block and votes for it.
  c.cs->RunActionPrevote(1, round);
  EXPECT_EQ(c.cs->GetRoundState().Prevotes->GetByAddress(Addr(c.self))->BlockHash,
            rs.ProposalBlock->Hash());
}

TEST(ConsensusStateTest, LockedProposerReproposesItsLockedBlockWithItsProof) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Chain c;
  auto [block, parts] = c.NextBlock();
  c.cs->RunActionPropose(1, 0);
  c.Propose(1, 0, *parts);
  c.cs->RunActionPrevote(1, 0);
  c.VoteFrom(c.others, 1, 0, ::types::VoteTypePrevote, block->Hash(), parts->Header());
  c.cs->RunActionPrecommit(1, 0);
  RoundState locked = c.cs->GetRoundState();
  uint64_t round = 0;
  do {
    clock.Advance(60s);
    ASSERT_TRUE(c.cs->SetupNewRound(1, ++round));
  } while (c.Proposer() != c.self);
  c.cs->RunActionPropose(1, round);
  RoundState rs = c.cs->GetRoundState();
  EXPECT_EQ(rs.ProposalBlock, locked.LockedBlock);
  EXPECT_EQ(rs.ProposalBlockParts, locked.LockedBlockParts);
  EXPECT_EQ(rs.ProposalPOL, locked.LockedPOL);
  EXPECT_TRUE(rs.Proposal->BlockParts.Equals(parts->Header()));
}

// What the precommit does with each kind of prevote majority.
TEST(ConsensusStateTest, PrecommitRules) {
  struct Case {
    const char* name;
    bool proposalHeld;   // the node holds the proposal block
    bool majorityForIt;  // the others prevote that block (else another block or nil)
    bool nilMajority;
    const char* wantLog;
    Lvl wantLvl;
    bool wantPrecommit;
  };
  const Case cases[] = {
      {"no majority", true, false, false, "Insufficient prevotes for precommit", Lvl::Info, false},
      {"majority for nil", true, false, true, "+2/3 prevoted for nil.", Lvl::Info, false},
      {"majority for a block not held", false, true, false,
       "Proposal does not hash to +2/3 prevotes", Lvl::Warn, false},
      {"majority for the proposal", true, true, false, "", Lvl::Info, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    common::FakeClock clock;
    common::ScopedClock scoped(&clock);
    Chain c;
    auto [block, parts] = c.NextBlock();
    if (tc.proposalHeld) c.Propose(1, 0, *parts);
    if (tc.nilMajority) {
      c.VoteFrom(c.others, 1, 0, ::types::VoteTypePrevote, Bytes(), ::types::PartSetHeader());
    } else if (tc.majorityForIt) {
      c.VoteFrom(c.others, 1, 0, ::types::VoteTypePrevote, block->Hash(), parts->Header());
    } else {
      c.VoteFrom({c.others[0]}, 1, 0, ::types::VoteTypePrevote, block->Hash(), parts->Header());
    }
    c.cs->RunActionPrecommit(1, 0);
    if (*tc.wantLog) {
      EXPECT_TRUE(LogCapture::Get().Has(tc.wantLvl, tc.wantLog));
    }
    RoundState rs = c.cs->GetRoundState();
    EXPECT_EQ(HoldsVoteOf(*rs.Precommits, c.self), tc.wantPrecommit);
    EXPECT_EQ(rs.LockedBlock != nullptr, tc.wantPrecommit);
    EXPECT_EQ(rs.Step, RoundStepPrecommit);
  }
}

// Two calls at the machine's gas limit are more than a block may hold: a faulty proposer's
// block over budget is refused like any invalid block.
TEST(ConsensusStateTest, StagingRefusesABlockOverBudget) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Chain c;
  // Two creations of a contract whose code stops at once: a valid block but for its gas.
  std::vector<std::shared_ptr<::types::Tx>> txs;
  for (uint8_t k : {10, 11}) {
    txs.push_back(state::testing::Call({k, 100, 1}, Bytes(), 1, state::kCallGasLimit, Bytes{0x00}));
  }
  auto [block, parts] = c.NextBlock(txs);
  ASSERT_FALSE(block->Header->StateHash.empty());
  c.Propose(1, 0, *parts);
  c.cs->RunActionPrevote(1, 0);
  EXPECT_TRUE(LogCapture::Get().Has(Lvl::Warn, "ProposalBlock is invalid"));
  EXPECT_EQ(LogCapture::Get().ErrorOf("ProposalBlock is invalid"),
            mempool::ErrBlockOverBudget.String());
  EXPECT_TRUE(c.cs->GetRoundState().Prevotes->GetByAddress(Addr(c.self))->BlockHash.empty());
}

// The pool checks without contracts, a block runs them: the proposer leaves out what a block
// would refuse, evicts it from the pool, and the chain goes on.
TEST(ConsensusStateTest, ProposerLeavesOutWhatTheBlockWouldRefuse) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Chain c(Chain::kProposer);
  using state::testing::Call;
  using state::testing::Send;
  auto goodSend = Send({{10, 50, 1}}, {{Addr(15), 50}});
  auto noCode = Call({11, 100, 1}, Addr(60), 10, 1000, {});
  // Code that fails at once (an invalid opcode): the creation is applied with its fee, but
  // it raises the sequence by one, not the two the pool counted.
  auto failedCreate = Call({12, 100, 1}, Bytes(), 10, 1000, Bytes{0x0C});
  auto afterFailedCreate = Send({{12, 20, 3}}, {{Addr(15), 20}});
  // The fee and sequence a no-code call leaves in the filter's copy let the next one pass
  // there; the block itself must confirm.
  auto noCode2 = Call({13, 100, 1}, Addr(61), 10, 1000, {});
  auto afterNoCode2 = Send({{13, 20, 2}}, {{Addr(15), 20}});
  for (const auto& tx : std::vector<std::shared_ptr<::types::Tx>>{
           goodSend, noCode, failedCreate, afterFailedCreate, noCode2, afterNoCode2}) {
    ASSERT_TRUE(c.pool->AddTx(tx).IsNil());
  }

  c.cs->RunActionPropose(1, 0);
  RoundState rs = c.cs->GetRoundState();
  ASSERT_NE(rs.ProposalBlock, nullptr);
  const auto& txs = rs.ProposalBlock->Data->Txs;
  ASSERT_EQ(txs.size(), 2u);
  EXPECT_EQ(txs[0], goodSend);
  EXPECT_EQ(txs[1], failedCreate);
  EXPECT_EQ(rs.ProposalBlock->Header->NumTxs, 2u);
  mempool::TxSnapshot left = c.pool->GetProposalTxs();
  EXPECT_EQ(*left, (mempool::TxList{goodSend, failedCreate}));

  // The block is valid on a fresh copy of the state, with the parts the proposal names.
  std::shared_ptr<state::State> check = c.genesis->Copy();
  EXPECT_TRUE(state::ExecBlock(*check, *rs.ProposalBlock, rs.ProposalBlockParts->Header()).IsNil());

  // The others agree and it commits; the pool drops what the block held.
  const Bytes hash = rs.ProposalBlock->Hash();
  const auto header = rs.ProposalBlockParts->Header();
  c.cs->RunActionPrevote(1, 0);
  EXPECT_FALSE(LogCapture::Get().Has(Lvl::Warn, "ProposalBlock is invalid"));
  c.VoteFrom(c.others, 1, 0, ::types::VoteTypePrevote, hash, header);
  c.cs->RunActionPrecommit(1, 0);
  c.VoteFrom(c.others, 1, 0, ::types::VoteTypePrecommit, hash, header);
  c.cs->RunActionCommit(1);
  c.VoteFrom(c.others, 1, 0, ::types::VoteTypeCommit, hash, header);
  ASSERT_TRUE(c.cs->TryFinalizeCommit(1));
  EXPECT_EQ(c.pool->Size(), 0u);
  EXPECT_EQ(c.cs->GetState()->Hash(), check->Hash());
}

// Commit votes of more than two thirds for a block this node does not hold: it enters the
// commit step without voting, collects the block's parts, and signs its commit vote only
// when it finalizes.
TEST(ConsensusStateTest, CommitByOthersWhileTheBlockIsMissing) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Chain c;
  auto [block, parts] = c.NextBlock();
  const Bytes hash = block->Hash();
  c.VoteFrom(c.others, 1, 0, ::types::VoteTypeCommit, hash, parts->Header());
  RoundState rs = c.cs->GetRoundState();
  EXPECT_TRUE(rs.Commits->HasTwoThirdsMajority());
  EXPECT_FALSE(rs.CommitTime.IsZero());

  c.cs->RunActionCommit(1);
  rs = c.cs->GetRoundState();
  EXPECT_EQ(rs.Step, RoundStepCommit);
  EXPECT_EQ(rs.ProposalBlock, nullptr);
  ASSERT_NE(rs.ProposalBlockParts, nullptr);
  EXPECT_TRUE(rs.ProposalBlockParts->HasHeader(parts->Header()));
  EXPECT_EQ(c.cs->LastCommitVoteHeight(), 0u);
  EXPECT_FALSE(c.cs->TryFinalizeCommit(1));  // parts still missing

  // A proposal in the commit step is ignored; the parts come in for any round.
  EXPECT_TRUE(c.cs->SetProposal(SignedProposal(c.Proposer(), 1, 0, parts->Header())).IsNil());
  EXPECT_EQ(c.cs->GetRoundState().Proposal, nullptr);
  for (uint64_t i = 0; i < parts->Total(); ++i) {
    ASSERT_TRUE(c.cs->AddProposalBlockPart(1, 3, parts->GetPart(i)).second.IsNil());
  }
  ASSERT_TRUE(c.cs->TryFinalizeCommit(1));
  EXPECT_EQ(c.store->Height(), 1u);
  EXPECT_EQ(c.cs->LastCommitVoteHeight(), 1u);
  rs = c.cs->GetRoundState();
  EXPECT_EQ(rs.Height, 2u);
  EXPECT_TRUE(HoldsVoteOf(*rs.LastCommits, c.self));
  // The seen validation holds the others' commits, not this node's (signed after the save).
  auto seen = c.store->LoadSeenValidation(1);
  size_t signedCommits = 0;
  for (const auto& commit : seen->Commits) signedCommits += commit.IsZero() ? 0 : 1;
  EXPECT_EQ(signedCommits, 3u);
}

TEST(ConsensusStateTest, StopEndsPushesThatNobodyTakes) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Chain c;
  c.watcher->Stop();
  // With nobody taking copies the channel fills and the next push would wait for ever.
  auto fresh = NewConsensusState(c.genesis, c.store, c.reactor);
  ASSERT_TRUE(fresh->SetupNewRound(1, 1));  // fills the one slot
  fresh->Stop();
  std::atomic<bool> returned{false};
  std::thread pusher([&] {
    fresh->RunActionPropose(1, 1);  // pushes after its step
    returned = true;
  });
  pusher.join();  // returns: the push gave up
  EXPECT_TRUE(returned);
  EXPECT_EQ(fresh->GetRoundState().Step, RoundStepPropose);
}

}  // namespace
}  // namespace consensus

namespace consensus {
namespace {

using namespace consensus::testing;
using logger::Lvl;

// A validator that is unbonding signs one rebond transaction at each height it enters and
// hands it to the pool; a refusal by the private validator or by the pool is only logged.
TEST(ConsensusStateTest, AnUnbondingValidatorRebondsAtEachNewHeight) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  mempool::Init();
  Init();
  auto bonded = state::testing::Genesis({}, {{1, 1}, {2, 1}, {3, 1}, {4, 1}});
  bonded->Save();
  auto unbonding = bonded->Copy();
  auto [removed, ok] = unbonding->BondedValidators->Remove(Addr(1));
  ASSERT_TRUE(ok);
  ASSERT_TRUE(unbonding->UnbondingValidators->Add(*removed));
  unbonding->Save();
  common::TempDir dir("kelvodb-rebond");

  struct Case {
    const char* name;
    std::shared_ptr<state::State> poolState;  // what the pool checks against
    bool freshKey;                            // a validator that has not signed yet
    const char* wantLog;
    Lvl wantLvl;
    size_t wantPooled;
  };
  auto pv = PrivValidatorOf(1, dir.Join("pv.json"));
  const Case cases[] = {
      {"accepted", unbonding, false, "Signed and broadcast RebondTx", Lvl::Info, 1},
      {"signed once per height", unbonding, false, "Error signing RebondTx", Lvl::Warn, 0},
      {"refused by the pool", bonded, true, "Failed to broadcast RebondTx", Lvl::Error, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture::Get().Clear();
    auto pool = mempool::NewMempool(tc.poolState->Copy());
    auto cs = NewConsensusState(unbonding, blockchain::NewBlockStore(db::NewMemDB()),
                                std::make_shared<mempool::MempoolReactor>(pool));
    EXPECT_EQ(pool->Size(), 0u);  // no private validator at construction
    cs->SetPrivValidator(tc.freshKey ? PrivValidatorOf(1, dir.Join("fresh.json")) : pv);
    cs->UpdateToState(unbonding);
    EXPECT_TRUE(LogCapture::Get().Has(tc.wantLvl, tc.wantLog));
    ASSERT_EQ(pool->Size(), tc.wantPooled);
    if (tc.wantPooled > 0) {
      auto tx = std::dynamic_pointer_cast<::types::RebondTx>(pool->GetProposalTxs()->at(0));
      ASSERT_NE(tx, nullptr);
      EXPECT_EQ(tx->Address, Addr(1));
      EXPECT_EQ(tx->Height, 1u);
    }
  }
}

}  // namespace
}  // namespace consensus
