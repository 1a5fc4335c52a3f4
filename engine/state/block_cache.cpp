/*
 * Holds the accounts, storage words and name entries a block touches, and passes changes to the
 * State only in Sync. Lookups fill the cache; a dirty mark tells changes from plain reads, and a
 * removed mark hides what the State still has. Storage words are kept apart from the accounts, by
 * address word and key word. Sync therefore applies the words to the accounts' storage trees first
 * and writes the accounts after, since saving a tree gives the StorageRoot its account must carry.
 * It ends by emptying the cache.
 */
#include "engine/state/block_cache.h"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "engine/binary/codec.h"
#include "engine/merkle/iavl_batch.h"
#include "engine/merkle/iavl_tree.h"

namespace state {

namespace {

binary::BasicValue wordValue(const common::Word256& w) {
  return binary::BasicValue(common::Bytes(w.b.begin(), w.b.end()));
}

// An address fills the last 20 bytes of its 32-byte word, hence the offset of 12. The span points
// into addr, which has to outlive it.
common::ByteSpan addressOf(const common::Word256& addr) {
  return common::ByteSpan(addr.b.data() + 12, 20);
}

bool sameBytes(common::ByteSpan a, common::ByteSpan b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

// Pads with zeros on the left: the single byte 05 becomes 31 zero bytes and then 05.
common::Word256 rightAligned(common::ByteSpan b) {
  return b.empty() ? common::Word256() : common::LeftPadWord256(b);
}

std::unique_ptr<StorageTree> makeStorage(const db::DBPtr& db, common::ByteSpan root) {
  auto tree =
      merkle::NewIAVLTree(binary::BasicCodec, binary::BasicCodec, defaultStorageCacheCapacity, db);
  tree->Load(root);
  return tree;
}

// The State is kept by pointer and has to outlive the cache.
BlockCache::BlockCache(class State& backend) : db_(backend.DB), backend_(&backend) {}

std::shared_ptr<account::Account> BlockCache::GetAccount(common::ByteSpan address) {
  auto it = accounts_.find(address);
  if (it != accounts_.end()) return it->second.removed ? nullptr : it->second.account;
  std::shared_ptr<account::Account> acc = backend_->GetAccount(address);
  // An absent account is cached as well, as a null record without the removed mark, so the State
  // is asked once. A record found is shared with the caller: changes made through it show in later
  // lookups even before UpdateAccount marks it dirty.
  accountInfo info;
  info.account = acc;
  accounts_.emplace(common::Bytes(address.begin(), address.end()), std::move(info));
  return acc;
}

void BlockCache::UpdateAccount(std::shared_ptr<account::Account> acc) {
  if (!acc) throw common::Panic("UpdateAccount given an absent account");
  auto it = accounts_.find(common::ByteSpan(acc->Address));
  if (it == accounts_.end()) {
    accountInfo info;
    info.account = acc;
    info.dirty = true;
    accounts_.emplace(acc->Address, std::move(info));
    return;
  }
  accountInfo& info = it->second;
  if (info.removed) {
    // A new account at the address of one removed in this block: none of the old
    // account's words may reach it.
    dropStorage(rightAligned(acc->Address));
    info.storage.reset();
    info.removed = false;
  }
  info.account = std::move(acc);
  info.dirty = true;
}

// Drops the cached words and the open tree whatever the old entry was, where UpdateAccount does so
// only after a removal. Storage is then read afresh from the new record's StorageRoot.
void BlockCache::ReplaceAccount(std::shared_ptr<account::Account> acc) {
  if (!acc) throw common::Panic("ReplaceAccount given an absent account");
  dropStorage(rightAligned(acc->Address));
  accountInfo& info = accounts_[acc->Address];
  info.account = std::move(acc);
  info.storage.reset();
  info.removed = false;
  info.dirty = true;
}

void BlockCache::RemoveAccount(common::ByteSpan address) {
  auto it = accounts_.find(address);
  if (it == accounts_.end()) {
    // An account not looked up before needs an entry too: without one, GetAccount would still find
    // it in the State and Sync would not remove it there.
    it = accounts_.emplace(common::Bytes(address.begin(), address.end()), accountInfo()).first;
  } else if (it->second.removed) {
    throw common::Panic("RemoveAccount on a removed account");
  }
  // The account's words stay in storages_. Sync passes over them while the entry is removed, and
  // UpdateAccount or ReplaceAccount drops them when a new account takes the address.
  accountInfo& info = it->second;
  info.account.reset();
  info.storage.reset();
  info.removed = true;
  info.dirty = false;
}

void BlockCache::dropStorage(const common::Word256& addr) {
  // The map sorts by address word first, so the zero key is the lowest place addr can have and its
  // words form one run from there.
  auto it = storages_.lower_bound(common::Tuple256{addr, common::Zero256});
  while (it != storages_.end() && it->first.First == addr) it = storages_.erase(it);
}

common::Word256 BlockCache::GetStorage(const common::Word256& addr, const common::Word256& key) {
  common::Tuple256 k{addr, key};
  auto sit = storages_.find(k);
  if (sit != storages_.end()) return sit->second.value;

  auto it = accounts_.find(addressOf(addr));
  // An account not yet in the cache is not fetched here. The zero returned is not cached either,
  // so a read after GetAccount can still find the stored word.
  if (it == accounts_.end()) return common::Word256();
  accountInfo& info = it->second;
  if (info.removed) throw common::Panic("GetStorage() on removed account");
  if (!info.account) return common::Word256();
  // The tree is opened on first need and stays in the entry, so Sync applies its changes to the
  // same one.
  if (!info.storage) info.storage = makeStorage(db_, info.account->StorageRoot);

  common::Word256 value;
  auto got = info.storage->Get(wordValue(key));
  if (got.value) {
    const auto* b = std::get_if<common::Bytes>(&*got.value);
    if (!b) throw common::Panic("GetStorage() found a storage value that is not a byte string");
    value = rightAligned(*b);
  }
  // A key missing from the tree is cached as zero. The word is not dirty, so Sync does not write
  // it back.
  storages_.emplace(k, storageInfo{value, false});
  return value;
}

void BlockCache::SetStorage(const common::Word256& addr, const common::Word256& key,
                            const common::Word256& value) {
  // Only a removed account is refused. A word whose account is not in the cache is accepted, but
  // Sync writes it only if a live account entry is there by then.
  auto it = accounts_.find(addressOf(addr));
  if (it != accounts_.end() && it->second.removed) {
    throw common::Panic("SetStorage() on a removed account");
  }
  storages_[common::Tuple256{addr, key}] = storageInfo{value, true};
}

std::shared_ptr<types::NameRegEntry> BlockCache::GetNameRegEntry(const std::string& name) {
  auto it = names_.find(name);
  if (it != names_.end()) return it->second.removed ? nullptr : it->second.name;
  std::shared_ptr<types::NameRegEntry> entry = backend_->GetNameRegEntry(name);
  nameInfo info;
  info.name = entry;
  names_.emplace(name, std::move(info));
  return entry;
}

void BlockCache::UpdateNameRegEntry(std::shared_ptr<types::NameRegEntry> entry) {
  if (!entry) throw common::Panic("UpdateNameRegEntry given an absent entry");
  // The name has to be read before the move below leaves entry null.
  nameInfo& info = names_[entry->Name];
  info.name = std::move(entry);
  info.removed = false;
  info.dirty = true;
}

void BlockCache::RemoveNameRegEntry(const std::string& name) {
  auto it = names_.find(name);
  if (it == names_.end()) {
    it = names_.emplace(name, nameInfo()).first;
  } else if (it->second.removed) {
    throw common::Panic("RemoveNameRegEntry on a removed entry");
  }
  it->second.name.reset();
  it->second.removed = true;
  it->second.dirty = false;
}

void BlockCache::Sync() {
  // Storage, by address word and then key word (the map's order).
  const common::Word256* curAddr = nullptr;
  accountInfo* cur = nullptr;  // the live account entry of curAddr, or null
  for (auto& [k, s] : storages_) {
    // Words of one address lie together, so the account is looked up once per address.
    if (curAddr == nullptr || !(k.First == *curAddr)) {
      curAddr = &k.First;
      auto it = accounts_.find(addressOf(k.First));
      cur = (it != accounts_.end() && !it->second.removed && it->second.account) ? &it->second
                                                                                 : nullptr;
    }
    if (cur == nullptr || !s.dirty) continue;
    if (!cur->storage) cur->storage = makeStorage(db_, cur->account->StorageRoot);
    // A zeroed word is a change like any other: its removal must reach the saved tree and
    // the account's storage root.
    if (s.value.IsZero()) {
      cur->storage->Remove(wordValue(k.Second));
    } else {
      cur->storage->Set(wordValue(k.Second), wordValue(s.value));
    }
    cur->dirty = true;
  }

  // Accounts, by address. Each change walks the accounts tree from its root; the walks of the
  // next few are made together first, so that each change finds its path in cache.
  std::vector<common::ByteSpan> ahead;
  ahead.reserve(merkle::kBatchWalks);
  auto next = accounts_.begin();
  size_t left = 0;  // changes before the next walks ahead
  for (auto& [address, info] : accounts_) {
    // next runs ahead of this loop and stops just past the last address gathered. If kBatchWalks
    // were 4, six changes would be walked as 4 and then 2.
    if (left == 0) {
      ahead.clear();
      for (; next != accounts_.end() && ahead.size() < merkle::kBatchWalks; ++next) {
        if (next->second.removed || (next->second.account && next->second.dirty) ||
            next->second.storage) {
          ahead.push_back(common::ByteSpan(next->first));
        }
      }
      left = ahead.size();
      backend_->PrefetchAccounts(ahead);
    }
    // This test has to stay the same as the one that fills ahead, or left would not reach zero at
    // the last address gathered.
    if (info.removed || (info.account && info.dirty) || info.storage) --left;
    if (info.removed) {
      backend_->RemoveAccount(address);
      continue;
    }
    if (!info.account) continue;
    if (info.storage) {
      common::Bytes root = info.storage->Save();
      // A tree whose root comes out unchanged, as when its words were only read, does not by
      // itself cause the account to be written.
      if (!sameBytes(root, info.account->StorageRoot)) {
        info.account->StorageRoot = std::move(root);
        info.dirty = true;
      }
    }
    // The cache is dropped after Sync: the state may keep the entry itself.
    if (info.dirty) backend_->UpdateAccount(std::move(info.account));
  }

  // Names, by name.
  for (auto& [name, info] : names_) {
    if (info.removed) {
      backend_->RemoveNameRegEntry(name);
      continue;
    }
    if (!info.name || !info.dirty) continue;
    // The State keeps the entry itself; give it one this cache's callers cannot change.
    backend_->UpdateNameRegEntry(info.name->Copy());
  }
  // The records written were moved out of their entries, so these can serve no more lookups; the
  // next ones go back to the State.
  accounts_.clear();
  storages_.clear();
  names_.clear();
}

}  // namespace state
