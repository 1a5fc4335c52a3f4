#include "engine/state/account_reads.h"

#include <cstdint>

#include "engine/types/tx.h"

namespace state {

namespace {
thread_local AccountReads* tReads = nullptr;
}  // namespace

AccountReads::AccountReads(const State& s, const types::Block& block) : state_(&s) {
  const auto& txs = block.Data->Txs;
  addresses_.reserve(2 * txs.size());
  size_t named = 0;
  for (const auto& txp : txs) {
    if (const auto* t = dynamic_cast<const types::SendTx*>(txp.get())) {
      named += t->Inputs.size() + t->Outputs.size();
    } else if (const auto* b = dynamic_cast<const types::BondTx*>(txp.get())) {
      named += b->Inputs.size();
    } else {
      named += 2;
    }
  }
  index_.Reset(named);
  auto add = [this](const common::Bytes& address) {
    const common::ByteSpan a(address);
    if (a.size() != 20) return;
    auto [at, added] = index_.Insert(HashBytes(a.data(), a.size()), addresses_.size(),
                                     [&](size_t k) { return common::SameBytes(addresses_[k], a); });
    if (added) addresses_.push_back(a);
  };
  auto addInputs = [&add](const types::TxInputs& ins) {
    for (const auto& in : ins) {
      if (in) add(in->Address);
    }
  };
  for (const auto& txp : txs) {
    const types::Tx* tx = txp.get();
    if (const auto* t = dynamic_cast<const types::SendTx*>(tx)) {
      addInputs(t->Inputs);
      for (const auto& out : t->Outputs) {
        if (out) add(out->Address);
      }
    } else if (const auto* t = dynamic_cast<const types::CallTx*>(tx)) {
      if (t->Input) add(t->Input->Address);
      add(t->Address);
    } else if (const auto* t = dynamic_cast<const types::NameTx*>(tx)) {
      if (t->Input) add(t->Input->Address);
    } else if (const auto* t = dynamic_cast<const types::BondTx*>(tx)) {
      addInputs(t->Inputs);
    }
  }
  s.StoredAccounts(addresses_, stored_);
}

std::optional<std::shared_ptr<account::Account>> AccountReads::Get(const State& s,
                                                                   common::ByteSpan address) const {
  if (!valid_ || &s != state_) return std::nullopt;
  const size_t at = index_.Find(HashBytes(address.data(), address.size()), [&](size_t k) {
    return common::SameBytes(addresses_[k], address);
  });
  if (at == SIZE_MAX) return std::nullopt;
  return stored_[at];
}

void AccountReads::AccountsChanging(const State& s) {
  if (&s == state_) valid_ = false;
}

ScopedAccountReads::ScopedAccountReads(AccountReads* reads) : previous_(tReads) { tReads = reads; }

ScopedAccountReads::~ScopedAccountReads() { tReads = previous_; }

namespace detail {

std::optional<std::shared_ptr<account::Account>> readListed(const State& s,
                                                            common::ByteSpan address) {
  if (tReads == nullptr) return std::nullopt;
  return tReads->Get(s, address);
}

void listedChanging(const State& s) {
  if (tReads != nullptr) tReads->AccountsChanging(s);
}

}  // namespace detail

}  // namespace state
