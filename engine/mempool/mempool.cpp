/*
 * Keeps unconfirmed transactions by executing them, in order of arrival, on a cache over a copy of
 * the committed state. An accepted transaction enters the entries, the shared list and the byte
 * total together; a reset or a removal starts a fresh cache and lets recheck rebuild all three
 * from the entries that remain. The sets of touched accounts and names tell GetAccount and
 * CopyView what must be read from the cache rather than the state. The mutex is not recursive, so
 * a caller holding Lock() may use GetState and GetCache but not the methods that lock for
 * themselves.
 */
#include "engine/mempool/mempool.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "engine/binary/codec.h"
#include "engine/mempool/block_budget.h"
#include "engine/mempool/init.h"
#include "engine/state/exec_tx.h"

namespace mempool {

const common::Error ErrMempoolFull("Mempool is full");

namespace {

struct bytesHash {
  size_t operator()(const common::Bytes& b) const {
    return std::hash<std::string_view>()(common::AsStringView(b));
  }
};

}  // namespace

// The given state becomes base_ as it is; execution happens on the copy that resetCache makes of
// it.
Mempool::Mempool(std::shared_ptr<state::State> st) : base_(std::move(st)) {
  if (!base_) throw common::Panic("Mempool over an absent state");
  list_ = std::make_shared<TxList>();
  resetCache();
}

std::shared_ptr<Mempool> NewMempool(std::shared_ptr<state::State> state) {
  return std::make_shared<Mempool>(std::move(state));
}

std::shared_ptr<state::State> Mempool::GetState() const { return state_; }

state::BlockCache& Mempool::GetCache() { return *cache_; }

void Mempool::resetCache() {
  // The old cache was built over *state_, so it must be gone before the next line lets go of that
  // state.
  cache_.reset();
  state_ = base_->Copy();
  cache_ = std::make_unique<state::BlockCache>(*state_);
  touchedAccounts_.clear();
  touchedNames_.clear();
}

void Mempool::noteTouched(const types::Tx& tx, bool refused) {
  auto addInputs = [&](const types::TxInputs& ins) {
    for (const auto& in : ins) {
      if (in) touchedAccounts_.insert(in->Address);
    }
  };
  // A refused transaction only read its outputs; what it may have changed (a no-code call's
  // fee, an input's public key) belongs to its inputs.
  auto addOutputs = [&](const types::TxOutputs& outs) {
    if (refused) return;
    for (const auto& out : outs) {
      if (out) touchedAccounts_.insert(out->Address);
    }
  };
  if (const auto* t = dynamic_cast<const types::SendTx*>(&tx)) {
    addInputs(t->Inputs);
    addOutputs(t->Outputs);
  } else if (const auto* t = dynamic_cast<const types::CallTx*>(&tx)) {
    if (t->Input) touchedAccounts_.insert(t->Input->Address);
    if (!refused && !t->Address.empty()) touchedAccounts_.insert(t->Address);
  } else if (const auto* t = dynamic_cast<const types::NameTx*>(&tx)) {
    if (t->Input) touchedAccounts_.insert(t->Input->Address);
    if (!refused) touchedNames_.insert(t->Name);
  } else if (const auto* t = dynamic_cast<const types::BondTx*>(&tx)) {
    addInputs(t->Inputs);
    addOutputs(t->UnbondTo);
  }
  // Unbond, rebond and dupeout change only validator records and sets, which live in state_.
}

TxSnapshot Mempool::snapshot() {
  // Hands out the list itself, not a copy. The flag makes the next AddTx copy before it appends,
  // so several snapshots with no addition between them share one list.
  listShared_ = true;
  return list_;
}

common::Error Mempool::AddTx(std::shared_ptr<types::Tx> tx) {
  if (!tx) throw common::Panic("AddTx of an absent transaction");
  const logger::Logger& log = Log();
  // Encoded once, outside the lock: the size for the bounds, the key for the reset.
  common::Bytes encoded = binary::BinaryBytes(tx);
  const uint64_t size = encoded.size();
  if (common::Error err = CheckTxBudget(size, TxBudgetGas(*tx))) {
    log.Debug("AddTx() error", "tx", *tx, "error", err);
    return err;
  }
  common::Bytes key = binary::Sha256(encoded);

  std::scoped_lock lock(mtx_);
  // Compares with the room left so that no sum can overflow; bytes_ stays within the bound because
  // this check precedes each addition. With 16,777,000 of the 16,777,216 bytes used, 216 are left:
  // a transaction of 216 bytes passes and one of 217 is refused.
  if (txs_.size() >= kMaxPoolTxs || size > kMaxPoolBytes - bytes_) {
    log.Debug("AddTx() error", "tx", *tx, "error", ErrMempoolFull);
    return ErrMempoolFull;
  }
  if (common::Error err = state::ExecTx(*cache_, tx, false, nullptr)) {
    log.Debug("AddTx() error", "tx", *tx, "error", err);
    noteTouched(*tx, true);
    return err;
  }
  log.Debug("AddTx() success", "tx", *tx);
  noteTouched(*tx, false);
  // Copy on write: the first addition after a snapshot pays for copying the list, and later ones
  // append in place until the next snapshot.
  if (listShared_) {
    list_ = std::make_shared<TxList>(*list_);
    listShared_ = false;
  }
  // Must come before the next line, which moves tx away.
  list_->push_back(tx);
  txs_.push_back(entry{std::move(tx), std::move(key), size});
  bytes_ += size;
  return common::Error();
}

TxSnapshot Mempool::GetProposalTxs() {
  std::scoped_lock lock(mtx_);
  // The count only: a full pool written out on every proposal would be megabytes a line.
  Log().Debug("GetProposalTxs:", "txs", static_cast<uint64_t>(list_->size()));
  return snapshot();
}

// Expects a cache just reset, and replays the entries in their old order because later ones may
// rest on earlier ones: if an account's sequence 1 drops out, its sequence 2 fails here as well.
// The list is built anew instead of edited, so snapshots of the old one stay intact and the new
// one starts unshared.
void Mempool::recheck(std::vector<entry> kept, const TxList& oldTxs) {
  const logger::Logger& log = Log();
  std::vector<entry> valid;
  valid.reserve(kept.size());
  auto newList = std::make_shared<TxList>();
  newList->reserve(kept.size());
  bytes_ = 0;
  for (auto& e : kept) {
    common::Error err = state::ExecTx(*cache_, e.tx, false, nullptr);
    noteTouched(*e.tx, static_cast<bool>(err));
    if (err) {
      log.Debug("Filter out, no longer valid", "tx", *e.tx, "error", err);
      continue;
    }
    log.Debug("Filter in, valid", "tx", *e.tx);
    bytes_ += e.bytes;
    newList->push_back(e.tx);
    valid.push_back(std::move(e));
  }
  // Counts only: both pools written out after every block would be megabytes a line.
  log.Debug("New txs", "txs", static_cast<uint64_t>(newList->size()), "oldTxs",
            static_cast<uint64_t>(oldTxs.size()));
  txs_ = std::move(valid);
  list_ = std::move(newList);
  listShared_ = false;
}

void Mempool::ResetForBlockAndState(const types::Block& block, std::shared_ptr<state::State> st) {
  if (!st) throw common::Panic("ResetForBlockAndState with an absent state");
  // The block's keys are computed before the lock: additions need not wait for them.
  std::unordered_set<common::Bytes, bytesHash> blockTxHashes;
  if (block.Data) {
    for (const auto& tx : block.Data->Txs) {
      if (tx) blockTxHashes.insert(binary::BinarySha256(tx));
    }
  }
  const logger::Logger& log = Log();
  std::scoped_lock lock(mtx_);
  // Comes before resetCache, which copies base_ to make the new working state.
  base_ = st->Copy();
  resetCache();

  std::shared_ptr<TxList> oldTxs = list_;
  std::vector<entry> kept;
  kept.reserve(txs_.size());
  for (auto& e : txs_) {
    // Matched by hash, since the block may hold the same transaction as a different object.
    if (blockTxHashes.count(e.key) != 0) {
      log.Debug("Filter out, already committed", "tx", *e.tx, "txHash", e.key);
      continue;
    }
    log.Debug("Filter in, still new", "tx", *e.tx, "txHash", e.key);
    kept.push_back(std::move(e));
  }
  recheck(std::move(kept), *oldTxs);
}

void Mempool::RemoveTxs(const TxList& txs) {
  if (txs.empty()) return;
  // Matched by object identity: an equal transaction held in another object is not dropped.
  std::unordered_set<const types::Tx*> drop;
  for (const auto& tx : txs) drop.insert(tx.get());
  const logger::Logger& log = Log();
  std::scoped_lock lock(mtx_);
  std::vector<entry> kept;
  kept.reserve(txs_.size());
  bool removed = false;
  for (auto& e : txs_) {
    if (drop.count(e.tx.get()) != 0) {
      log.Debug("Filter out, refused by the block", "tx", *e.tx, "txHash", e.key);
      removed = true;
      continue;
    }
    kept.push_back(std::move(e));
  }
  // The loop moved the entries out of txs_, so they go back even though nothing was dropped.
  // Cache, list and byte total still fit them, which saves a recheck.
  if (!removed) {
    txs_ = std::move(kept);
    return;
  }
  std::shared_ptr<TxList> oldTxs = list_;
  resetCache();
  recheck(std::move(kept), *oldTxs);
}

std::shared_ptr<account::Account> Mempool::GetAccount(common::ByteSpan address) {
  std::scoped_lock lock(mtx_);
  std::shared_ptr<account::Account> acc;
  if (touchedAccounts_.find(address) != touchedAccounts_.end()) {
    acc = cache_->GetAccount(address);
    // The cache's own entry: hand out a copy.
    if (acc) acc = std::make_shared<account::Account>(*acc);
  } else {
    // No pooled transaction reached this account, so the committed state has it as the
    // cache would, and asking it leaves no entry behind.
    acc = state_->GetAccount(address);
  }
  return acc;
}

std::unique_ptr<MempoolView> Mempool::CopyView() {
  std::scoped_lock lock(mtx_);
  auto view = std::make_unique<MempoolView>();
  // Starts from the committed state and lays the pool's effects over it: the validator sets, which
  // pooled transactions change directly in state_, then accounts and names from the cache.
  // Accounts and names go in as copies, so edits to the view cannot reach the pool's entries.
  view->State = base_->Copy();
  view->State->BondedValidators = state_->BondedValidators->Copy();
  view->State->LastBondedValidators = state_->LastBondedValidators->Copy();
  view->State->UnbondingValidators = state_->UnbondingValidators->Copy();
  view->Cache = std::make_unique<state::BlockCache>(*view->State);
  for (const auto& addr : touchedAccounts_) {
    // A touched address may have no account, such as the input of a call refused for an unknown
    // sender; it is skipped.
    if (auto acc = cache_->GetAccount(addr)) {
      view->Cache->UpdateAccount(std::make_shared<account::Account>(*acc));
    }
  }
  for (const auto& name : touchedNames_) {
    if (auto entry = cache_->GetNameRegEntry(name)) {
      // The cache lacks the name but the committed state has it, so a pooled transaction removed
      // it and the view must repeat the removal. A name absent from both needs nothing.
      view->Cache->UpdateNameRegEntry(std::make_shared<types::NameRegEntry>(*entry));
    } else if (view->State->GetNameRegEntry(name)) {
      view->Cache->RemoveNameRegEntry(name);
    }
  }
  return view;
}

size_t Mempool::Size() {
  std::scoped_lock lock(mtx_);
  return txs_.size();
}

uint64_t Mempool::Bytes() {
  std::scoped_lock lock(mtx_);
  return bytes_;
}

}  // namespace mempool
