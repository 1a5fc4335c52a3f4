// The write-back cache through which transactions change a State.
//
// Every account, contract-storage word and name a transaction reads is fetched from the
// State once and kept; every change is made here; Sync writes all changes into the State's
// trees at once, in ascending key order (storage words by address word and key word, then
// accounts by address, then names), so every node builds the same trees from the same
// changes whatever order they were made in.
//
// Objects returned by GetAccount and GetNameRegEntry are the cache's own entries: a caller
// that changes one changes the cache, and hands it back with UpdateAccount or
// UpdateNameRegEntry. No lock: the owner (block execution, the mempool, one simulated call)
// serialises every use.
//
// What the cache holds is bounded by what the block may spend, not by a bound of its own:
// entries must stay until Sync. A contract makes an entry (with its copy in the transaction
// cache, at most about 600 bytes) for no less than vm::kNewAccountGas units (an account it
// makes), vm::kStorageReadGas (a word it reads), vm::kAccountReadGas (an account it reads) or
// vm::kStorageWriteGas (a word it writes): at most about 1.2 bytes a unit, so some ten
// megabytes at a block gas budget of ten million units. The other transactions make a few
// entries each, bounded by the block's bytes.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "engine/account/account.h"
#include "engine/common/bytes.h"
#include "engine/common/word256.h"
#include "engine/db/db.h"
#include "engine/state/inputs_outputs.h"
#include "engine/state/state.h"
#include "engine/types/names.h"

namespace state {

// b right-aligned in a word, the zero word for an empty b. (Unlike common::LeftPadWord256,
// never hands memcpy the null pointer of an empty vector.)
common::Word256 rightAligned(common::ByteSpan b);

// A contract's storage tree in db at root (an empty root gives an empty tree).
std::unique_ptr<StorageTree> makeStorage(const db::DBPtr& db, common::ByteSpan root);

class BlockCache final : public AccountGetter {
 public:
  // REQUIRES: backend outlives the cache.
  explicit BlockCache(class State& backend);
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  class State& State() const {
    return *backend_;
  }

  // The cached account, or the State's (fetched once, a miss remembered too); null when
  // there is none or it was removed here.
  std::shared_ptr<account::Account> GetAccount(common::ByteSpan address) override;
  // Records acc as the account at acc->Address, to be written back. Over an account removed
  // in this cache, acc replaces the removal and the storage words cached for that address
  // are dropped: the new account starts with the storage its own StorageRoot names.
  // REQUIRES: acc is not null.
  void UpdateAccount(std::shared_ptr<account::Account> acc);
  // Records acc as a new account at its address: whatever the cache held there (an account,
  // its storage tree and words, a removal) is dropped, so acc starts with the storage its
  // own StorageRoot names. REQUIRES: acc is not null.
  void ReplaceAccount(std::shared_ptr<account::Account> acc);
  // Marks the account removed; its storage tree and words are dropped at write-back.
  // Throws Panic "RemoveAccount on a removed account" when already removed here.
  void RemoveAccount(common::ByteSpan address);

  // The word written or read before, else the account's stored word (zero when absent);
  // the zero word, caching nothing, when the cache holds no account at that address.
  // Throws Panic "GetStorage() on removed account" for an account removed here.
  common::Word256 GetStorage(const common::Word256& addr, const common::Word256& key);
  // Records the word, to be written back (a zero word removes the key). Throws Panic
  // "SetStorage() on a removed account" for an account removed here.
  void SetStorage(const common::Word256& addr, const common::Word256& key,
                  const common::Word256& value);

  // As GetAccount, for the name registry.
  std::shared_ptr<types::NameRegEntry> GetNameRegEntry(const std::string& name);
  // Over a name removed in this cache, entry replaces the removal. REQUIRES: entry is not
  // null.
  void UpdateNameRegEntry(std::shared_ptr<types::NameRegEntry> entry);
  // Throws Panic "RemoveNameRegEntry on a removed entry" when already removed here.
  void RemoveNameRegEntry(const std::string& name);

  // Accounts, storage words and names the cache holds.
  size_t HeldEntries() const { return accounts_.size() + storages_.size() + names_.size(); }

  // Writes every change into the State's trees: storage words (saving each changed
  // contract's tree and its new root into the account), then accounts, then names, each in
  // ascending key order. The cache is emptied afterwards, and the State keeps the changed
  // account records themselves: an object GetAccount returned or UpdateAccount took must not
  // be changed once Sync ran.
  void Sync();

 private:
  struct accountInfo {
    std::shared_ptr<account::Account> account;  // null: no such account, or removed
    std::unique_ptr<StorageTree> storage;       // null until opened
    bool removed = false;
    bool dirty = false;
  };
  struct storageInfo {
    common::Word256 value;
    bool dirty = false;
  };
  struct nameInfo {
    std::shared_ptr<types::NameRegEntry> name;
    bool removed = false;
    bool dirty = false;
  };

  // Drops every storage word cached for the address word.
  void dropStorage(const common::Word256& addr);

  db::DBPtr db_;
  class State* backend_;
  std::map<common::Bytes, accountInfo, BytesLess> accounts_;
  std::map<common::Tuple256, storageInfo> storages_;
  std::map<std::string, nameInfo, std::less<>> names_;
};

}  // namespace state
