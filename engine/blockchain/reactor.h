// BlockchainReactor: the protocol handler of block sync on channel 0x40.
//
// Every node answers its peers' status and block requests from its block store, in every
// state of the reactor. A node started with sync also catches up: the pool (pool.h) fetches
// blocks from the peers that have them, and the pool routine applies them in height order.
// Block h is applied only once h+1 is there, since h+1 carries the commits for h: h is
// verified with h+1's validation against the bonded validators and h's own part-set header,
// executed, saved with h+1's validation as its seen commits, and the state saved. When no peer
// has anything newer, the routine stops the pool and hands the ledger state over to consensus.
//
// Consensus sits above this module, so the reactor reaches it through ConsensusHandoff, which
// the node installs: the hand-over at the end, and each block's application, so that readers
// of the ledger state and the mempool follow the sync block by block.
//
// Blocks come from strangers: a response without a block, header, validation or data stops
// its sender on the receive thread. A block that fails verification may be false, or the
// next block's validation may be: the first block's sender is benched in the pool and the
// block is asked for again from the next block's sender; a peer that sent both blocks of a
// refused pair is stopped and both heights are asked for again, since consecutive blocks of
// one store always verify. A block that verifies but does not execute means this node's own state
// is wrong: the sync stops with "Failed to process committed block: %v" (logged at crit) and
// nothing is saved for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/blockchain/messages.h"
#include "engine/blockchain/pool.h"
#include "engine/blockchain/store.h"
#include "engine/common/channel.h"
#include "engine/common/error.h"
#include "engine/events/fireable.h"
#include "engine/p2p/reactor.h"
#include "engine/state/state.h"
#include "engine/types/block.h"
#include "engine/types/part_set.h"

namespace blockchain {

inline constexpr std::chrono::milliseconds trySyncIntervalMS{100};
inline constexpr std::chrono::seconds statusUpdateInterval{10};
inline constexpr std::chrono::seconds switchToConsensusInterval{10};
// Blocks applied per sync tick at most.
inline constexpr int maxBlocksPerSyncTick = 10;
// With fewer than this many peers, the caught-up condition must hold on
// caughtUpTicksToSwitch consecutive switch ticks before the hand-over.
inline constexpr int64_t minPeersToSwitch = 3;
inline constexpr int caughtUpTicksToSwitch = 3;

// The reasons a peer is stopped with: it let a request run out; it sent a block and the
// next one that do not verify together, which no honest store holds.
extern const common::Error ErrBlockchainTimeout;  // "BlockchainReactor Timeout"
extern const common::Error
    ErrBlockchainBadBlocks;  // "Sent a block and its successor that do not verify"

// Whether second's validation proves first committed: more than two thirds of st's bonded
// voting power signed first's hash and part-set header (firstParts) at first's height.
// REQUIRES: both blocks have a header and second a validation (CheckMessage).
common::Error VerifySyncedBlock(const state::State& st, const ::types::Block& first,
                                const ::types::PartSet& firstParts, const ::types::Block& second);

// Executes block on st and, when that succeeds, saves the block with its parts and
// seenValidation, then st. On an execution error nothing is saved and st must be dropped
// (execution changes it in place). REQUIRES: block's height is store.Height() + 1.
common::Error ApplySyncedBlock(state::State& st, BlockStore& store, const ::types::Block& block,
                               const ::types::PartSet& blockParts,
                               const ::types::Validation& seenValidation);

// How block sync reaches consensus. Called on the pool routine only.
class ConsensusHandoff {
 public:
  virtual ~ConsensusHandoff() = default;
  // Applies a verified block to st as ApplySyncedBlock does, such that readers of the ledger
  // state never see st half-applied, and brings the mempool onto the block and st. Returns
  // the execution's error. st stays the sync's own object: the callee keeps copies of it.
  virtual common::Error ApplyBlock(const std::shared_ptr<state::State>& st, BlockStore& store,
                                   const ::types::Block& block, const ::types::PartSet& blockParts,
                                   const ::types::Validation& seenValidation) = 0;
  // Sync is over; consensus takes over from st, which the sync no longer touches.
  virtual void SwitchToConsensus(std::shared_ptr<state::State> st) = 0;
};

class BlockchainReactor final : public p2p::BaseReactor, public events::Eventable {
 public:
  // A reactor over the store whose pool starts at the store's height + 1. Throws Panic
  // "state (%v) and store (%v) height mismatch" unless the store's height is the state's last
  // block height or one more. The reactor syncs on its own copy of state: readers of the
  // node's state object never see a block being executed.
  // REQUIRES: state and store not null, state's trees saved.
  BlockchainReactor(std::shared_ptr<state::State> state, std::shared_ptr<BlockStore> store,
                    bool sync);
  // Stops the pool routine and the pool and waits for them.
  ~BlockchainReactor() override;
  BlockchainReactor(const BlockchainReactor&) = delete;
  BlockchainReactor& operator=(const BlockchainReactor&) = delete;

  // Where block application and the hand-over go; without one, blocks are applied with
  // ApplySyncedBlock and the hand-over only ends the sync. REQUIRES: before Start.
  void SetConsensusHandoff(std::shared_ptr<ConsensusHandoff> handoff);

  // Once: logs "Starting BlockchainReactor", keeps sw and, with sync, starts the pool and the
  // pool routine.
  void Start(p2p::Switch* sw) override;
  // Once: logs "Stopping BlockchainReactor", ends the pool routine and stops the pool.
  void Stop() override;
  bool IsRunning() const { return started_.load() == 1 && stopped_.load() == 0; }
  // The pool routine runs: from Start with sync until the hand-over or Stop.
  bool IsSyncing() const { return syncing_.load(); }

  // The channel 0x40 (BlockchainChannelDescriptor).
  std::vector<p2p::ChannelDescriptor> GetChannels() override;
  // Sends the peer the store height (waiting for room), in every state of the reactor.
  void AddPeer(const std::shared_ptr<p2p::Peer>& peer) override;
  // The peer leaves the pool.
  void RemovePeer(const std::shared_ptr<p2p::Peer>& peer, const common::Error& reason) override;
  // Answers status and block requests from the store (dropped when the peer's queue is full),
  // takes block responses and peer heights into the pool. Throws Panic, which stops the peer,
  // for a block response that CheckMessage refuses.
  void Receive(uint8_t chId, const std::shared_ptr<p2p::Peer>& peer,
               const common::Bytes& msgBytes) override;
  // Keeps the event sink; the reactor fires nothing.
  void SetFireable(events::Fireable* evsw) override { evsw_ = evsw; }

  // A status request with the store height to every peer.
  void BroadcastStatusRequest();
  // A status response with the store height to every peer (unused by the node).
  void BroadcastStatusResponse();

  const std::shared_ptr<BlockStore>& Store() const { return store_; }
  BlockPool& Pool() { return *pool_; }

 private:
  void poolRoutine();
  void handleRequest(const BlockRequest& req);
  void handleTimeout(const std::string& peerId);
  // Up to maxBlocksPerSyncTick blocks.
  void syncStep();
  // True when sync is over and the routine should end.
  bool trySwitchToConsensus();
  void answerBlockRequest(const std::shared_ptr<p2p::Peer>& peer, uint64_t height);

  std::shared_ptr<state::State> state_;  // the pool routine's, until the hand-over
  const std::shared_ptr<BlockStore> store_;
  const bool sync_;
  std::shared_ptr<ConsensusHandoff> handoff_;
  const std::shared_ptr<BlockRequestCh> requestsCh_;
  const std::shared_ptr<PeerTimeoutCh> timeoutsCh_;
  std::unique_ptr<BlockPool> pool_;
  common::Channel<common::Empty> quit_;  // closed by Stop
  events::Fireable* evsw_ = nullptr;
  int caughtUpTicks_ = 0;  // pool routine only

  std::atomic<uint32_t> started_{0};
  std::atomic<uint32_t> stopped_{0};
  std::atomic<bool> syncing_{false};
  std::thread routine_;
};

// Same as the constructor (the system's constructor name).
std::shared_ptr<BlockchainReactor> NewBlockchainReactor(std::shared_ptr<state::State> state,
                                                        std::shared_ptr<BlockStore> store,
                                                        bool sync);

}  // namespace blockchain
