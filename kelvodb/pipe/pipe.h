// The pipe (namespace kelvodb::pipe: a namespace ::pipe would clash with the POSIX function
// of that name): the one way the client API (JSON-RPC, REST, WebSocket, polled events) reaches
// the node. Six parts: accounts, blockchain, consensus, events, network and the transactor.
// Every operation returns its result and an error; the parts keep nothing of their own but
// handles to the node's parts, so every call reads the node anew.
//
// Reads of the ledger take copies under the consensus lock, so a query never sees a block
// half-applied; reads of the pool use its non-recording account read or a private copy of
// its view, so no client can grow the pool's cache. All operations may run on any number of
// threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/account/priv_account.h"
#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/config/config.h"
#include "engine/types/block.h"
#include "engine/types/tx.h"
#include "kelvodb/pipe/filters.h"
#include "kelvodb/pipe/node_access.h"
#include "kelvodb/pipe/types.h"

namespace kelvodb::pipe {

// Registers the configuration hook that keeps the applied engine configuration ("chain_id",
// "genesis_file", "version", "moniker" are read from it). Idempotent; before ApplyConfig.
void Init();
// The configuration the hook kept, or null before one was applied.
config::ConfigPtr Config();

template <class T>
struct Result {
  T value;
  common::Error err;
};

// The accounts part. (Its listing operation is called Accounts, which a C++ class of that
// name could not have.)
class AccountsPart {
 public:
  virtual ~AccountsPart() = default;
  // As the pool sees it (unconfirmed effects included); an unknown address gives an empty
  // account with that address. Never an error.
  virtual Result<std::shared_ptr<account::Account>> Account(common::ByteSpan address) = 0;
  // Committed accounts in key order that the filters match ("Error in query: " + the filter
  // error).
  virtual Result<AccountList> Accounts(const std::vector<FilterData>& filters) = 0;
  virtual Result<std::shared_ptr<account::PrivAccount>> GenPrivAccount() = 0;
  // "Private key is not 64 bytes long." for another length.
  virtual Result<std::shared_ptr<account::PrivAccount>> GenPrivAccountFromKey(
      common::ByteSpan privKey) = 0;
  virtual Result<pipe::Storage> Storage(common::ByteSpan address) = 0;
  // A key of more than 32 bytes is refused.
  virtual Result<StorageItem> StorageAt(common::ByteSpan address, common::ByteSpan key) = 0;
};

class Blockchain {
 public:
  virtual ~Blockchain() = default;
  // "height must be greater than 0"; "height must be less than the current blockchain
  // height" above the store's height.
  virtual Result<std::shared_ptr<types::Block>> Block(uint64_t height) = 0;
  // At most 50 metas, newest first, inside the window the height filters give.
  virtual Result<pipe::Blocks> Blocks(const std::vector<FilterData>& filters) = 0;
  virtual Result<std::string> ChainId() = 0;
  // The genesis state's hash, computed once when the pipe was built.
  virtual Result<common::Bytes> GenesisHash() = 0;
  virtual Result<BlockchainInfo> Info() = 0;
  virtual Result<std::shared_ptr<types::Block>> LatestBlock() = 0;
  virtual Result<uint64_t> LatestBlockHeight() = 0;
};

class Consensus {
 public:
  virtual ~Consensus() = default;
  virtual Result<ConsensusState> State() = 0;
  virtual Result<ValidatorList> Validators() = 0;
};

using EventCallback = std::function<void(const events::EventData&)>;

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Registers cb for the event under subId; it runs on the thread that fires the event.
  virtual Result<bool> Subscribe(const std::string& subId, const std::string& event,
                                 EventCallback cb) = 0;
  // Removes every registration of subId (true also for an id never seen). Once it returns
  // no callback of subId runs. REQUIRES: the caller holds no lock the callbacks take.
  virtual Result<bool> Unsubscribe(const std::string& subId) = 0;
};

class Net {
 public:
  virtual ~Net() = default;
  virtual Result<std::string> ClientVersion() = 0;
  virtual Result<NetworkInfo> Info() = 0;
  virtual Result<std::vector<std::string>> Listeners() = 0;
  virtual Result<bool> Listening() = 0;
  virtual Result<std::string> Moniker() = 0;
  // The connected peer whose key (remote IP) is address, or null without error.
  virtual Result<std::shared_ptr<pipe::Peer>> Peer(const std::string& address) = 0;
  virtual Result<std::vector<std::shared_ptr<pipe::Peer>>> Peers() = 0;
};

// The gas a simulated call may spend: what a transaction may spend at most.
inline constexpr uint64_t kCallGasLimit = 10000000;
// Simulated calls running at once; more wait for a slot (at most kSimulationWait).
inline constexpr int kMaxSimulations = 2;

class Transactor {
 public:
  virtual ~Transactor() = default;
  // "Error broadcasting transaction: %v" with the pool's refusal.
  virtual Result<Receipt> BroadcastTx(std::shared_ptr<types::Tx> tx) = 0;
  // Runs the code at address on a private copy of the committed state.
  virtual Result<pipe::Call> Call(common::ByteSpan address, common::ByteSpan data) = 0;
  // Runs code on a private copy of the pool's view; the pool is not changed and no lock of
  // it is held while the code runs.
  virtual Result<pipe::Call> CallCode(common::ByteSpan code, common::ByteSpan data) = 0;
  // Signs tx in place with the given accounts (keys taken from the private keys) and returns
  // it.
  virtual Result<std::shared_ptr<types::Tx>> SignTx(
      std::shared_ptr<types::Tx> tx,
      const std::vector<std::shared_ptr<account::PrivAccount>>& privAccounts) = 0;
  // Builds, signs and broadcasts a call transaction with input amount 1000.
  virtual Result<Receipt> Transact(common::ByteSpan privKey, common::ByteSpan address,
                                   common::ByteSpan data, uint64_t gasLimit, uint64_t fee) = 0;
  virtual Result<TransactionResult> TransactAsync(common::ByteSpan privKey,
                                                  common::ByteSpan address, common::ByteSpan data,
                                                  uint64_t gasLimit, uint64_t fee) = 0;
  virtual Result<pipe::UnconfirmedTxs> UnconfirmedTxs() = 0;
};

class Pipe {
 public:
  virtual ~Pipe() = default;
  virtual AccountsPart& Accounts() = 0;
  virtual pipe::Blockchain& Blockchain() = 0;
  virtual pipe::Consensus& Consensus() = 0;
  virtual pipe::EventEmitter& Events() = 0;
  virtual pipe::Net& Net() = 0;
  virtual pipe::Transactor& Transactor() = 0;
};

// Builds the six parts over the node's parts. The genesis hash is computed here from the
// configuration's "genesis_file"; when that fails, GenesisHash and Info answer the failure.
// REQUIRES: Init ran and the configuration was applied; every part of node is set.
std::shared_ptr<Pipe> NewPipe(NodeParts node);

// The window of heights and the filters that remain (see blockchain.cpp).
struct HeightWindow {
  uint64_t min = 0;
  uint64_t max = 0;
  std::vector<FilterData> rest;
};
Result<HeightWindow> getHeightMinMax(std::vector<FilterData> filters, uint64_t height);

// "2006-01-02 15:04:05.999999999 -0700 MST": the fraction without trailing zeros (none when
// zero), the zone's offset and name. The zero time is "0001-01-01 00:00:00 +0000 UTC".
std::string TimeText(const common::Time& t);

}  // namespace kelvodb::pipe
