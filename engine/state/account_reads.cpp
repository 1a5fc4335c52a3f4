#include "engine/state/account_reads.h"

#include <cstring>

#include "engine/types/tx.h"

namespace state {

namespace {
thread_local AccountReads* tReads = nullptr;
}  // namespace

size_t AccountReads::AddressHash::operator()(common::ByteSpan a) const {
  // Every byte counts: outputs name any address a sender likes, shared prefixes included.
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ a.size();
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, a.data() + i, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
  }
  for (; i < a.size(); ++i) h = (h ^ a[i]) * 0x100000001B3ULL;
  return static_cast<size_t>(h ^ (h >> 29));
}

AccountReads::AccountReads(const State& s, const types::Block& block) : state_(&s) {
  const auto& txs = block.Data->Txs;
  addresses_.reserve(2 * txs.size());
  index_.reserve(2 * txs.size());
  auto add = [this](const common::Bytes& address) {
    const common::ByteSpan a(address);
    if (a.size() != 20) return;
    if (index_.emplace(a, addresses_.size()).second) addresses_.push_back(a);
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
  auto it = index_.find(address);
  if (it == index_.end()) return std::nullopt;
  return stored_[it->second];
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
