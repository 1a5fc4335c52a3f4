// ConsensusState: construction, readers, the moves to a new height or round, start and stop,
// and the step-transition thread with its scheduler. The actions are in state_actions.cpp,
// the intake in state_intake.cpp.
#include "engine/consensus/state.h"

#include <exception>
#include <string>

#include "engine/consensus/init.h"
#include "engine/consensus/state_internal.h"
#include "engine/mempool/reactor.h"

namespace consensus {

// Moves the round state from height to height and round to round, and runs the one thread that
// decides when the next action is due. scheduleNext turns the step and the clock into an action on
// runActionCh_; stepTransitionRoutine takes it off, and runAction drops it when stale or runs it
// and schedules the next. The commit step breaks that chain and waits for a finalize action, after
// which updateToState opens the next height. updateToState, adoptState, setupNewRound and
// pushNewStep expect mtx_ to be held; it is not recursive, so they must not call methods that lock
// it.
const common::Error ErrInvalidProposalSignature("Error invalid proposal signature");

// The loader copies the member blockStore_, because the blockStore parameter has been moved from
// by then. This works since blockStore_ and evsw_ are declared before dispatcher_ and so are built
// first.
ConsensusState::ConsensusState(std::shared_ptr<state::State> state,
                               std::shared_ptr<blockchain::BlockStore> blockStore,
                               std::shared_ptr<mempool::MempoolReactor> mempoolReactor)
    : blockStore_(std::move(blockStore)),
      mempoolReactor_(std::move(mempoolReactor)),
      dispatcher_(&evsw_,
                  [store = blockStore_](uint64_t height) { return store->LoadBlock(height); }) {
  Init();
  if (!state || !blockStore_) throw common::Panic("ConsensusState needs a state and a store");
  std::scoped_lock lock(mtx_);
  // rs_.Height is still 0, so the contiguity check accepts any starting state: one whose last
  // block is 41 opens height 42. No signing key is set yet, so rebond returns at once.
  updateToState(std::move(state), true);
}

ConsensusState::~ConsensusState() {
  // Threads use this object to the end: end them before any member goes.
  stopped_.store(1);
  quit_.Close();
  runActionCh_.Close();
  dispatcher_.Stop();
  // Needed after stopOnPanic, which sets stopped_ but cannot join the thread it runs on: a later
  // Stop returns at its guard, and the thread is still joinable here. Destroying a joinable
  // std::thread ends the process.
  if (stepThread_.joinable() && stepThread_.get_id() != std::this_thread::get_id()) {
    stepThread_.join();
  }
}

std::shared_ptr<ConsensusState> NewConsensusState(
    std::shared_ptr<state::State> state, std::shared_ptr<blockchain::BlockStore> blockStore,
    std::shared_ptr<mempool::MempoolReactor> mempoolReactor) {
  return std::make_shared<ConsensusState>(std::move(state), std::move(blockStore),
                                          std::move(mempoolReactor));
}

std::shared_ptr<state::State> ConsensusState::GetState() const {
  std::scoped_lock lock(mtx_);
  return state_->Copy();
}

RoundState ConsensusState::GetRoundState() const {
  std::scoped_lock lock(mtx_);
  return rs_;
}

void ConsensusState::SetPrivValidator(std::shared_ptr<state::PrivValidator> priv) {
  std::scoped_lock lock(mtx_);
  privValidator_ = std::move(priv);
}

void ConsensusState::SetFireable(events::Fireable* evsw) {
  std::scoped_lock lock(mtx_);
  evsw_.SetInner(evsw);
}

void ConsensusState::SetCommitProbe(std::function<void(std::string_view)> probe) {
  std::scoped_lock lock(mtx_);
  commitProbe_ = std::move(probe);
}

uint64_t ConsensusState::LastCommitVoteHeight() const {
  std::scoped_lock lock(mtx_);
  return lastCommitVoteHeight_;
}

std::shared_ptr<mempool::Mempool> ConsensusState::pool() const {
  return mempoolReactor_ ? mempoolReactor_->Mempool : nullptr;
}

bool ConsensusState::SetupNewRound(uint64_t height, uint64_t desiredRound) {
  std::scoped_lock lock(mtx_);
  // With the machine at round 2 and the clock at 5, rounds 3 to 5 are accepted and 6 is refused.
  // Refusing the current round keeps a repeated request from replacing vote sets that already hold
  // votes.
  if (rs_.Height != height || desiredRound <= rs_.Round) return false;
  // Only the next round and the clock's round are ever wanted; anything further would make
  // setupNewRound spend a rotation step per skipped round on the caller's say-so.
  if (desiredRound > rs_.Round + 1 && desiredRound > calcRound(rs_.StartTime)) return false;
  setupNewRound(desiredRound);
  pushNewStep();
  return true;
}

RoundState ConsensusState::UpdateToState(std::shared_ptr<state::State> s) {
  std::scoped_lock lock(mtx_);
  updateToState(std::move(s), false);
  return rs_;
}

RoundState ConsensusState::ApplySyncedState(std::shared_ptr<state::State> s) {
  std::scoped_lock lock(mtx_);
  adoptState(std::move(s), false);
  return rs_;
}

void ConsensusState::updateToState(std::shared_ptr<state::State> s, bool contiguous) {
  adoptState(std::move(s), contiguous);
  rebond();
}

void ConsensusState::adoptState(std::shared_ptr<state::State> s, bool contiguous) {
  // A contiguous move needs the state of the height just decided: at height 10 its last block has
  // to be 10, and the machine goes on to 11. The check precedes the first write, so a mismatch
  // leaves the round state as it was.
  if (contiguous && rs_.Height > 0 && rs_.Height != s->LastBlockHeight) {
    common::Panicf("updateToState() expected state height of %llu but found %llu",
                   static_cast<unsigned long long>(rs_.Height),
                   static_cast<unsigned long long>(s->LastBlockHeight));
  }
  const uint64_t height = s->LastBlockHeight + 1;
  rs_.Height = height;
  rs_.Round = 0;
  rs_.Step = RoundStepNewHeight;
  if (rs_.CommitTime.IsZero()) {
    rs_.StartTime = AddNanos(common::Time::Now(), newHeightDelta);
  } else {
    rs_.StartTime = AddNanos(rs_.CommitTime, newHeightDelta);
  }
  rs_.CommitTime = common::Time();
  rs_.Validators = s->BondedValidators;
  // Fill the set's caches now: readers of round-state copies share it without a lock.
  rs_.Validators->Proposer();
  rs_.Validators->TotalVotingPower();
  rs_.Proposal.reset();
  rs_.ProposalBlock.reset();
  rs_.ProposalBlockParts.reset();
  rs_.ProposalPOL.reset();
  rs_.ProposalPOLParts.reset();
  rs_.LockedBlock.reset();
  rs_.LockedBlockParts.reset();
  rs_.LockedPOL.reset();
  rs_.Prevotes = NewVoteSet(height, 0, ::types::VoteTypePrevote, rs_.Validators);
  rs_.Precommits = NewVoteSet(height, 0, ::types::VoteTypePrecommit, rs_.Validators);
  // Has to come before Commits is replaced: the commits of the height being left become
  // LastCommits, from which makeProposalBlock builds the next block's validation.
  rs_.LastCommits = rs_.Commits;
  rs_.Commits = NewVoteSet(height, 0, ::types::VoteTypeCommit, rs_.Validators);

  state_ = std::move(s);
  // The staged result was computed from the previous state_, and stageBlock would hand it out
  // again for a block with the same hash.
  stagedBlock_.reset();
  stagedState_.reset();

  // A node that reaches this height late joins the round the clock says is current.
  if (uint64_t round = calcRound(rs_.StartTime); round > 0) setupNewRound(round);
}

void ConsensusState::rebond() {
  if (!privValidator_ || !state_->UnbondingValidators->HasAddress(privValidator_->Address)) {
    return;
  }
  auto tx = std::make_shared<::types::RebondTx>();
  tx->Address = privValidator_->Address;
  tx->Height = rs_.Height;
  if (common::Error err = privValidator_->SignRebondTx(state_->ChainID, *tx)) {
    Log().Warn("Error signing RebondTx", "height", rs_.Height, "round", rs_.Round, "tx", *tx,
               "error", err);
    return;
  }
  common::Error err =
      mempoolReactor_ ? mempoolReactor_->BroadcastTx(tx) : common::Error("No mempool");
  if (err) {
    Log().Error("Failed to broadcast RebondTx", "height", rs_.Height, "round", rs_.Round, "tx", *tx,
                "error", err);
  } else {
    Log().Info("Signed and broadcast RebondTx", "height", rs_.Height, "round", rs_.Round, "tx",
               *tx);
  }
}

void ConsensusState::setupNewRound(uint64_t round) {
  if (round == 0) throw common::Panic("setupNewRound() should never be called for round 0");
  // Rotation works on a copy because rs_.Validators may be the very set that state_ holds as
  // BondedValidators and that earlier round-state copies share.
  std::shared_ptr<state::ValidatorSet> validators = rs_.Validators->Copy();
  // One rotation step for each round passed, so going from round 2 to 5 takes 3. The subtraction
  // is unsigned and needs round above rs_.Round, which SetupNewRound and adoptState ensure, and it
  // must run before rs_.Round is overwritten.
  validators->IncrementAccum(round - rs_.Round);
  validators->TotalVotingPower();
  rs_.Round = round;
  rs_.Step = RoundStepNewRound;
  rs_.Validators = validators;
  // The proposal belongs to one round and is dropped. LockedBlock, LockedPOL and Commits are left
  // alone, since a lock and the commit votes carry over into later rounds of the height.
  rs_.Proposal.reset();
  rs_.ProposalBlock.reset();
  rs_.ProposalBlockParts.reset();
  rs_.ProposalPOL.reset();
  rs_.ProposalPOLParts.reset();
  // Commit votes of earlier rounds count as prevotes and precommits of every later round.
  auto prevotes = NewVoteSet(rs_.Height, round, ::types::VoteTypePrevote, validators);
  prevotes->AddFromCommits(*rs_.Commits);
  auto precommits = NewVoteSet(rs_.Height, round, ::types::VoteTypePrecommit, validators);
  precommits->AddFromCommits(*rs_.Commits);
  rs_.Prevotes = std::move(prevotes);
  rs_.Precommits = std::move(precommits);
}

void ConsensusState::queueAction(RoundActionType action) {
  runActionCh_.Push(RoundAction{rs_.Height, rs_.Round, action});
}

// Callers hold mtx_ here. The channel has room for one copy, so a second push waits, lock held,
// until the first is taken or quit_ closes.
void ConsensusState::pushNewStep() {
  RoundState copy = rs_;
  // Waits for the taker, but not past Stop: a stopped machine has no taker.
  common::Select({quit_.RecvCase(), newStepCh_.SendCase(&copy)});
}

void ConsensusState::setStepAndPush(RoundStepType step) {
  rs_.Step = step;
  pushNewStep();
}

// ---- start, stop and the step-transition thread ----

void ConsensusState::Start() {
  uint32_t expected = 0;
  if (!started_.compare_exchange_strong(expected, 1)) return;
  if (IsStopped()) return;
  Log().Info("Starting ConsensusState");
  {
    std::scoped_lock lock(mtx_);
    // Done before the step thread exists, so its first action already sees the recovered block and
    // lastCommitVoteHeight_ and does not sign a second commit vote for this height.
    recoverCommitVote();
  }
  dispatcher_.Start();
  stepThread_ = std::thread([this] { stepTransitionRoutine(); });
}

void ConsensusState::Stop() {
  uint32_t expected = 0;
  if (!stopped_.compare_exchange_strong(expected, 1)) return;
  Log().Info("Stopping ConsensusState");
  // Releases the step thread before the join: quit_ frees pushNewStep, the closed queue ends Wait,
  // and the stopped dispatcher makes Deliver give up. A join placed earlier could wait for good.
  quit_.Close();
  runActionCh_.Close();
  dispatcher_.Stop();
  if (stepThread_.joinable() && stepThread_.get_id() != std::this_thread::get_id()) {
    stepThread_.join();
  }
}

void ConsensusState::stopOnPanic(const std::exception& e) {
  // A broken invariant: going on could sign what this node must not. Stop cleanly instead of
  // taking the process down with the threads of every other module.
  Log().Crit("Consensus stopped on a broken invariant", "error", std::string(e.what()));
  uint32_t expected = 0;
  if (!stopped_.compare_exchange_strong(expected, 1)) return;
  quit_.Close();
  runActionCh_.Close();
  dispatcher_.Stop();
}

void ConsensusState::scheduleNext() {
  RoundState rs = GetRoundState();
  RoundInfo info = calcRoundInfo(rs.StartTime);
  Log().Debug("Scheduling next action", "height", rs.Height, "round", info.round, "step",
              RoundStepString(rs.Step), "roundStartTime", info.roundStartTime, "elapsedRatio",
              info.elapsedRatio);
  const double duration = static_cast<double>(info.roundDuration);
  const double ratio = info.elapsedRatio;
  double sleep = 0;
  RoundActionType action;
  switch (rs.Step) {
    case RoundStepNewHeight:
      // Until StartTime; a height entered late starts at once.
      sleep = ratio < 0 ? -ratio * duration : 0;
      action = RoundActionPropose;
      break;
    case RoundStepNewRound:
      action = RoundActionPropose;
      break;
    case RoundStepPropose:
      // Prevote is due one third into the round. With a round of 60 s and a ratio of 0.1 this
      // gives 14 s; at 0.5 it gives -10 s and the action is queued at once, which lets a late node
      // catch up.
      sleep = (0.3333333333333333 - ratio) * duration;
      action = RoundActionPrevote;
      break;
    case RoundStepPrevote:
      sleep = (0.6666666666666666 - ratio) * duration;
      action = RoundActionPrecommit;
      break;
    case RoundStepPrecommit:
      sleep = (1.0 - ratio) * duration;
      action = RoundActionTryCommit;
      break;
    case RoundStepCommit:
      throw common::Panic("The next action from RoundStepCommit is not scheduled by time");
    default:
      throw common::Panic("Should not happen");
  }
  // The action carries the copy's height and round, not the clock's.
  RoundAction next{rs.Height, rs.Round, action};
  const int64_t sleepNs = static_cast<int64_t>(sleep);  // truncated to whole nanoseconds
  if (sleepNs <= 0) {
    runActionCh_.Push(next);
  } else {
    runActionCh_.PushAt(common::GetClock().Now() + std::chrono::nanoseconds(sleepNs), next);
  }
}

void ConsensusState::stepTransitionRoutine() {
  try {
    if (GetRoundState().Step < RoundStepCommit) scheduleNext();
    for (;;) {
      std::optional<RoundAction> action = runActionCh_.Wait();
      if (!action || IsStopped()) return;
      runAction(*action);
    }
  } catch (const std::exception& e) {
    stopOnPanic(e);
  }
}

void ConsensusState::runAction(const RoundAction& action) {
  RoundState rs = GetRoundState();
  const uint64_t height = rs.Height;
  const uint64_t round = rs.Round;
  if (action.Height != height) {
    Log().Debug("Discarding round action: Height mismatch", "height", height, "roundAction",
                action);
    return;
  }
  // Only precommit and commit actions are tied to their round ("CM" and "PC" sort at or
  // below "PC").
  if (action.Action <= RoundActionPrecommit && action.Round != round) {
    Log().Debug("Discarding round action: Round mismatch", "round", round, "roundAction", action);
    return;
  }
  Log().Info("Running round action", "height", height, "round", round, "step",
             RoundStepString(rs.Step), "startTime", rs.StartTime, "roundAction", action);

  const RoundActionType code = action.Action;
  if (code == RoundActionPropose) {
    // An action for a step already passed returns without scheduling, so a duplicate does not
    // start a second chain of timers.
    if (rs.Step != RoundStepNewHeight && rs.Step != RoundStepNewRound) return;
    RunActionPropose(height, round);
    scheduleNext();
  } else if (code == RoundActionPrevote) {
    if (rs.Step >= RoundStepPrevote) return;
    RunActionPrevote(height, round);
    scheduleNext();
  } else if (code == RoundActionPrecommit) {
    if (rs.Step >= RoundStepPrecommit) return;
    RunActionPrecommit(height, round);
    scheduleNext();
  } else if (code == RoundActionTryCommit) {
    if (rs.Step >= RoundStepCommit) return;
    if (rs.Precommits->HasTwoThirdsMajority()) {
      RunActionCommit(height);
    } else {
      // One round up is accepted even when the clock is further on. Should the round have moved
      // meanwhile, the call changes nothing and scheduleNext works from the state as it is now.
      SetupNewRound(height, round + 1);
      scheduleNext();
    }
  } else if (code == RoundActionCommit) {
    if (rs.Step >= RoundStepCommit) return;
    RunActionCommit(height);
  } else if (code == RoundActionTryFinalize) {
    if (TryFinalizeCommit(height)) {
      deliverFinalized();
      scheduleNext();
    }
  } else {
    throw common::Panic("Unknown action");
  }
}

void ConsensusState::deliverFinalized() {
  std::vector<std::pair<uint64_t, std::unique_ptr<events::EventCache>>> done;
  {
    std::scoped_lock lock(mtx_);
    // Taken out under the lock but delivered outside it, so a Deliver that waits cannot hold up
    // the intake. The vector keeps commit order.
    done.swap(finalized_);
  }
  for (auto& [height, evc] : done) {
    if (!dispatcher_.Deliver(height, std::move(evc))) return;  // stopped
  }
}

}  // namespace consensus
