// The budget one block's transactions must keep to, shared by the pool (a transaction that
// alone exceeds it is refused), the proposer (the list stops where the budget is spent) and
// staging (a block over budget is invalid, so a faulty proposer cannot hand every validator
// unbounded work).
//
// Bytes: 128 KiB of encoded transactions. Round 0 leaves about 3 s to gossip the parts, and
// at a peer's 51,200 B/s send rate 128 KiB plus the block's other records take about 2.6 s.
//
// Gas: each CallTx counts min(GasLimit, state::kCallGasLimit). The proposer executes a block
// twice (the pool filter on a state copy, then the state hash) and a validator once
// (staging); those three runs must fit in the first third of round 0 at the worst time per
// unit of gas the contract machine was measured to take (vm::kWorstNanosPerGas).
#pragma once

#include <cstdint>
#include <memory>

#include "engine/common/error.h"
#include "engine/state/exec_tx.h"
#include "engine/types/block.h"
#include "engine/types/tx.h"
#include "engine/vm/gas.h"

namespace mempool {

inline constexpr uint64_t kBlockTxBytesBudget = 128 * 1024;

// The length of round 0 (consensus's RoundDuration0, which checks that the two agree).
inline constexpr int64_t kRound0Nanos = 10'000'000'000;
// Executions of one block within the first third of round 0: the proposer's filter run,
// its state-hash run, a validator's staging.
inline constexpr uint64_t kBlockExecutionsPerThird = 3;
// At vm::kWorstNanosPerGas (140 ns, commit included): 3333333333 ns / 3 / 140 ns =
// 7,936,507 gas. That is below state::kCallGasLimit, so a call asking for more than the
// budget is refused by the pool: no block could hold it.
inline constexpr uint64_t kBlockGasBudget =
    static_cast<uint64_t>(kRound0Nanos / 3) / kBlockExecutionsPerThird / vm::kWorstNanosPerGas;

// Refusals: a block over budget (staging), a transaction that alone exceeds it (pool).
extern const common::Error ErrBlockOverBudget;  // "Block exceeds the transaction budget"
extern const common::Error ErrTxOverBudget;     // "Tx exceeds the block budget"

// Bytes of the transaction's codec form as block data holds it (type byte first).
// REQUIRES: tx is not null.
uint64_t TxBudgetBytes(const std::shared_ptr<types::Tx>& tx);
// min(GasLimit, state::kCallGasLimit) for a CallTx, 0 for the other kinds.
uint64_t TxBudgetGas(const types::Tx& tx);

// A running total against the budget.
class BlockBudget {
 public:
  // Adds the figures and returns true when the totals stay within budget; otherwise changes
  // nothing and returns false.
  bool TryAdd(uint64_t bytes, uint64_t gas);
  // REQUIRES: tx is not null.
  bool TryAdd(const std::shared_ptr<types::Tx>& tx) {
    return TryAdd(TxBudgetBytes(tx), TxBudgetGas(*tx));
  }
  uint64_t Bytes() const { return bytes_; }
  uint64_t Gas() const { return gas_; }

 private:
  uint64_t bytes_ = 0;
  uint64_t gas_ = 0;
};

// Whether one transaction fits an empty block's budget (ErrTxOverBudget otherwise).
common::Error CheckTxBudget(uint64_t bytes, uint64_t gas);
// Whether the block's transactions stay within the budget (ErrBlockOverBudget otherwise).
// REQUIRES: no transaction is null (decoded data never holds one).
common::Error CheckBlockBudget(const types::Data& data);

}  // namespace mempool
