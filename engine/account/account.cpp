/*
 * Gives the account record its copy, text form and binary codec. Both codec functions leave the
 * layout to the reflection layer, which walks Account::Fields, so reordering those fields changes
 * the stored bytes and the state hash.
 */
#include "engine/account/account.h"

#include "engine/binary/reflect.h"

namespace account {

std::shared_ptr<Account> Account::Copy() const { return std::make_shared<Account>(*this); }

std::string Account::String() const {
  return "Account{" + common::HexUpper(Address) + ":" +
         (PubKey ? PubKey->String() : std::string("<nil>")) + " C:" + std::to_string(Code.size()) +
         " S:" + common::HexUpper(StorageRoot) + "}";
}

void AccountEncoder(const std::shared_ptr<Account>& o, common::Writer& w, int64_t& n,
                    common::Error& err) {
  if (!o) throw common::Panic("AccountEncoder expects an account.Account");
  binary::WriteBinary(*o, w, n, err);
}

std::shared_ptr<Account> AccountDecoder(common::Reader& r, int64_t& n, common::Error& err) {
  auto acc = std::make_shared<Account>();
  // The record is returned even when reading fails, so callers must check err, not the pointer.
  binary::ReadBinaryInto(*acc, r, n, err);
  return acc;
}

const binary::Codec<std::shared_ptr<Account>> AccountCodec{AccountEncoder, AccountDecoder, nullptr};

}  // namespace account
