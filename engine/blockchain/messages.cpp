/*
 * Puts the block-sync messages on the codec and checks what comes off it. Init runs the
 * registration once; DecodeMessage calls it before reading, so the type bytes are known by then. A
 * decoded message has only the shape the codec requires, so CheckMessage has to look at it before
 * its block's members are used. The module logger lives in one slot that Init fills.
 */
#include "engine/blockchain/messages.h"

#include <mutex>

#include "engine/binary/codec.h"
#include "engine/binary/register.h"
#include "engine/logger/logger.h"
#include "engine/state/init.h"

namespace blockchain {
namespace {

logger::Logger& moduleLog() {
  // Never destroyed: the pool's and the reactor's threads may log while the process exits.
  static logger::Logger* l = new logger::Logger;
  return *l;
}

std::string heightText(const char* name, uint64_t height) {
  return std::string("[") + name + " " + std::to_string(height) + "]";
}

}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    state::Init();
    binary::RegisterInterface<BlockchainMessage>(
        binary::ConcreteType<bcBlockRequestMessage>(msgTypeBlockRequest),
        binary::ConcreteType<bcBlockResponseMessage>(msgTypeBlockResponse),
        binary::ConcreteType<bcStatusResponseMessage>(msgTypeStatusResponse),
        binary::ConcreteType<bcStatusRequestMessage>(msgTypeStatusRequest));
    // Assigned in place, so a reference that Log returned earlier shows the new logger too.
    moduleLog() = logger::New("module", "blockchain");
  });
}

const logger::Logger& Log() { return moduleLog(); }

p2p::ChannelDescriptor BlockchainChannelDescriptor() {
  p2p::ChannelDescriptor d;
  d.Id = BlockchainChannel;
  d.Priority = kBlockchainChannelPriority;
  d.SendQueueCapacity = kBlockchainChannelQueue;
  // With the figures in messages.h this comes to 1,112,272 bytes, of which 980,000 are the commits
  // (10,000 of 98 bytes).
  d.RecvMessageCapacity = kMaxBlockResponseSize;
  return d;
}

std::string bcBlockRequestMessage::String() const {
  return heightText("bcBlockRequestMessage", Height);
}

std::string bcBlockResponseMessage::String() const {
  if (!Block || !Block->Header) return "[bcBlockResponseMessage <nil>]";
  return heightText("bcBlockResponseMessage", Block->Header->Height);
}

std::string bcStatusResponseMessage::String() const {
  return heightText("bcStatusResponseMessage", Height);
}

std::string bcStatusRequestMessage::String() const {
  return heightText("bcStatusRequestMessage", Height);
}

std::tuple<uint8_t, std::shared_ptr<BlockchainMessage>, common::Error> DecodeMessage(
    common::ByteSpan bz) {
  Init();
  if (bz.empty()) return {0, nullptr, common::ErrEOF};
  common::Error err;
  auto msg = binary::ReadBinaryBytes<std::shared_ptr<BlockchainMessage>>(bz, err);
  // A registered type's read function returns its object even when a field ended early, so an
  // error discards the message; the type byte is still reported.
  return {bz[0], err ? nullptr : std::move(msg), err};
}

std::string_view MessageTypeName(const BlockchainMessage* msg) {
  return msg ? msg->TypeName() : std::string_view("<nil>");
}

common::Error CheckMessage(const BlockchainMessage& msg) {
  const auto* m = dynamic_cast<const bcBlockResponseMessage*>(&msg);
  // The pointer cast gives null for the other kinds, which have no block to check.
  if (m == nullptr) return common::Error();
  if (!m->Block) return common::Error("Block response without a block");
  if (!m->Block->Header) return common::Error("Block response without a block header");
  if (!m->Block->Validation) return common::Error("Block response without a block validation");
  if (!m->Block->Data) return common::Error("Block response without block data");
  return common::Error();
}

}  // namespace blockchain
