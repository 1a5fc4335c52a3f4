/*
 * Builds the inputs and outputs of transactions and puts signatures on them. SendTx and BondTx
 * forward to the same list helpers, each passing its own lists, and CallTx and NameTx share a
 * helper for their single input. Add every input and output before the first signature: the sign
 * bytes cover them, so a later addition makes earlier signatures stop matching. The order of
 * signing is free, because signatures and keys are not in the sign bytes.
 */
#include "engine/types/tx_builders.h"

namespace types {

namespace {

// Only feeds the error text of addInput. A key that is not Ed25519 gives empty bytes, so the
// message then ends after "pubkey ".
common::Bytes pubKeyBytes(const account::PubKey& pk) {
  if (const auto* ed = dynamic_cast<const account::PubKeyEd25519*>(&pk)) return ed->bytes;
  return common::Bytes();
}

void requireKey(const std::shared_ptr<account::PubKey>& pubKey) {
  if (!pubKey) throw common::Panic("a transaction input needs a public key");
}

common::Error addInputWithNonce(TxInputs& inputs, std::shared_ptr<account::PubKey> pubKey,
                                uint64_t amount, uint64_t nonce) {
  // Repeats the check made in addInput because the AddInputWithNonce members come here directly.
  requireKey(pubKey);
  auto in = std::make_shared<TxInput>();
  // Has to come before PubKey is set below, since that moves pubKey away.
  in->Address = pubKey->Address();
  in->Amount = amount;
  in->Sequence = nonce;
  // Starts as an Ed25519 signature whatever the key's kind; signInput later replaces the whole
  // object, not its bytes.
  in->Signature = std::make_shared<account::SignatureEd25519>();
  in->PubKey = std::move(pubKey);
  inputs.push_back(std::move(in));
  return common::Error();
}

common::Error addInput(TxInputs& inputs, AccountGetter& st, std::shared_ptr<account::PubKey> pubKey,
                       uint64_t amount) {
  requireKey(pubKey);
  common::Bytes addr = pubKey->Address();
  auto acc = st.GetAccount(addr);
  if (!acc) {
    return common::Error("Invalid address " + common::HexUpper(addr) + " from pubkey " +
                         common::HexUpper(pubKeyBytes(*pubKey)));
  }
  // A stored sequence of 7 gives an input with 8. Nothing is written back to the account.
  return addInputWithNonce(inputs, std::move(pubKey), amount, acc->Sequence + 1);
}

// Accepts any address length and amount and returns no error; TxOutput::ValidateBasic is where
// those are checked.
common::Error addOutput(TxOutputs& outputs, common::Bytes address, uint64_t amount) {
  auto out = std::make_shared<TxOutput>();
  out->Address = std::move(address);
  out->Amount = amount;
  outputs.push_back(std::move(out));
  return common::Error();
}

common::Error signInput(const Tx& tx, const TxInputs& inputs, std::string_view chainID, int64_t i,
                        const account::PrivAccount& privAccount) {
  // With two inputs, 0 and 1 pass, while 2 and -1 get the same message.
  if (i < 0 || static_cast<uint64_t>(i) >= inputs.size()) {
    return common::Errorf("Index %lld is greater than number of inputs (%zu)",
                          static_cast<long long>(i), inputs.size());
  }
  const auto& in = inputs[static_cast<size_t>(i)];
  if (!in) return ErrTxAbsentInput;
  // Keys are not part of the sign bytes, so signing before setting the key signs the same
  // bytes, and a failed signature leaves the input as it was.
  auto sig = privAccount.Sign(chainID, tx);
  // Key and signature both come from privAccount, so they belong together whatever the input held
  // before.
  in->PubKey = privAccount.PubKey;
  in->Signature = std::move(sig);
  return common::Error();
}

void signSingleInput(const Tx& tx, const std::shared_ptr<TxInput>& input, std::string_view chainID,
                     const account::PrivAccount& privAccount) {
  // Throws because the Sign members return void and have no error to hand back.
  if (!input) throw common::Panic("cannot sign a transaction without its input");
  auto sig = privAccount.Sign(chainID, tx);
  input->PubKey = privAccount.PubKey;
  input->Signature = std::move(sig);
}

}  // namespace

common::Error SendTx::AddInput(AccountGetter& st, std::shared_ptr<account::PubKey> pubKey,
                               uint64_t amount) {
  return addInput(Inputs, st, std::move(pubKey), amount);
}
common::Error SendTx::AddInputWithNonce(std::shared_ptr<account::PubKey> pubKey, uint64_t amount,
                                        uint64_t nonce) {
  return addInputWithNonce(Inputs, std::move(pubKey), amount, nonce);
}
common::Error SendTx::AddOutput(common::Bytes address, uint64_t amount) {
  return addOutput(Outputs, std::move(address), amount);
}
common::Error SendTx::SignInput(std::string_view chainID, int64_t i,
                                const account::PrivAccount& privAccount) {
  return signInput(*this, Inputs, chainID, i, privAccount);
}

common::Error BondTx::AddInput(AccountGetter& st, std::shared_ptr<account::PubKey> pubKey,
                               uint64_t amount) {
  return addInput(Inputs, st, std::move(pubKey), amount);
}
common::Error BondTx::AddInputWithNonce(std::shared_ptr<account::PubKey> pubKey, uint64_t amount,
                                        uint64_t nonce) {
  return addInputWithNonce(Inputs, std::move(pubKey), amount, nonce);
}
common::Error BondTx::AddOutput(common::Bytes address, uint64_t amount) {
  return addOutput(UnbondTo, std::move(address), amount);
}
common::Error BondTx::SignInput(std::string_view chainID, int64_t i,
                                const account::PrivAccount& privAccount) {
  return signInput(*this, Inputs, chainID, i, privAccount);
}

common::Error BondTx::SignBond(std::string_view chainID, const account::PrivAccount& privAccount) {
  auto sig = privAccount.Sign(chainID, *this);
  auto* ed = dynamic_cast<account::SignatureEd25519*>(sig.get());
  // BondTx holds its signature by value as Ed25519, so another kind cannot be stored. A null
  // result fails the cast too and ends here, before Signature is touched.
  if (ed == nullptr) return common::Error("Bond signer must be ED25519");
  Signature = std::move(*ed);
  return common::Error();
}

void CallTx::Sign(std::string_view chainID, const account::PrivAccount& privAccount) {
  signSingleInput(*this, Input, chainID, privAccount);
}

void NameTx::Sign(std::string_view chainID, const account::PrivAccount& privAccount) {
  signSingleInput(*this, Input, chainID, privAccount);
}

}  // namespace types
