/*
 * Keeps one peer's PeerRoundState in step with what the peer announces and what it is known to
 * hold. The order of calls matters: ApplyNewRoundStepMessage sets the position, SetHasProposal and
 * EnsureVoteBitArrays then create the bit arrays for it, and the other setters mark bits in them.
 * A mark that arrives before its array exists is lost without an error. A change of position drops
 * the arrays that no longer fit, and data for another height is ignored, except that commits one
 * height below go to LastCommits.
 */
#include "engine/consensus/peer_state.h"

#include <limits>

#include "engine/consensus/init.h"

namespace consensus {

namespace {

// A bit array's text in log pairs; absent arrays print "nil-BitArray".
struct bitsText {
  // Borrowed from prs_. The callers build it with mu_ held, which keeps the array in place during
  // the log call.
  const common::BitArray* ba;
  std::string String() const { return common::BitArrayString(ba); }
};

}  // namespace

common::Time StartTimeFrom(const common::Time& now, int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t delta = 0;
  // Overflows beyond about 9.22 billion seconds either way. For 9'300'000'000 the product would be
  // 9.3e18, above the int64_t limit of about 9.22e18, so delta becomes kMax.
  if (__builtin_mul_overflow(seconds, int64_t{1'000'000'000}, &delta)) {
    delta = seconds < 0 ? kMin : kMax;
  }
  int64_t ns = 0;
  // Subtracting a negative delta can only overflow upwards, a positive one only downwards, so the
  // sign of delta picks the limit.
  if (__builtin_sub_overflow(now.UnixNano(), delta, &ns)) ns = delta < 0 ? kMax : kMin;
  return common::Time::FromUnixNano(ns).InLocal();
}

// The lock makes the fields belong to one moment. Bits set later in the shared arrays do show in
// the copy, but a change of round replaces the pointers and leaves the copy with the old arrays.
PeerRoundState PeerState::GetRoundState() const {
  std::scoped_lock lock(mu_);
  return prs_;
}

void PeerState::SetHasProposal(const consensus::types::Proposal& proposal) {
  std::scoped_lock lock(mu_);
  // A repeated proposal returns here, as fresh arrays would wipe the part bits already marked.
  if (prs_.Height != proposal.Height || prs_.Round != proposal.Round || prs_.Proposal) return;
  // Both totals are tested before the first assignment, so a refusal leaves no half-recorded
  // proposal.
  if (proposal.BlockParts.Total > ::types::kMaxPartSetTotal ||
      proposal.POLParts.Total > ::types::kMaxPartSetTotal) {
    return;
  }
  prs_.Proposal = true;
  prs_.ProposalBlockParts = proposal.BlockParts;
  prs_.ProposalBlockBitArray = common::NewBitArray(proposal.BlockParts.Total);
  prs_.ProposalPOLParts = proposal.POLParts;
  prs_.ProposalPOLBitArray = common::NewBitArray(proposal.POLParts.Total);
}

void PeerState::SetHasProposalBlockPart(uint64_t height, uint64_t round, uint64_t index) {
  std::scoped_lock lock(mu_);
  if (prs_.Height != height || prs_.Round != round) return;
  // An absent array or an index past its end sets nothing, so the index needs no check here.
  common::BitArraySetIndex(prs_.ProposalBlockBitArray.get(), index, true);
}

void PeerState::SetHasProposalPOLPart(uint64_t height, uint64_t round, uint64_t index) {
  std::scoped_lock lock(mu_);
  if (prs_.Height != height || prs_.Round != round) return;
  common::BitArraySetIndex(prs_.ProposalPOLBitArray.get(), index, true);
}

void PeerState::EnsureVoteBitArrays(uint64_t height, uint64_t numValidators) {
  std::scoped_lock lock(mu_);
  if (prs_.Height == height) {
    // Each array is tested on its own because they don't vanish together: a new round at the same
    // height drops Prevotes and Precommits but keeps Commits.
    if (!prs_.Prevotes) prs_.Prevotes = common::NewBitArray(numValidators);
    if (!prs_.Precommits) prs_.Precommits = common::NewBitArray(numValidators);
    if (!prs_.Commits) prs_.Commits = common::NewBitArray(numValidators);
  } else if (IsOneAbove(prs_.Height, height)) {
    if (!prs_.LastCommits) prs_.LastCommits = common::NewBitArray(numValidators);
  }
}

void PeerState::SetHasVote(const ::types::Vote& vote, uint64_t index) {
  std::scoped_lock lock(mu_);
  setHasVote(vote.Height, vote.Round, vote.Type, index);
}

// The caller must hold mu_. The mutex is not recursive, so locking it again here would be an
// error.
void PeerState::setHasVote(uint64_t height, uint64_t round, uint8_t type, uint64_t index) {
  const logger::Logger& log = Log();
  if (IsOneAbove(prs_.Height, height) && type == ::types::VoteTypeCommit) {
    common::BitArraySetIndex(prs_.LastCommits.get(), index, true);
    log.Debug("SetHasVote", "lastCommits", bitsText{prs_.LastCommits.get()}, "index", index);
    return;
  }
  // Comes before the switch, so an unknown type throws at the peer's own height and is ignored at
  // others.
  if (prs_.Height != height) return;
  switch (type) {
    case ::types::VoteTypePrevote:
      common::BitArraySetIndex(prs_.Prevotes.get(), index, true);
      log.Debug("SetHasVote", "peer", Key, "prevotes", bitsText{prs_.Prevotes.get()}, "index",
                index);
      return;
    case ::types::VoteTypePrecommit:
      common::BitArraySetIndex(prs_.Precommits.get(), index, true);
      log.Debug("SetHasVote", "peer", Key, "precommits", bitsText{prs_.Precommits.get()}, "index",
                index);
      return;
    case ::types::VoteTypeCommit:
      // A commit of an earlier round counts as the peer's prevote and precommit of its
      // current round as well.
      if (round < prs_.Round) {
        // With the peer at round 2, a commit of round 1 sets the bit in all three arrays, while a
        // commit of round 2 sets it in Commits alone.
        common::BitArraySetIndex(prs_.Prevotes.get(), index, true);
        common::BitArraySetIndex(prs_.Precommits.get(), index, true);
      }
      common::BitArraySetIndex(prs_.Commits.get(), index, true);
      log.Debug("SetHasVote", "peer", Key, "commits", bitsText{prs_.Commits.get()}, "index", index);
      return;
    default:
      throw common::Panic("Invalid vote type");
  }
}

void PeerState::SetHasAllCatchupCommits(uint64_t height) {
  std::scoped_lock lock(mu_);
  if (prs_.Height == height) prs_.HasAllCatchupCommits = true;
}

void PeerState::ApplyNewRoundStepMessage(const NewRoundStepMessage& msg) {
  // Checked before the lock and before any write, so a refused message leaves the state as it was.
  if (common::Error err = CheckMessage(msg)) throw common::Panic(err.Message());
  const common::Time now = common::Time::Now();
  std::scoped_lock lock(mu_);
  // The old position is saved before it is overwritten, because the resets below depend on what
  // changed.
  const uint64_t psHeight = prs_.Height;
  const uint64_t psRound = prs_.Round;

  prs_.StartTime = StartTimeFrom(now, msg.SignedSecondsSinceStartTime());
  // Taken as announced, a lower height or round included.
  prs_.Height = msg.Height;
  prs_.Round = msg.Round;
  prs_.Step = msg.Step;
  if (psHeight != msg.Height || psRound != msg.Round) {
    prs_.Proposal = false;
    prs_.ProposalBlockParts = ::types::PartSetHeader();
    prs_.ProposalBlockBitArray.reset();
    prs_.ProposalPOLParts = ::types::PartSetHeader();
    prs_.ProposalPOLBitArray.reset();
    prs_.Prevotes.reset();
    prs_.Precommits.reset();
  }
  if (psHeight != msg.Height) {
    // The commits of the height just left are the last commits of the next one only.
    if (IsOneAbove(msg.Height, psHeight)) {
      // Must run before Commits is reset below. Going from height 5 to 6 hands the array over;
      // going to 7 or back to 4 drops it.
      prs_.LastCommits = std::move(prs_.Commits);
    } else {
      prs_.LastCommits.reset();
    }
    prs_.Commits.reset();
    prs_.HasAllCatchupCommits = false;
  }
}

void PeerState::ApplyCommitStepMessage(const CommitStepMessage& msg) {
  if (common::Error err = CheckMessage(msg)) throw common::Panic(err.Message());
  std::scoped_lock lock(mu_);
  // Follows the check, so a malformed message throws even when it is for another height.
  if (prs_.Height != msg.Height) return;
  prs_.ProposalBlockParts = msg.BlockParts;
  // The array is shared with the message, not copied, so part bits marked later are written into
  // that same object.
  prs_.ProposalBlockBitArray = msg.BlockBitArray;
}

void PeerState::ApplyHasVoteMessage(const HasVoteMessage& msg) {
  std::scoped_lock lock(mu_);
  if (IsOneAbove(prs_.Height, msg.Height)) {
    if (msg.Type == ::types::VoteTypeCommit) {
      common::BitArraySetIndex(prs_.LastCommits.get(), msg.Index, true);
    }
    return;
  }
  if (prs_.Height != msg.Height) return;
  setHasVote(msg.Height, msg.Round, msg.Type, msg.Index);
}

}  // namespace consensus
