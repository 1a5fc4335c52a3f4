// The proposer's choice of pooled transactions for a new block.
//
// The pool checks transactions without running contracts; a block runs them. Some that the
// pool accepted fail in a block (a call to an address without code, a transaction that
// follows a failed creation from the same sender), and a block holding one never gets a
// state hash: every proposal would fail and the chain would stall. So the proposer runs the
// pool's list in order on a copy of the state, as the block will, and leaves out what fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/common/error.h"
#include "engine/mempool/mempool.h"
#include "engine/state/state.h"
#include "engine/types/block.h"

namespace consensus {

struct ProposalTxs {
  mempool::TxList txs;      // for the block, in pool order, within the block budget
  mempool::TxList evicted;  // refused on the copy: to be removed from the pool
};

// Runs `pooled` in order (contracts on) on a copy of `s` after the commit bookkeeping that
// block `height` with `validation` brings, keeping each transaction that passes until the
// next one would exceed the block budget. REQUIRES: s's trees are saved.
ProposalTxs SelectProposalTxs(const state::State& s, const ::types::Validation& validation,
                              uint64_t height, const mempool::TxList& pooled);

// The commit bookkeeping block execution does before the transactions: every validator whose
// commit `validation` carries records height - 1 as its last commit height, and the bonded
// set becomes the last bonded set.
void ApplyCommitBookkeeping(state::State& s, const ::types::Validation& validation,
                            uint64_t height);

// The position in txs of the transaction that a block execution error names, or txs.size()
// when the error is not a transaction's.
size_t FailedTxIndex(const common::Error& err, const mempool::TxList& txs);

}  // namespace consensus
