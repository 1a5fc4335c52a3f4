// The result records of the engine RPC's routes, in the engine codec's JSON form: fields in
// the order declared under the names given.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine/account/account.h"
#include "engine/account/keys.h"
#include "engine/binary/field.h"
#include "engine/common/bytes.h"
#include "engine/state/validator.h"
#include "engine/types/block.h"
#include "engine/types/names.h"
#include "engine/types/node.h"

namespace rpc::core::types {

// The node's status in one flat record. Like the other records here, it describes itself to the
// codec through a type name and a static field list, so a new member stays out of the output until
// it is also added to Fields().
struct ResponseStatus {
  std::string Moniker;
  std::string ChainID;
  std::string Version;
  common::Bytes GenesisHash;
  // Held by pointer and null until set, unlike the byte and string members, which start empty.
  std::shared_ptr<account::PubKey> PubKey;
  common::Bytes LatestBlockHash;
  uint64_t LatestBlockHeight = 0;
  int64_t LatestBlockTime = 0;  // Unix nanoseconds

  static constexpr std::string_view kTypeName = "ctypes.ResponseStatus";
  // Needs no instance: each entry pairs a JSON name with a member pointer. Renaming a C++ member
  // leaves the output alone, while changing the quoted name or the tuple order changes what
  // clients receive.
  static constexpr auto Fields() {
    using R = ResponseStatus;
    // The height carries the varint tag and the time does not, although both are 64-bit integers.
    // Keep the tag with its field when rearranging entries.
    return std::make_tuple(
        binary::Field("moniker", &R::Moniker), binary::Field("chain_id", &R::ChainID),
        binary::Field("version", &R::Version), binary::Field("genesis_hash", &R::GenesisHash),
        binary::Field("pub_key", &R::PubKey),
        binary::Field("latest_block_hash", &R::LatestBlockHash),
        binary::Field("latest_block_height", &R::LatestBlockHeight, binary::kVarint),
        binary::Field("latest_block_time", &R::LatestBlockTime));
  }
};

// One element of ResponseNetInfo's peer list. It holds the node information by value, so the
// record owns its copy and does not depend on the peer staying connected.
struct Peer {
  ::types::NodeInfo NodeInfo;
  bool IsOutbound = false;

  static constexpr std::string_view kTypeName = "ctypes.Peer";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("node_info", &Peer::NodeInfo),
                           binary::Field("is_outbound", &Peer::IsOutbound));
  }
};

// A default-constructed value reads as not listening, with no listeners and no peers.
struct ResponseNetInfo {
  bool Listening = false;
  std::vector<std::string> Listeners;
  std::vector<Peer> Peers;

  static constexpr std::string_view kTypeName = "ctypes.ResponseNetInfo";
  static constexpr auto Fields() {
    using R = ResponseNetInfo;
    return std::make_tuple(binary::Field("listening", &R::Listening),
                           binary::Field("listeners", &R::Listeners),
                           binary::Field("peers", &R::Peers));
  }
};

// The block metas are shared pointers, so filling the list copies no block data. Whoever builds
// the record must not alter the metas through them if they are also held elsewhere.
struct ResponseBlockchainInfo {
  uint64_t LastHeight = 0;
  std::vector<std::shared_ptr<::types::BlockMeta>> BlockMetas;

  static constexpr std::string_view kTypeName = "ctypes.ResponseBlockchainInfo";
  static constexpr auto Fields() {
    using R = ResponseBlockchainInfo;
    return std::make_tuple(binary::Field("last_height", &R::LastHeight, binary::kVarint),
                           binary::Field("block_metas", &R::BlockMetas));
  }
};

// Both pointers start null and are set independently; code that reads the record has to check each
// one before use.
struct ResponseGetBlock {
  std::shared_ptr<::types::BlockMeta> BlockMeta;
  std::shared_ptr<::types::Block> Block;

  static constexpr std::string_view kTypeName = "ctypes.ResponseGetBlock";
  static constexpr auto Fields() {
    using R = ResponseGetBlock;
    return std::make_tuple(binary::Field("block_meta", &R::BlockMeta),
                           binary::Field("block", &R::Block));
  }
};

// Repeats the key beside the value, so the result can be read without the request. There is no
// separate "found" flag: a missing value and an empty one look the same in this record.
struct ResponseGetStorage {
  common::Bytes Key;
  common::Bytes Value;

  static constexpr std::string_view kTypeName = "ctypes.ResponseGetStorage";
  static constexpr auto Fields() {
    using R = ResponseGetStorage;
    return std::make_tuple(binary::Field("key", &R::Key), binary::Field("value", &R::Value));
  }
};

// The output bytes of a call with the gas it consumed. There is no error member, so a failure has
// to be reported outside this record.
struct ResponseCall {
  common::Bytes Return;
  uint64_t GasUsed = 0;

  static constexpr std::string_view kTypeName = "ctypes.ResponseCall";
  static constexpr auto Fields() {
    using R = ResponseCall;
    // Gas is listed without the varint tag that the block heights in this header carry.
    return std::make_tuple(binary::Field("return", &R::Return),
                           binary::Field("gas_used", &R::GasUsed));
  }
};

// Pairs the accounts with a block height, so a client can tell which state the list belongs to.
// The height and the list should therefore be taken from the same state.
struct ResponseListAccounts {
  uint64_t BlockHeight = 0;
  std::vector<std::shared_ptr<account::Account>> Accounts;

  static constexpr std::string_view kTypeName = "ctypes.ResponseListAccounts";
  static constexpr auto Fields() {
    using R = ResponseListAccounts;
    return std::make_tuple(binary::Field("block_height", &R::BlockHeight, binary::kVarint),
                           binary::Field("accounts", &R::Accounts));
  }
};

// Has the same two members as ResponseGetStorage but its own type name, and serves as the element
// type of ResponseDumpStorage.
struct StorageItem {
  common::Bytes Key;
  common::Bytes Value;

  static constexpr std::string_view kTypeName = "ctypes.StorageItem";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("key", &StorageItem::Key),
                           binary::Field("value", &StorageItem::Value));
  }
};

// The items are a plain vector: their order is whatever the producer appended, and the type itself
// does not rule out duplicate keys.
struct ResponseDumpStorage {
  common::Bytes StorageRoot;
  std::vector<StorageItem> StorageItems;

  static constexpr std::string_view kTypeName = "ctypes.ResponseDumpStorage";
  static constexpr auto Fields() {
    using R = ResponseDumpStorage;
    return std::make_tuple(binary::Field("storage_root", &R::StorageRoot),
                           binary::Field("storage_items", &R::StorageItems));
  }
};

// One height covers both lists, so they should come from the same state. The group a validator
// belongs to is shown only by the list that holds it.
struct ResponseListValidators {
  uint64_t BlockHeight = 0;
  std::vector<std::shared_ptr<state::Validator>> BondedValidators;
  std::vector<std::shared_ptr<state::Validator>> UnbondingValidators;

  static constexpr std::string_view kTypeName = "ctypes.ResponseListValidators";
  static constexpr auto Fields() {
    using R = ResponseListValidators;
    return std::make_tuple(binary::Field("block_height", &R::BlockHeight, binary::kVarint),
                           binary::Field("bonded_validators", &R::BondedValidators),
                           binary::Field("unbonding_validators", &R::UnbondingValidators));
  }
};

// Round states are carried as ready-made text, so clients receive strings and not nested objects.
// An entry in the peer list has no separate peer field; anything that identifies the peer must be
// inside its string.
struct ResponseDumpConsensusState {
  std::string RoundState;
  std::vector<std::string> PeerRoundStates;

  static constexpr std::string_view kTypeName = "ctypes.ResponseDumpConsensusState";
  static constexpr auto Fields() {
    using R = ResponseDumpConsensusState;
    return std::make_tuple(binary::Field("round_state", &R::RoundState),
                           binary::Field("peer_round_states", &R::PeerRoundStates));
  }
};

// Follows the pattern of the account list: a height tagged as varint, then shared pointers to the
// entries.
struct ResponseListNames {
  uint64_t BlockHeight = 0;
  std::vector<std::shared_ptr<::types::NameRegEntry>> Names;

  static constexpr std::string_view kTypeName = "ctypes.ResponseListNames";
  static constexpr auto Fields() {
    using R = ResponseListNames;
    return std::make_tuple(binary::Field("block_height", &R::BlockHeight, binary::kVarint),
                           binary::Field("names", &R::Names));
  }
};

// Filled by BroadcastTx. A call with an empty address gives CreatesContract = 1 and a contract
// address; a send leaves 0 and an empty address, with only the hash set.
struct Receipt {
  common::Bytes TxHash;
  // A number and not a bool, so it is set to 0 or 1.
  uint8_t CreatesContract = 0;
  // Meaningful only when CreatesContract is 1.
  common::Bytes ContractAddr;

  static constexpr std::string_view kTypeName = "ctypes.Receipt";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("tx_hash", &Receipt::TxHash),
                           binary::Field("creates_contract", &Receipt::CreatesContract),
                           binary::Field("contract_addr", &Receipt::ContractAddr));
  }
};

}  // namespace rpc::core::types
