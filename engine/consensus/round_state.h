// Where the node stands in agreeing on the next block: the height, round and step, what was
// collected for the round, and the round timing every validator derives from one start time.
//
// A RoundState is changed only under the consensus lock. Copies handed to readers are
// shallow: vote sets and part sets guard themselves; blocks, the proposal, proofs of lock
// and the validator set are shared and must be treated as read-only by readers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/common/time.h"
#include "engine/consensus/pol.h"
#include "engine/consensus/types/proposal.h"
#include "engine/consensus/vote_set.h"
#include "engine/state/validator_set.h"
#include "engine/types/block.h"
#include "engine/types/part_set.h"

namespace consensus {

// Steps of a round, in the order a round passes them; compared numerically.
enum RoundStepType : uint8_t {
  RoundStepNewHeight = 0x01,  // a new height was entered; waiting for its start time
  RoundStepNewRound = 0x02,   // a round after round 0 was set up; propose next
  RoundStepPropose = 0x03,
  RoundStepPrevote = 0x04,
  RoundStepPrecommit = 0x05,
  RoundStepCommit = 0x06,  // waiting for the block and +2/3 commit votes
};

// "RoundStepNewHeight", ... Throws Panic "Unknown RoundStep %X" for any other value.
std::string RoundStepString(RoundStepType step);

// The two-letter code of an action queued for the step-transition thread. Codes compare
// byte-wise as text: "CM" < "PC" < "PR" < "PV" < "TC" < "TF".
using RoundActionType = std::string_view;
inline constexpr RoundActionType RoundActionPropose = "PR";
inline constexpr RoundActionType RoundActionPrevote = "PV";
inline constexpr RoundActionType RoundActionPrecommit = "PC";
inline constexpr RoundActionType RoundActionTryCommit = "TC";
inline constexpr RoundActionType RoundActionCommit = "CM";
inline constexpr RoundActionType RoundActionTryFinalize = "TF";

// "RoundActionPropose", ... Throws Panic "Unknown RoundAction %X" (the code's bytes in
// upper-case hex) for any other code.
std::string RoundActionString(RoundActionType action);

struct RoundAction {
  uint64_t Height = 0;
  uint64_t Round = 0;
  RoundActionType Action;  // one of the constants above

  // "RoundAction{H:%v R:%v A:%v}" with the action's text form.
  std::string String() const;
};

// Round timing, in nanoseconds.
inline constexpr int64_t RoundDuration0 = 10'000'000'000;     // length of round 0
inline constexpr int64_t RoundDurationDelta = 3'000'000'000;  // extra length per later round
// From the commit (or from now) to the next height's StartTime: 3333333333 ns.
inline constexpr int64_t newHeightDelta = RoundDuration0 / 3;

struct RoundState {
  uint64_t Height = 0;  // the last committed height + 1
  uint64_t Round = 0;
  RoundStepType Step = RoundStepNewHeight;
  common::Time StartTime;   // when round 0 of this height starts; all round times derive from it
  common::Time CommitTime;  // when +2/3 commit votes were first seen; zero until then
  std::shared_ptr<state::ValidatorSet> Validators;  // proposer priority advanced to this round
  std::shared_ptr<consensus::types::Proposal> Proposal;
  std::shared_ptr<::types::Block> ProposalBlock;
  std::shared_ptr<::types::PartSet> ProposalBlockParts;
  std::shared_ptr<POL> ProposalPOL;
  std::shared_ptr<::types::PartSet> ProposalPOLParts;
  std::shared_ptr<::types::Block> LockedBlock;
  std::shared_ptr<::types::PartSet> LockedBlockParts;
  std::shared_ptr<POL> LockedPOL;  // the proof behind the lock, or behind the last unlock
  std::shared_ptr<VoteSet> Prevotes;
  std::shared_ptr<VoteSet> Precommits;
  std::shared_ptr<VoteSet> Commits;      // all rounds of this height; the set's round is 0
  std::shared_ptr<VoteSet> LastCommits;  // the previous height's commit votes, may be absent

  std::string String() const { return StringIndented(""); }
  // The multi-line dump the engine RPC serves; absent members print "nil-Block", "nil-POL",
  // "nil-PartSet", "<nil>" (proposal) and "nil-VoteSet" (LastCommits).
  // REQUIRES: Validators, Prevotes, Precommits and Commits are set.
  std::string StringIndented(std::string_view indent) const;
  // "RoundState{H:%v R:%v S:%v ST:%v}".
  std::string StringShort() const;
};

// "2006-01-02 15:04:05.999999999 -0700 MST": the instant in its zone with the zone's name
// ("UTC" for offset 0 outside the local zone, "" where no name is known).
std::string TimeString(const common::Time& t);

// The start of round `round` of a height whose round 0 starts at startTime:
// startTime + round·D0 + D·(round² − round)/2.
common::Time calcRoundStartTime(uint64_t round, const common::Time& startTime);

// The round the clock (common::Time::Now) says is current; 0 before startTime. Throws Panic
// "Could not calc round, should not happen" when the root is not a number and "Could not
// calc round, round overflow: %v" above 2^31 − 1.
uint64_t calcRound(const common::Time& startTime);

struct RoundInfo {
  uint64_t round = 0;
  common::Time roundStartTime;
  int64_t roundDuration = 0;  // ns
  int64_t roundElapsed = 0;   // ns since roundStartTime; negative before startTime
  double elapsedRatio = 0;    // roundElapsed / roundDuration
};
// calcRound, that round's start and length, and how far into it the clock is.
RoundInfo calcRoundInfo(const common::Time& startTime);

// The root of the round equation for `elapsed` nanoseconds after startTime, with calcRound's
// aborts; 0 for a negative root.
uint64_t calcRoundOfElapsed(double elapsed);

// The pure forms of the above at a given instant `now` (the clock-reading ones call these).
uint64_t calcRoundAt(const common::Time& startTime, const common::Time& now);
RoundInfo calcRoundInfoAt(const common::Time& startTime, const common::Time& now);

// t moved by ns nanoseconds (either sign), shown in t's zone; b − a in nanoseconds,
// saturated to the int64 range.
common::Time AddNanos(const common::Time& t, int64_t ns);
int64_t SubNanos(const common::Time& b, const common::Time& a);

}  // namespace consensus
