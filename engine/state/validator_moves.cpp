/*
 * Each move changes the State's sets and records directly and in sequence, and a Panic undoes none
 * of the earlier steps. The two moves between sets carry over the object taken from the source
 * set, not val, whose Address alone they use; release and destruction update the stored record
 * first and drop the validator last.
 */
#include "engine/state/validator_moves.h"

#include "engine/state/inputs_outputs.h"

namespace state::detail {

void unbondValidator(State& s, const Validator& val) {
  auto [removed, ok] = s.BondedValidators->Remove(val.Address);
  if (!ok) throw common::Panic("Couldn't remove validator for unbonding");
  // Must come before Add, which stores a copy: a height set on removed afterwards would not reach
  // the unbonding set. After block 99 it is 100.
  removed->UnbondHeight = s.LastBlockHeight + 1;
  if (!s.UnbondingValidators->Add(*removed)) {
    throw common::Panic("Couldn't add validator for unbonding");
  }
}

void rebondValidator(State& s, const Validator& val) {
  auto [removed, ok] = s.UnbondingValidators->Remove(val.Address);
  if (!ok) throw common::Panic("Couldn't remove validator for rebonding");
  removed->BondHeight = s.LastBlockHeight + 1;
  if (!s.BondedValidators->Add(*removed)) {
    throw common::Panic("Couldn't add validator for rebonding");
  }
}

void releaseValidator(State& s, const Validator& val) {
  std::shared_ptr<ValidatorInfo> info = s.GetValidatorInfo(val.Address);
  if (!info) throw common::Panic("Couldn't find validatorInfo for release");
  info->ReleasedHeight = s.LastBlockHeight + 1;
  s.SetValidatorInfo(*info);

  // Not getOrMakeAccounts: a bond may name one address twice in UnbondTo, and its release
  // must still pay every output. The map writes back in ascending address order, which
  // fixes the accounts tree every node builds.
  AccountMap accounts;
  for (const auto& out : info->UnbondTo) {
    if (!out) throw common::Panic("releaseValidator() found an absent UnbondTo output");
    // An account loaded for an earlier output serves later ones to the same address, so outputs of
    // 30 and 20 add 50 to one account.
    if (accounts.find(common::ByteSpan(out->Address)) != accounts.end()) continue;
    std::shared_ptr<account::Account> acc = s.GetAccount(out->Address);
    if (!acc) {
      acc = std::make_shared<account::Account>();
      acc->Address = out->Address;
    }
    accounts.emplace(out->Address, std::move(acc));
  }
  adjustByOutputs(accounts, info->UnbondTo);
  for (const auto& [address, acc] : accounts) s.UpdateAccount(*acc);

  if (!s.UnbondingValidators->Remove(val.Address).second) {
    throw common::Panic("Couldn't remove validator for release");
  }
}

void destroyValidator(State& s, const Validator& val) {
  std::shared_ptr<ValidatorInfo> info = s.GetValidatorInfo(val.Address);
  if (!info) throw common::Panic("Couldn't find validatorInfo for destruction");
  info->DestroyedHeight = s.LastBlockHeight + 1;
  // Taken from the caller's val, not from the set's own entry, so val must carry the power to be
  // forfeited.
  info->DestroyedAmount = val.VotingPower;
  s.SetValidatorInfo(*info);
  if (s.BondedValidators->Remove(val.Address).second) return;
  if (s.UnbondingValidators->Remove(val.Address).second) return;
  throw common::Panic("Couldn't remove validator for destruction");
}

}  // namespace state::detail
