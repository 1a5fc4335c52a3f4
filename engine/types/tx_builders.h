// Assembling and signing transactions for a caller who holds the private accounts. The
// builder operations themselves are members of SendTx, BondTx, CallTx and NameTx (tx.h);
// this header adds the account store they read sequences from.
#pragma once

#include <memory>

#include "engine/account/account.h"
#include "engine/common/bytes.h"
#include "engine/types/tx.h"

namespace types {

// The account stored at an address, or null when there is none.
class AccountGetter {
 public:
  virtual ~AccountGetter() = default;
  virtual std::shared_ptr<account::Account> GetAccount(common::ByteSpan address) = 0;
};

}  // namespace types
