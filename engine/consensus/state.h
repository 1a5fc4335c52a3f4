// ConsensusState: the node's consensus state machine.
//
// It holds the round state of the height being decided, the last committed ledger state and
// the block staged for commit, and drives the node through the steps of each round. One
// thread, the step-transition thread, runs round actions one at a time in the order they
// become due; they come from the round timers and from the intake of proposals, block parts
// and votes (on the peers' receive threads), which queue the commit actions early. Both meet
// in one ActionQueue, so nothing that holds the consensus lock ever waits for that thread.
//
// Every action and every intake operation holds the consensus lock for its whole run; under
// it the machine takes vote-set and part-set locks, the pool's lock, the private validator's
// lock, and writes the block store and the state database. None of those ever takes the
// consensus lock.
//
// Finalized blocks' events ("NewBlock", then the events their transactions fired) are
// delivered by one thread in commit order, outside the consensus lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/blockchain/store.h"
#include "engine/common/channel.h"
#include "engine/common/error.h"
#include "engine/consensus/action_queue.h"
#include "engine/consensus/block_events.h"
#include "engine/consensus/round_state.h"
#include "engine/consensus/types/proposal.h"
#include "engine/consensus/vote_set.h"
#include "engine/events/event_cache.h"
#include "engine/events/fireable.h"
#include "engine/mempool/mempool.h"
#include "engine/state/priv_validator.h"
#include "engine/state/state.h"
#include "engine/types/block.h"
#include "engine/types/part_set.h"
#include "engine/types/vote.h"

namespace mempool {
class MempoolReactor;
}

namespace consensus {

// SetProposal of a proposal whose signature is not the round proposer's.
extern const common::Error ErrInvalidProposalSignature;  // "Error invalid proposal signature"

class ConsensusState {
 public:
  // Moves to the height after `state`'s last block (updateToState, contiguous).
  // REQUIRES: state's trees are saved; state's height is the store's height (node start-up
  // brings a store one block ahead up to date first); the configuration was applied.
  ConsensusState(std::shared_ptr<state::State> state,
                 std::shared_ptr<blockchain::BlockStore> blockStore,
                 std::shared_ptr<mempool::MempoolReactor> mempoolReactor);
  ~ConsensusState();
  ConsensusState(const ConsensusState&) = delete;
  ConsensusState& operator=(const ConsensusState&) = delete;

  // A copy of the last committed state that the caller may use freely.
  std::shared_ptr<state::State> GetState() const;
  // A shallow copy of the round state (vote sets, part sets, blocks stay shared).
  RoundState GetRoundState() const;
  // One round-state copy after every step change, for the round-step broadcaster. A push
  // waits while the previous copy is still there, and gives up once the machine stops: the
  // taker must never wait for the consensus lock.
  common::Channel<RoundState>& NewStepCh() { return newStepCh_; }

  // Sets the signing key; before Start.
  void SetPrivValidator(std::shared_ptr<state::PrivValidator> priv);
  // Sets the node's event sink; before Start. REQUIRES: evsw outlives the machine.
  void SetFireable(events::Fireable* evsw);

  // Moves to desiredRound of the current height and pushes a round-state copy. False, and
  // nothing changed, for another height, for a round not above the current one, and for a
  // round beyond both the next one and the one the clock says is current (each skipped
  // round costs a proposer-rotation step).
  bool SetupNewRound(uint64_t height, uint64_t desiredRound);

  // For the consensus reactor when block sync hands over: moves to the height after `state`
  // as a non-contiguous update and returns the round-state copy it should push onto
  // NewStepCh. REQUIRES: the machine is not started.
  RoundState UpdateToState(std::shared_ptr<state::State> state);
  // For block sync, after each synced block: under the consensus lock, adopts `state` (the
  // block's result) and moves to the height after it as UpdateToState does, but without
  // what a validator does on entering a height live (no RebondTx is signed for a height
  // that is already decided). Returns the round-state copy. REQUIRES: the machine is not
  // started.
  RoundState ApplySyncedState(std::shared_ptr<state::State> state);

  // Idempotent. Start recovers a commit vote signed before a crash (see state.cpp), then
  // starts the step-transition and event threads. Stop ends both and joins them (unless
  // called from one of them); queued actions are dropped. Not restartable.
  void Start();
  void Stop();
  bool IsStopped() const { return stopped_.load() == 1; }
  bool IsStarted() const { return started_.load() == 1; }

  // Intake, from the peers' receive threads. Each holds the consensus lock and queues the
  // commit or finalize action instead of running it.
  //
  // Ignores (no error) a proposal when one is set for the round, when it is for another
  // height or round, or in the commit step. Errors: ErrInvalidProposalSignature; the part
  // sets' ErrPartSetTooManyParts for a part total of either header that no set accepts (then
  // nothing changes). Throws Panic for a null proposal.
  common::Error SetProposal(std::shared_ptr<consensus::types::Proposal> proposal);
  // (added, error) of the proposal block's part set; parts of another height, or before a
  // proposal, give (false, no error). The completing part decodes the block.
  std::pair<bool, common::Error> AddProposalBlockPart(uint64_t height, uint64_t round,
                                                      std::shared_ptr<::types::Part> part);
  // As AddProposalBlockPart for the proof of lock, tied to the current round as well.
  std::pair<bool, common::Error> AddProposalPOLPart(uint64_t height, uint64_t round,
                                                    std::shared_ptr<::types::Part> part);
  // The vote sets' results. Throws Panic "Unknown vote type" for a type other than 1, 2, 3
  // (before anything changes, the lock released) and for a null vote.
  AddVoteResult AddVote(common::ByteSpan address, std::shared_ptr<::types::Vote> vote);

  // The round actions, run by the step-transition thread (public for tests).
  void RunActionPropose(uint64_t height, uint64_t round);
  void RunActionPrevote(uint64_t height, uint64_t round);
  void RunActionPrecommit(uint64_t height, uint64_t round);
  void RunActionCommit(uint64_t height);
  bool TryFinalizeCommit(uint64_t height);

  // For crash tests: probe(point) runs under the consensus lock at "commit-vote-signed"
  // (before the committed block is saved), "block-saved" (before the state is saved) and
  // "state-saved". Before Start.
  void SetCommitProbe(std::function<void(std::string_view point)> probe);

  // Queues an action as the timers and the intake do (tests).
  void QueueActionForTest(RoundAction action) { runActionCh_.Push(std::move(action)); }

  // The highest height this node signed a commit vote for.
  uint64_t LastCommitVoteHeight() const;
  // Deliveries of finalized blocks' events completed so far (tests).
  uint64_t DeliveredBlocks() const { return dispatcher_.Delivered(); }

 private:
  // Under mtx_ (or before the machine runs).
  // updateToState is adoptState followed by the rebond of an unbonding validator.
  void updateToState(std::shared_ptr<state::State> s, bool contiguous);
  void adoptState(std::shared_ptr<state::State> s, bool contiguous);
  void setupNewRound(uint64_t round);
  void queueAction(RoundActionType action);
  void pushNewStep();
  void setStepAndPush(RoundStepType step);
  AddVoteResult addVote(common::ByteSpan address, std::shared_ptr<::types::Vote> vote);
  std::shared_ptr<::types::Vote> signAddVote(uint8_t type, const common::Bytes& hash,
                                             const ::types::PartSetHeader& header);
  common::Error stageBlock(const std::shared_ptr<::types::Block>& block,
                           const std::shared_ptr<::types::PartSet>& blockParts);
  void commitVoteBlock(const std::shared_ptr<::types::Block>& block,
                       const std::shared_ptr<::types::PartSet>& blockParts);
  void saveCommitVoteBlock(const std::shared_ptr<::types::Block>& block,
                           const std::shared_ptr<::types::PartSet>& blockParts,
                           const VoteSet& commits);
  // Builds, filters and executes this node's proposal block; null when none can be made.
  std::shared_ptr<::types::Block> makeProposalBlock(std::shared_ptr<::types::PartSet>& parts);
  void recoverCommitVote();
  void rebond();

  // Step-transition thread.
  void stepTransitionRoutine();
  void scheduleNext();
  void runAction(const RoundAction& action);
  void deliverFinalized();
  void stopOnPanic(const std::exception& e);

  std::shared_ptr<mempool::Mempool> pool() const;

  std::atomic<uint32_t> started_{0};
  std::atomic<uint32_t> stopped_{0};
  common::Channel<common::Empty> quit_;  // closed by Stop
  std::shared_ptr<blockchain::BlockStore> blockStore_;
  std::shared_ptr<mempool::MempoolReactor> mempoolReactor_;
  ActionQueue<RoundAction> runActionCh_;
  common::Channel<RoundState> newStepCh_{1};

  mutable std::mutex mtx_;  // the consensus lock: guards everything below
  RoundState rs_;
  std::shared_ptr<state::PrivValidator> privValidator_;
  std::shared_ptr<state::State> state_;
  std::shared_ptr<::types::Block> stagedBlock_;
  std::shared_ptr<state::State> stagedState_;
  std::unique_ptr<events::EventCache> evc_;  // the staged block's events
  uint64_t lastCommitVoteHeight_ = 0;
  // Finalized heights with their events, for the step-transition thread to hand on.
  std::vector<std::pair<uint64_t, std::unique_ptr<events::EventCache>>> finalized_;

  std::function<void(std::string_view)> commitProbe_;

  GuardedFireable evsw_;  // the node's sink, guarded against throwing listeners
  NewBlockDispatcher dispatcher_;
  std::thread stepThread_;
};

// Same as the constructor (the system's constructor name).
std::shared_ptr<ConsensusState> NewConsensusState(
    std::shared_ptr<state::State> state, std::shared_ptr<blockchain::BlockStore> blockStore,
    std::shared_ptr<mempool::MempoolReactor> mempoolReactor);

}  // namespace consensus
