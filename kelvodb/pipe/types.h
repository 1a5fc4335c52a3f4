// The result records of the pipe: what the client API writes back to its clients.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine/account/account.h"
#include "engine/binary/field.h"
#include "engine/binary/json.h"
#include "engine/common/bytes.h"
#include "engine/consensus/types/proposal.h"
#include "engine/events/fireable.h"
#include "engine/state/validator.h"
#include "engine/types/block.h"
#include "engine/types/node.h"
#include "engine/types/tx.h"

namespace kelvodb::pipe {

// Like the other records here, it describes its written form through Fields(), which pairs each
// output name with a member. Clients depend on those strings, so a member can be renamed freely,
// but changing a string changes the API.
struct AccountList {
  std::vector<std::shared_ptr<account::Account>> Accounts;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("accounts", &AccountList::Accounts));
  }
};

// One storage entry, with key and value kept as raw bytes; any text form is left to the encoder.
struct StorageItem {
  common::Bytes Key;
  common::Bytes Value;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("key", &StorageItem::Key),
                           binary::Field("value", &StorageItem::Value));
  }
};

struct Storage {
  common::Bytes StorageRoot;
  std::vector<StorageItem> StorageItems;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("storage_root", &Storage::StorageRoot),
                           binary::Field("storage_items", &Storage::StorageItems));
  }
};

struct BlockchainInfo {
  std::string ChainId;
  common::Bytes GenesisHash;
  // Marked kVarint in Fields(), as are the other heights here, which selects the variable-length
  // integer form in the binary encoding. Dropping the mark would change the encoded bytes.
  uint64_t LatestBlockHeight = 0;
  std::shared_ptr<types::BlockMeta> LatestBlock;  // null at height 0
  static constexpr auto Fields() {
    return std::make_tuple(
        binary::Field("chain_id", &BlockchainInfo::ChainId),
        binary::Field("genesis_hash", &BlockchainInfo::GenesisHash),
        binary::Field("latest_block_height", &BlockchainInfo::LatestBlockHeight, binary::kVarint),
        binary::Field("latest_block", &BlockchainInfo::LatestBlock));
  }
};

// The two bounds travel with the list because the metas alone cannot show which range was covered
// when the list is empty. Nothing here checks that the metas lie within the bounds; whoever fills
// the record must see to it.
struct Blocks {
  uint64_t MinHeight = 0;
  uint64_t MaxHeight = 0;
  std::vector<std::shared_ptr<types::BlockMeta>> BlockMetas;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("min_height", &Blocks::MinHeight, binary::kVarint),
                           binary::Field("max_height", &Blocks::MaxHeight, binary::kVarint),
                           binary::Field("block_metas", &Blocks::BlockMetas));
  }
};

struct ConsensusState {
  uint64_t Height = 0;
  uint64_t Round = 0;
  // Already a single byte, so it carries no kVarint mark, unlike Height and Round.
  uint8_t Step = 0;
  // Both times are text, so whoever fills the record chooses the format; the encoder passes them
  // on as strings.
  std::string StartTime;
  std::string CommitTime;
  std::vector<std::shared_ptr<state::Validator>> Validators;
  // Null until it is set, so code that reads the record must allow for a missing proposal.
  std::shared_ptr<consensus::types::Proposal> Proposal;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("height", &ConsensusState::Height, binary::kVarint),
                           binary::Field("round", &ConsensusState::Round, binary::kVarint),
                           binary::Field("step", &ConsensusState::Step),
                           binary::Field("start_time", &ConsensusState::StartTime),
                           binary::Field("commit_time", &ConsensusState::CommitTime),
                           binary::Field("validators", &ConsensusState::Validators),
                           binary::Field("proposal", &ConsensusState::Proposal));
  }
};

// Both lists are meant to describe the same height, so they should be filled from one state; two
// separate reads could straddle a new block.
struct ValidatorList {
  uint64_t BlockHeight = 0;
  std::vector<std::shared_ptr<state::Validator>> BondedValidators;
  std::vector<std::shared_ptr<state::Validator>> UnbondingValidators;
  static constexpr auto Fields() {
    return std::make_tuple(
        binary::Field("block_height", &ValidatorList::BlockHeight, binary::kVarint),
        binary::Field("bonded_validators", &ValidatorList::BondedValidators),
        binary::Field("unbonding_validators", &ValidatorList::UnbondingValidators));
  }
};

// A connected peer. Its node information is kept for callers in code but is not part of
// the written form, which holds "is_outbound" alone.
struct Peer {
  types::NodeInfo NodeInfo;
  bool IsOutbound = false;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("is_outbound", &Peer::IsOutbound));
  }
};

// Gathers in one answer what ClientVersion, Moniker, Listening and Listeners below give singly,
// under the same output names. A name changed in one place must be changed in the other.
struct NetworkInfo {
  std::string ClientVersion;
  std::string Moniker;
  bool Listening = false;
  std::vector<std::string> Listeners;
  std::vector<std::shared_ptr<Peer>> Peers;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("client_version", &NetworkInfo::ClientVersion),
                           binary::Field("moniker", &NetworkInfo::Moniker),
                           binary::Field("listening", &NetworkInfo::Listening),
                           binary::Field("listeners", &NetworkInfo::Listeners),
                           binary::Field("peers", &NetworkInfo::Peers));
  }
};

// One-field wrappers of plain answers.
struct ChainId {
  // A data member may share its class's name only while the class declares no constructor. Adding
  // one to this struct, or to the others below that do the same, would stop it compiling.
  std::string ChainId;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("chain_id", &ChainId::ChainId));
  }
};
// Written as plain "hash", whereas BlockchainInfo calls the same value "genesis_hash"; clients
// cannot read the two answers with one name.
struct GenesisHash {
  common::Bytes Hash;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("hash", &GenesisHash::Hash));
  }
};
// Written as "height", not as the "latest_block_height" of BlockchainInfo.
struct LatestBlockHeight {
  uint64_t Height = 0;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("height", &LatestBlockHeight::Height, binary::kVarint));
  }
};
struct ClientVersion {
  std::string ClientVersion;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("client_version", &ClientVersion::ClientVersion));
  }
};
struct Moniker {
  std::string Moniker;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("moniker", &Moniker::Moniker));
  }
};
struct Listening {
  bool Listening = false;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("listening", &Listening::Listening));
  }
};
struct Listeners {
  std::vector<std::string> Listeners;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("listeners", &Listeners::Listeners));
  }
};
struct EventSub {
  std::string SubId;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("sub_id", &EventSub::SubId));
  }
};
struct EventUnsub {
  // Starts as false, so a record that nobody fills in does not report success.
  bool Result = false;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("result", &EventUnsub::Result));
  }
};

// Appends the JSON form of one event's data: the records the node fires (blocks,
// transactions, call events). Data of any other type is refused with an error in w.
void WriteEventJSON(const events::EventData& data, binary::JSONWriter& w);

// Has no Fields() and writes its JSON by hand, because the form of each event depends on the type
// of data it holds. WriteEventJSON makes that choice for each element; an empty list still gives a
// complete object with an empty array.
struct PollResponse {
  std::vector<events::EventData> Events;
  // {"events":[...]}.
  void WriteJSON(binary::JSONWriter& w) const;
};

// The answer of a simulated call.
struct Call {
  std::string Return;  // the output in lower-case hex
  // Not marked kVarint, unlike the heights, so adding the mark for uniformity would alter the
  // binary form.
  uint64_t GasUsed = 0;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("return", &Call::Return),
                           binary::Field("gas_used", &Call::GasUsed));
  }
};

struct Receipt {
  common::Bytes TxHash;
  // A flag held as a number: 1 when the transaction creates a contract, else 0. ContractAddr is
  // filled only when it is 1 and is otherwise empty.
  uint8_t CreatesContract = 0;
  common::Bytes ContractAddr;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("tx_hash", &Receipt::TxHash),
                           binary::Field("creates_contract", &Receipt::CreatesContract),
                           binary::Field("contract_addr", &Receipt::ContractAddr));
  }
};

struct UnconfirmedTxs {
  // Shared pointers, so copying this record does not copy the transactions. Treat them as
  // read-only, since other holders may see a change.
  std::vector<std::shared_ptr<types::Tx>> Txs;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("txs", &UnconfirmedTxs::Txs));
  }
};

// Carries no data, but still supplies an empty Fields() so that it can be handled like the other
// records.
struct TransactionResult {
  static constexpr auto Fields() { return std::make_tuple(); }
};

}  // namespace kelvodb::pipe
