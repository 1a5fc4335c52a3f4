/*
 * Gathers the account and storage changes of one call on top of the block cache and passes them
 * down only in Sync. Reads try the local maps first and then backend_; accounts found there are
 * kept locally, storage words are not. Each account entry has two marks, removed and fresh, which
 * decide whether the block cache's storage may show through and how Sync writes the account back.
 */
#include "engine/state/tx_cache.h"

#include <algorithm>
#include <cstring>

#include "engine/vm/sha3/sha3.h"

namespace state {

namespace {

// A view of the last 20 bytes of the 32-byte word, without copying; it is valid only while addr
// lives.
common::ByteSpan addressOf(const common::Word256& addr) {
  return common::ByteSpan(addr.b.data() + 12, 20);
}

}  // namespace

// Hashes 40 bytes: the caller in bytes 0 to 19, zeros up to 31, the nonce high byte first in 32 to
// 39. A shorter caller is padded with zeros, a longer one cut to 20. The address is the first 20
// bytes of the digest, so equal inputs give equal addresses.
common::Bytes NewContractAddress(common::ByteSpan caller, uint64_t nonce) {
  uint8_t buf[40] = {};
  std::memcpy(buf, caller.data(), std::min<size_t>(20, caller.size()));
  common::PutUint64BE(buf + 32, nonce);
  auto digest = vm::sha3::Sha3Array(common::ByteSpan(buf, sizeof(buf)));
  return common::Bytes(digest.begin(), digest.begin() + 20);
}

std::shared_ptr<vm::Account> toVMAccount(const account::Account& acc) {
  auto v = std::make_shared<vm::Account>();
  v->Address = rightAligned(acc.Address);
  v->Balance = acc.Balance;
  v->Code = acc.Code;
  v->Nonce = acc.Sequence;
  v->StorageRoot = rightAligned(acc.StorageRoot);
  if (acc.PubKey) v->Other = acc.PubKey;
  return v;
}

std::shared_ptr<account::Account> toStateAccount(const vm::Account& acc) {
  auto a = std::make_shared<account::Account>();
  a->Address = acc.Address.Postfix(20);
  // The pointer form of any_cast yields null when Other is empty or holds another type, so an
  // account without a key passes through and does not throw.
  if (const auto* key = std::any_cast<std::shared_ptr<account::PubKey>>(&acc.Other)) {
    a->PubKey = *key;
  }
  a->Sequence = acc.Nonce;
  a->Balance = acc.Balance;
  a->Code = acc.Code;
  // A zero root becomes the empty byte string, for which LoadStorage gives an empty tree.
  if (!acc.StorageRoot.IsZero()) a->StorageRoot = acc.StorageRoot.Bytes();
  return a;
}

common::Error ErrAccountExists(const common::Word256& addr) {
  return common::Error("Could not create account, address already exists: " +
                       common::HexUpper(addr.b));
}

common::Error TxCache::CreateAccountChecked(vm::Account& creator,
                                            std::shared_ptr<vm::Account>& created) {
  created.reset();
  uint64_t nonce = creator.Nonce;
  // The nonce is used up before the checks, so a refused creation still advances it: at nonce 5
  // the address comes from 5 and the creator is left at 6, and the next try gets another address.
  creator.Nonce += 1;
  common::Word256 addr = rightAligned(NewContractAddress(addressOf(creator.Address), nonce));
  // Creating over a live account would replace it, and with it its coins and storage.
  auto it = accounts_.find(addr);
  if (it != accounts_.end() && !it->second.removed) return ErrAccountExists(addr);
  // Removals reach the block cache only in Sync, so an account it still holds blocks the address
  // even when removed here. Only one created and removed in this cache can be replaced.
  if (backend_->GetAccount(addressOf(addr))) return ErrAccountExists(addr);

  auto acc = std::make_shared<vm::Account>();
  acc->Address = addr;
  vmAccountInfo& info = accounts_[addr];
  if (info.removed) dropStorage(addr);
  info.account = acc;
  info.removed = false;
  info.fresh = true;
  created = std::move(acc);
  return common::Error();
}

// Drops the reason for a refusal: null means the address was taken, and the creator's nonce has
// advanced all the same.
std::shared_ptr<vm::Account> TxCache::CreateAccount(vm::Account& creator) {
  std::shared_ptr<vm::Account> created;
  CreateAccountChecked(creator, created);
  return created;
}

std::shared_ptr<vm::Account> TxCache::GetAccount(const common::Word256& addr) {
  common::Word256 k = key(addr);
  auto it = accounts_.find(k);
  // A removed entry must answer null here, because the block cache still holds the account until
  // Sync.
  if (it != accounts_.end()) return it->second.removed ? nullptr : it->second.account;
  std::shared_ptr<account::Account> acc = backend_->GetAccount(addressOf(k));
  if (!acc) return nullptr;
  std::shared_ptr<vm::Account> v = toVMAccount(*acc);
  accounts_.emplace(k, vmAccountInfo{v, false, false});
  return v;
}

common::Word256 TxCache::GetStorage(const common::Word256& addr, const common::Word256& key) {
  // The parameter key hides the member function of that name, hence the qualified call.
  common::Word256 k = TxCache::key(addr);
  auto sit = storages_.find(common::Tuple256{k, key});
  if (sit != storages_.end()) return sit->second;
  auto it = accounts_.find(k);
  // A fresh account's unwritten words read as zero; asking the block cache could bring back words
  // of an earlier account at this address.
  if (it != accounts_.end() && it->second.fresh) return common::Word256();
  return backend_->GetStorage(k, key);
}

void TxCache::RemoveAccount(vm::Account& acc) {
  common::Word256 k = key(acc.Address);
  auto it = accounts_.find(k);
  if (it == accounts_.end()) {
    // Not handed out by this cache; keep a record of it for the write-back.
    accounts_.emplace(k, vmAccountInfo{std::make_shared<vm::Account>(acc), true, false});
    return;
  }
  if (it->second.removed) throw common::Panic("RemoveAccount on a removed account");
  // The entry stays, only marked, so that Sync knows to remove the account below.
  it->second.removed = true;
}

void TxCache::SetStorage(const common::Word256& addr, const common::Word256& key,
                         const common::Word256& value) {
  common::Word256 k = TxCache::key(addr);
  auto it = accounts_.find(k);
  if (it != accounts_.end() && it->second.removed) {
    throw common::Panic("SetStorage() on a removed account");
  }
  storages_[common::Tuple256{k, key}] = value;
}

void TxCache::UpdateAccount(const std::shared_ptr<vm::Account>& acc) {
  if (!acc) throw common::Panic("UpdateAccount given an absent account");
  common::Word256 k = key(acc->Address);
  auto [it, added] = accounts_.try_emplace(k);
  vmAccountInfo& info = it->second;
  if (added) {
    // An account the block cache does not hold is new (a call to an address without one),
    // and nothing the block cache keeps at that address may reach it.
    info.fresh = !backend_->GetAccount(addressOf(k));
  } else if (info.removed) {
    // Reviving a removed account starts a new one: its old words go, and the fresh mark hides
    // those of the block cache.
    dropStorage(k);
    info.removed = false;
    info.fresh = true;
  }
  info.account = acc;
}

void TxCache::dropStorage(const common::Word256& addr) {
  // Keys sort by address and then by word, so the address's words form one run that starts at the
  // zero key.
  auto it = storages_.lower_bound(common::Tuple256{addr, common::Zero256});
  while (it != storages_.end() && it->first.First == addr) it = storages_.erase(it);
}

// Works in three passes: fresh accounts, storage words, then removals and updates. It clears
// neither map.
void TxCache::Sync() {
  for (const auto& [addr, info] : accounts_) {
    // Includes accounts removed and then revived, which replace what the block cache holds and are
    // not treated as updates.
    if (info.fresh && !info.removed) backend_->ReplaceAccount(toStateAccount(*info.account));
  }
  for (const auto& [k, value] : storages_) {
    auto it = accounts_.find(k.First);
    // The words of an account removed in this call die with it.
    if (it != accounts_.end() && it->second.removed) continue;
    backend_->SetStorage(k.First, k.Second, value);
  }
  for (const auto& [addr, info] : accounts_) {
    if (info.removed) {
      // An account created and removed within this call never reached the block cache.
      if (backend_->GetAccount(addressOf(addr))) backend_->RemoveAccount(addressOf(addr));
    } else if (!info.fresh) {
      // Accounts that were only read are written back too, since an entry does not record whether
      // it changed.
      backend_->UpdateAccount(toStateAccount(*info.account));
    }
  }
}

}  // namespace state
