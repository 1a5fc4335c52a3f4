// PeerState: what this node believes one peer holds of the height it is at: its position,
// whether it has the proposal, which block parts, proof-of-lock parts and votes.
//
// The gossip threads send a peer only what its state says it lacks and mark each item as
// held once sent; the peer's own announcements (NewRoundStep, CommitStep, HasVote) move the
// state too. Everything a peer says is made safe here before the gossip threads combine it
// with local arrays: a bit array taken from a peer has exactly one bit per part of the
// header it came with, and no array is sized past the bounds of part sets.
//
// One mutex guards the whole state and is held for each operation; the bit arrays lock
// themselves, so a GetRoundState copy shares them safely.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/binary/bit_array_fields.h"
#include "engine/binary/field.h"
#include "engine/common/bit_array.h"
#include "engine/common/time.h"
#include "engine/consensus/messages.h"
#include "engine/consensus/types/proposal.h"
#include "engine/types/part_set.h"
#include "engine/types/vote.h"

namespace consensus {

// The key of a peer's PeerState in its data map.
inline constexpr char kPeerStateKey[] = "ConsensusReactor.peerState";

struct PeerRoundState {
  uint64_t Height = 0;
  uint64_t Round = 0;
  uint8_t Step = 0;        // a RoundStepType, 0 until the peer announced one
  common::Time StartTime;  // the peer's start time on this node's clock
  bool Proposal = false;
  ::types::PartSetHeader ProposalBlockParts;
  std::shared_ptr<common::BitArray> ProposalBlockBitArray;
  ::types::PartSetHeader ProposalPOLParts;
  std::shared_ptr<common::BitArray> ProposalPOLBitArray;
  std::shared_ptr<common::BitArray> Prevotes;
  std::shared_ptr<common::BitArray> Precommits;
  std::shared_ptr<common::BitArray> Commits;
  std::shared_ptr<common::BitArray> LastCommits;  // commits of the height below Height
  bool HasAllCatchupCommits = false;

  // The JSON text the engine RPC shows; the keys are the field names.
  static constexpr std::string_view kTypeName = "consensus.PeerRoundState";
  static constexpr auto Fields() {
    using P = PeerRoundState;
    return std::make_tuple(
        binary::Field("Height", &P::Height, binary::kVarint),
        binary::Field("Round", &P::Round, binary::kVarint), binary::Field("Step", &P::Step),
        binary::Field("StartTime", &P::StartTime), binary::Field("Proposal", &P::Proposal),
        binary::Field("ProposalBlockParts", &P::ProposalBlockParts),
        binary::Field("ProposalBlockBitArray", &P::ProposalBlockBitArray),
        binary::Field("ProposalPOLParts", &P::ProposalPOLParts),
        binary::Field("ProposalPOLBitArray", &P::ProposalPOLBitArray),
        binary::Field("Prevotes", &P::Prevotes), binary::Field("Precommits", &P::Precommits),
        binary::Field("Commits", &P::Commits), binary::Field("LastCommits", &P::LastCommits),
        binary::Field("HasAllCatchupCommits", &P::HasAllCatchupCommits));
  }
};

// Whether a is exactly b + 1, without wrapping at 2^64.
inline bool IsOneAbove(uint64_t a, uint64_t b) { return a > b && a - b == 1; }

class PeerState {
 public:
  explicit PeerState(std::string key) : Key(std::move(key)) {}
  PeerState(const PeerState&) = delete;
  PeerState& operator=(const PeerState&) = delete;

  const std::string Key;

  // A copy; its bit arrays are the state's own objects.
  PeerRoundState GetRoundState() const;

  // For the peer's height and round, once: the proposal's part-set headers with empty bit
  // arrays of their totals. A total above types::kMaxPartSetTotal changes nothing (the
  // proposal's signature has not been checked yet).
  void SetHasProposal(const consensus::types::Proposal& proposal);
  // Set the part's bit, for the peer's height and round.
  void SetHasProposalBlockPart(uint64_t height, uint64_t round, uint64_t index);
  void SetHasProposalPOLPart(uint64_t height, uint64_t round, uint64_t index);
  // At the peer's height: the absent vote arrays, numValidators bits each; one height below
  // it: LastCommits if absent. Arrays already there keep their size and bits.
  void EnsureVoteBitArrays(uint64_t height, uint64_t numValidators);
  // Marks validator index's vote as held. Throws Panic "Invalid vote type" for a type other
  // than prevote, precommit or commit at the peer's height.
  void SetHasVote(const ::types::Vote& vote, uint64_t index);
  void SetHasAllCatchupCommits(uint64_t height);

  // The peer's new position; see peer_state.cpp. Throws Panic for a step outside
  // NewHeight..Commit, before anything changes.
  void ApplyNewRoundStepMessage(const NewRoundStepMessage& msg);
  // At the peer's height, the peer's block parts and which of them it holds (the message's
  // own array). Throws Panic, before anything changes, for a message CheckMessage refuses.
  void ApplyCommitStepMessage(const CommitStepMessage& msg);
  // One height below the peer's, a commit marks LastCommits; at the peer's height, as
  // SetHasVote (with its Panic).
  void ApplyHasVoteMessage(const HasVoteMessage& msg);

 private:
  void setHasVote(uint64_t height, uint64_t round, uint8_t type, uint64_t index);

  mutable std::mutex mu_;
  PeerRoundState prs_;  // guarded by mu_
};

// now − seconds, the count read as signed, saturated at the instants 64-bit Unix nanoseconds
// reach (so that the codec can still write it); shown in the local zone.
common::Time StartTimeFrom(const common::Time& now, int64_t seconds);

}  // namespace consensus
