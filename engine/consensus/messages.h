// The consensus reactor's wire: three channels and six message kinds.
//
// 0x20 carries where a node stands (NewRoundStep, CommitStep) and which votes it holds
// (HasVote); 0x21 the proposal and the parts of its block and proof of lock; 0x22 votes. A
// message is its type byte followed by its fields in the codec's binary form; references to
// records are a marker byte (0x00 absent, 0x01 present) and the record.
//
// Decoding only checks the shape the codec knows. What a message must also be before the
// reactor may use it (a step the node can name, a present record, a bit array that matches
// its header) is CheckMessage's: a peer that sends anything else is stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/binary/bit_array_fields.h"
#include "engine/binary/field.h"
#include "engine/common/bit_array.h"
#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/consensus/round_state.h"
#include "engine/consensus/types/proposal.h"
#include "engine/p2p/connection.h"
#include "engine/types/part_set.h"
#include "engine/types/vote.h"

namespace consensus {

inline constexpr uint8_t ConsensusStateChannel = 0x20;
inline constexpr uint8_t ConsensusDataChannel = 0x21;
inline constexpr uint8_t ConsensusVoteChannel = 0x22;

inline constexpr uint8_t msgTypeNewRoundStep = 0x01;
inline constexpr uint8_t msgTypeCommitStep = 0x02;
inline constexpr uint8_t msgTypeProposal = 0x11;
inline constexpr uint8_t msgTypePart = 0x12;
inline constexpr uint8_t msgTypeVote = 0x13;
inline constexpr uint8_t msgTypeHasVote = 0x14;

// Part types of a PartMessage.
inline constexpr uint8_t partTypeProposalBlock = 0x01;
inline constexpr uint8_t partTypeProposalPOL = 0x02;

// The longest message this node reassembles per channel; a peer that sends more is stopped by
// its connection before the excess is read. Each bound is the largest honest message with
// every native-width integer at its widest (9 bytes) and 32-byte hashes.
namespace wire {
inline constexpr uint64_t kUvarint = 9;
inline constexpr uint64_t kHash = 2 + 32;           // length-prefixed SHA-256
inline constexpr uint64_t kSignature = 1 + 2 + 64;  // type byte, length-prefixed Ed25519
inline constexpr uint64_t kPartSetHeader = kUvarint + kHash;
// A trail climbs one level per halving of the part set.
inline constexpr uint64_t kMaxTrailDepth = 16;
static_assert((uint64_t{1} << kMaxTrailDepth) >= ::types::kMaxPartSetTotal);
}  // namespace wire

// A CommitStepMessage for the largest part set: its bit array is the widest field.
inline constexpr uint64_t kMaxStateMsgSize = 1 + wire::kUvarint + wire::kPartSetHeader + 1 +
                                             2 * wire::kUvarint + ::types::kMaxPartSetTotal / 8;
// A PartMessage with one full part and the deepest trail.
inline constexpr uint64_t kMaxDataMsgSize = 1 + 2 * wire::kUvarint + 1 + 1 + wire::kUvarint +
                                            wire::kUvarint + wire::kMaxTrailDepth * wire::kHash +
                                            wire::kUvarint + ::types::kPartSize;
// A VoteMessage.
inline constexpr uint64_t kMaxVoteMsgSize = 1 + wire::kUvarint + 1 + 2 * wire::kUvarint + 1 +
                                            wire::kHash + wire::kPartSetHeader + wire::kSignature;

// The three channels in their order: priority 5 each, send queues of 100, 2 and 40
// messages, the receive bounds above.
std::vector<p2p::ChannelDescriptor> ConsensusChannels();

// Messages of the three channels, registered with the codec by InitMessages.
class ConsensusMessage {
 public:
  using InterfaceType = ConsensusMessage;
  static constexpr std::string_view kInterfaceName = "consensus.ConsensusMessage";
  virtual ~ConsensusMessage() = default;
  // The text of log lines.
  virtual std::string String() const = 0;
  // The record's name, "consensus.VoteMessage" and so on.
  virtual std::string_view TypeName() const = 0;
};

struct NewRoundStepMessage final : public ConsensusMessage {
  uint64_t Height = 0;
  uint64_t Round = 0;
  uint8_t Step = 0;  // a RoundStepType
  // Whole seconds since the sender's start time; a start time ahead is carried as the
  // count's 64-bit two's complement.
  uint64_t SecondsSinceStartTime = 0;

  static constexpr std::string_view kTypeName = "consensus.NewRoundStepMessage";
  static constexpr auto Fields() {
    return std::make_tuple(
        binary::Field("Height", &NewRoundStepMessage::Height, binary::kVarint),
        binary::Field("Round", &NewRoundStepMessage::Round, binary::kVarint),
        binary::Field("Step", &NewRoundStepMessage::Step),
        binary::Field("SecondsSinceStartTime", &NewRoundStepMessage::SecondsSinceStartTime,
                      binary::kVarint));
  }
  // The count as sent: negative while the sender's start time lies ahead.
  int64_t SignedSecondsSinceStartTime() const {
    return static_cast<int64_t>(SecondsSinceStartTime);
  }
  // "[NewRoundStep H:%v R:%v S:%v]" with the step's name.
  // REQUIRES: Step is a RoundStepType (CheckMessage).
  std::string String() const override;
  std::string_view TypeName() const override { return kTypeName; }
};

struct CommitStepMessage final : public ConsensusMessage {
  uint64_t Height = 0;
  ::types::PartSetHeader BlockParts;
  std::shared_ptr<common::BitArray> BlockBitArray;

  static constexpr std::string_view kTypeName = "consensus.CommitStepMessage";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("Height", &CommitStepMessage::Height, binary::kVarint),
                           binary::Field("BlockParts", &CommitStepMessage::BlockParts),
                           binary::Field("BlockBitArray", &CommitStepMessage::BlockBitArray));
  }
  // "[CommitStep H:%v BP:%v BA:%v]".
  std::string String() const override;
  std::string_view TypeName() const override { return kTypeName; }
};

struct ProposalMessage final : public ConsensusMessage {
  std::shared_ptr<consensus::types::Proposal> Proposal;

  static constexpr std::string_view kTypeName = "consensus.ProposalMessage";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("Proposal", &ProposalMessage::Proposal));
  }
  // "[Proposal %v]".
  std::string String() const override;
  std::string_view TypeName() const override { return kTypeName; }
};

struct PartMessage final : public ConsensusMessage {
  uint64_t Height = 0;
  uint64_t Round = 0;
  uint8_t Type = 0;  // partTypeProposalBlock or partTypeProposalPOL
  std::shared_ptr<::types::Part> Part;

  static constexpr std::string_view kTypeName = "consensus.PartMessage";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("Height", &PartMessage::Height, binary::kVarint),
                           binary::Field("Round", &PartMessage::Round, binary::kVarint),
                           binary::Field("Type", &PartMessage::Type),
                           binary::Field("Part", &PartMessage::Part));
  }
  // "[Part H:%v R:%v T:%X P:%v]".
  std::string String() const override;
  std::string_view TypeName() const override { return kTypeName; }
};

struct VoteMessage final : public ConsensusMessage {
  uint64_t ValidatorIndex = 0;
  std::shared_ptr<::types::Vote> Vote;

  static constexpr std::string_view kTypeName = "consensus.VoteMessage";
  static constexpr auto Fields() {
    return std::make_tuple(
        binary::Field("ValidatorIndex", &VoteMessage::ValidatorIndex, binary::kVarint),
        binary::Field("Vote", &VoteMessage::Vote));
  }
  // "[Vote VI:%v V:%v VI:%v]": the index twice.
  std::string String() const override;
  std::string_view TypeName() const override { return kTypeName; }
};

struct HasVoteMessage final : public ConsensusMessage {
  uint64_t Height = 0;
  uint64_t Round = 0;
  uint8_t Type = 0;  // a vote type
  uint64_t Index = 0;

  static constexpr std::string_view kTypeName = "consensus.HasVoteMessage";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("Height", &HasVoteMessage::Height, binary::kVarint),
                           binary::Field("Round", &HasVoteMessage::Round, binary::kVarint),
                           binary::Field("Type", &HasVoteMessage::Type),
                           binary::Field("Index", &HasVoteMessage::Index, binary::kVarint));
  }
  // "[HasVote VI:%v V:{%v/%02d/%v} VI:%v]".
  std::string String() const override;
  std::string_view TypeName() const override { return kTypeName; }
};

// Registers the six messages with the codec (and runs consensus::Init). Idempotent; the
// reactor's constructor calls it, so it has run before any message is read or written.
void InitMessages();

// The type byte (the first byte) and the message read from bz. An empty input, an
// unregistered type byte and fields that end early are errors; type byte 0x00 gives no
// message and no error; bytes after the last field are ignored.
std::tuple<uint8_t, std::shared_ptr<ConsensusMessage>, common::Error> DecodeMessage(
    common::ByteSpan bz);

// "<nil>" for no message, else its record name: the %v of "Unknown message type %v".
std::string_view MessageTypeName(const ConsensusMessage* msg);

// Why a decoded message must not be used, or no error. Refused: a step outside
// NewHeight..Commit, an absent proposal, part or vote, and a CommitStepMessage whose bit
// array is absent, does not have one bit per part of its header, or whose header names more
// parts than any part set holds.
common::Error CheckMessage(const ConsensusMessage& msg);

// Whole seconds from start to now, truncated toward zero, as the wire carries them.
uint64_t SecondsSince(const common::Time& start, const common::Time& now);

}  // namespace consensus
