/*
 * Moves the coins of one transaction in three stages: getOrMakeAccounts collects the accounts,
 * validateInputs and validateOutputs check and total each side, and adjustByInputs and
 * adjustByOutputs change the balances. The stages share one AccountMap, and comparing the two
 * totals is left to the caller. What a bad transaction can cause comes back as an error value,
 * while null elements and missing accounts are a caller's mistake and throw a Panic.
 */
#include "engine/state/inputs_outputs.h"

#include "engine/state/sig_checks.h"

namespace state::detail {

common::Error getOrMakeAccounts(AccountGetter& getter, const types::TxInputs& ins,
                                const types::TxOutputs& outs, AccountMap& accounts) {
  // Filled on the side and moved out at the end, so an early return leaves the caller's map
  // untouched.
  AccountMap got;
  for (const auto& in : ins) {
    if (!in) throw common::Panic("getOrMakeAccounts() given an absent input");
    // Two inputs at one address would each be checked against the same starting balance and
    // sequence: with a balance of 10, two inputs of 7 would both pass.
    if (got.find(common::ByteSpan(in->Address)) != got.end()) return types::ErrTxDuplicateAddress;
    std::shared_ptr<account::Account> acc = getter.GetAccount(in->Address);
    if (!acc) return types::ErrTxInvalidAddress;
    if (common::Error err = checkInputPubKey(*acc, *in)) return err;
    got.emplace(in->Address, std::move(acc));
  }
  for (const auto& out : outs) {
    if (!out) throw common::Panic("getOrMakeAccounts() given an absent output");
    // By now got holds the inputs and the earlier outputs, so both kinds of repeat are caught.
    if (got.find(common::ByteSpan(out->Address)) != got.end()) {
      return types::ErrTxDuplicateAddress;
    }
    std::shared_ptr<account::Account> acc = getter.GetAccount(out->Address);
    if (!acc) {
      acc = std::make_shared<account::Account>();
      acc->Address = out->Address;
    }
    got.emplace(out->Address, std::move(acc));
  }
  accounts = std::move(got);
  return common::Error();
}

common::Error checkInputPubKey(account::Account& acc, const types::TxInput& in) {
  if (acc.PubKey) return common::Error();
  if (!in.PubKey) return types::ErrTxUnknownPubKey;
  if (!common::SameBytes(in.PubKey->Address(), acc.Address)) return types::ErrTxInvalidPubKey;
  // validateInput needs the key to verify the signature, so it is set here, before any signature
  // has been checked.
  acc.PubKey = in.PubKey;
  return common::Error();
}

common::Error validateInput(const account::Account& acc, common::ByteSpan signBytes,
                            const types::TxInput& in) {
  if (in.Address.size() != 20) return types::ErrTxInvalidAddress;
  if (in.Amount == 0) return types::ErrTxInvalidAmount;
  if (!acc.PubKey) throw common::Panic("validateInput() expects an account with a public key");
  if (!verifySignature(*acc.PubKey, signBytes, in.Signature.get())) {
    return types::ErrTxInvalidSignature;
  }
  // An account at sequence 3 accepts only 4, so a signed input that has been applied cannot pass
  // again.
  if (in.Sequence != acc.Sequence + 1) {
    return types::ErrTxInvalidSequence{in.Sequence, acc.Sequence + 1};
  }
  if (acc.Balance < in.Amount) return types::ErrTxInsufficientFunds;
  return common::Error();
}

common::Error validateInputs(const AccountMap& accounts, common::ByteSpan signBytes,
                             const types::TxInputs& ins, uint64_t& total) {
  // total is written only on success and otherwise keeps the caller's value, whereas
  // validateOutputs zeroes it first. The limit test subtracts so that it cannot wrap itself: after
  // an input of 2^63 there is room for 2^63 - 1, and a second 2^63 is refused.
  uint64_t sum = 0;
  for (const auto& in : ins) {
    auto it = accounts.find(common::ByteSpan(in->Address));
    if (it == accounts.end()) throw common::Panic("validateInputs() expects account in accounts");
    if (common::Error err = validateInput(*it->second, signBytes, *in)) return err;
    // A wrapped sum would let the outputs take more than the inputs give.
    if (in->Amount > UINT64_MAX - sum) return types::ErrTxInvalidAmount;
    sum += in->Amount;
  }
  total = sum;
  return common::Error();
}

common::Error validateOutputs(const types::TxOutputs& outs, uint64_t& total) {
  total = 0;
  uint64_t sum = 0;
  for (const auto& out : outs) {
    if (!out) throw common::Panic("validateOutputs() given an absent output");
    if (common::Error err = out->ValidateBasic()) return err;
    // A wrapped sum would pass the inputs' check while the outputs mint the difference.
    if (out->Amount > UINT64_MAX - sum) return types::ErrTxInvalidAmount;
    sum += out->Amount;
  }
  total = sum;
  return common::Error();
}

void adjustByInputs(AccountMap& accounts, const types::TxInputs& ins) {
  for (const auto& in : ins) {
    auto it = accounts.find(common::ByteSpan(in->Address));
    if (it == accounts.end()) throw common::Panic("adjustByInputs() expects account in accounts");
    account::Account& acc = *it->second;
    // A throw here leaves the inputs before this one already debited, so the accounts must not be
    // used afterwards.
    if (acc.Balance < in->Amount) throw common::Panic("adjustByInputs() expects sufficient funds");
    acc.Balance -= in->Amount;
    acc.Sequence += 1;
  }
}

void adjustByOutputs(AccountMap& accounts, const types::TxOutputs& outs) {
  for (const auto& out : outs) {
    auto it = accounts.find(common::ByteSpan(out->Address));
    if (it == accounts.end()) throw common::Panic("adjustByOutputs() expects account in accounts");
    // Cannot wrap: the genesis state holds at most 2^64 - 1 coins in all, and no rule mints.
    it->second->Balance += out->Amount;
  }
}

}  // namespace state::detail
