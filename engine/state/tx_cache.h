// The ledger as the contract machine sees it during one contract call, over a block cache.
//
// Everything the machine changes stays here; a successful call writes it into the block
// cache with Sync, a failed one drops the cache and none of its effects survive.
//
// The machine changes the accounts it is given in place (balances moved by nested calls, a
// creator's nonce), so the cache records every account it hands out and hands out one
// object per address: an address word keyed with its first 12 bytes cleared. Sync writes
// back every recorded account, so no in-place change is lost.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "engine/account/account.h"
#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/common/word256.h"
#include "engine/state/block_cache.h"
#include "engine/vm/types.h"

namespace state {

// The 20-byte address of the contract that `caller` (20 bytes) creates with `nonce`: the
// first 20 bytes of Keccak-256 over caller, 12 zero bytes and the nonce in 8 big-endian bytes.
common::Bytes NewContractAddress(common::ByteSpan caller, uint64_t nonce);

// A new machine account for acc: the address and storage root right-aligned in words,
// Nonce = Sequence, the public key (or none) carried in Other. Code is shared, not copied.
std::shared_ptr<vm::Account> toVMAccount(const account::Account& acc);
// A new ledger account for acc: the last 20 bytes of the address, the key held in Other,
// Sequence = Nonce, and no storage root for the zero word.
std::shared_ptr<account::Account> toStateAccount(const vm::Account& acc);

// "Could not create account, address already exists: %X" with the 32-byte address word.
common::Error ErrAccountExists(const common::Word256& addr);

class TxCache final : public vm::AppState {
 public:
  // REQUIRES: backend outlives the cache.
  explicit TxCache(BlockCache& backend) : backend_(&backend) {}
  TxCache(const TxCache&) = delete;
  TxCache& operator=(const TxCache&) = delete;

  // Nothing reads a call's logs and they are dropped with the cache, so only the first
  // kMaxLogBytes of them are kept, each counted with its record and topics: a contract can
  // emit a million empty logs for a few units of gas each.
  void AddLog(vm::Log log) override {
    const uint64_t n =
        kLogRecordBytes + log.Topics.size() * sizeof(common::Word256) + log.Data.size();
    if (n > kMaxLogBytes - logBytes_) return;
    logBytes_ += n;
    logs_.push_back(std::move(log));
  }
  static constexpr uint64_t kMaxLogBytes = uint64_t{1} << 20;
  static constexpr uint64_t kLogRecordBytes = sizeof(vm::Log);
  // The new contract of `creator`, at the address derived from its Nonce, which advances.
  // Null, and nothing recorded, when this cache holds a live account there or the block
  // cache holds one (the nonce has advanced all the same).
  std::shared_ptr<vm::Account> CreateAccount(vm::Account& creator) override;
  // As CreateAccount, with the refusal as ErrAccountExists.
  common::Error CreateAccountChecked(vm::Account& creator, std::shared_ptr<vm::Account>& created);
  // The recorded object, or the block cache's account converted and recorded; null when
  // there is none or it was removed in this call.
  std::shared_ptr<vm::Account> GetAccount(const common::Word256& addr) override;
  // A word written in this call, else the block cache's. A new account (created in this
  // call, made at an address the block cache holds no account at, or made again after its
  // removal) starts with empty storage: its unwritten words are zero.
  common::Word256 GetStorage(const common::Word256& addr, const common::Word256& key) override;
  // Throws Panic "RemoveAccount on a removed account" when already removed in this call.
  void RemoveAccount(vm::Account& acc) override;
  // Throws Panic "SetStorage() on a removed account" for an account removed in this call.
  void SetStorage(const common::Word256& addr, const common::Word256& key,
                  const common::Word256& value) override;
  // Records acc as the account at its address. Over an account removed in this call, acc
  // replaces the removal and the words written for that address are dropped; like an
  // account at an address the block cache holds none at, it is then a new account.
  // REQUIRES: acc is not null.
  void UpdateAccount(const std::shared_ptr<vm::Account>& acc) override;

  // Writes the call's effects into the block cache: new accounts first, each replacing
  // whatever the block cache held at its address (so no word of an account it replaces
  // reaches it), then the storage words of live accounts, then removals and every other
  // account handed out or recorded.
  void Sync();

  const std::vector<vm::Log>& Logs() const { return logs_; }

 private:
  struct vmAccountInfo {
    std::shared_ptr<vm::Account> account;
    bool removed = false;
    // A new account: its storage starts empty, whatever the block cache holds at that
    // address.
    bool fresh = false;
  };

  static common::Word256 key(const common::Word256& addr) {
    common::Word256 k = addr;
    std::fill(k.b.begin(), k.b.begin() + 12, 0);
    return k;
  }
  void dropStorage(const common::Word256& addr);

  BlockCache* backend_;
  std::map<common::Word256, vmAccountInfo> accounts_;
  std::map<common::Tuple256, common::Word256> storages_;
  std::vector<vm::Log> logs_;
  uint64_t logBytes_ = 0;
};

}  // namespace state
