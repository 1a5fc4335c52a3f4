/*
 * Answers queries about accounts and their storage, and creates private accounts. A single account
 * is looked up through the pool, while lists and storage are read from the state that the
 * consensus reader hands out, so the two views come from different sources. List queries first
 * turn their conditions into one filter and then walk the whole account tree with it. Storage
 * reads go from the address to the account, and from its storage root to the tree that holds the
 * items.
 */
#include <array>
#include <cstring>

#include "engine/common/word256.h"
#include "kelvodb/pipe/pipe_internal.h"

namespace kelvodb::pipe::detail {

// Account lists can be filtered by the two fields registered here; a condition on another field
// makes Accounts fail.
accounts::accounts(std::shared_ptr<ConsensusReader> cs, std::shared_ptr<PoolAccess> pool)
    : consensusState_(std::move(cs)), pool_(std::move(pool)), filterFactory_(NewFilterFactory()) {
  filterFactory_->RegisterFilterPool("code", [] { return std::make_unique<AccountCodeFilter>(); });
  filterFactory_->RegisterFilterPool("balance",
                                     [] { return std::make_unique<AccountBalanceFilter>(); });
}

// An unknown address is not an error: the caller gets a fresh account object with just the address
// filled in, so it cannot tell from the error alone whether the account exists.
Result<std::shared_ptr<account::Account>> accounts::Account(common::ByteSpan address) {
  std::shared_ptr<account::Account> acc = pool_->GetAccount(address);
  if (!acc) {
    acc = std::make_shared<account::Account>();
    acc->Address.assign(address.begin(), address.end());
  }
  return {std::move(acc), common::Error()};
}

Result<AccountList> accounts::Accounts(const std::vector<FilterData>& filters) {
  auto [filter, err] = filterFactory_->NewFilter(filters);
  if (err) return {{}, common::Error("Error in query: " + err.Message())};
  std::shared_ptr<state::State> st = consensusState_->GetState();
  AccountList list;
  st->GetAccounts()->Iterate(
      [&](const binary::BasicValue&, const std::shared_ptr<account::Account>& acc) {
        if (acc && filter->Match(FilterSubject{acc.get(), nullptr})) list.Accounts.push_back(acc);
        // Returning false lets the walk go on to the next account.
        return false;
      });
  return {std::move(list), common::Error()};
}

Result<std::shared_ptr<account::PrivAccount>> accounts::GenPrivAccount() {
  return {account::GenPrivAccount(), common::Error()};
}

Result<std::shared_ptr<account::PrivAccount>> accounts::GenPrivAccountFromKey(
    common::ByteSpan privKey) {
  // The copy below reads exactly 64 bytes from the caller's span, so the length has to be checked
  // first.
  if (privKey.size() != 64) return {nullptr, common::Error("Private key is not 64 bytes long.")};
  std::array<uint8_t, 64> key{};
  std::memcpy(key.data(), privKey.data(), key.size());
  auto pa = account::GenPrivAccountFromKey(key);
  std::memset(key.data(), 0, key.size());
  return {std::move(pa), common::Error()};
}

namespace {

// Gives null when the value holds another type than bytes; the callers then leave the matching
// field empty.
const common::Bytes* bytesOf(const binary::BasicValue& v) { return std::get_if<common::Bytes>(&v); }

}  // namespace

Result<pipe::Storage> accounts::Storage(common::ByteSpan address) {
  std::shared_ptr<state::State> st = consensusState_->GetState();
  std::shared_ptr<account::Account> acc = st->GetAccount(address);
  pipe::Storage out;
  // A missing account has no root to load a tree from, so it answers with an empty storage and no
  // error.
  if (!acc) return {std::move(out), common::Error()};
  out.StorageRoot = acc->StorageRoot;
  std::unique_ptr<state::StorageTree> tree = st->LoadStorage(acc->StorageRoot);
  tree->Iterate([&](const binary::BasicValue& k, const binary::BasicValue& v) {
    StorageItem item;
    if (const auto* kb = bytesOf(k)) item.Key = *kb;
    if (const auto* vb = bytesOf(v)) item.Value = *vb;
    out.StorageItems.push_back(std::move(item));
    return false;
  });
  return {std::move(out), common::Error()};
}

Result<StorageItem> accounts::StorageAt(common::ByteSpan address, common::ByteSpan key) {
  StorageItem item;
  // The answer carries the key as the caller gave it, not the padded form used for the lookup.
  item.Key.assign(key.begin(), key.end());
  std::shared_ptr<state::State> st = consensusState_->GetState();
  std::shared_ptr<account::Account> acc = st->GetAccount(address);
  if (!acc) return {std::move(item), common::Error()};
  if (key.size() > 32) {
    return {{}, common::Errorf("Storage key is longer than 32 bytes: %zu", key.size())};
  }
  // The tree is searched by full 32-byte words, so a short key is filled with zeros on the left:
  // the single byte 05 becomes 31 zero bytes and then 05.
  common::Word256 word = common::LeftPadWord256(key);
  std::unique_ptr<state::StorageTree> tree = st->LoadStorage(acc->StorageRoot);
  auto got = tree->Get(binary::BasicValue(common::Bytes(word.b.begin(), word.b.end())));
  // A key that is not in the tree gives an item with an empty value and no error.
  if (got.value) {
    if (const auto* vb = bytesOf(*got.value)) item.Value = *vb;
  }
  return {std::move(item), common::Error()};
}

}  // namespace kelvodb::pipe::detail
