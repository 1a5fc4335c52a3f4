// The records the contract machine exchanges with the ledger, and the ledger as the machine
// sees it (AppState).
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/bytes.h"
#include "engine/common/word256.h"

namespace vm {

// The machine's view of a ledger account. The machine changes Balance and Code in place.
struct Account {
  common::Word256 Address;  // a 20-byte ledger address sits in the last 20 bytes
  uint64_t Balance = 0;
  common::Bytes Code;
  uint64_t Nonce = 0;  // contracts this account has created
  common::Word256 StorageRoot;
  std::any Other;  // carried through for the ledger, never read here

  // "VMAccount{%X B:%v C:%X N:%v S:%X}".
  std::string String() const;
};

// Block context handed to every machine.
struct Params {
  uint64_t BlockHeight = 0;
  common::Word256 BlockHash;
  int64_t BlockTime = 0;  // Unix seconds
  uint64_t GasLimit = 0;
};

// One record per LOG0..LOG4 instruction.
struct Log {
  common::Word256 Address;
  std::vector<common::Word256> Topics;
  common::Bytes Data;
  uint64_t Height = 0;
};

// The ledger as the machine sees it. Implementations hand out one object per address: the
// machine changes accounts in place and relies on seeing its own changes through GetAccount.
// Account addresses passed in always have their first 12 bytes zero.
class AppState {
 public:
  virtual ~AppState() = default;

  virtual void AddLog(Log log) = 0;
  // A fresh account object at the address derived for `creator`; advances creator.Nonce.
  // Null when the ledger refuses the address (an account already lives there: anyone can
  // send coins to a predictable contract address). The object must not be one the machine
  // already holds.
  virtual std::shared_ptr<Account> CreateAccount(Account& creator) = 0;
  // The account at addr, or null when there is none.
  virtual std::shared_ptr<Account> GetAccount(const common::Word256& addr) = 0;
  virtual common::Word256 GetStorage(const common::Word256& addr, const common::Word256& key) = 0;
  // The machine keeps using acc (and may run its code) after removing it; implementations
  // must not destroy an object the machine may still reference other than through its
  // shared_ptr.
  virtual void RemoveAccount(Account& acc) = 0;
  virtual void SetStorage(const common::Word256& addr, const common::Word256& key,
                          const common::Word256& value) = 0;
  virtual void UpdateAccount(const std::shared_ptr<Account>& acc) = 0;
};

}  // namespace vm
