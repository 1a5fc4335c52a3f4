#include "engine/consensus/blocksync_adapter.h"

#include <utility>

#include "engine/blockchain/messages.h"
#include "engine/mempool/block_budget.h"

namespace consensus {

// Block sync must take in every block a proposer may make.
static_assert(blockchain::kMaxBlockTxBytes >= mempool::kBlockTxBytesBudget,
              "the block-sync receive bound is below the block budget");

BlocksyncAdapter::BlocksyncAdapter(std::shared_ptr<ConsensusState> cs,
                                   std::shared_ptr<mempool::Mempool> pool, SwitchFunc onSwitch)
    : cs_(std::move(cs)), pool_(std::move(pool)), onSwitch_(std::move(onSwitch)) {
  if (!cs_ || !onSwitch_)
    throw common::Panic("BlocksyncAdapter needs a consensus state and a switch");
}

std::shared_ptr<BlocksyncAdapter> NewBlocksyncAdapter(std::shared_ptr<ConsensusState> cs,
                                                      std::shared_ptr<mempool::Mempool> pool,
                                                      BlocksyncAdapter::SwitchFunc onSwitch) {
  return std::make_shared<BlocksyncAdapter>(std::move(cs), std::move(pool), std::move(onSwitch));
}

common::Error BlocksyncAdapter::ApplyBlock(const std::shared_ptr<state::State>& st,
                                           blockchain::BlockStore& store,
                                           const ::types::Block& block,
                                           const ::types::PartSet& blockParts,
                                           const ::types::Validation& seenValidation) {
  if (common::Error err =
          blockchain::ApplySyncedBlock(*st, store, block, blockParts, seenValidation)) {
    return err;
  }
  // The consensus state gets a copy, taken under its lock: the next block executes on st
  // while readers go on copying what it holds. A running machine owns its state itself. The
  // height is decided already, so nothing a live validator does on entering it (the rebond)
  // runs; the hand-over's update does that once, at the height consensus takes up.
  if (!cs_->IsStarted()) cs_->ApplySyncedState(st->Copy());
  if (pool_) pool_->ResetForBlockAndState(block, st);
  return common::Error();
}

void BlocksyncAdapter::SwitchToConsensus(std::shared_ptr<state::State> st) {
  onSwitch_(std::move(st));
}

}  // namespace consensus
