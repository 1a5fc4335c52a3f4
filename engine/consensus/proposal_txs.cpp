/*
 * Chooses the transactions of a proposed block by trial execution, and traces a block execution
 * error back to its transaction. SelectProposalTxs puts the commit bookkeeping on a private copy
 * of the state and runs the pool's list through one cache over it, so later transactions see the
 * effects of earlier ones. FailedTxIndex works from the error text alone.
 */
#include "engine/consensus/proposal_txs.h"

#include <string>

#include "engine/mempool/block_budget.h"
#include "engine/state/block_cache.h"
#include "engine/state/exec_tx.h"

namespace consensus {

void ApplyCommitBookkeeping(state::State& s, const ::types::Validation& validation,
                            uint64_t height) {
  // A reference into the old set, which is why LastBondedValidators is replaced after the loop.
  // Commit i belongs to validator i of that set.
  const state::ValidatorSet& lastBonded = *s.LastBondedValidators;
  for (size_t i = 0; i < validation.Commits.size() && i < lastBonded.Size(); ++i) {
    if (validation.Commits[i].IsZero()) continue;
    const common::Bytes& address = lastBonded.Validators[i]->Address;
    if (auto [index, val] = s.BondedValidators->GetByAddress(address); val) {
      val->LastCommitHeight = height - 1;
      s.BondedValidators->Update(*val);
    } else if (auto [uindex, uval] = s.UnbondingValidators->GetByAddress(address); uval) {
      uval->LastCommitHeight = height - 1;
      s.UnbondingValidators->Update(*uval);
    }
  }
  s.LastBondedValidators = s.BondedValidators->Copy();
}

ProposalTxs SelectProposalTxs(const state::State& s, const ::types::Validation& validation,
                              uint64_t height, const mempool::TxList& pooled) {
  ProposalTxs out;
  if (pooled.empty()) return out;
  std::shared_ptr<state::State> copy = s.Copy();
  ApplyCommitBookkeeping(*copy, validation, height);
  state::BlockCache cache(*copy);
  mempool::BlockBudget budget;
  for (const auto& tx : pooled) {
    const uint64_t bytes = mempool::TxBudgetBytes(tx);
    const uint64_t gas = mempool::TxBudgetGas(*tx);
    // The list stops at the budget; what is left waits for a later block.
    if (!mempool::BlockBudget(budget).TryAdd(bytes, gas)) break;
    if (common::Error err = state::ExecTx(cache, tx, true, nullptr)) {
      out.evicted.push_back(tx);
      continue;
    }
    budget.TryAdd(bytes, gas);
    out.txs.push_back(tx);
  }
  return out;
}

size_t FailedTxIndex(const common::Error& err, const mempool::TxList& txs) {
  // Block execution names the refused transaction by its text form (state::InvalidTxError).
  const std::string& msg = err.Message();
  static constexpr std::string_view kPrefix = "Invalid tx: [";
  if (msg.compare(0, kPrefix.size(), kPrefix) != 0) return txs.size();
  for (size_t i = 0; i < txs.size(); ++i) {
    // The closing bracket is part of the match, so a transaction whose text merely begins
    // another's is not taken for it.
    std::string named = std::string(kPrefix) + txs[i]->String() + "] reason: [";
    if (msg.compare(0, named.size(), named) == 0) return i;
  }
  return txs.size();
}

}  // namespace consensus
