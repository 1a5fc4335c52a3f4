// The pool of unconfirmed transactions.
//
// Every transaction is checked against a private copy of the latest committed state, with
// the effects of all transactions accepted before it held in a block cache (contracts are
// not run), so a transaction is accepted only when it is valid on top of the whole pool.
// The proposer takes the pool's list for a new block; after every committed block the pool
// drops what the block held and re-checks the rest against the new state.
//
// Bounds: at most kMaxPoolTxs transactions and kMaxPoolBytes of their codec forms; beyond
// either AddTx refuses with ErrMempoolFull. A transaction that alone exceeds a block's budget
// (block_budget.h) is refused, since no block could ever hold it.
//
// One lock guards everything. Readers outside the pool use GetAccount (which never grows the
// cache) or CopyView (a private copy to run simulated calls on without the lock); GetCache is
// for callers that hold Lock(). Lock order: the consensus lock before the pool's lock; the
// pool never calls out.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/account/account.h"
#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/state/block_cache.h"
#include "engine/state/inputs_outputs.h"
#include "engine/state/state.h"
#include "engine/types/block.h"
#include "engine/types/tx.h"

namespace mempool {

inline constexpr size_t kMaxPoolTxs = 10000;
inline constexpr uint64_t kMaxPoolBytes = uint64_t{16} << 20;

extern const common::Error ErrMempoolFull;  // "Mempool is full"

using TxList = std::vector<std::shared_ptr<types::Tx>>;
// A list that nobody changes: later additions and resets build new lists.
using TxSnapshot = std::shared_ptr<const TxList>;

// A private copy of the pool's view: a copy of its state with the pool's account and name
// effects in a cache over it. Changing it changes nothing in the pool.
struct MempoolView {
  std::shared_ptr<state::State> State;
  std::unique_ptr<state::BlockCache> Cache;  // over *State; declared after it, destroyed first
};

class Mempool {
 public:
  // A pool over `state` (the node passes a copy of its state), which it keeps and never
  // changes.
  // REQUIRES: state is not null and its trees are saved (a copy of the node's state).
  explicit Mempool(std::shared_ptr<state::State> state);
  Mempool(const Mempool&) = delete;
  Mempool& operator=(const Mempool&) = delete;

  // The pool's state copy, with the validator effects of pooled transactions. Read-only for
  // the caller, and only while holding Lock().
  std::shared_ptr<state::State> GetState() const;
  // The pool's cache. REQUIRES: the caller holds Lock() for as long as it uses it (even a
  // lookup inserts into it).
  state::BlockCache& GetCache();
  // The pool's lock, for GetState and GetCache users.
  std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mtx_); }

  // Checks tx (no contracts) on top of the pool and appends it. Errors: ErrMempoolFull,
  // ErrTxOverBudget, or the transaction's own error from state::ExecTx; a refused
  // transaction changes nothing. REQUIRES: tx is not null.
  common::Error AddTx(std::shared_ptr<types::Tx> tx);
  // The accepted transactions in order of acceptance, as they stand now.
  TxSnapshot GetProposalTxs();
  // Adopts a committed block and the state after it: the pool works on copies of `state`
  // from now on, the block's transactions (by the SHA-256 of their codec form) are dropped and
  // the rest re-checked in order on a fresh cache. REQUIRES: state's trees are saved.
  void ResetForBlockAndState(const types::Block& block, std::shared_ptr<state::State> state);
  // Drops the given transactions (the same objects GetProposalTxs handed out) and re-checks
  // the rest in order on a fresh cache over the pool's committed state, as a reset does.
  // For the proposer, which evicts the transactions a block refuses.
  void RemoveTxs(const TxList& txs);

  // A copy of the account as the pool sees it, or null; unlike a read through GetCache it
  // records nothing in the cache, so clients cannot grow it.
  std::shared_ptr<account::Account> GetAccount(common::ByteSpan address);
  // The pool's view, copied under the lock.
  std::unique_ptr<MempoolView> CopyView();

  size_t Size();
  // Sum of the pooled transactions' codec forms.
  uint64_t Bytes();

 private:
  struct entry {
    std::shared_ptr<types::Tx> tx;
    common::Bytes key;  // BinarySha256 of the codec form
    uint64_t bytes = 0;
  };

  // A fresh state copy and cache over base_, with nothing applied. REQUIRES: mtx_ held.
  void resetCache();
  // Runs the entries on the current cache in order, keeping those that pass, and installs
  // them as the list. REQUIRES: mtx_ held.
  void recheck(std::vector<entry> kept, const TxList& oldTxs);
  // Records the accounts and names a transaction may have changed or read through cache_
  // (for a refused one, only what it may have changed). REQUIRES: mtx_ held.
  void noteTouched(const types::Tx& tx, bool refused);
  // The list as a snapshot, copied only when the last one handed out is still shared.
  // REQUIRES: mtx_ held.
  TxSnapshot snapshot();

  std::mutex mtx_;
  std::shared_ptr<state::State> base_;   // the committed state; never changed
  std::shared_ptr<state::State> state_;  // copy of base_ the pooled transactions ran on
  std::unique_ptr<state::BlockCache> cache_;
  std::vector<entry> txs_;
  uint64_t bytes_ = 0;
  std::shared_ptr<TxList> list_;  // the transactions of txs_; shared with snapshots
  bool listShared_ = false;       // list_ was handed out: copy before changing it
  // Everything a pooled transaction may have read or written through cache_: for any other
  // address or name the cache agrees with base_.
  std::set<common::Bytes, state::BytesLess> touchedAccounts_;
  std::set<std::string> touchedNames_;
};

// Same as the constructor (the system's constructor name).
std::shared_ptr<Mempool> NewMempool(std::shared_ptr<state::State> state);

}  // namespace mempool
