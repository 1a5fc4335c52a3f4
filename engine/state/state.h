// The ledger state of one node after one block: the last block's identity, the three
// validator sets and the three trees (accounts, validator records, name registry), stored in
// the state database under "stateKey" and in the trees' nodes.
//
// Changes come only from block execution; its owners (consensus, the mempool, block
// synchronisation) serialise every use, reads included, because reads fill tree caches.
// Other threads read through copies (Copy, GetAccounts, GetNames), which share the database
// and the saved tree nodes and never see later writes of the state they came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/account/account.h"
#include "engine/binary/codec.h"
#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/common/time.h"
#include "engine/db/db.h"
#include "engine/events/fireable.h"
#include "engine/merkle/tree.h"
#include "engine/state/validator.h"
#include "engine/state/validator_set.h"
#include "engine/types/names.h"
#include "engine/types/part_set.h"
#include "engine/types/tx.h"

namespace state {

struct GenesisDoc;

// The key of the stored state record.
inline constexpr std::string_view stateKey = "stateKey";
// Node-cache sizes of the trees. The accounts tree keeps up to about accountsTreeMemory bytes
// of decoded nodes in memory: its cache holds defaultAccountsCacheCapacity of them and the
// nodes it keeps linked number at most about half as many again (merkle::nodeDB::linkFloor),
// at about accountNodeBytes each (518 MiB for the 2 * 10^6 - 1 nodes of 10^6 accounts: a
// node with its key and decoded account, and the inner nodes). A ledger of up to 10^6
// accounts so fits in memory whole, its inner nodes linked and its leaves cached; a larger one
// keeps its upper levels linked and the rest comes through the cache and the store.
inline constexpr size_t accountsTreeMemory = size_t{1} << 30;
inline constexpr size_t accountNodeBytes = 272;
inline constexpr int defaultAccountsCacheCapacity =
    static_cast<int>(accountsTreeMemory * 2 / 3 / accountNodeBytes);
inline constexpr int defaultStorageCacheCapacity = 1024;
// Used by block execution: blocks an unbonded validator waits before release, and blocks a
// bonded validator may miss before it is unbonded.
inline constexpr uint64_t unbondingPeriodBlocks = 525600;
inline constexpr uint64_t validatorTimeoutBlocks = 10;

using AccountTree = merkle::Tree<binary::BasicValue, std::shared_ptr<account::Account>>;
using ValidatorInfoTree = merkle::Tree<binary::BasicValue, std::shared_ptr<ValidatorInfo>>;
using NameRegTree = merkle::Tree<binary::BasicValue, std::shared_ptr<types::NameRegEntry>>;
// A contract's storage: 32-byte keys to 32-byte values, both byte strings.
using StorageTree = merkle::Tree<binary::BasicValue, binary::BasicValue>;

// Writes the entry's binary form. REQUIRES: o is not null (throws Panic otherwise).
void NameRegEncoder(const std::shared_ptr<types::NameRegEntry>& o, common::Writer& w, int64_t& n,
                    common::Error& err);
// Reads one entry; failures are reported through err.
std::shared_ptr<types::NameRegEntry> NameRegDecoder(common::Reader& r, int64_t& n,
                                                    common::Error& err);
// The value codec of the name registry; no comparator.
extern const binary::Codec<std::shared_ptr<types::NameRegEntry>> NameRegCodec;

// Why block execution refused a block: the transaction that failed and its reason.
struct InvalidTxError {
  std::shared_ptr<types::Tx> Tx;
  common::Error Reason;

  // "Invalid tx: [%v] reason: [%v]" with the transaction's text form and the reason's text.
  std::string Error() const;
  common::Error AsError() const { return common::Error(Error()); }
};

// What reads accounts for the input and output checks: the state itself or a block cache.
class AccountGetter {
 public:
  virtual ~AccountGetter() = default;
  // A new record with the stored account's field values, or null when absent.
  virtual std::shared_ptr<account::Account> GetAccount(common::ByteSpan address) = 0;
};

class State final : public AccountGetter {
 public:
  db::DBPtr DB;  // shared by every copy
  std::string ChainID;
  uint64_t LastBlockHeight = 0;  // 0 in the genesis state
  common::Bytes LastBlockHash;   // empty in the genesis state
  types::PartSetHeader LastBlockParts;
  common::Time LastBlockTime;  // the genesis time in the genesis state
  // For the next block; as it was before the last block's transactions (its commits are
  // checked against it); waiting for release. Never null.
  std::shared_ptr<ValidatorSet> BondedValidators;
  std::shared_ptr<ValidatorSet> LastBondedValidators;
  std::shared_ptr<ValidatorSet> UnbondingValidators;

  // An empty state over db: empty sets and empty trees with their codecs and cache sizes.
  explicit State(db::DBPtr db);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Writes the trees' unsaved nodes, then the record under "stateKey" with a synchronous
  // write, so that a stored record never names nodes that did not reach the disk. Throws
  // Panic when the record does not encode (the trees are saved by then).
  void Save();
  // An independent copy: changes to its trees and sets never reach this state. No event
  // sink. REQUIRES: the trees have no unsaved changes (throws Panic "It is unsafe to Copy()
  // an unpersisted tree." otherwise); owners copy saved or loaded states.
  std::shared_ptr<State> Copy() const;
  // Simple Merkle root of the bonded set, the unbonding set and the three trees' roots.
  // The last-bonded set, the last-block fields and the chain id do not enter it.
  common::Bytes Hash() const;
  // Hashes what changed in the accounts tree, its subtrees as tasks that runAll runs (on any
  // threads, returning once all have run), so that Hash has less to do. Hash is the same.
  void PrehashAccounts(
      const std::function<void(std::vector<std::function<void()>>&)>& runAll) const;
  void SetFireable(events::Fireable* evc) { evc_ = evc; }
  // The event sink of transaction execution, or null.
  events::Fireable* GetFireable() const { return evc_; }
  // A contract's storage tree at root (empty root: an empty tree) over this state's database.
  std::unique_ptr<StorageTree> LoadStorage(common::ByteSpan root) const;

  // Accounts. Returned records are new; changing them changes nothing stored.
  std::shared_ptr<account::Account> GetAccount(common::ByteSpan address) override;
  // The record stored at address itself, or null; shared with the tree and its copies, so
  // read-only. May be called from several threads while nothing changes the tree.
  std::shared_ptr<account::Account> StoredAccount(common::ByteSpan address) const;
  // StoredAccount of every address into out (resized to match), the tree walks of several
  // addresses overlapped so that their memory accesses do not wait on one another.
  void StoredAccounts(std::span<const common::ByteSpan> addresses,
                      std::vector<std::shared_ptr<account::Account>>& out) const;
  // Brings the accounts tree's paths to addresses into cache, for changes to them that follow;
  // nothing for a tree small enough to stay in cache anyway.
  void PrefetchAccounts(std::span<const common::ByteSpan> addresses) const;
  // Stores a copy of acc under acc.Address; true when the address was present.
  bool UpdateAccount(const account::Account& acc);
  // Stores acc itself under acc->Address, so the caller must not change it afterwards; true
  // when the address was present. REQUIRES: acc is not null.
  bool UpdateAccount(std::shared_ptr<account::Account> acc);
  // True when the address was present.
  bool RemoveAccount(common::ByteSpan address);
  // A copy of the accounts tree, for iteration. REQUIRES: as Copy.
  std::unique_ptr<AccountTree> GetAccounts() const;

  // Validator records: copies in, copies out.
  std::shared_ptr<ValidatorInfo> GetValidatorInfo(common::ByteSpan address) const;
  // True when a record was replaced.
  bool SetValidatorInfo(const ValidatorInfo& info);

  // Name registry. Stored entries are shared: UpdateNameRegEntry keeps the given entry
  // itself, so the caller must not change it afterwards.
  std::shared_ptr<types::NameRegEntry> GetNameRegEntry(const std::string& name) const;
  // True when an entry was replaced. REQUIRES: entry is not null.
  bool UpdateNameRegEntry(std::shared_ptr<types::NameRegEntry> entry);
  bool RemoveNameRegEntry(const std::string& name);
  // A copy of the name tree, for iteration. REQUIRES: as Copy.
  std::unique_ptr<NameRegTree> GetNames() const;

 private:
  friend std::shared_ptr<State> LoadState(const db::DBPtr& db);
  friend std::shared_ptr<State> MakeGenesisState(const db::DBPtr& db, GenesisDoc& doc);
  State() = default;
  // Writes each tree's unsaved nodes, in the order accounts, validator records, names.
  void saveTrees();

  std::unique_ptr<AccountTree> accounts_;
  std::unique_ptr<ValidatorInfoTree> validatorInfos_;
  std::unique_ptr<NameRegTree> nameReg_;
  events::Fireable* evc_ = nullptr;
};

// The state stored in db, or null when none is stored (or the value is empty). The bonded
// set's proposer is the one it had when saved, when the record names it. Throws Panic with
// the codec's error when the record does not decode (after reading all of it).
std::shared_ptr<State> LoadState(const db::DBPtr& db);

}  // namespace state
