// The six parts of the pipe, as pipe.cpp assembles them.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelvodb/pipe/pipe.h"

namespace kelvodb::pipe::detail {

// Combines two views of the ledger: single accounts come from the pool and include unconfirmed
// effects, while the account list and storage come from the committed state. The two can therefore
// differ until a block is committed.
class accounts final : public AccountsPart {
 public:
  accounts(std::shared_ptr<ConsensusReader> cs, std::shared_ptr<PoolAccess> pool);
  Result<std::shared_ptr<account::Account>> Account(common::ByteSpan address) override;
  Result<AccountList> Accounts(const std::vector<FilterData>& filters) override;
  Result<std::shared_ptr<account::PrivAccount>> GenPrivAccount() override;
  Result<std::shared_ptr<account::PrivAccount>> GenPrivAccountFromKey(
      common::ByteSpan privKey) override;
  Result<pipe::Storage> Storage(common::ByteSpan address) override;
  // The key is answered as it was sent, not padded to a full word. A key that was never set gives
  // an empty value and no error.
  Result<StorageItem> StorageAt(common::ByteSpan address, common::ByteSpan key) override;

 private:
  std::shared_ptr<ConsensusReader> consensusState_;
  std::shared_ptr<PoolAccess> pool_;
  // Holds the filters by field name; a query on a field that is not registered is refused instead
  // of being ignored.
  std::unique_ptr<FilterFactory> filterFactory_;
};

// Heights run from 1 to the store's height. On an empty store LatestBlock therefore answers an
// error, while Info succeeds with a null latest block.
class blockchain final : public pipe::Blockchain {
 public:
  // The leading :: is needed because inside this namespace the plain name means the class itself.
  blockchain(std::shared_ptr<::blockchain::BlockStore> store, Result<common::Bytes> genesisHash);
  Result<std::shared_ptr<types::Block>> Block(uint64_t height) override;
  Result<pipe::Blocks> Blocks(const std::vector<FilterData>& filters) override;
  Result<std::string> ChainId() override;
  Result<common::Bytes> GenesisHash() override;
  Result<BlockchainInfo> Info() override;
  Result<std::shared_ptr<types::Block>> LatestBlock() override;
  Result<uint64_t> LatestBlockHeight() override;

 private:
  std::shared_ptr<::blockchain::BlockStore> blockStore_;
  std::unique_ptr<FilterFactory> filterFactory_;
  // Holds either the hash or the failure to compute it. It is const, so threads can read it
  // without a lock.
  const Result<common::Bytes> genesisHash_;
};

class consensus final : public pipe::Consensus {
 public:
  explicit consensus(std::shared_ptr<ConsensusReader> cs) : consensusState_(std::move(cs)) {}
  Result<ConsensusState> State() override;
  Result<ValidatorList> Validators() override;

 private:
  std::shared_ptr<ConsensusReader> consensusState_;
};

// The class name hides the engine's namespace of the same name, hence ::events for the switch
// type.
class events final : public pipe::EventEmitter {
 public:
  explicit events(std::shared_ptr<::events::EventSwitch> evsw) : eventSwitch_(std::move(evsw)) {}
  Result<bool> Subscribe(const std::string& subId, const std::string& event,
                         EventCallback cb) override;
  Result<bool> Unsubscribe(const std::string& subId) override;

 private:
  std::shared_ptr<::events::EventSwitch> eventSwitch_;
};

class network final : public pipe::Net {
 public:
  explicit network(std::shared_ptr<NetReader> sw) : p2pSwitch_(std::move(sw)) {}
  Result<std::string> ClientVersion() override;
  Result<NetworkInfo> Info() override;
  Result<std::vector<std::string>> Listeners() override;
  // True as soon as there is one listener.
  Result<bool> Listening() override;
  Result<std::string> Moniker() override;
  // An unknown address gives a null value without an error, so callers must test the value as
  // well.
  Result<std::shared_ptr<pipe::Peer>> Peer(const std::string& address) override;
  Result<std::vector<std::shared_ptr<pipe::Peer>>> Peers() override;

 private:
  // An interface in spite of the member's name, so a fake can stand in for the real switch.
  std::shared_ptr<NetReader> p2pSwitch_;
};

// Counts simulated calls in progress; a call waits for one of kMaxSimulations slots.
class simulationSlots {
 public:
  // False when no slot came free within the wait.
  bool acquire();
  // Call once for each acquire that returned true, and not after one that returned false, or busy_
  // no longer matches the calls in progress.
  void release();

 private:
  // Guards busy_.
  std::mutex mu_;
  std::condition_variable cv_;
  // Slots taken now, from 0 to kMaxSimulations.
  int busy_ = 0;
};

// Simulated calls work on private copies and leave the node as it was; BroadcastTx and Transact
// hand real transactions to the pool.
class transactor final : public pipe::Transactor {
 public:
  transactor(std::shared_ptr<ConsensusReader> cs, std::shared_ptr<PoolAccess> pool,
             pipe::EventEmitter* eventEmitter);
  Result<Receipt> BroadcastTx(std::shared_ptr<types::Tx> tx) override;
  Result<pipe::Call> Call(common::ByteSpan address, common::ByteSpan data) override;
  Result<pipe::Call> CallCode(common::ByteSpan code, common::ByteSpan data) override;
  // Accounts and inputs are paired by index. A wrong number of accounts is refused before tx is
  // changed.
  Result<std::shared_ptr<types::Tx>> SignTx(
      std::shared_ptr<types::Tx> tx,
      const std::vector<std::shared_ptr<account::PrivAccount>>& privAccounts) override;
  // An empty address creates a contract; otherwise it must have 20 bytes, and the private key 64.
  // The sequence is the one in the pool's view plus 1.
  Result<Receipt> Transact(common::ByteSpan privKey, common::ByteSpan address,
                           common::ByteSpan data, uint64_t gasLimit, uint64_t fee) override;
  Result<TransactionResult> TransactAsync(common::ByteSpan privKey, common::ByteSpan address,
                                          common::ByteSpan data, uint64_t gasLimit,
                                          uint64_t fee) override;
  Result<pipe::UnconfirmedTxs> UnconfirmedTxs() override;

 private:
  std::shared_ptr<ConsensusReader> consensusState_;
  std::shared_ptr<PoolAccess> pool_;
  pipe::EventEmitter* eventEmitter_;  // kept for the part's shape; no operation uses it
  // Belongs to this object, so the limit is counted per transactor and not for the whole process.
  simulationSlots slots_;
};

// The configuration's text at key, or "" when there is none.
std::string configString(const std::string& key);

}  // namespace kelvodb::pipe::detail
