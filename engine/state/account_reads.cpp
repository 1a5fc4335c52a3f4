/*
 * Collects the distinct 20-byte addresses a block's transactions name, reads their accounts from
 * one state in a single batch and answers lookups from it. An address and its record have the same
 * position in addresses and stored, and the index leads from the address's hash to that position.
 * ScopedAccountReads sets the thread-local pointer through which the detail functions reach the
 * batch; listedChanging has to come before a change to the accounts tree, since it ends the
 * answers.
 */
#include "engine/state/account_reads.h"

#include <cstdint>

#include "engine/state/flat_index.h"
#include "engine/types/tx.h"

namespace state {

struct AccountReads::Buffers {
  std::vector<common::ByteSpan> addresses;  // in the block's transactions
  std::vector<std::shared_ptr<account::Account>> stored;
  FlatIndex index;  // address -> addresses and stored
};

namespace {
thread_local AccountReads* tReads = nullptr;
thread_local std::unique_ptr<AccountReads::Buffers> tSpare;
}  // namespace

// Takes the thread's spare buffers or makes new ones, so two objects alive at once do not share
// any.
AccountReads::AccountReads(const State& s, const types::Block& block)
    : state_(&s), b_(tSpare ? std::move(tSpare) : std::make_unique<Buffers>()) {
  const auto& txs = block.Data->Txs;
  std::vector<common::ByteSpan>& addresses = b_->addresses;
  FlatIndex& index = b_->index;
  addresses.clear();
  size_t named = 0;
  for (const auto& txp : txs) {
    if (const auto* t = dynamic_cast<const types::SendTx*>(txp.get())) {
      named += t->Inputs.size() + t->Outputs.size();
    } else if (const auto* b = dynamic_cast<const types::BondTx*>(txp.get())) {
      named += b->Inputs.size();
    } else {
      // An upper bound that sizes the index once, repeats included: a call names at most its input
      // and its callee.
      named += 2;
    }
  }
  index.Reset(named);
  auto add = [&](const common::Bytes& address) {
    const common::ByteSpan a(address);
    // An address of another length, an empty one included, is not read, so Get has no answer for
    // it.
    if (a.size() != 20) return;
    // The next free position is offered; a repeat matches an earlier address and adds nothing,
    // which keeps index and addresses in step.
    auto [at, added] = index.Insert(HashBytes(a.data(), a.size()), addresses.size(),
                                    [&](size_t k) { return common::SameBytes(addresses[k], a); });
    if (added) addresses.push_back(a);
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
  s.StoredAccounts(addresses, b_->stored);
}

AccountReads::~AccountReads() {
  b_->stored.clear();  // the records go now, the room stays
  // One spare is kept per thread. Its address spans may outlive their block, but the next
  // constructor clears them before use.
  if (!tSpare) tSpare = std::move(b_);
}

std::optional<std::shared_ptr<account::Account>> AccountReads::Get(const State& s,
                                                                   common::ByteSpan address) const {
  if (!valid_ || &s != state_) return std::nullopt;
  const size_t at = b_->index.Find(HashBytes(address.data(), address.size()), [&](size_t k) {
    return common::SameBytes(b_->addresses[k], address);
  });
  if (at == SIZE_MAX) return std::nullopt;
  return b_->stored[at];
}

size_t AccountReads::Size() const { return b_->stored.size(); }

void AccountReads::AccountsChanging(const State& s) {
  // Nothing sets valid_ again, so the answers end for good.
  if (&s == state_) valid_ = false;
}

// Keeping the previous pointer lets scopes nest; a null reads turns the lookups off for the scope.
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
