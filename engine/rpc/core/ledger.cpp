// "blockchain", "get_block", accounts, storage and names.
#include <algorithm>
#include <utility>

#include "engine/blockchain/store.h"
#include "engine/common/word256.h"
#include "engine/consensus/state.h"
#include "engine/mempool/mempool.h"
#include "engine/mempool/reactor.h"
#include "engine/rpc/core/core_internal.h"
#include "engine/state/state.h"

namespace rpc::core {

using detail::env;

// Picks the closed range of heights to report. A zero maxHeight means the top of the store, and a
// larger one is cut down to it. A zero minHeight means 20 below the top: with both zero and a
// store at 100 the window is 80 to 100, which is 21 heights.
HeightWindow BlockchainWindow(uint64_t minHeight, uint64_t maxHeight, uint64_t storeHeight) {
  HeightWindow w;
  w.maxHeight = maxHeight == 0 ? storeHeight : std::min(maxHeight, storeHeight);
  if (minHeight == 0) {
    // Signed arithmetic matters for short chains. At height 5 the result is -15, which the next
    // line raises to 1; unsigned it would wrap to a huge minimum and leave the window empty.
    const int64_t low = static_cast<int64_t>(w.maxHeight) - 20;
    w.minHeight = static_cast<uint64_t>(std::max<int64_t>(1, low));
  } else {
    w.minHeight = minHeight;
  }
  // A window given by the caller could span the whole chain: one request would build every
  // meta of it. Only the top ones are answered.
  if (w.minHeight <= w.maxHeight && w.maxHeight - w.minHeight >= kMaxBlockchainInfoMetas) {
    // Both ends belong to the window, so a cap of N heights spans a distance of N - 1. The branch
    // is entered at a distance of N or more, so this raises the minimum and cannot wrap. An
    // inverted window skips it and stays inverted, which yields no metas.
    w.minHeight = w.maxHeight - (kMaxBlockchainInfoMetas - 1);
  }
  return w;
}

Result<std::shared_ptr<ctypes::ResponseBlockchainInfo>> BlockchainInfo(uint64_t minHeight,
                                                                       uint64_t maxHeight) {
  const blockchain::BlockStore& store = *env()->parts.blockStore;
  const uint64_t storeHeight = store.Height();
  const HeightWindow w = BlockchainWindow(minHeight, maxHeight, storeHeight);
  detail::log().Debug("BlockchainInfoHandler", "maxHeight", w.maxHeight, "minHeight", w.minHeight);
  auto res = std::make_shared<ctypes::ResponseBlockchainInfo>();
  res->LastHeight = storeHeight;
  // Runs from the newest height down. The h > 0 test ends the loop before the unsigned counter
  // could wrap below zero. An empty store gives the window 1 to 0, so the body does not run.
  for (uint64_t h = w.maxHeight; h >= w.minHeight && h > 0; --h) {
    // A height whose meta does not load is skipped, so an entry's height must be read from its
    // header and not worked out from its position.
    if (auto meta = store.LoadBlockMeta(h)) res->BlockMetas.push_back(std::move(meta));
  }
  return {std::move(res), common::Error()};
}

Result<std::shared_ptr<ctypes::ResponseGetBlock>> GetBlock(uint64_t height) {
  const blockchain::BlockStore& store = *env()->parts.blockStore;
  if (height == 0) return {nullptr, common::Error("height must be greater than 0")};
  // Valid heights run from 1 to the store's height inclusive; despite the wording of the error,
  // the current height itself is accepted.
  if (height > store.Height()) {
    return {nullptr, common::Error("height must be less than the current blockchain height")};
  }
  auto res = std::make_shared<ctypes::ResponseGetBlock>();
  res->BlockMeta = store.LoadBlockMeta(height);
  res->Block = store.LoadBlock(height);
  return {std::move(res), common::Error()};
}

Result<std::shared_ptr<account::Account>> GetAccount(common::Bytes address) {
  // The pool's view includes its unconfirmed transactions; this read records nothing in its
  // cache, so clients cannot grow it.
  std::shared_ptr<account::Account> acc = env()->parts.mempoolReactor->Mempool->GetAccount(address);
  // An address the pool does not know is answered with a blank account carrying that address, not
  // with an error. GetStorage and DumpStorage refuse such an address instead.
  if (!acc) {
    acc = std::make_shared<account::Account>();
    acc->Address = std::move(address);
  }
  return {std::move(acc), common::Error()};
}

namespace {

// The result points into v, so it must not outlive v. It is null when v holds another alternative
// than bytes.
const common::Bytes* bytesOf(const binary::BasicValue& v) { return std::get_if<common::Bytes>(&v); }

common::Error unknownAddress(common::ByteSpan address) {
  return common::Error("Unknown address: " + common::HexUpper(address));
}

}  // namespace

Result<std::shared_ptr<ctypes::ResponseGetStorage>> GetStorage(common::Bytes address,
                                                               common::Bytes key) {
  std::shared_ptr<state::State> st = env()->parts.consensusState->GetState();
  // Reads the consensus state, not the pool's view that GetAccount uses, so the two can differ
  // while transactions are still unconfirmed.
  std::shared_ptr<account::Account> acc = st->GetAccount(address);
  if (!acc) return {nullptr, unknownAddress(address)};
  // The length has to be checked before the padding below, since a longer key has no 32-byte form.
  if (key.size() > 32) {
    return {nullptr, common::Errorf("Storage key is longer than 32 bytes: %zu", key.size())};
  }
  std::unique_ptr<state::StorageTree> tree = st->LoadStorage(acc->StorageRoot);
  // Slots are looked up by full 32-byte words: the one-byte key 01 becomes 31 zero bytes followed
  // by 01. The answer still carries the key as the caller sent it.
  const common::Word256 word = common::LeftPadWord256(key);
  auto got = tree->Get(binary::BasicValue(common::Bytes(word.b.begin(), word.b.end())));
  auto res = std::make_shared<ctypes::ResponseGetStorage>();
  res->Key = std::move(key);
  // A slot that was never stored is no error; Value just stays empty.
  if (got.value) {
    if (const common::Bytes* v = bytesOf(*got.value)) res->Value = *v;
  }
  return {std::move(res), common::Error()};
}

Result<std::shared_ptr<ctypes::ResponseDumpStorage>> DumpStorage(common::Bytes address) {
  std::shared_ptr<state::State> st = env()->parts.consensusState->GetState();
  std::shared_ptr<account::Account> acc = st->GetAccount(address);
  if (!acc) return {nullptr, unknownAddress(address)};
  std::unique_ptr<state::StorageTree> tree = st->LoadStorage(acc->StorageRoot);
  auto res = std::make_shared<ctypes::ResponseDumpStorage>();
  res->StorageRoot = acc->StorageRoot;
  // The walk stops at the first item past the bound, so a huge storage costs no more than
  // the bound to refuse.
  const bool tooMany = tree->Iterate([&](const binary::BasicValue& k, const binary::BasicValue& v) {
    // Tested before adding, so a storage of exactly the limit is dumped in full and one item more
    // makes the walk return true.
    if (res->StorageItems.size() == kMaxDumpedStorageItems) return true;
    ctypes::StorageItem item;
    if (const common::Bytes* kb = bytesOf(k)) item.Key = *kb;
    if (const common::Bytes* vb = bytesOf(v)) item.Value = *vb;
    res->StorageItems.push_back(std::move(item));
    return false;
  });
  // The items gathered so far are dropped with res; a caller gets the whole storage or an error,
  // not a part.
  if (tooMany) {
    return {nullptr, common::Errorf("Too many storage items to dump: more than %zu",
                                    kMaxDumpedStorageItems)};
  }
  return {std::move(res), common::Error()};
}

Result<std::shared_ptr<ctypes::ResponseListAccounts>> ListAccounts() {
  std::shared_ptr<state::State> st = env()->parts.consensusState->GetState();
  auto res = std::make_shared<ctypes::ResponseListAccounts>();
  res->BlockHeight = st->LastBlockHeight;
  // Stops at the first account past either bound, so refusing a huge ledger is cheap too.
  size_t codeBytes = 0;
  // The callback can do no more than stop the walk, so the reason for stopping is carried out
  // through this variable.
  common::Error err;
  st->GetAccounts()->Iterate(
      [&](const binary::BasicValue&, const std::shared_ptr<account::Account>& acc) {
        if (!acc) return false;
        if (res->Accounts.size() == kMaxListedAccounts) {
          err = common::Errorf("Too many accounts to list: more than %zu", kMaxListedAccounts);
          return true;
        }
        // The size is added before the test, so the account that crosses the bound is not listed,
        // while a total exactly at the bound passes.
        codeBytes += acc->Code.size();
        if (codeBytes > kMaxListedAccountsCodeBytes) {
          err = common::Errorf("Too much account code to list: more than %zu bytes",
                               kMaxListedAccountsCodeBytes);
          return true;
        }
        res->Accounts.push_back(acc);
        return false;
      });
  if (err) return {nullptr, err};
  return {std::move(res), common::Error()};
}

Result<std::shared_ptr<::types::NameRegEntry>> GetName(std::string name) {
  std::shared_ptr<state::State> st = env()->parts.consensusState->GetState();
  std::shared_ptr<::types::NameRegEntry> entry = st->GetNameRegEntry(name);
  if (!entry) return {nullptr, common::Error("Name " + name + " not found")};
  return {std::move(entry), common::Error()};
}

Result<std::shared_ptr<ctypes::ResponseListNames>> ListNames() {
  std::shared_ptr<state::State> st = env()->parts.consensusState->GetState();
  auto res = std::make_shared<ctypes::ResponseListNames>();
  res->BlockHeight = st->LastBlockHeight;
  // Stops at the first entry past either bound, as the accounts list does.
  size_t dataBytes = 0;
  common::Error err;
  st->GetNames()->Iterate(
      [&](const binary::BasicValue&, const std::shared_ptr<::types::NameRegEntry>& entry) {
        if (!entry) return false;
        if (res->Names.size() == kMaxListedNames) {
          err = common::Errorf("Too many names to list: more than %zu", kMaxListedNames);
          return true;
        }
        // Counts the data alone; the length of the names is limited just by the number of entries.
        dataBytes += entry->Data.size();
        if (dataBytes > kMaxListedNamesDataBytes) {
          err = common::Errorf("Too much name data to list: more than %zu bytes",
                               kMaxListedNamesDataBytes);
          return true;
        }
        res->Names.push_back(entry);
        return false;
      });
  if (err) return {nullptr, err};
  return {std::move(res), common::Error()};
}

}  // namespace rpc::core
