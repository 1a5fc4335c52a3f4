#include "engine/state/exec_block.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/account/signable.h"
#include "engine/state/account_reads.h"
#include "engine/state/block_cache.h"
#include "engine/state/event_budget.h"
#include "engine/state/exec_tx.h"
#include "engine/state/init.h"
#include "engine/state/sig_checks.h"
#include "engine/state/validator_moves.h"
#include "engine/state/voting_power.h"
#include "engine/types/vote.h"

namespace state {

namespace {

// Checks the previous block's commits carried in `block` against the last bonded set: one
// commit per validator in address order, each non-zero one signed by that validator, and
// more than two thirds of the set's power behind them.
common::Error checkValidation(const State& s, const types::Block& block) {
  const types::Header& header = *block.Header;
  const types::Validation& validation = *block.Validation;
  const ValidatorSet& lastBonded = *s.LastBondedValidators;
  if (validation.Commits.size() != lastBonded.Size()) {
    return common::Errorf("Invalid block validation size. Expected %llu, got %zu",
                          static_cast<unsigned long long>(lastBonded.Size()),
                          validation.Commits.size());
  }
  VotingPower sum = 0;
  for (size_t i = 0; i < validation.Commits.size(); ++i) {
    const types::Commit& commit = validation.Commits[i];
    if (commit.IsZero()) continue;
    // Position i belongs to the i-th validator; the commit's own address is not consulted.
    const Validator& val = *lastBonded.Validators[i];
    types::Vote vote;
    vote.Height = header.Height - 1;
    vote.Round = commit.Round;
    vote.Type = types::VoteTypeCommit;
    vote.BlockHash = header.LastBlockHash;
    vote.BlockParts = header.LastBlockParts;
    if (!detail::verifySignature(val.PubKey, account::SignBytes(s.ChainID, vote),
                                 &commit.Signature)) {
      Log().Warn(common::Fmt("Invalid validation signature.\nval: %s\nvote: %s",
                             val.String().c_str(), vote.String().c_str()));
      return common::Error("Invalid validation signature");
    }
    sum += val.VotingPower;
  }
  if (!HasTwoThirdsMajority(sum, lastBonded.TotalVotingPower())) {
    return common::Error("Insufficient validation voting power");
  }
  return common::Error();
}

// Records H - 1 as the last commit height of every validator whose commit the block carries.
void recordCommits(State& s, const types::Validation& validation, uint64_t height) {
  for (size_t i = 0; i < validation.Commits.size(); ++i) {
    if (validation.Commits[i].IsZero()) continue;
    if (i >= s.LastBondedValidators->Size()) {
      common::Panicf("Failed to fetch validator at index %zu", i);
    }
    const common::Bytes& address = s.LastBondedValidators->Validators[i]->Address;
    if (auto [index, val] = s.BondedValidators->GetByAddress(address); val) {
      val->LastCommitHeight = height - 1;
      if (!s.BondedValidators->Update(*val)) {
        throw common::Panic("Failed to update bonded validator LastCommitHeight");
      }
    } else if (auto [uindex, uval] = s.UnbondingValidators->GetByAddress(address); uval) {
      uval->LastCommitHeight = height - 1;
      if (!s.UnbondingValidators->Update(*uval)) {
        throw common::Panic("Failed to update unbonding validator LastCommitHeight");
      }
    }
    // Else it was destroyed by a dupeout in the previous block: it is in no set, and no
    // record of it remains to update.
  }
}

// All of ExecBlock but the state-hash comparison, which a proposer cannot make yet.
common::Error execBlock(State& s, const types::Block& block,
                        const types::PartSetHeader& blockPartsHeader, size_t verifyHelpers) {
  if (common::Error err = block.ValidateBasic(s.ChainID, s.LastBlockHeight, s.LastBlockHash,
                                              s.LastBlockParts, s.LastBlockTime)) {
    return err;
  }
  const types::Header& header = *block.Header;
  const uint64_t height = header.Height;

  if (height == 1) {
    // A decoded first block may lack its validation: its hash would be empty, so it can
    // never be the last block named by the next one.
    if (!block.Validation) return types::ErrBlockNoValidation;
    if (!block.Validation->Commits.empty()) {
      return common::Error("Block at height 1 (first block) should have no Validation commits");
    }
  }

  // The signatures are checked ahead on the helpers while this thread applies the block; the
  // helpers are done before the trees change (Sync) and before an error returns.
  std::optional<SignatureChecks> checks;
  if (verifyHelpers > 0) checks.emplace(s, block);
  if (checks && checks->Size() > 1) checks->Start(verifyHelpers);
  ScopedSignatureChecks useChecks(checks ? &*checks : nullptr);
  // Without helpers to read ahead, this thread reads the block's accounts itself, all at once.
  std::optional<AccountReads> reads;
  if (verifyHelpers == 0) reads.emplace(s, block);
  ScopedAccountReads useReads(reads ? &*reads : nullptr);

  if (height != 1) {
    if (common::Error err = checkValidation(s, block)) return err;
  }

  recordCommits(s, *block.Validation, height);
  s.LastBondedValidators = s.BondedValidators->Copy();

  BlockCache blockCache(s);
  EventBudget budget(s.GetFireable());
  events::Fireable* evc = s.GetFireable() != nullptr ? &budget : nullptr;
  for (const auto& tx : block.Data->Txs) {
    if (common::Error err = ExecTx(blockCache, tx, true, evc)) {
      return InvalidTxError{tx, err}.AsError();
    }
  }
  if (checks) checks->Finish();
  blockCache.Sync();

  // Both collections are complete before the first move, so no move disturbs a pass.
  std::vector<std::shared_ptr<Validator>> toRelease;
  for (const auto& val : s.UnbondingValidators->Validators) {
    if (val->UnbondHeight + unbondingPeriodBlocks < height) toRelease.push_back(val->Copy());
  }
  for (const auto& val : toRelease) detail::releaseValidator(s, *val);

  std::vector<std::shared_ptr<Validator>> toTimeout;
  for (const auto& val : s.BondedValidators->Validators) {
    if (std::max(val->BondHeight, val->LastCommitHeight) + validatorTimeoutBlocks < height) {
      Log().Info("Validator timeout", "validator", *val, "height", height);
      toTimeout.push_back(val->Copy());
    }
  }
  for (const auto& val : toTimeout) detail::unbondValidator(s, *val);

  s.BondedValidators->IncrementAccum(1);

  // What the block changed in the accounts tree, hashed on the helpers too.
  if (verifyHelpers > 0) {
    s.PrehashAccounts([verifyHelpers](std::vector<std::function<void()>>& tasks) {
      detail::runOnHelpers(tasks, verifyHelpers);
    });
  }

  s.LastBlockHeight = height;
  s.LastBlockHash = block.Hash();
  s.LastBlockParts = blockPartsHeader;
  s.LastBlockTime = header.Time;
  return common::Error();
}

}  // namespace

common::Error ExecBlock(State& s, const types::Block& block,
                        const types::PartSetHeader& blockPartsHeader) {
  return ExecBlock(s, block, blockPartsHeader, DefaultVerifyHelpers() + 1);
}

common::Error ExecBlock(State& s, const types::Block& block,
                        const types::PartSetHeader& blockPartsHeader, size_t verifyThreads) {
  if (common::Error err =
          execBlock(s, block, blockPartsHeader, verifyThreads > 0 ? verifyThreads - 1 : 0)) {
    return err;
  }
  common::Bytes hash = s.Hash();
  if (!common::SameBytes(hash, block.Header->StateHash)) {
    return common::Errorf("Invalid state hash. Expected %s, got %s", common::HexUpper(hash).c_str(),
                          common::HexUpper(block.Header->StateHash).c_str());
  }
  return common::Error();
}

common::Error SetBlockStateHash(const State& s, types::Block& block) {
  std::shared_ptr<State> copy = s.Copy();
  if (common::Error err = execBlock(*copy, block, types::PartSetHeader(), DefaultVerifyHelpers())) {
    return err;
  }
  block.Header->StateHash = copy->Hash();
  return common::Error();
}

}  // namespace state
