// ConsensusState round actions: propose, prevote, precommit (the locking rules), commit and
// finalize, with staging, this node's votes and the crash-safe commit vote.
#include <string>
#include <utility>

#include "engine/account/signable.h"
#include "engine/consensus/init.h"
#include "engine/consensus/proposal_txs.h"
#include "engine/consensus/state.h"
#include "engine/consensus/state_internal.h"
#include "engine/mempool/block_budget.h"
#include "engine/state/exec_block.h"

namespace consensus {

// Carries out the round actions under the consensus lock. stageBlock executes a block on a copy of
// the ledger state, and the prevote, precommit, commit and finalize steps share that staged result
// while the block stays the same. Two thirds of prevotes lock the block, two thirds of precommits
// lead to this node's commit vote, and two thirds of commits let TryFinalizeCommit save the block
// and its state and move to the next height. commitVoteBlock stores the parts of the block after
// the store's last one before it signs, which is what recoverCommitVote builds on after a crash.
void ConsensusState::RunActionPropose(uint64_t height, uint64_t round) {
  std::scoped_lock lock(mtx_);
  if (rs_.Height != height || rs_.Round != round) return;

  // Each later exit goes through finish, also when nothing is proposed. If the step stayed at new
  // height or new round, scheduleNext would queue the same propose action again, without end.
  auto finish = [this] { setStepAndPush(RoundStepPropose); };
  if (!privValidator_) return finish();
  std::shared_ptr<state::Validator> proposer = rs_.Validators->Proposer();
  const common::Bytes proposerAddress = proposer ? proposer->Address : common::Bytes();
  if (!internal::SameBytes(proposerAddress, privValidator_->Address)) {
    Log().Debug("Not our turn to propose", "proposer", proposerAddress, "privValidator",
                *privValidator_);
    return finish();
  }
  Log().Debug("Our turn to propose", "proposer", proposerAddress, "privValidator", *privValidator_);

  std::shared_ptr<::types::Block> block;
  std::shared_ptr<::types::PartSet> blockParts;
  std::shared_ptr<POL> pol;
  // A locked node offers its locked block again with the proof of its lock, since its own
  // RunActionPrevote would not vote for a fresh one.
  if (rs_.LockedBlock) {
    block = rs_.LockedBlock;
    blockParts = rs_.LockedBlockParts;
    pol = rs_.LockedPOL;
  } else {
    block = makeProposalBlock(blockParts);
    if (!block) return finish();
    // Present without a locked block after a two-thirds prevote for nil (it proves the
    // unlock), or for a block this node did not hold (that block's proof).
    pol = rs_.LockedPOL;
  }
  std::shared_ptr<::types::PartSet> polParts = pol ? pol->MakePartSet() : nullptr;

  auto proposal = std::make_shared<consensus::types::Proposal>();
  proposal->Height = rs_.Height;
  proposal->Round = rs_.Round;
  proposal->BlockParts = blockParts->Header();
  proposal->POLParts = ::types::PartSetHeaderOf(polParts.get());
  // Signed before rs_ is touched: if signing fails, this node sets no proposal and the round goes
  // on to prevotes.
  if (common::Error err = privValidator_->SignProposal(state_->ChainID, *proposal)) {
    Log().Warn("Error signing proposal", "height", rs_.Height, "round", rs_.Round, "error", err);
    return finish();
  }
  rs_.Proposal = proposal;
  rs_.ProposalBlock = block;
  rs_.ProposalBlockParts = blockParts;
  rs_.ProposalPOL = pol;
  rs_.ProposalPOLParts = polParts;
  Log().Info("Signed and set proposal", "height", rs_.Height, "round", rs_.Round, "proposal",
             *proposal);
  if (internal::DebugEnabled()) {
    Log().Debug(common::Fmt("Signed and set proposal block: %s", block->String().c_str()));
  }
  finish();
}

std::shared_ptr<::types::Block> ConsensusState::makeProposalBlock(
    std::shared_ptr<::types::PartSet>& parts) {
  const uint64_t height = rs_.Height;
  std::shared_ptr<::types::Validation> validation;
  // A block carries the commits for the one before it. Height 1 has no predecessor and gets an
  // empty validation; after that the live LastCommits serves once it has its majority, and
  // otherwise the validation the store kept, as after a restart when no votes are in memory. With
  // neither, this node cannot propose.
  if (height == 1) {
    validation = std::make_shared<::types::Validation>();
  } else if (rs_.LastCommits && rs_.LastCommits->HasTwoThirdsMajority()) {
    validation = rs_.LastCommits->MakeValidation();
  } else if (blockStore_->Height() >= height - 1) {
    validation = blockStore_->LoadSeenValidation(height - 1);
  }
  if (!validation) {
    Log().Debug("Cannot propose anything: No validation for the previous block.");
    return nullptr;
  }

  auto header = std::make_shared<::types::Header>();
  header->ChainID = state_->ChainID;
  header->Height = height;
  header->Time = common::Time::Now();
  header->Fees = 0;
  header->LastBlockHash = state_->LastBlockHash;
  header->LastBlockParts = state_->LastBlockParts;

  std::shared_ptr<mempool::Mempool> mp = pool();
  mempool::TxSnapshot pooled = mp ? mp->GetProposalTxs() : nullptr;
  ProposalTxs picked =
      SelectProposalTxs(*state_, *validation, height, pooled ? *pooled : mempool::TxList());

  // Confirm on the block itself: a refused transaction may have left traces in the filter's
  // copy (a no-code call's fee, a public key) that let a later one pass there but not here.
  for (;;) {
    // Each pass returns or drops one transaction, so n picked ones need at most n + 1 passes: of 5
    // with index 2 refused, 4 are tried next. The block is built anew because NumTxs and the
    // transaction list have changed.
    auto block = std::make_shared<::types::Block>();
    block->Header = std::make_shared<::types::Header>(*header);
    block->Header->NumTxs = picked.txs.size();
    block->Validation = validation;
    block->Data = std::make_shared<::types::Data>();
    block->Data->Txs = picked.txs;
    common::Error err = state::SetBlockStateHash(*state_, *block);
    if (!err) {
      if (!picked.evicted.empty() && mp) mp->RemoveTxs(picked.evicted);
      // Split last, as the parts have to cover the header with its state hash filled in.
      parts = block->MakePartSet();
      return block;
    }
    size_t failed = FailedTxIndex(err, picked.txs);
    // An index past the end means the error belongs to no single transaction, so dropping one
    // would not help.
    if (failed >= picked.txs.size()) {
      Log().Error("Error setting state hash", "error", err);
      if (!picked.evicted.empty() && mp) mp->RemoveTxs(picked.evicted);
      return nullptr;
    }
    picked.evicted.push_back(picked.txs[failed]);
    picked.txs.erase(picked.txs.begin() + static_cast<std::ptrdiff_t>(failed));
  }
}

void ConsensusState::RunActionPrevote(uint64_t height, uint64_t round) {
  std::scoped_lock lock(mtx_);
  if (rs_.Height != height || rs_.Round != round) {
    common::Panicf("RunActionPrevote(%llu/%llu), expected %llu/%llu",
                   static_cast<unsigned long long>(height), static_cast<unsigned long long>(round),
                   static_cast<unsigned long long>(rs_.Height),
                   static_cast<unsigned long long>(rs_.Round));
  }
  // A lock wins over whatever this round proposed; without one, a proposal gets the vote if
  // stageBlock executes it without error. The remaining cases prevote nil, which is an empty hash
  // with an empty parts header.
  if (rs_.LockedBlock) {
    Log().Debug("Block was locked");
    signAddVote(::types::VoteTypePrevote, rs_.LockedBlock->Hash(),
                ::types::PartSetHeaderOf(rs_.LockedBlockParts.get()));
  } else if (!rs_.ProposalBlock) {
    Log().Warn("ProposalBlock is nil");
    signAddVote(::types::VoteTypePrevote, common::Bytes(), ::types::PartSetHeader());
  } else if (common::Error err = stageBlock(rs_.ProposalBlock, rs_.ProposalBlockParts)) {
    Log().Warn("ProposalBlock is invalid", "error", err);
    signAddVote(::types::VoteTypePrevote, common::Bytes(), ::types::PartSetHeader());
  } else {
    signAddVote(::types::VoteTypePrevote, rs_.ProposalBlock->Hash(),
                ::types::PartSetHeaderOf(rs_.ProposalBlockParts.get()));
  }
  setStepAndPush(RoundStepPrevote);
}

void ConsensusState::RunActionPrecommit(uint64_t height, uint64_t round) {
  std::scoped_lock lock(mtx_);
  if (rs_.Height != height || rs_.Round != round) {
    common::Panicf("RunActionPrecommit(%llu/%llu), expected %llu/%llu",
                   static_cast<unsigned long long>(height), static_cast<unsigned long long>(round),
                   static_cast<unsigned long long>(rs_.Height),
                   static_cast<unsigned long long>(rs_.Round));
  }
  // The lambda lets each case return early and still reach the step change below. Without that
  // change the step would stay at prevote and the same action would be scheduled again.
  [&] {
    TwoThirds maj = rs_.Prevotes->TwoThirdsMajority();
    if (!maj.ok) {
      Log().Info("Insufficient prevotes for precommit");
      return;
    }
    // The proof of this majority, also when it is for nil: it proves an unlock.
    rs_.LockedPOL = rs_.Prevotes->MakePOL();
    // An empty hash with ok set is a majority for nil, unlike the missing majority above, which
    // leaves the lock as it was. It releases the lock and signs no precommit.
    if (maj.hash.empty()) {
      if (!rs_.LockedBlock) {
        Log().Info("+2/3 prevoted for nil.");
      } else {
        Log().Info("+2/3 prevoted for nil. Unlocking");
        rs_.LockedBlock.reset();
        rs_.LockedBlockParts.reset();
      }
      return;
    }
    // This block was executed before it was locked, so it needs no second check; the precommit is
    // signed anew because a vote is for one round.
    if (::types::HashesTo(rs_.LockedBlock.get(), maj.hash)) {
      Log().Info("+2/3 prevoted locked block.");
      signAddVote(::types::VoteTypePrecommit, maj.hash, maj.parts);
      return;
    }
    // Two thirds prevoted for a block this node does not hold. The old lock is given up, but no
    // precommit is signed for a block that could not be executed.
    if (!::types::HashesTo(rs_.ProposalBlock.get(), maj.hash)) {
      Log().Warn("Proposal does not hash to +2/3 prevotes");
      rs_.LockedBlock.reset();
      rs_.LockedBlockParts.reset();
      return;
    }
    if (common::Error err = stageBlock(rs_.ProposalBlock, rs_.ProposalBlockParts)) {
      Log().Warn("+2/3 prevoted for an invalid block", "error", err);
      return;
    }
    // The lock goes with the precommit: from here on RunActionPrevote votes for this block in
    // later rounds, until a majority for nil or for another block releases it.
    rs_.LockedBlock = rs_.ProposalBlock;
    rs_.LockedBlockParts = rs_.ProposalBlockParts;
    // The majority's parts header, not one taken from the local parts.
    signAddVote(::types::VoteTypePrecommit, maj.hash, maj.parts);
  }();
  setStepAndPush(RoundStepPrecommit);
}

void ConsensusState::RunActionCommit(uint64_t height) {
  std::scoped_lock lock(mtx_);
  if (rs_.Height != height) {
    common::Panicf("RunActionCommit(%llu), expected %llu", static_cast<unsigned long long>(height),
                   static_cast<unsigned long long>(rs_.Height));
  }
  // Precommits of this round come first; Commits covers the whole height, so it also serves a node
  // that learns of the decision from commit votes of another round.
  TwoThirds maj = rs_.Precommits->TwoThirdsMajority();
  if (!maj.ok) maj = rs_.Commits->TwoThirdsMajority();
  if (!maj.ok) throw common::Panic("RunActionCommit() expects +2/3 precommits or commits");

  if (::types::HashesTo(rs_.LockedBlock.get(), maj.hash)) {
    rs_.ProposalBlock = rs_.LockedBlock;
    rs_.ProposalBlockParts = rs_.LockedBlockParts;
    rs_.LockedBlock.reset();
    rs_.LockedBlockParts.reset();
    rs_.LockedPOL.reset();
  }
  if (::types::HashesTo(rs_.ProposalBlock.get(), maj.hash)) {
    commitVoteBlock(rs_.ProposalBlock, rs_.ProposalBlockParts);
  } else if (!::types::PartSetHasHeader(rs_.ProposalBlockParts.get(), maj.parts)) {
    // The block is not here: collect its parts from peers. A header no set can take leaves
    // no set, and the block can then never arrive.
    rs_.ProposalBlock.reset();
    rs_.ProposalBlockParts = ::types::NewPartSetFromHeader(maj.parts).first;
  }
  // Tested after commitVoteBlock, because this node's own vote may complete the majority, as with
  // a lone validator. If votes or parts are still missing, the intake queues the action when they
  // arrive. The step is set before the lock is released, so the action finds RoundStepCommit.
  if (::types::HashesTo(rs_.ProposalBlock.get(), maj.hash) && rs_.Commits->HasTwoThirdsMajority()) {
    queueAction(RoundActionTryFinalize);
  }
  setStepAndPush(RoundStepCommit);
}

bool ConsensusState::TryFinalizeCommit(uint64_t height) {
  std::scoped_lock lock(mtx_);
  if (rs_.Height != height) {
    common::Panicf("TryFinalizeCommit(%llu), expected %llu",
                   static_cast<unsigned long long>(height),
                   static_cast<unsigned long long>(rs_.Height));
  }
  if (rs_.Step != RoundStepCommit || !rs_.Commits->HasTwoThirdsMajority() ||
      !rs_.ProposalBlockParts || !rs_.ProposalBlockParts->IsComplete()) {
    return false;
  }
  TwoThirds maj = rs_.Commits->TwoThirdsMajority();
  if (!rs_.ProposalBlock) throw common::Panic("Expected ProposalBlock to exist");
  if (!rs_.ProposalBlock->HashesTo(maj.hash)) {
    common::Panicf("Expected ProposalBlock to hash to commit hash. Expected %s, got %s",
                   common::HexUpper(maj.hash).c_str(),
                   common::HexUpper(rs_.ProposalBlock->Hash()).c_str());
  }
  if (!rs_.ProposalBlockParts->HasHeader(maj.parts)) {
    throw common::Panic("Expected ProposalBlockParts header to be commit header");
  }
  // Returns at once if the block is already staged; one that came in after the prevote is executed
  // here for the first time.
  if (common::Error err = stageBlock(rs_.ProposalBlock, rs_.ProposalBlockParts)) {
    common::Panicf("+2/3 committed an invalid block: %s", err.String().c_str());
  }
  if (internal::DebugEnabled()) {
    Log().Debug(common::Fmt("Finalizing commit of block: %s", rs_.ProposalBlock->String().c_str()));
  }
  saveCommitVoteBlock(rs_.ProposalBlock, rs_.ProposalBlockParts, *rs_.Commits);

  std::shared_ptr<state::State> next = stagedState_;
  next->SetFireable(nullptr);
  // The events are just parked here, under the lock; runAction calls deliverFinalized once this
  // method has returned.
  finalized_.emplace_back(height, std::move(evc_));
  updateToState(std::move(next), true);
  pushNewStep();
  return true;
}

void ConsensusState::saveCommitVoteBlock(const std::shared_ptr<::types::Block>& block,
                                         const std::shared_ptr<::types::PartSet>& blockParts,
                                         const VoteSet& commits) {
  if (common::Error err = stageBlock(block, blockParts)) {
    Log().Warn("saveCommitVoteBlock() an invalid block", "error", err);
    return;
  }
  const uint64_t height = block->Header->Height;
  if (blockStore_->Height() < height) {
    blockStore_->SaveBlock(*block, *blockParts, *commits.MakeValidation());
    if (commitProbe_) commitProbe_("block-saved");
  }
  // After the block: a crash between the two leaves the store one block ahead of the state,
  // which start-up brings level.
  stagedState_->Save();
  if (commitProbe_) commitProbe_("state-saved");
  if (std::shared_ptr<mempool::Mempool> mp = pool()) {
    mp->ResetForBlockAndState(*block, stagedState_);
  }
  // Covers a node that received the block after entering the commit step and so has not voted yet.
  // It has to come before updateToState, because signAddVote takes height and round from rs_.
  if (lastCommitVoteHeight_ < height) {
    signAddVote(::types::VoteTypeCommit, block->Hash(), blockParts->Header());
    lastCommitVoteHeight_ = height;
  }
}

void ConsensusState::commitVoteBlock(const std::shared_ptr<::types::Block>& block,
                                     const std::shared_ptr<::types::PartSet>& blockParts) {
  if (common::Error err = stageBlock(block, blockParts)) {
    Log().Warn("commitVoteBlock() an invalid block", "error", err);
    return;
  }
  const uint64_t height = block->Header->Height;
  // One commit vote per height: with lastCommitVoteHeight_ at 9, height 10 is signed and a second
  // call for 10 is logged as a duplicate.
  if (lastCommitVoteHeight_ < height) {
    // Once the commit vote is signed this node may sign nothing else at this height, so the
    // block must survive a crash first; start-up finds it again beside the vote.
    if (blockStore_->Height() + 1 == height) blockStore_->SaveBlockParts(*block, *blockParts);
    signAddVote(::types::VoteTypeCommit, block->Hash(), blockParts->Header());
    lastCommitVoteHeight_ = height;
    if (commitProbe_) commitProbe_("commit-vote-signed");
  } else {
    Log().Error("Duplicate commitVoteBlock() attempt", "lastCommitVoteHeight",
                lastCommitVoteHeight_, "types.Height", height);
  }
}

common::Error ConsensusState::stageBlock(const std::shared_ptr<::types::Block>& block,
                                         const std::shared_ptr<::types::PartSet>& blockParts) {
  if (!block) throw common::Panic("Cannot stage nil block");
  // Reuse holds because adoptState clears the staged block whenever it replaces state_. Prevote,
  // precommit and commit of the same block thus execute it once, as long as no other block is
  // staged in between.
  if (stagedBlock_) {
    common::Bytes hash = block->Hash();
    if (!hash.empty() && internal::SameBytes(hash, stagedBlock_->Hash())) return common::Error();
  }
  // A block over budget is invalid like any other: a faulty proposer must not be able to
  // hand every validator unbounded work.
  if (block->Data) {
    if (common::Error err = mempool::CheckBlockBudget(*block->Data)) return err;
  }
  // Executed on a copy, so a failing block leaves state_ and the earlier staged result untouched.
  std::shared_ptr<state::State> copy = state_->Copy();
  auto evc = std::make_unique<events::EventCache>(&evsw_);
  copy->SetFireable(evc.get());
  common::Error err = state::ExecBlock(*copy, *block, ::types::PartSetHeaderOf(blockParts.get()));
  // Cleared before evc is destroyed or handed on, so the staged state keeps no pointer to a cache
  // that may be gone.
  copy->SetFireable(nullptr);
  if (err) return err;
  stagedBlock_ = block;
  stagedState_ = std::move(copy);
  evc_ = std::move(evc);
  return common::Error();
}

std::shared_ptr<::types::Vote> ConsensusState::signAddVote(uint8_t type, const common::Bytes& hash,
                                                           const ::types::PartSetHeader& header) {
  // A node without a key, or not in the validator set, goes through the steps without voting.
  // Callers do not look at the result.
  if (!privValidator_ || !rs_.Validators->HasAddress(privValidator_->Address)) return nullptr;
  auto vote = std::make_shared<::types::Vote>();
  vote->Height = rs_.Height;
  vote->Round = rs_.Round;
  vote->Type = type;
  vote->BlockHash = hash;
  vote->BlockParts = header;
  if (common::Error err = privValidator_->SignVote(state_->ChainID, *vote)) {
    Log().Warn("Error signing vote", "height", rs_.Height, "round", rs_.Round, "vote", *vote,
               "error", err);
    return nullptr;
  }
  Log().Info("Signed and added vote", "height", rs_.Height, "round", rs_.Round, "vote", *vote);
  addVote(privValidator_->Address, vote);
  return vote;
}

void ConsensusState::recoverCommitVote() {
  // A crash after this node signed its commit vote for the current height, and before the
  // block was saved, leaves the vote in the private validator and the block's records beside
  // the store. The validator may sign nothing more at this height, so without them a lone
  // validator halts for good: take both back.
  if (!privValidator_ || privValidator_->LastHeight != rs_.Height ||
      privValidator_->LastStep != state::stepCommit || !privValidator_->LastSignature ||
      lastCommitVoteHeight_ >= rs_.Height) {
    return;
  }
  blockchain::StoredBlock pending = blockStore_->LoadPendingBlock();
  if (!pending.Block || !pending.Parts || !pending.Block->Header ||
      pending.Block->Header->Height != rs_.Height) {
    return;
  }
  auto vote = std::make_shared<::types::Vote>();
  vote->Height = rs_.Height;
  // The round that was signed, not the present one: a vote from round 2 stays one for round 2 even
  // if the clock puts the restarted node in round 7.
  vote->Round = privValidator_->LastRound;
  vote->Type = ::types::VoteTypeCommit;
  vote->BlockHash = pending.Block->Hash();
  vote->BlockParts = pending.Parts->Header();
  // The stored signature fits just the bytes it was made over. If the pending block is not the one
  // signed, the rebuilt vote yields different bytes and nothing is changed.
  if (!internal::SameBytes(account::SignBytes(state_->ChainID, *vote),
                           privValidator_->LastSignBytes)) {
    return;
  }
  vote->Signature = *privValidator_->LastSignature;
  rs_.ProposalBlock = pending.Block;
  rs_.ProposalBlockParts = pending.Parts;
  lastCommitVoteHeight_ = rs_.Height;
  AddVoteResult r = addVote(privValidator_->Address, vote);
  Log().Info("Recovered commit vote", "height", rs_.Height, "vote", *vote, "added", r.added,
             "error", r.err);
}

}  // namespace consensus
