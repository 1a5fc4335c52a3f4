/*
 * Describes the consensus channels, registers the message kinds with the codec, and turns received
 * bytes into messages that can be checked and logged. Received data goes through DecodeMessage,
 * which makes sure registration has run, and then through CheckMessage before its fields are used.
 * The String methods supply the log text, and most of them accept absent records, so a message can
 * be printed before it has passed the check.
 */
#include "engine/consensus/messages.h"

#include <mutex>

#include "engine/binary/codec.h"
#include "engine/binary/register.h"
#include "engine/common/io.h"
#include "engine/consensus/init.h"

namespace consensus {

std::vector<p2p::ChannelDescriptor> ConsensusChannels() {
  // The receive bound is set per channel, so a peer cannot send a part-sized message on the vote
  // channel.
  auto ch = [](uint8_t id, uint64_t queue, uint64_t bound) {
    p2p::ChannelDescriptor d;
    d.Id = id;
    d.Priority = 5;
    d.SendQueueCapacity = queue;
    d.RecvMessageCapacity = bound;
    return d;
  };
  return {ch(ConsensusStateChannel, 100, kMaxStateMsgSize),
          ch(ConsensusDataChannel, 2, kMaxDataMsgSize),
          ch(ConsensusVoteChannel, 40, kMaxVoteMsgSize)};
}

std::string NewRoundStepMessage::String() const {
  return "[NewRoundStep H:" + std::to_string(Height) + " R:" + std::to_string(Round) +
         " S:" + RoundStepString(static_cast<RoundStepType>(Step)) + "]";
}

std::string CommitStepMessage::String() const {
  return "[CommitStep H:" + std::to_string(Height) + " BP:" + BlockParts.String() +
         " BA:" + common::BitArrayString(BlockBitArray.get()) + "]";
}

std::string ProposalMessage::String() const {
  return "[Proposal " + (Proposal ? Proposal->String() : std::string("<nil>")) + "]";
}

std::string PartMessage::String() const {
  // The type prints as bare hex, so partTypeProposalPOL appears as "T:2".
  return "[Part H:" + std::to_string(Height) + " R:" + std::to_string(Round) +
         common::Fmt(" T:%X P:", static_cast<unsigned>(Type)) +
         (Part ? Part->String() : std::string("<nil>")) + "]";
}

std::string VoteMessage::String() const {
  const std::string index = std::to_string(ValidatorIndex);
  return "[Vote VI:" + index + " V:" + (Vote ? Vote->String() : std::string("<nil>")) +
         " VI:" + index + "]";
}

std::string HasVoteMessage::String() const {
  // Height 5, round 3, type 1 and index 7 give "[HasVote VI:7 V:{5/03/1} VI:7]". The casts match
  // the arguments to the format, since uint64_t is not unsigned long long on every platform.
  return common::Fmt(
      "[HasVote VI:%llu V:{%llu/%02llu/%u} VI:%llu]", static_cast<unsigned long long>(Index),
      static_cast<unsigned long long>(Height), static_cast<unsigned long long>(Round),
      static_cast<unsigned>(Type), static_cast<unsigned long long>(Index));
}

void InitMessages() {
  static std::once_flag once;
  // Concurrent callers wait here until registration is complete, so none can decode against a
  // half-filled registry. The type bytes are part of the wire format and must agree between peers.
  std::call_once(once, [] {
    Init();
    binary::RegisterInterface<ConsensusMessage>(
        binary::ConcreteType<NewRoundStepMessage>(msgTypeNewRoundStep),
        binary::ConcreteType<CommitStepMessage>(msgTypeCommitStep),
        binary::ConcreteType<ProposalMessage>(msgTypeProposal),
        binary::ConcreteType<PartMessage>(msgTypePart),
        binary::ConcreteType<VoteMessage>(msgTypeVote),
        binary::ConcreteType<HasVoteMessage>(msgTypeHasVote));
  });
}

std::tuple<uint8_t, std::shared_ptr<ConsensusMessage>, common::Error> DecodeMessage(
    common::ByteSpan bz) {
  InitMessages();
  // Must come before the return below, which reads bz[0].
  if (bz.empty()) return {0, nullptr, common::ErrEOF};
  common::Error err;
  auto msg = binary::ReadBinaryBytes<std::shared_ptr<ConsensusMessage>>(bz, err);
  // The type byte is returned even when decoding fails, so the caller can still report it, but a
  // partly read message is dropped. Type byte 0x00 gives null without an error, so callers must
  // test the pointer before passing it to CheckMessage.
  return {bz[0], err ? nullptr : std::move(msg), err};
}

std::string_view MessageTypeName(const ConsensusMessage* msg) {
  return msg ? msg->TypeName() : std::string_view("<nil>");
}

// Tries each kind in turn and returns on the first broken rule. A HasVoteMessage holds no
// reference to test and matches no branch, so it passes with whatever numbers it carries.
common::Error CheckMessage(const ConsensusMessage& msg) {
  if (const auto* m = dynamic_cast<const NewRoundStepMessage*>(&msg)) {
    if (m->Step < RoundStepNewHeight || m->Step > RoundStepCommit) {
      return common::Errorf("Invalid round step %u", static_cast<unsigned>(m->Step));
    }
  } else if (const auto* m = dynamic_cast<const CommitStepMessage*>(&msg)) {
    // The gossip threads index and complement this array against local part sets.
    if (m->BlockParts.Total > ::types::kMaxPartSetTotal) {
      return common::Errorf("CommitStep for %llu parts",
                            static_cast<unsigned long long>(m->BlockParts.Total));
    }
    if (!m->BlockBitArray) return common::Error("CommitStep without a bit array");
    std::shared_ptr<common::BitArray> ba = m->BlockBitArray->Copy();
    // The bit count and the words are separate fields, so both are compared: 64 parts need one
    // word, 65 need (65 + 63) / 64 = 2. Because Bits must first equal the already bounded Total,
    // the addition cannot overflow.
    if (ba->Bits != m->BlockParts.Total || ba->Elems.size() != (ba->Bits + 63) / 64) {
      return common::Errorf("CommitStep bit array of %llu bits for %llu parts",
                            static_cast<unsigned long long>(ba->Bits),
                            static_cast<unsigned long long>(m->BlockParts.Total));
    }
  } else if (const auto* m = dynamic_cast<const ProposalMessage*>(&msg)) {
    if (!m->Proposal) return common::Error("Proposal message without a proposal");
  } else if (const auto* m = dynamic_cast<const PartMessage*>(&msg)) {
    if (!m->Part) return common::Error("Part message without a part");
  } else if (const auto* m = dynamic_cast<const VoteMessage*>(&msg)) {
    if (!m->Vote) return common::Error("Vote message without a vote");
  }
  return common::Error();
}

uint64_t SecondsSince(const common::Time& start, const common::Time& now) {
  // Truncated toward zero, so one second ahead and one second behind are -1 and 1.
  const int64_t seconds = SubNanos(now, start) / 1'000'000'000;
  // The division is done while the value is signed. A start 1.5 seconds ahead gives -1, sent as
  // 2^64 - 1, which SignedSecondsSinceStartTime turns back into -1.
  return static_cast<uint64_t>(seconds);
}

}  // namespace consensus
