#include "engine/mempool/block_budget.h"

#include <algorithm>
#include <memory>

#include "engine/binary/codec.h"

namespace mempool {

const common::Error ErrBlockOverBudget("Block exceeds the transaction budget");
const common::Error ErrTxOverBudget("Tx exceeds the block budget");

namespace {

// Takes every byte and keeps none: the codec's byte count is the size.
class countingWriter final : public common::Writer {
 public:
  size_t Write(const uint8_t*, size_t len, common::Error&) override { return len; }
};

}  // namespace

uint64_t TxBudgetBytes(const std::shared_ptr<types::Tx>& tx) {
  countingWriter w;
  int64_t n = 0;
  common::Error err;
  // The interface value as block data writes it: the kind's type byte, then the fields.
  binary::WriteBinary(tx, w, n, err);
  if (err) throw common::Panic(err.Message());
  return static_cast<uint64_t>(n);
}

uint64_t TxBudgetGas(const types::Tx& tx) {
  if (const auto* call = dynamic_cast<const types::CallTx*>(&tx)) {
    return std::min(call->GasLimit, state::kCallGasLimit);
  }
  return 0;
}

bool BlockBudget::TryAdd(uint64_t bytes, uint64_t gas) {
  // Each figure is at most one budget past its total, so the sums cannot wrap.
  if (bytes > kBlockTxBytesBudget - bytes_ || gas > kBlockGasBudget - gas_) return false;
  bytes_ += bytes;
  gas_ += gas;
  return true;
}

common::Error CheckTxBudget(uint64_t bytes, uint64_t gas) {
  if (bytes > kBlockTxBytesBudget || gas > kBlockGasBudget) return ErrTxOverBudget;
  return common::Error();
}

common::Error CheckBlockBudget(const types::Data& data) {
  BlockBudget budget;
  for (const auto& tx : data.Txs) {
    if (!tx) throw common::Panic("CheckBlockBudget of an absent transaction");
    if (!budget.TryAdd(tx)) return ErrBlockOverBudget;
  }
  return common::Error();
}

}  // namespace mempool
