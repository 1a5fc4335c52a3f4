// The ledger account and the codec of the state's accounts tree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "engine/account/keys.h"
#include "engine/binary/codec.h"
#include "engine/binary/field.h"
#include "engine/common/bytes.h"

namespace account {

struct Account {
  common::Bytes Address;
  std::shared_ptr<account::PubKey> PubKey;  // absent until the account signs a transaction
  // Sequence of the last input the account signed; the next one must carry Sequence + 1.
  uint64_t Sequence = 0;
  uint64_t Balance = 0;
  common::Bytes Code;         // empty for a plain account
  common::Bytes StorageRoot;  // empty when the contract has no storage

  static constexpr std::string_view kTypeName = "account.Account";
  static constexpr auto Fields() {
    return std::make_tuple(
        binary::Field("address", &Account::Address), binary::Field("pub_key", &Account::PubKey),
        binary::Field("sequence", &Account::Sequence, binary::kVarint),
        binary::Field("balance", &Account::Balance), binary::Field("code", &Account::Code),
        binary::Field("storage_root", &Account::StorageRoot));
  }

  // A new record with the same field values (the public key is shared).
  std::shared_ptr<Account> Copy() const;
  // "Account{%X:%v C:%v S:%X}": address, public key, length of Code, storage root.
  std::string String() const;
};

// Writes the account's binary form; this is the value stored in the accounts tree and hashed
// into the state hash. REQUIRES: o is not null (throws Panic otherwise).
void AccountEncoder(const std::shared_ptr<Account>& o, common::Writer& w, int64_t& n,
                    common::Error& err);
// Reads one account record; failures are reported through err.
std::shared_ptr<Account> AccountDecoder(common::Reader& r, int64_t& n, common::Error& err);

// {AccountEncoder, AccountDecoder}, no comparator (values are never ordered).
extern const binary::Codec<std::shared_ptr<Account>> AccountCodec;

}  // namespace account
