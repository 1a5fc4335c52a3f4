#include "engine/state/validator_tx.h"

#include "engine/account/signable.h"
#include "engine/state/inputs_outputs.h"
#include "engine/state/sig_checks.h"
#include "engine/state/validator_moves.h"

namespace state::detail {

common::Error execBondTx(BlockCache& blockCache, const std::shared_ptr<types::BondTx>& tx,
                         events::Fireable* evc) {
  class State& st = blockCache.State();
  const common::Bytes address = tx->PubKey.Address();
  // Every key ever bonded keeps its record, so a released or destroyed key never bonds again.
  if (st.GetValidatorInfo(address)) {
    return common::Error("Adding coins to existing validators not yet supported");
  }
  AccountMap accounts;
  if (common::Error err = getOrMakeAccounts(blockCache, tx->Inputs, {}, accounts)) return err;
  common::Bytes signBytes = account::SignBytes(st.ChainID, *tx);
  uint64_t inTotal = 0;
  if (common::Error err = validateInputs(accounts, signBytes, tx->Inputs, inTotal)) return err;
  if (common::Error err = tx->PubKey.ValidateBasic()) return err;
  if (!verifySignature(tx->PubKey, signBytes, &tx->Signature)) {
    return types::ErrTxInvalidSignature;
  }
  uint64_t outTotal = 0;
  if (common::Error err = validateOutputs(tx->UnbondTo, outTotal)) return err;
  // The difference is a fee credited to nobody.
  if (outTotal > inTotal) return types::ErrTxInsufficientFunds;
  // A validator of no power costs nothing to make, and the rotation names it proposer next
  // (its Accum ranks first), so each one would force extra rounds until it times out.
  if (outTotal == 0) return types::ErrTxInvalidAmount;

  adjustByInputs(accounts, tx->Inputs);
  for (auto& [addr, acc] : accounts) blockCache.UpdateAccount(acc);

  ValidatorInfo info;
  info.Address = address;
  info.PubKey = tx->PubKey;
  info.UnbondTo = tx->UnbondTo;
  info.FirstBondHeight = st.LastBlockHeight + 1;
  info.FirstBondAmount = outTotal;
  st.SetValidatorInfo(info);

  Validator val;
  val.Address = address;
  val.PubKey = tx->PubKey;
  val.BondHeight = st.LastBlockHeight + 1;
  val.VotingPower = outTotal;
  if (!st.BondedValidators->Add(val)) throw common::Panic("Failed to add validator");

  if (evc != nullptr) evc->FireEvent("Bond", events::EventData(tx));
  return common::Error();
}

common::Error execUnbondTx(BlockCache& blockCache, const std::shared_ptr<types::UnbondTx>& tx,
                           events::Fireable* evc) {
  class State& st = blockCache.State();
  auto [index, val] = st.BondedValidators->GetByAddress(tx->Address);
  if (!val) return types::ErrTxInvalidAddress;
  common::Bytes signBytes = account::SignBytes(st.ChainID, *tx);
  if (!verifySignature(val->PubKey, signBytes, &tx->Signature)) {
    return types::ErrTxInvalidSignature;
  }
  // The transaction carries no nonce: this height is all that keeps an old unbond from
  // being replayed once the validator has rebonded.
  if (tx->Height <= val->LastCommitHeight) return common::Error("Invalid unbond height");
  unbondValidator(st, *val);
  if (evc != nullptr) evc->FireEvent("Unbond", events::EventData(tx));
  return common::Error();
}

common::Error execRebondTx(BlockCache& blockCache, const std::shared_ptr<types::RebondTx>& tx,
                           events::Fireable* evc) {
  class State& st = blockCache.State();
  auto [index, val] = st.UnbondingValidators->GetByAddress(tx->Address);
  if (!val) return types::ErrTxInvalidAddress;
  common::Bytes signBytes = account::SignBytes(st.ChainID, *tx);
  if (!verifySignature(val->PubKey, signBytes, &tx->Signature)) {
    return types::ErrTxInvalidSignature;
  }
  if (tx->Height != st.LastBlockHeight + 1) {
    return common::Errorf("Invalid rebond height.  Expected %llu, got %llu",
                          static_cast<unsigned long long>(st.LastBlockHeight + 1),
                          static_cast<unsigned long long>(tx->Height));
  }
  rebondValidator(st, *val);
  if (evc != nullptr) evc->FireEvent("Rebond", events::EventData(tx));
  return common::Error();
}

common::Error execDupeoutTx(BlockCache& blockCache, const std::shared_ptr<types::DupeoutTx>& tx,
                            events::Fireable* evc) {
  class State& st = blockCache.State();
  auto [bondedIndex, accused] = st.BondedValidators->GetByAddress(tx->Address);
  if (!accused) {
    auto [unbondingIndex, unbonding] = st.UnbondingValidators->GetByAddress(tx->Address);
    accused = unbonding;
  }
  if (!accused) return types::ErrTxInvalidAddress;

  const types::Vote& a = tx->VoteA;
  const types::Vote& b = tx->VoteB;
  common::Bytes signA = account::SignBytes(st.ChainID, a);
  common::Bytes signB = account::SignBytes(st.ChainID, b);
  if (!verifySignature(accused->PubKey, signA, &a.Signature) ||
      !verifySignature(accused->PubKey, signB, &b.Signature)) {
    return types::ErrTxInvalidSignature;
  }
  if (a.Height != b.Height) return common::Error("DupeoutTx heights don't match");
  // A commit at a lower round than another vote of the same height is guilty whatever the
  // other vote is: a commit means the validator was locked from that round on.
  const bool commitBeforeOther = (a.Type == types::VoteTypeCommit && a.Round < b.Round) ||
                                 (b.Type == types::VoteTypeCommit && b.Round < a.Round);
  if (!commitBeforeOther) {
    if (a.Round != b.Round) return common::Error("DupeoutTx rounds don't match");
    if (a.Type != b.Type) return common::Error("DupeoutTx types don't match");
    if (common::SameBytes(a.BlockHash, b.BlockHash)) {
      return common::Error("DupeoutTx blockhashes shouldn't match");
    }
  }
  destroyValidator(st, *accused);
  if (evc != nullptr) evc->FireEvent("Dupeout", events::EventData(tx));
  return common::Error();
}

}  // namespace state::detail
