// "broadcast_tx", "list_unconfirmed_txs", "unsafe/gen_priv_account" and "unsafe/sign_tx".
#include <utility>

#include "engine/mempool/mempool.h"
#include "engine/mempool/reactor.h"
#include "engine/rpc/core/core_internal.h"
#include "engine/state/state.h"
#include "engine/state/tx_cache.h"

namespace rpc::core {

using detail::env;

// Passes the transaction to the mempool reactor and, once that reports no error, works out the
// receipt locally. It does not wait for a block, so the receipt says what was submitted, not what
// was executed.
Result<std::shared_ptr<ctypes::Receipt>> BroadcastTx(std::shared_ptr<::types::Tx> tx) {
  if (!tx) return {nullptr, common::Error("Error broadcasting transaction: no transaction")};
  const std::shared_ptr<mempool::MempoolReactor>& reactor = env()->parts.mempoolReactor;
  if (common::Error err = reactor->BroadcastTx(tx)) {
    return {nullptr, common::Error("Error broadcasting transaction: " + err.Message())};
  }
  std::string chainID;
  {
    // The lock covers only the read of the mempool's state. The chain ID is copied to a local
    // string, so hashing happens after the lock is released.
    auto lock = reactor->Mempool->Lock();
    chainID = reactor->Mempool->GetState()->ChainID;
  }
  auto r = std::make_shared<ctypes::Receipt>();
  // The hash takes the chain ID as well as the transaction.
  r->TxHash = ::types::TxId(chainID, *tx);
  if (const auto* call = dynamic_cast<const ::types::CallTx*>(tx.get())) {
    // A call with an empty address creates a contract. Without an input there is no caller address
    // or sequence to derive from, so the receipt keeps its defaults of 0 and an empty address.
    if (call->Address.empty() && call->Input) {
      r->CreatesContract = 1;
      // The address is computed from the caller's address and the sequence carried in the
      // transaction, so the client learns it before the call runs.
      r->ContractAddr = state::NewContractAddress(call->Input->Address, call->Input->Sequence);
    }
  }
  return {std::move(r), common::Error()};
}

Result<std::vector<std::shared_ptr<::types::Tx>>> ListUnconfirmedTxs() {
  mempool::TxSnapshot txs = env()->parts.mempoolReactor->Mempool->GetProposalTxs();
  std::vector<std::shared_ptr<::types::Tx>> out;
  // A null snapshot gives an empty list, not an error. Otherwise the vector is copied, but its
  // pointers still share the transactions with the mempool.
  if (txs) out = *txs;
  return {std::move(out), common::Error()};
}

// The new account goes straight to the caller; nothing is stored here.
Result<std::shared_ptr<account::PrivAccount>> GenPrivAccount() {
  return {account::GenPrivAccount(), common::Error()};
}

namespace {

// The signing account of a given entry: its private key with the public key and address that
// key derives, so the public key set on the transaction is the one its signature verifies
// with, whatever the entry said besides.
std::shared_ptr<account::PrivAccount> signerOf(const account::PrivAccount& given) {
  // Fills a new account so that the caller's entry stays unchanged. The private key must not be
  // null, which SignTx checks for every entry beforehand.
  auto s = std::make_shared<account::PrivAccount>();
  s->PrivKey = given.PrivKey;
  s->PubKey = given.PrivKey->PubKey();
  s->Address = s->PubKey->Address();
  return s;
}

// Surplus keys are accepted and only a shortage is an error: need 3 with have 2 fails, need 1 with
// have 2 passes.
common::Error needKeys(size_t need, size_t have) {
  if (have >= need) return common::Error();
  return common::Errorf("Not enough privAccounts to sign: need %zu, got %zu", need, have);
}

// Input i is signed by signers[first + i], so callers first make sure that first + inputs.size()
// does not exceed the number of signers. With first = 1 and two inputs, signers 1 and 2 are used.
common::Error signInputs(const std::string& chainID, const ::types::Tx& tx,
                         const ::types::TxInputs& inputs,
                         const std::vector<std::shared_ptr<account::PrivAccount>>& signers,
                         size_t first) {
  // A separate pass finds an absent input before any of them has been changed.
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!inputs[i]) return common::Errorf("Input %zu is absent", i);
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    inputs[i]->PubKey = signers[first + i]->PubKey;
    inputs[i]->Signature = signers[first + i]->Sign(chainID, tx);
  }
  return common::Error();
}

// Copies the concrete signature out of the base pointer, because the unbond and rebond fields hold
// it by value. A null pointer or another signature kind yields a default-constructed value.
account::SignatureEd25519 ed25519Of(const std::shared_ptr<account::Signature>& sig) {
  const auto* s = dynamic_cast<const account::SignatureEd25519*>(sig.get());
  return s != nullptr ? *s : account::SignatureEd25519();
}

}  // namespace

// Signs in place: the returned pointer is the transaction passed in, with its signature fields
// filled. Accounts are matched to inputs by position, not by address, so their order matters.
Result<std::shared_ptr<::types::Tx>> SignTx(
    std::shared_ptr<::types::Tx> tx,
    std::vector<std::shared_ptr<account::PrivAccount>> privAccounts) {
  // Every entry is checked, even those beyond the number needed, because signerOf dereferences
  // them all below.
  for (size_t i = 0; i < privAccounts.size(); ++i) {
    if (!privAccounts[i] || !privAccounts[i]->PrivKey) {
      return {nullptr, common::Errorf("Invalid (empty) privAccount @%zu", i)};
    }
  }
  if (!tx) return {nullptr, common::Error("No transaction to sign")};
  std::vector<std::shared_ptr<account::PrivAccount>> signers;
  signers.reserve(privAccounts.size());
  for (const auto& pa : privAccounts) signers.push_back(signerOf(*pa));
  const std::string chainID = detail::cfg()->GetString("chain_id");
  common::Error err;
  if (auto* send = dynamic_cast<::types::SendTx*>(tx.get())) {
    // The assignment stores the error and tests it at once; an empty error converts to false, so
    // signing goes ahead only when there are enough keys.
    if (!(err = needKeys(send->Inputs.size(), signers.size()))) {
      err = signInputs(chainID, *send, send->Inputs, signers, 0);
    }
  } else if (auto* call = dynamic_cast<::types::CallTx*>(tx.get())) {
    if (!(err = needKeys(1, signers.size()))) {
      if (!call->Input) {
        err = common::Error("The transaction has no input to sign");
      } else {
        call->Input->PubKey = signers[0]->PubKey;
        call->Input->Signature = signers[0]->Sign(chainID, *call);
      }
    }
  } else if (auto* bond = dynamic_cast<::types::BondTx*>(tx.get())) {
    // A bond needs one key more than it has inputs: signer 0 signs the bond itself and the inputs
    // start at signer 1. Two inputs therefore need three accounts.
    if (!(err = needKeys(bond->Inputs.size() + 1, signers.size()))) {
      // Inputs are checked before SignBond, so an absent one is reported while the bond is still
      // untouched.
      for (size_t i = 0; i < bond->Inputs.size() && !err; ++i) {
        if (!bond->Inputs[i]) err = common::Errorf("Input %zu is absent", i);
      }
      if (!err) err = bond->SignBond(chainID, *signers[0]);
      if (!err) err = signInputs(chainID, *bond, bond->Inputs, signers, 1);
    }
  } else if (auto* unbond = dynamic_cast<::types::UnbondTx*>(tx.get())) {
    // The signature sits on the transaction itself, not on an input, so one key is enough and no
    // public key is set.
    if (!(err = needKeys(1, signers.size()))) {
      unbond->Signature = ed25519Of(signers[0]->Sign(chainID, *unbond));
    }
  } else if (auto* rebond = dynamic_cast<::types::RebondTx*>(tx.get())) {
    if (!(err = needKeys(1, signers.size()))) {
      rebond->Signature = ed25519Of(signers[0]->Sign(chainID, *rebond));
    }
  }
  // NameTx and DupeoutTx are answered as given.
  if (err) return {nullptr, err};
  return {std::move(tx), common::Error()};
}

}  // namespace rpc::core
