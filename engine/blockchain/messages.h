// The block-sync wire: channel 0x40 and its four message kinds.
//
// A node asks its peers for their store height (status request) and announces its own (status
// response); while syncing it asks for one block at a time by height (block request) and takes
// the block of the answer (block response). A message is its type byte followed by its fields
// in the codec's binary form; heights are Uvarints and the block is a reference (0x00 absent,
// 0x01 then the block).
//
// Decoding only checks the shape the codec knows. A block response must also carry a block
// with its header, validation and data before the pool may hold it (CheckMessage): the threads
// that verify and execute blocks have no failure path for a missing member.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/binary/field.h"
#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/logger/log.h"
#include "engine/p2p/connection.h"
#include "engine/types/block.h"

namespace blockchain {

inline constexpr uint8_t BlockchainChannel = 0x40;
inline constexpr uint64_t kBlockchainChannelPriority = 5;
inline constexpr uint64_t kBlockchainChannelQueue = 100;

inline constexpr uint8_t msgTypeBlockRequest = 0x10;
inline constexpr uint8_t msgTypeBlockResponse = 0x11;
inline constexpr uint8_t msgTypeStatusResponse = 0x20;
inline constexpr uint8_t msgTypeStatusRequest = 0x21;

// The largest block response this node reassembles; a peer that sends a longer one is stopped
// by its connection before the excess is read. It admits the largest block the proposer may
// make: transactions up to the block budget, the header, and a validation of up to
// kMaxSyncedValidators commits, every field at its widest.
namespace wire {
inline constexpr uint64_t kUvarint = 9;
inline constexpr uint64_t kHash = 2 + 32;  // length-prefixed SHA-256
// Address, round and signature (with its kind byte) of one commit.
inline constexpr uint64_t kCommit = (2 + 20) + kUvarint + (1 + 2 + 64);
inline constexpr uint64_t kPartSetHeader = kUvarint + kHash;
}  // namespace wire
// Bytes of block data's transactions the proposer may fill (the mempool's block budget, which
// the consensus module checks against this figure).
inline constexpr uint64_t kMaxBlockTxBytes = 128 * 1024;
// Bonded validators whose commits a synced block may carry.
inline constexpr uint64_t kMaxSyncedValidators = 10'000;
// Header fields at their widest with a chain id of up to 1 KiB: chain id, height, time,
// fees, transaction count, last block hash and parts, state hash.
inline constexpr uint64_t kMaxHeaderBytes = (wire::kUvarint + 1024) + wire::kUvarint + 8 + 8 +
                                            wire::kUvarint + wire::kHash + wire::kPartSetHeader +
                                            wire::kHash;
inline constexpr uint64_t kMaxBlockResponseSize =
    1 + 1 + kMaxHeaderBytes + (1 + wire::kUvarint + kMaxSyncedValidators * wire::kCommit) +
    (1 + wire::kUvarint + kMaxBlockTxBytes);
// Requests and status messages: a type byte and one height.
inline constexpr uint64_t kMaxSmallMsgSize = 1 + wire::kUvarint;

// The channel: priority 5, a send queue of 100, the receive bound above.
p2p::ChannelDescriptor BlockchainChannelDescriptor();

// Messages of the channel, registered with the codec by Init.
class BlockchainMessage {
 public:
  using InterfaceType = BlockchainMessage;
  static constexpr std::string_view kInterfaceName = "blockchain.BlockchainMessage";
  virtual ~BlockchainMessage() = default;
  // The text of log lines.
  virtual std::string String() const = 0;
  // The record's name, "blockchain.bcBlockRequestMessage" and so on.
  virtual std::string_view TypeName() const = 0;
};

struct bcBlockRequestMessage final : public BlockchainMessage {
  uint64_t Height = 0;

  static constexpr std::string_view kTypeName = "blockchain.bcBlockRequestMessage";
  static constexpr auto Fields() {
    return std::make_tuple(
        binary::Field("Height", &bcBlockRequestMessage::Height, binary::kVarint));
  }
  // "[bcBlockRequestMessage %v]" with the height.
  std::string String() const override;
  std::string_view TypeName() const override { return kTypeName; }
};

struct bcBlockResponseMessage final : public BlockchainMessage {
  std::shared_ptr<::types::Block> Block;

  static constexpr std::string_view kTypeName = "blockchain.bcBlockResponseMessage";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("Block", &bcBlockResponseMessage::Block));
  }
  // "[bcBlockResponseMessage %v]" with the block's height ("<nil>" without a block or header).
  std::string String() const override;
  std::string_view TypeName() const override { return kTypeName; }
};

struct bcStatusResponseMessage final : public BlockchainMessage {
  uint64_t Height = 0;

  static constexpr std::string_view kTypeName = "blockchain.bcStatusResponseMessage";
  static constexpr auto Fields() {
    return std::make_tuple(
        binary::Field("Height", &bcStatusResponseMessage::Height, binary::kVarint));
  }
  // "[bcStatusResponseMessage %v]" with the height.
  std::string String() const override;
  std::string_view TypeName() const override { return kTypeName; }
};

struct bcStatusRequestMessage final : public BlockchainMessage {
  uint64_t Height = 0;

  static constexpr std::string_view kTypeName = "blockchain.bcStatusRequestMessage";
  static constexpr auto Fields() {
    return std::make_tuple(
        binary::Field("Height", &bcStatusRequestMessage::Height, binary::kVarint));
  }
  // "[bcStatusRequestMessage %v]" with the height.
  std::string String() const override;
  std::string_view TypeName() const override { return kTypeName; }
};

// Registers the four messages with the codec (after state::Init) and makes the module logger
// ("module" = "blockchain"). Idempotent; the reactor's constructor calls it, so it has run
// before any message is read or written.
void Init();

// The module logger (a root child before Init).
const logger::Logger& Log();

// The type byte (the first byte) and the message read from bz. An empty input, an
// unregistered type byte and fields that end early are errors; type byte 0x00 gives no
// message and no error; bytes after the last field are ignored.
std::tuple<uint8_t, std::shared_ptr<BlockchainMessage>, common::Error> DecodeMessage(
    common::ByteSpan bz);

// "<nil>" for no message, else its record name: the %v of "Unknown message type %v".
std::string_view MessageTypeName(const BlockchainMessage* msg);

// Why a decoded message must not reach the pool, or no error: a block response without a
// block, or whose block lacks its header, validation or data.
common::Error CheckMessage(const BlockchainMessage& msg);

}  // namespace blockchain
