#include "engine/state/sig_checks.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/account/signable.h"
#include "engine/common/thread_pool.h"
#include "engine/config/config.h"
#include "engine/state/flat_index.h"
#include "engine/types/tx.h"
#include "engine/types/vote.h"

namespace state {

namespace {

thread_local const SignatureChecks* tChecks = nullptr;

// Never destroyed: blocks may execute until the process ends.
common::ThreadPool& verifyPool() {
  static common::ThreadPool* pool = new common::ThreadPool(0);
  return *pool;
}

constexpr size_t kMaxVerifyThreads = 64;

}  // namespace

struct SignatureChecks::Shared {
  enum : int { kPending, kRunning, kDone, kTaken };

  // One signature and what it is expected to be checked against.
  struct Slot {
    const account::Signature* sig = nullptr;
    size_t job = 0;
    int msg = 0;          // which of the job's sign bytes
    bool hasKey = false;  // a key known when listed:
    std::array<uint8_t, account::kPubKeySize> key{};
    const types::TxInput* input = nullptr;      // else the input whose account names the key
    std::shared_ptr<account::PubKey> inputKey;  // and the key the input carried when listed
    // Written by the job's runner before the job is marked done.
    common::Bytes checkedKey;
    bool checked = false;
    bool ok = false;
  };
  // The signatures that share sign bytes, checked by one runner.
  struct Job {
    const types::Commit* commit = nullptr;  // a commit of the validation, or
    const types::Tx* tx = nullptr;          // a transaction
    size_t firstSlot = 0, slots = 0;
    size_t firstRead = 0, reads = 0;
    common::Bytes msgs[2];  // written by the runner
    std::atomic<int> state{kPending};
  };

  // An account a job reads ahead from the state, which the apply then takes instead of
  // walking the tree itself.
  struct Read {
    size_t job = 0;
    common::ByteSpan address;                  // in the transaction, which nothing changes
    std::shared_ptr<account::Account> stored;  // written by the runner; null: no account
    bool ok = false;                           // written by the runner: stored is the read
  };
  State* state;
  const types::Block* block;
  std::string chainID;
  std::vector<Slot> slots;
  std::unique_ptr<Job[]> jobs;  // one allocation: a job per commit and per transaction at most
  size_t jobCount = 0;
  FlatIndex bySig;  // signature -> slots
  std::vector<Read> reads;
  FlatIndex readOf;        // address -> reads
  bool readsValid = true;  // until the apply changes the accounts tree; its thread only

  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};

  static size_t sigHash(const account::Signature* sig) {
    const uint64_t p = reinterpret_cast<uintptr_t>(sig);
    return static_cast<size_t>((p >> 4) * 0x9E3779B97F4A7C15ULL >> 16);
  }
  size_t findRead(common::ByteSpan address) const {
    return readOf.Find(HashBytes(address.data(), address.size()),
                       [&](size_t k) { return common::SameBytes(reads[k].address, address); });
  }
  // At least as many as the signatures or the addresses the transactions bring.
  size_t namedBound() const {
    size_t n = 0;
    for (const auto& txp : block->Data->Txs) {
      if (const auto* t = dynamic_cast<const types::SendTx*>(txp.get())) {
        n += t->Inputs.size() + t->Outputs.size();
      } else if (const auto* t = dynamic_cast<const types::BondTx*>(txp.get())) {
        n += t->Inputs.size() + 1;
      } else {
        n += 2;
      }
    }
    return n;
  }

  Job& newJob() {
    Job& j = jobs[jobCount++];
    j.firstSlot = slots.size();
    j.firstRead = reads.size();
    return j;
  }
  void addSlot(Job& j, const account::Signature* sig, int msg,
               const std::optional<common::ByteSpan>& key, const types::TxInput* input = nullptr) {
    if (sig == nullptr ||
        !bySig.Insert(sigHash(sig), slots.size(), [&](size_t k) { return slots[k].sig == sig; })
             .second) {
      return;
    }
    Slot s;
    s.sig = sig;
    s.job = jobCount - 1;
    s.msg = msg;
    if (key && key->size() == s.key.size()) {
      s.hasKey = true;
      std::copy(key->begin(), key->end(), s.key.begin());
    }
    if (input != nullptr) {
      s.input = input;
      s.inputKey = input->PubKey;
    }
    slots.push_back(std::move(s));
    ++j.slots;
  }
  void addInputs(Job& j, const types::TxInputs& ins) {
    for (const auto& in : ins) {
      if (!in) continue;
      addSlot(j, in->Signature.get(), 0, std::nullopt, in.get());
      addRead(in->Address);
    }
  }
  // Lists a read of the account at address for the last job, unless a job lists it already.
  void addRead(const common::Bytes& address) {
    const common::ByteSpan a(address);
    if (a.size() != 20) return;
    if (!readOf
             .Insert(HashBytes(a.data(), a.size()), reads.size(),
                     [&](size_t k) { return common::SameBytes(reads[k].address, a); })
             .second) {
      return;
    }
    reads.push_back(Read{jobCount - 1, a, nullptr});
  }
  // The key of a validator in the bonded or else the unbonding set, as the apply looks it up.
  std::optional<common::Bytes> validatorKey(const common::Bytes& address, bool bonded,
                                            bool unbonding) const {
    if (bonded) {
      if (auto [i, v] = state->BondedValidators->GetByAddress(address); v) return v->PubKey.bytes;
    }
    if (unbonding) {
      if (auto [i, v] = state->UnbondingValidators->GetByAddress(address); v) {
        return v->PubKey.bytes;
      }
    }
    return std::nullopt;
  }

  static std::optional<common::ByteSpan> span(const std::optional<common::Bytes>& b) {
    if (!b) return std::nullopt;
    return common::ByteSpan(*b);
  }

  void list() {
    const types::Header& header = *block->Header;
    const size_t txCount = block->Data->Txs.size();
    jobs = std::make_unique<Job[]>(block->Validation->Commits.size() + txCount);
    slots.reserve(block->Validation->Commits.size() + txCount);
    bySig.Reset(block->Validation->Commits.size() + namedBound());
    reads.reserve(2 * txCount);
    readOf.Reset(namedBound());
    const auto& commits = block->Validation->Commits;
    const ValidatorSet& lastBonded = *state->LastBondedValidators;
    if (header.Height > 1 && commits.size() == lastBonded.Size()) {
      for (size_t i = 0; i < commits.size(); ++i) {
        if (commits[i].IsZero()) continue;
        Job& j = newJob();
        j.commit = &commits[i];
        addSlot(j, &commits[i].Signature, 0,
                common::ByteSpan(lastBonded.Validators[i]->PubKey.bytes));
      }
    }
    for (const auto& txp : block->Data->Txs) {
      const types::Tx* tx = txp.get();
      if (tx == nullptr) continue;
      Job& j = newJob();
      j.tx = tx;
      const size_t firstRead = reads.size();
      if (const auto* t = dynamic_cast<const types::SendTx*>(tx)) {
        addInputs(j, t->Inputs);
        for (const auto& out : t->Outputs) {
          if (out) addRead(out->Address);
        }
      } else if (const auto* t = dynamic_cast<const types::CallTx*>(tx)) {
        if (t->Input) {
          addSlot(j, t->Input->Signature.get(), 0, std::nullopt, t->Input.get());
          addRead(t->Input->Address);
        }
        addRead(t->Address);
      } else if (const auto* t = dynamic_cast<const types::NameTx*>(tx)) {
        if (t->Input) {
          addSlot(j, t->Input->Signature.get(), 0, std::nullopt, t->Input.get());
          addRead(t->Input->Address);
        }
      } else if (const auto* t = dynamic_cast<const types::BondTx*>(tx)) {
        addInputs(j, t->Inputs);
        addSlot(j, &t->Signature, 0, common::ByteSpan(t->PubKey.bytes));
      } else if (const auto* t = dynamic_cast<const types::UnbondTx*>(tx)) {
        addSlot(j, &t->Signature, 0, span(validatorKey(t->Address, true, false)));
      } else if (const auto* t = dynamic_cast<const types::RebondTx*>(tx)) {
        addSlot(j, &t->Signature, 0, span(validatorKey(t->Address, false, true)));
      } else if (const auto* t = dynamic_cast<const types::DupeoutTx*>(tx)) {
        std::optional<common::Bytes> key = validatorKey(t->Address, true, true);
        addSlot(j, &t->VoteA.Signature, 0, span(key));
        addSlot(j, &t->VoteB.Signature, 1, span(key));
      }
      j.reads = reads.size() - firstRead;
      if (j.slots == 0 && j.reads == 0) {
        j.tx = nullptr;  // nothing to check or read: the slot is taken again
        --jobCount;
      }
    }
  }

  void runJob(Job& j) {
    if (j.commit != nullptr) {
      const types::Header& header = *block->Header;
      types::Vote vote;
      vote.Height = header.Height - 1;
      vote.Round = j.commit->Round;
      vote.Type = types::VoteTypeCommit;
      vote.BlockHash = header.LastBlockHash;
      vote.BlockParts = header.LastBlockParts;
      j.msgs[0] = account::SignBytes(chainID, vote);
    } else if (const auto* d = dynamic_cast<const types::DupeoutTx*>(j.tx)) {
      j.msgs[0] = account::SignBytes(chainID, d->VoteA);
      j.msgs[1] = account::SignBytes(chainID, d->VoteB);
    } else {
      j.msgs[0] = account::SignBytes(chainID, *j.tx);
    }
    for (size_t k = j.firstRead; k < j.firstRead + j.reads; ++k) {
      reads[k].stored = state->StoredAccount(reads[k].address);
      reads[k].ok = true;
    }
    for (size_t k = j.firstSlot; k < j.firstSlot + j.slots; ++k) {
      Slot& s = slots[k];
      std::shared_ptr<account::PubKey> key;
      if (s.hasKey) {
        key = std::make_shared<account::PubKeyEd25519>(common::Bytes(s.key.begin(), s.key.end()));
      } else if (s.input != nullptr) {
        // The key the apply will find: the account's, or the one the input brings to an
        // account that has none yet.
        std::shared_ptr<account::Account> acc = storedFor(j, s.input->Address);
        key = acc && acc->PubKey ? acc->PubKey : s.inputKey;
      }
      const auto* ed = dynamic_cast<const account::PubKeyEd25519*>(key.get());
      if (ed == nullptr) continue;
      s.ok = ed->VerifyBytes(j.msgs[s.msg], s.sig);
      s.checkedKey = ed->bytes;
      s.checked = true;
    }
  }

  // The stored account at address as job j's runner sees it: its own read, else the tree's.
  std::shared_ptr<account::Account> storedFor(const Job& j, const common::Bytes& address) const {
    if (const size_t k = findRead(address); k != SIZE_MAX) {
      if (k >= j.firstRead && k < j.firstRead + j.reads) return reads[k].stored;
    }
    return state->StoredAccount(address);
  }

  // The stored account at address as read ahead, when a runner has read it; the outer
  // optional is empty when it has not.
  std::optional<std::shared_ptr<account::Account>> readAhead(common::ByteSpan address) const {
    if (!readsValid || stop.load(std::memory_order_relaxed)) return std::nullopt;
    const size_t k = findRead(address);
    if (k == SIZE_MAX) return std::nullopt;
    const Read& r = reads[k];
    if (jobs[r.job].state.load(std::memory_order_acquire) != kDone || !r.ok) return std::nullopt;
    return r.stored;
  }

  // Runs the next job nobody took yet; false when none is left.
  bool runNext() {
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= jobCount) return false;
      Job& j = jobs[i];
      int expected = kPending;
      if (!j.state.compare_exchange_strong(expected, kRunning)) continue;
      try {
        runJob(j);
      } catch (...) {
        // The apply meets the same failure itself when it checks these signatures inline.
        for (size_t k = j.firstSlot; k < j.firstSlot + j.slots; ++k) slots[k].checked = false;
        for (size_t k = j.firstRead; k < j.firstRead + j.reads; ++k) reads[k].ok = false;
      }
      j.state.store(kDone, std::memory_order_release);
      j.state.notify_all();
      return true;
    }
  }

  // The loop of one helper: jobs in block order until none is left or the block is done.
  void help() {
    running.fetch_add(1);
    while (!stop.load() && runNext()) {
    }
    if (running.fetch_sub(1) == 1) running.notify_all();
  }

  bool verify(const account::PubKey& key, common::ByteSpan msg, const account::Signature* sig) {
    const size_t at = bySig.Find(sigHash(sig), [&](size_t k) { return slots[k].sig == sig; });
    if (at == SIZE_MAX) return key.VerifyBytes(msg, sig);
    const Slot& s = slots[at];
    Job& j = jobs[s.job];
    int st = j.state.load(std::memory_order_acquire);
    if (st == kPending && j.state.compare_exchange_strong(st, kTaken)) {
      return key.VerifyBytes(msg, sig);
    }
    // A helper is on it. Waiting costs this thread its place on a busy machine, and a helper
    // that lost its own may take milliseconds: spin briefly, then make the checks still
    // waiting for a helper, and sleep only when none is left.
    for (int spins = 0; st == kRunning; ++spins) {
      if (spins < 1024) {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
      } else if (!runNext()) {
        j.state.wait(kRunning, std::memory_order_acquire);
      }
      st = j.state.load(std::memory_order_acquire);
    }
    if (st == kDone && s.checked && common::SameBytes(j.msgs[s.msg], msg)) {
      const auto* ed = dynamic_cast<const account::PubKeyEd25519*>(&key);
      if (ed != nullptr && common::SameBytes(ed->bytes, s.checkedKey)) return s.ok;
    }
    return key.VerifyBytes(msg, sig);
  }
};

SignatureChecks::SignatureChecks(State& s, const types::Block& block)
    : shared_(std::make_shared<Shared>()) {
  shared_->state = &s;
  shared_->block = &block;
  shared_->chainID = s.ChainID;
  shared_->list();
}

SignatureChecks::~SignatureChecks() {
  Finish();
  // A block's checks are thousands of small allocations: a helper frees them, off the thread
  // that goes on with the block.
  if (started_) verifyPool().Submit([sh = std::move(shared_)]() mutable { sh.reset(); });
}

void SignatureChecks::Start(size_t helpers) {
  helpers = std::min(helpers, shared_->jobCount);
  if (helpers == 0) return;
  verifyPool().Grow(helpers);
  started_ = true;
  for (size_t i = 0; i < helpers; ++i) {
    verifyPool().Submit([sh = shared_] {
      // A task that starts after Finish finds stop set and leaves at once.
      sh->help();
    });
  }
}

void SignatureChecks::Finish() {
  shared_->stop.store(true);
  // A helper counts itself running before it looks at stop, so once none is counted, none
  // will read the state or the block again.
  for (int r; (r = shared_->running.load()) != 0;) shared_->running.wait(r);
}

bool SignatureChecks::Verify(const account::PubKey& key, common::ByteSpan msg,
                             const account::Signature* sig) const {
  return shared_->verify(key, msg, sig);
}

size_t SignatureChecks::Size() const { return shared_->slots.size(); }

std::optional<std::shared_ptr<account::Account>> SignatureChecks::ReadAhead(
    const State& s, common::ByteSpan address) const {
  if (&s != shared_->state) return std::nullopt;
  return shared_->readAhead(address);
}

void SignatureChecks::AccountsChanging(const State& s) const {
  if (&s == shared_->state) shared_->readsValid = false;
}

ScopedSignatureChecks::ScopedSignatureChecks(const SignatureChecks* checks) : previous_(tChecks) {
  tChecks = checks;
}

ScopedSignatureChecks::~ScopedSignatureChecks() { tChecks = previous_; }

size_t DefaultVerifyHelpers() {
  if (config::ConfigPtr c = config::GlobalConfig(); c && c->IsSet("exec_verify_threads")) {
    const int64_t n = c->GetInt("exec_verify_threads");
    if (n > 0) return std::min<size_t>(static_cast<size_t>(n), kMaxVerifyThreads) - 1;
  }
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min<size_t>(cores, 8) - 1;
}

namespace detail {

void runOnHelpers(std::vector<std::function<void()>>& tasks, size_t helpers) {
  struct Group {
    std::vector<std::function<void()>>* tasks;  // read only while running > 0
    size_t count = 0;
    std::atomic<size_t> next{0};
    std::atomic<int> running{0};
    std::vector<std::exception_ptr> errors;
    void run() {
      for (size_t i; (i = next.fetch_add(1)) < count;) {
        try {
          (*tasks)[i]();
        } catch (...) {
          errors[i] = std::current_exception();
        }
      }
    }
  };
  auto g = std::make_shared<Group>();
  g->tasks = &tasks;
  g->count = tasks.size();
  g->errors.resize(tasks.size());
  helpers = std::min(helpers, tasks.empty() ? 0 : tasks.size() - 1);
  if (helpers > 0) verifyPool().Grow(helpers);
  for (size_t i = 0; i < helpers; ++i) {
    verifyPool().Submit([g] {
      g->running.fetch_add(1);
      g->run();
      if (g->running.fetch_sub(1) == 1) g->running.notify_all();
    });
  }
  g->run();
  // Every task is taken: wait for the helpers still running one. A helper that starts later
  // finds none left and touches nothing but the group.
  for (int r; (r = g->running.load()) != 0;) g->running.wait(r);
  for (const auto& e : g->errors) {
    if (e) std::rethrow_exception(e);
  }
}

bool verifySignature(const account::PubKey& key, common::ByteSpan msg,
                     const account::Signature* sig) {
  if (tChecks != nullptr) return tChecks->Verify(key, msg, sig);
  return key.VerifyBytes(msg, sig);
}

std::optional<std::shared_ptr<account::Account>> readAhead(const State& s,
                                                           common::ByteSpan address) {
  if (tChecks == nullptr) return std::nullopt;
  return tChecks->ReadAhead(s, address);
}

void accountsChanging(const State& s) {
  if (tChecks != nullptr) tChecks->AccountsChanging(s);
}

}  // namespace detail

}  // namespace state
