// ConsensusState intake: proposals, block parts, proof-of-lock parts and votes from peers,
// and this node's own votes through addVote.
#include <memory>

#include "engine/account/signable.h"
#include "engine/binary/reflect.h"
#include "engine/consensus/init.h"
#include "engine/consensus/state.h"
#include "engine/consensus/state_internal.h"

namespace consensus {

common::Error ConsensusState::SetProposal(std::shared_ptr<consensus::types::Proposal> proposal) {
  if (!proposal) throw common::Panic("SetProposal of an absent proposal");
  std::scoped_lock lock(mtx_);
  if (rs_.Proposal) return common::Error();
  if (proposal->Height != rs_.Height || proposal->Round != rs_.Round) return common::Error();
  if (rs_.Step == RoundStepCommit) return common::Error();

  std::shared_ptr<state::Validator> proposer = rs_.Validators->Proposer();
  if (!proposer || !proposer->PubKey.VerifyBytes(account::SignBytes(state_->ChainID, *proposal),
                                                 &proposal->Signature)) {
    return ErrInvalidProposalSignature;
  }
  // Both sets are made before either is kept: a refused total changes nothing, and a signed
  // proposal cannot make this node reserve more than a set ever holds.
  auto [blockParts, blockErr] = ::types::NewPartSetFromHeader(proposal->BlockParts);
  if (blockErr) return blockErr;
  auto [polParts, polErr] = ::types::NewPartSetFromHeader(proposal->POLParts);
  if (polErr) return polErr;
  rs_.Proposal = std::move(proposal);
  rs_.ProposalBlockParts = std::move(blockParts);
  rs_.ProposalPOLParts = std::move(polParts);
  return common::Error();
}

std::pair<bool, common::Error> ConsensusState::AddProposalBlockPart(
    uint64_t height, uint64_t /*round*/, std::shared_ptr<::types::Part> part) {
  std::scoped_lock lock(mtx_);
  // The round is not compared: in the commit step the committed block's parts arrive for
  // whatever round they were sent, and the set's root alone decides whether a part belongs.
  if (height != rs_.Height) return {false, common::Error()};
  if (!rs_.ProposalBlockParts) return {false, common::Error()};
  auto [added, err] = rs_.ProposalBlockParts->AddPart(std::move(part));
  if (err) return {added, err};
  if (added && rs_.ProposalBlockParts->IsComplete()) {
    std::unique_ptr<common::Reader> r = rs_.ProposalBlockParts->GetReader();
    int64_t n = 0;
    common::Error decodeErr;
    auto block = binary::ReadBinary<std::shared_ptr<::types::Block>>(*r, n, decodeErr);
    if (decodeErr) return {true, decodeErr};
    rs_.ProposalBlock = std::move(block);
    Log().Debug("Received complete proposal", "hash", rs_.ProposalBlock->Hash());
    if (rs_.Step == RoundStepCommit) queueAction(RoundActionTryFinalize);
    return {true, common::Error()};
  }
  return {added, common::Error()};
}

std::pair<bool, common::Error> ConsensusState::AddProposalPOLPart(
    uint64_t height, uint64_t round, std::shared_ptr<::types::Part> part) {
  std::scoped_lock lock(mtx_);
  if (height != rs_.Height || round != rs_.Round) return {false, common::Error()};
  if (!rs_.ProposalPOLParts) return {false, common::Error()};
  auto [added, err] = rs_.ProposalPOLParts->AddPart(std::move(part));
  if (err) return {added, err};
  if (added && rs_.ProposalPOLParts->IsComplete()) {
    std::unique_ptr<common::Reader> r = rs_.ProposalPOLParts->GetReader();
    int64_t n = 0;
    common::Error decodeErr;
    auto pol = binary::ReadBinary<std::shared_ptr<POL>>(*r, n, decodeErr);
    if (decodeErr) return {true, decodeErr};
    // Kept for the round-state dump and relayed by gossip; no decision rests on it.
    rs_.ProposalPOL = std::move(pol);
    return {true, common::Error()};
  }
  return {added, common::Error()};
}

AddVoteResult ConsensusState::AddVote(common::ByteSpan address,
                                      std::shared_ptr<::types::Vote> vote) {
  std::scoped_lock lock(mtx_);
  return addVote(address, std::move(vote));
}

AddVoteResult ConsensusState::addVote(common::ByteSpan address,
                                      std::shared_ptr<::types::Vote> vote) {
  if (!vote) throw common::Panic("AddVote of an absent vote");
  const bool debug = internal::DebugEnabled();
  switch (vote->Type) {
    case ::types::VoteTypePrevote: {
      AddVoteResult r = rs_.Prevotes->Add(address, std::move(vote));
      if (r.added && debug) {
        Log().Debug(common::Fmt("Added prevote: %s", rs_.Prevotes->StringShort().c_str()));
      }
      return r;
    }
    case ::types::VoteTypePrecommit: {
      AddVoteResult r = rs_.Precommits->Add(address, std::move(vote));
      if (r.added && debug) {
        Log().Debug(common::Fmt("Added precommit: %s", rs_.Precommits->StringShort().c_str()));
      }
      return r;
    }
    case ::types::VoteTypeCommit:
      break;
    default:
      // Checked before any set sees the vote: nothing has changed when this throws.
      throw common::Panic("Unknown vote type");
  }

  if (vote->Height == rs_.Height) {
    // The round sets take a commit vote only when its round is below theirs.
    rs_.Prevotes->Add(address, vote);
    rs_.Precommits->Add(address, vote);
    AddVoteResult r = rs_.Commits->Add(address, vote);
    if (r.added && rs_.Commits->HasTwoThirdsMajority() && rs_.CommitTime.IsZero()) {
      rs_.CommitTime = common::Time::Now();
      if (debug) {
        Log().Debug(common::Fmt("Set CommitTime to %s", TimeString(rs_.CommitTime).c_str()));
      }
      queueAction(rs_.Step < RoundStepCommit ? RoundActionCommit : RoundActionTryFinalize);
    }
    if (r.added && debug) {
      Log().Debug(common::Fmt(
          "Added commit: %s\nprecommits: %s\nprevotes: %s", rs_.Commits->StringShort().c_str(),
          rs_.Precommits->StringShort().c_str(), rs_.Prevotes->StringShort().c_str()));
    }
    return r;
  }
  if (vote->Height + 1 == rs_.Height) {
    // Without LastCommits (the first height after start) a late commit vote is dropped.
    if (!rs_.LastCommits) return AddVoteResult{};
    AddVoteResult r = rs_.LastCommits->Add(address, std::move(vote));
    if (debug) {
      Log().Debug(common::Fmt("Added lastCommits: %s", rs_.LastCommits->StringShort().c_str()));
    }
    return r;
  }
  return AddVoteResult{};
}

}  // namespace consensus
