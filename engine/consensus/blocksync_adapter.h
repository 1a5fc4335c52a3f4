// Block sync's way into consensus, which sits above it.
//
// During sync the blockchain reactor executes blocks on a state of its own. After each block
// is executed and saved, the consensus state adopts a copy of the result (readers of the
// ledger state copy it under the consensus lock, so they see the sync block by block and never
// a block half-applied), and the mempool re-checks its transactions against it, as consensus
// does after a commit. The hand-over at the end goes to the consensus reactor.
#pragma once

#include <functional>
#include <memory>

#include "engine/blockchain/reactor.h"
#include "engine/blockchain/store.h"
#include "engine/common/error.h"
#include "engine/consensus/state.h"
#include "engine/mempool/mempool.h"
#include "engine/state/state.h"
#include "engine/types/block.h"
#include "engine/types/part_set.h"

namespace consensus {

class BlocksyncAdapter final : public blockchain::ConsensusHandoff {
 public:
  // What the hand-over does with the synced state (the consensus reactor's
  // SwitchToConsensus).
  using SwitchFunc = std::function<void(std::shared_ptr<state::State>)>;

  // REQUIRES: cs not null. pool may be null (nothing to re-check); onSwitch not empty.
  BlocksyncAdapter(std::shared_ptr<ConsensusState> cs, std::shared_ptr<mempool::Mempool> pool,
                   SwitchFunc onSwitch);

  // blockchain::ApplySyncedBlock, then, on success, the consensus state moves to a copy of st
  // (ApplySyncedState, unless the machine already runs) and the mempool is reset onto block
  // and st.
  common::Error ApplyBlock(const std::shared_ptr<state::State>& st, blockchain::BlockStore& store,
                           const ::types::Block& block, const ::types::PartSet& blockParts,
                           const ::types::Validation& seenValidation) override;
  // Calls onSwitch with st.
  void SwitchToConsensus(std::shared_ptr<state::State> st) override;

 private:
  const std::shared_ptr<ConsensusState> cs_;
  const std::shared_ptr<mempool::Mempool> pool_;
  const SwitchFunc onSwitch_;
};

std::shared_ptr<BlocksyncAdapter> NewBlocksyncAdapter(std::shared_ptr<ConsensusState> cs,
                                                      std::shared_ptr<mempool::Mempool> pool,
                                                      BlocksyncAdapter::SwitchFunc onSwitch);

}  // namespace consensus
