/*
 * Drives a PeerState through its public calls and compares the GetRoundState copy that comes back.
 * Most tests first announce a position with Step, then create arrays through a proposal or
 * EnsureVoteBitArrays, then mark bits, because marks without an array leave no trace. Bits turns
 * an array into text, so expectations read as pictures such as "_X__". Covered are the resets on a
 * change of position, the rules for votes, and messages or indices that must change nothing.
 */
#include "engine/consensus/peer_state.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/binary/codec.h"
#include "engine/common/clock.h"
#include "engine/consensus/init.h"

namespace consensus {
namespace {

using common::Bytes;
using namespace std::chrono_literals;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The signed count wraps into the unsigned field just as on the wire, so -2 is stored as 2^64 - 2.
NewRoundStepMessage Step(uint64_t height, uint64_t round, uint8_t step = RoundStepPropose,
                         int64_t seconds = 0) {
  NewRoundStepMessage m;
  m.Height = height;
  m.Round = round;
  m.Step = step;
  m.SecondsSinceStartTime = static_cast<uint64_t>(seconds);
  return m;
}

// With polParts at 0 the POL header stays empty, hash included. The signature is left out, since
// SetHasProposal does not look at it.
consensus::types::Proposal ProposalOf(uint64_t height, uint64_t round, uint64_t blockParts,
                                      uint64_t polParts = 0) {
  consensus::types::Proposal p;
  p.Height = height;
  p.Round = round;
  p.BlockParts = ::types::PartSetHeader{blockParts, Bytes(32, 0xB0)};
  p.POLParts = ::types::PartSetHeader{polParts, polParts ? Bytes(32, 0xC0) : Bytes()};
  return p;
}

::types::Vote VoteOf(uint64_t height, uint64_t round, uint8_t type) {
  ::types::Vote v;
  // These three fields are what SetHasVote reads; the validator's index is passed to it
  // separately.
  v.Height = height;
  v.Round = round;
  v.Type = type;
  return v;
}

// The set bits of an array, "-" for an absent one.
std::string Bits(const std::shared_ptr<common::BitArray>& ba) {
  // Keeps an absent array apart from an array of no bits, which gives an empty string.
  if (!ba) return "-";
  std::string s;
  for (uint64_t i = 0; i < ba->Size(); ++i) s += ba->GetIndex(i) ? 'X' : '_';
  return s;
}

class PeerStateTest : public ::testing::Test {
 protected:
  void SetUp() override { InitMessages(); }
  // A peer at (height, round) with its vote arrays of four validators and a proposal of
  // three block parts and two POL parts.
  void AtWithEverything(PeerState& ps, uint64_t height, uint64_t round) {
    // The order is needed: the proposal is taken only for the peer's current height and round, and
    // the marks below need the arrays made by the two calls after this one.
    ps.ApplyNewRoundStepMessage(Step(height, round));
    ps.SetHasProposal(ProposalOf(height, round, 3, 2));
    ps.EnsureVoteBitArrays(height, 4);
    ps.SetHasProposalBlockPart(height, round, 1);
    ps.SetHasProposalPOLPart(height, round, 0);
    // Each kind of vote marks a different validator (0, 1, 2), so prevotes read X___, precommits
    // _X__ and commits __X_, and a mix-up between the arrays would show.
    ps.SetHasVote(VoteOf(height, round, ::types::VoteTypePrevote), 0);
    ps.SetHasVote(VoteOf(height, round, ::types::VoteTypePrecommit), 1);
    ps.SetHasVote(VoteOf(height, round, ::types::VoteTypeCommit), 2);
  }
};

TEST_F(PeerStateTest, NewRoundStepKeepsOrResetsTheBookkeeping) {
  struct Case {
    std::string name;
    NewRoundStepMessage next;
    bool keepsRound;          // proposal, parts, prevotes, precommits
    bool keepsCommits;        // Commits
    std::string lastCommits;  // the LastCommits bits afterwards
  };
  // Starting from height 5, round 1, any change of round drops the proposal and the round's votes,
  // even a step back. Commits survive as long as the height stays, and just the step to height 6
  // turns them into the last commits.
  const std::vector<Case> cases = {
      {"step only", Step(5, 1, RoundStepPrecommit), true, true, "-"},
      {"next round", Step(5, 2), false, true, "-"},
      {"earlier round", Step(5, 0), false, true, "-"},
      // One height up: the commits become the last commits.
      {"next height", Step(6, 0, RoundStepNewHeight), false, false, "__X_"},
      {"two heights up", Step(7, 0), false, false, "-"},
      {"height down", Step(4, 1), false, false, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerState ps("peer");
    AtWithEverything(ps, 5, 1);
    const PeerRoundState before = ps.GetRoundState();
    ps.ApplyNewRoundStepMessage(c.next);
    const PeerRoundState prs = ps.GetRoundState();
    EXPECT_EQ(prs.Height, c.next.Height);
    EXPECT_EQ(prs.Round, c.next.Round);
    EXPECT_EQ(prs.Step, c.next.Step);
    EXPECT_EQ(prs.Proposal, c.keepsRound);
    EXPECT_EQ(prs.ProposalBlockParts.Total, c.keepsRound ? 3u : 0u);
    EXPECT_EQ(prs.ProposalPOLParts.Total, c.keepsRound ? 2u : 0u);
    EXPECT_EQ(Bits(prs.ProposalBlockBitArray), c.keepsRound ? "_X_" : "-");
    EXPECT_EQ(Bits(prs.ProposalPOLBitArray), c.keepsRound ? "X_" : "-");
    EXPECT_EQ(Bits(prs.Prevotes), c.keepsRound ? "X___" : "-");
    EXPECT_EQ(Bits(prs.Precommits), c.keepsRound ? "_X__" : "-");
    EXPECT_EQ(Bits(prs.Commits), c.keepsCommits ? "__X_" : "-");
    EXPECT_EQ(Bits(prs.LastCommits), c.lastCommits);
    if (c.keepsRound) {
      // Compares the pointers, not the bits: a change of step alone must not replace the arrays.
      EXPECT_EQ(prs.Prevotes, before.Prevotes);  // the same arrays
    }
  }
}

// A peer announcing the top height is not one below height 0 when it announces 0 next, nor
// is 0 one above it.
TEST_F(PeerStateTest, HeightsDoNotWrap) {
  PeerState ps("peer");
  ps.ApplyNewRoundStepMessage(Step(kMax, 0));
  ps.EnsureVoteBitArrays(kMax, 4);
  // Leaves a commit array behind that would become LastCommits if the height comparison wrapped,
  // since 2^64 - 1 plus one is 0 in unsigned arithmetic.
  ps.SetHasVote(VoteOf(kMax, 0, ::types::VoteTypeCommit), 1);
  ps.ApplyNewRoundStepMessage(Step(0, 0));
  EXPECT_EQ(ps.GetRoundState().LastCommits, nullptr);
  // Nothing of height 2^64 - 1 counts as the last height of a peer at 0.
  ps.EnsureVoteBitArrays(kMax, 4);
  EXPECT_EQ(ps.GetRoundState().LastCommits, nullptr);
  HasVoteMessage has;
  has.Height = kMax;
  has.Type = ::types::VoteTypeCommit;
  // IsOneAbove(0, 2^64 - 1) is false because 0 is not the larger number, so the message counts as
  // one for another height and is dropped.
  ps.ApplyHasVoteMessage(has);
  EXPECT_EQ(ps.GetRoundState().LastCommits, nullptr);
}

TEST_F(PeerStateTest, StartTimeFromTheSignedCount) {
  common::FakeClock clock;
  // Installed before the time is read, so the time seen here and the one ApplyNewRoundStepMessage
  // reads come from the same fake clock and the differences can be exact.
  common::ScopedClock scoped(&clock);
  const common::Time now = common::Time::Now();
  struct Case {
    int64_t seconds;
    int64_t nanosFromNow;
  };
  const std::vector<Case> cases = {
      {0, 0},
      {5, -5'000'000'000},
      // 2^64 - 2 on the wire: two seconds ahead.
      {-2, 2'000'000'000},
  };
  // A positive count puts the start in the past and a negative one in the future, hence the
  // opposite signs in the table.
  for (const auto& c : cases) {
    PeerState ps("peer");
    ps.ApplyNewRoundStepMessage(Step(1, 0, RoundStepNewHeight, c.seconds));
    EXPECT_EQ(SubNanos(ps.GetRoundState().StartTime, now), c.nanosFromNow) << c.seconds;
  }
  // Counts beyond the 64-bit nanosecond range saturate instead of wrapping around.
  constexpr int64_t kMinNs = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMaxNs = std::numeric_limits<int64_t>::max();
  const int64_t nowNs = now.UnixNano();
  struct Far {
    int64_t seconds;
    int64_t unixNano;
  };
  // 9.3 billion seconds are 9.3e18 ns, past the limit of about 9.22e18, so the offset is held at
  // the limit: now minus the maximum still fits and is the result. For the negative counts the
  // subtraction overflows as well, and the result is the maximum itself.
  const std::vector<Far> far = {
      {kMaxNs, nowNs - kMaxNs},
      {9'300'000'000, nowNs - kMaxNs},
      {kMinNs, kMaxNs},
      {-9'300'000'000, kMaxNs},
  };
  for (const auto& f : far) EXPECT_EQ(StartTimeFrom(now, f.seconds).UnixNano(), f.unixNano);
}

TEST_F(PeerStateTest, AStepNoNodeHasChangesNothing) {
  for (uint8_t step : {uint8_t{0}, uint8_t{7}, uint8_t{0xFF}}) {
    PeerState ps("peer");
    AtWithEverything(ps, 5, 1);
    // Height and round differ from the peer's 5 and 1, so a message applied in part before the
    // throw would be noticed below.
    EXPECT_THROW(ps.ApplyNewRoundStepMessage(Step(9, 9, step)), common::Panic);
    const PeerRoundState prs = ps.GetRoundState();
    EXPECT_EQ(prs.Height, 5u);
    EXPECT_EQ(prs.Step, RoundStepPropose);
    EXPECT_TRUE(prs.Proposal);
  }
}

TEST_F(PeerStateTest, SetHasProposal) {
  {
    PeerState ps("peer");
    ps.ApplyNewRoundStepMessage(Step(3, 1));
    // Both arrays start with their full size and no bit set, as holding the proposal says nothing
    // yet about holding its parts.
    ps.SetHasProposal(ProposalOf(3, 1, 5, 2));
    // A second one, with other headers, changes nothing.
    ps.SetHasProposal(ProposalOf(3, 1, 9, 9));
    const PeerRoundState prs = ps.GetRoundState();
    EXPECT_TRUE(prs.Proposal);
    EXPECT_EQ(prs.ProposalBlockParts.Total, 5u);
    EXPECT_EQ(Bits(prs.ProposalBlockBitArray), "_____");
    EXPECT_EQ(prs.ProposalPOLParts.Total, 2u);
    EXPECT_EQ(Bits(prs.ProposalPOLBitArray), "__");
  }
  struct Case {
    std::string name;
    consensus::types::Proposal p;
  };
  // The last row has an acceptable block total and a POL total that is too large. The block array
  // must stay absent too, which shows that both totals are judged before anything is stored.
  const std::vector<Case> ignored = {
      {"other height", ProposalOf(4, 1, 5)},
      {"other round", ProposalOf(3, 0, 5)},
      // Before its signature is checked a proposal may not size arrays past any part set.
      {"too many block parts", ProposalOf(3, 1, ::types::kMaxPartSetTotal + 1)},
      {"too many POL parts", ProposalOf(3, 1, 5, kMax)},
  };
  for (const auto& c : ignored) {
    SCOPED_TRACE(c.name);
    PeerState ps("peer");
    ps.ApplyNewRoundStepMessage(Step(3, 1));
    ps.SetHasProposal(c.p);
    const PeerRoundState prs = ps.GetRoundState();
    EXPECT_FALSE(prs.Proposal);
    EXPECT_EQ(prs.ProposalBlockBitArray, nullptr);
    EXPECT_EQ(prs.ProposalPOLBitArray, nullptr);
  }
  PeerState ps("peer");
  ps.ApplyNewRoundStepMessage(Step(3, 1));
  // The limit itself is still accepted; the first refused total is one above it.
  ps.SetHasProposal(ProposalOf(3, 1, ::types::kMaxPartSetTotal));
  EXPECT_EQ(ps.GetRoundState().ProposalBlockBitArray->Size(), ::types::kMaxPartSetTotal);
}

TEST_F(PeerStateTest, PartBits) {
  PeerState ps("peer");
  ps.ApplyNewRoundStepMessage(Step(3, 1));
  // No arrays yet: nothing to set, nothing fails.
  ps.SetHasProposalBlockPart(3, 1, 0);
  // The mark made just before this call had no array to go to and is not made up for: bit 0 stays
  // clear in the final "__X".
  ps.SetHasProposal(ProposalOf(3, 1, 3, 2));
  ps.SetHasProposalBlockPart(3, 1, 2);
  ps.SetHasProposalBlockPart(3, 0, 0);     // other round
  ps.SetHasProposalBlockPart(2, 1, 0);     // other height
  ps.SetHasProposalBlockPart(3, 1, 3);     // past the end
  // An index this large would also expose arithmetic that wraps while finding the word.
  ps.SetHasProposalBlockPart(3, 1, kMax);  // far past the end
  // Two POL parts have the indices 0 and 1, so this call sets the last bit and the next one falls
  // just past the end.
  ps.SetHasProposalPOLPart(3, 1, 1);
  ps.SetHasProposalPOLPart(3, 1, 2);
  const PeerRoundState prs = ps.GetRoundState();
  EXPECT_EQ(Bits(prs.ProposalBlockBitArray), "__X");
  EXPECT_EQ(Bits(prs.ProposalPOLBitArray), "_X");
}

TEST_F(PeerStateTest, EnsureVoteBitArrays) {
  PeerState ps("peer");
  ps.ApplyNewRoundStepMessage(Step(5, 0));
  ps.EnsureVoteBitArrays(3, 4);  // two below: nothing
  PeerRoundState prs = ps.GetRoundState();
  EXPECT_EQ(prs.Prevotes, nullptr);
  EXPECT_EQ(prs.LastCommits, nullptr);
  // Three validators here and four for the current height, so the size tells which call made which
  // array.
  ps.EnsureVoteBitArrays(4, 3);  // one below: the last commits only
  prs = ps.GetRoundState();
  EXPECT_EQ(Bits(prs.LastCommits), "___");
  EXPECT_EQ(prs.Prevotes, nullptr);
  ps.EnsureVoteBitArrays(5, 4);
  ps.SetHasVote(VoteOf(5, 0, ::types::VoteTypePrevote), 3);
  // Arrays already there keep their size and bits.
  ps.EnsureVoteBitArrays(5, 7);
  ps.EnsureVoteBitArrays(4, 7);
  prs = ps.GetRoundState();
  EXPECT_EQ(Bits(prs.Prevotes), "___X");
  EXPECT_EQ(Bits(prs.Precommits), "____");
  EXPECT_EQ(Bits(prs.Commits), "____");
  EXPECT_EQ(Bits(prs.LastCommits), "___");
}

// SetHasVote and a HasVoteMessage follow one set of rules, for a peer at height 5 round 2.
TEST_F(PeerStateTest, VoteRules) {
  struct Case {
    std::string name;
    uint64_t height, round;
    uint8_t type;
    std::string prevotes, precommits, commits, lastCommits;
    bool viaMessageToo;  // HasVoteMessage behaves the same
  };
  // Types 1, 2 and 3 are prevote, precommit and commit, and 0 and 9 are unknown. The four texts
  // are the expected arrays after marking validator 1 for a peer at height 5, round 2, so a row of
  // blanks means the vote was ignored.
  const std::vector<Case> cases = {
      {"prevote", 5, 2, 1, "_X__", "____", "____", "____", true},
      // Prevotes and precommits mark the current arrays whatever their round.
      {"prevote of another round", 5, 0, 1, "_X__", "____", "____", "____", true},
      {"precommit", 5, 3, 2, "____", "_X__", "____", "____", true},
      {"commit of the peer's round", 5, 2, 3, "____", "____", "_X__", "____", true},
      {"commit of an earlier round", 5, 1, 3, "_X__", "_X__", "_X__", "____", true},
      {"commit of the height below", 4, 0, 3, "____", "____", "____", "_X__", true},
      {"prevote of the height below", 4, 0, 1, "____", "____", "____", "____", true},
      {"precommit of the height below", 4, 7, 2, "____", "____", "____", "____", true},
      {"commit two heights below", 3, 0, 3, "____", "____", "____", "____", true},
      {"commit of the height above", 6, 0, 3, "____", "____", "____", "____", true},
      // An unknown type is no vote; only at the peer's height is it an error.
      {"unknown type elsewhere", 6, 0, 9, "____", "____", "____", "____", true},
      {"unknown type below", 4, 0, 0, "____", "____", "____", "____", true},
  };
  for (const auto& c : cases) {
    for (bool viaMessage : {false, true}) {
      if (viaMessage && !c.viaMessageToo) continue;
      SCOPED_TRACE(c.name + (viaMessage ? " (message)" : ""));
      PeerState ps("peer");
      // The peer passes through height 4 first, so that its commit array moves to LastCommits on
      // the step to height 5. Without this, LastCommits would be absent and read "-" instead of
      // "____".
      ps.ApplyNewRoundStepMessage(Step(4, 0));
      ps.EnsureVoteBitArrays(4, 4);
      ps.ApplyNewRoundStepMessage(Step(5, 2));
      ps.EnsureVoteBitArrays(5, 4);
      if (viaMessage) {
        HasVoteMessage m;
        m.Height = c.height;
        m.Round = c.round;
        m.Type = c.type;
        m.Index = 1;
        ps.ApplyHasVoteMessage(m);
      } else {
        ps.SetHasVote(VoteOf(c.height, c.round, c.type), 1);
      }
      const PeerRoundState prs = ps.GetRoundState();
      EXPECT_EQ(Bits(prs.Prevotes), c.prevotes);
      EXPECT_EQ(Bits(prs.Precommits), c.precommits);
      EXPECT_EQ(Bits(prs.Commits), c.commits);
      EXPECT_EQ(Bits(prs.LastCommits), c.lastCommits);
    }
  }
  PeerState ps("peer");
  ps.ApplyNewRoundStepMessage(Step(5, 2));
  ps.EnsureVoteBitArrays(5, 4);
  // The values just outside the valid types 1 to 3.
  for (uint8_t type : {uint8_t{0}, uint8_t{4}}) {
    HasVoteMessage m;
    m.Height = 5;
    m.Type = type;
    // Caught by hand because the text of the Panic is checked too, which EXPECT_THROW does not do.
    try {
      ps.ApplyHasVoteMessage(m);
      ADD_FAILURE() << "no abort for type " << int(type);
    } catch (const common::Panic& e) {
      EXPECT_STREQ(e.what(), "Invalid vote type");
    }
    // Also shows that the throw above released the mutex: this call on the same object could not
    // get the lock otherwise.
    EXPECT_THROW(ps.SetHasVote(VoteOf(5, 2, type), 0), common::Panic);
  }
  // Indices past the arrays set nothing and fail nothing.
  ps.SetHasVote(VoteOf(5, 2, ::types::VoteTypePrevote), 4);
  // The round equals the peer's, so the commit concerns the Commits array alone.
  ps.SetHasVote(VoteOf(5, 2, ::types::VoteTypeCommit), kMax);
  EXPECT_EQ(Bits(ps.GetRoundState().Prevotes), "____");
}

TEST_F(PeerStateTest, CommitStep) {
  auto commitStep = [](uint64_t height, uint64_t total, std::shared_ptr<common::BitArray> ba) {
    CommitStepMessage m;
    m.Height = height;
    m.BlockParts = ::types::PartSetHeader{total, Bytes(32, 0xEE)};
    m.BlockBitArray = std::move(ba);
    return m;
  };
  PeerState ps("peer");
  AtWithEverything(ps, 5, 1);
  // Four parts where the earlier proposal had three, so the header and the array must both be seen
  // to change.
  auto held = common::NewBitArray(4);
  held->SetIndex(3, true);
  ps.ApplyCommitStepMessage(commitStep(5, 4, held));
  PeerRoundState prs = ps.GetRoundState();
  EXPECT_EQ(prs.ProposalBlockParts.Total, 4u);
  // The same object, not an equal copy: the state takes over the message's array.
  EXPECT_EQ(prs.ProposalBlockBitArray, held);
  EXPECT_TRUE(prs.Proposal);  // untouched
  EXPECT_EQ(prs.ProposalPOLParts.Total, 2u);

  // A well-formed message for another height is dropped silently, unlike the malformed ones below.
  ps.ApplyCommitStepMessage(commitStep(4, 2, common::NewBitArray(2)));  // other height
  EXPECT_EQ(ps.GetRoundState().ProposalBlockBitArray, held);

  // Arrays the gossip threads cannot combine with a local part set stop the peer.
  for (const auto& bad : {commitStep(5, 4, nullptr), commitStep(5, 4, common::NewBitArray(5)),
                          commitStep(5, ::types::kMaxPartSetTotal + 1,
                                     common::NewBitArray(::types::kMaxPartSetTotal + 1)),
                          commitStep(4, 4, nullptr)}) {
    // The last of these is for height 4, not the peer's 5, and must throw all the same, because
    // the message is checked before its height is compared.
    EXPECT_THROW(ps.ApplyCommitStepMessage(bad), common::Panic);
    EXPECT_EQ(ps.GetRoundState().ProposalBlockBitArray, held);
  }
}

TEST_F(PeerStateTest, CatchupCommitsAndTheJSONText) {
  PeerState ps("peer");
  ps.ApplyNewRoundStepMessage(Step(5, 0));
  // The peer is at height 5, so a report for height 4 is ignored.
  ps.SetHasAllCatchupCommits(4);
  EXPECT_FALSE(ps.GetRoundState().HasAllCatchupCommits);
  ps.SetHasAllCatchupCommits(5);
  EXPECT_TRUE(ps.GetRoundState().HasAllCatchupCommits);
  // The flag belongs to the height: a new round keeps it, and the move to height 6 below clears
  // it.
  ps.ApplyNewRoundStepMessage(Step(5, 1));
  EXPECT_TRUE(ps.GetRoundState().HasAllCatchupCommits);
  ps.ApplyNewRoundStepMessage(Step(6, 0));
  EXPECT_FALSE(ps.GetRoundState().HasAllCatchupCommits);

  const std::string json = binary::JSONString(ps.GetRoundState());
  for (const char* key :
       {"Height", "Round", "Step", "StartTime", "Proposal", "ProposalBlockParts",
        "ProposalBlockBitArray", "ProposalPOLParts", "ProposalPOLBitArray", "Prevotes",
        "Precommits", "Commits", "LastCommits", "HasAllCatchupCommits"}) {
    // The search includes the quotes and the colon, so "Proposal" can't be satisfied by
    // "ProposalBlockParts". The vote arrays are absent at this point, and their keys must appear
    // even so.
    EXPECT_NE(json.find(std::string("\"") + key + "\":"), std::string::npos) << key;
  }
}

}  // namespace
}  // namespace consensus
