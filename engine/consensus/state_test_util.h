// Fixtures for the consensus state machine tests: a four-validator genesis in memory, this
// node as one of the validators, the others played by the test through the intake, a fake
// clock, a watcher of the round-step copies and a capture of the log.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/blockchain/store.h"
#include "engine/common/clock.h"
#include "engine/common/temp_dir.h"
#include "engine/consensus/init.h"
#include "engine/consensus/state.h"
#include "engine/db/mem_db.h"
#include "engine/events/event_switch.h"
#include "engine/logger/logger.h"
#include "engine/mempool/init.h"
#include "engine/mempool/mempool.h"
#include "engine/mempool/reactor.h"
#include "engine/state/exec_test_util.h"
#include "engine/state/genesis.h"
#include "engine/state/priv_validator.h"

namespace consensus::testing {

using common::Bytes;
using state::testing::Addr;
using state::testing::EdKey;
using state::testing::kChain;
using state::testing::Key;

// Keeps every log record's level and text; installed once as the root handler.
class LogCapture final : public logger::Handler {
 public:
  static LogCapture& Get() {
    static LogCapture* c = [] {
      auto* h = new LogCapture;
      h->Install();
      return h;
    }();
    return *c;
  }
  // Makes this the root handler again, after a configuration was applied (which replaces it).
  void Install() {
    logger::Root().SetHandler(std::shared_ptr<logger::Handler>(this, [](logger::Handler*) {}));
  }
  void Log(const logger::Record& r) override {
    std::string error;
    for (const logger::Field& f : r.call) {
      if (f.key != "error") continue;
      if (const auto* e = std::get_if<common::Error>(&f.value)) error = e->String();
    }
    std::scoped_lock lock(mu_);
    records_.push_back(entry{r.lvl, std::string(r.msg), std::move(error)});
  }
  void Clear() {
    std::scoped_lock lock(mu_);
    records_.clear();
  }
  // Records with this exact text, at this level.
  size_t Count(logger::Lvl lvl, const std::string& msg) const {
    std::scoped_lock lock(mu_);
    return static_cast<size_t>(std::count_if(records_.begin(), records_.end(), [&](const auto& e) {
      return e.lvl == lvl && e.msg == msg;
    }));
  }
  bool Has(logger::Lvl lvl, const std::string& msg) const { return Count(lvl, msg) > 0; }
  // Whether some record's text starts with prefix.
  bool HasPrefix(const std::string& prefix) const {
    std::scoped_lock lock(mu_);
    return std::any_of(records_.begin(), records_.end(),
                       [&](const auto& e) { return e.msg.rfind(prefix, 0) == 0; });
  }
  // The "error" of the last record with this text, or "" when there is none.
  std::string ErrorOf(const std::string& msg) const {
    std::scoped_lock lock(mu_);
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
      if (it->msg == msg) return it->error;
    }
    return "";
  }

 private:
  mutable std::mutex mu_;
  struct entry {
    logger::Lvl lvl;
    std::string msg;
    std::string error;
  };
  std::vector<entry> records_;
};

// Takes every round-state copy off a NewStepCh and lets the test wait for a step.
class StepWatcher {
 public:
  explicit StepWatcher(common::Channel<RoundState>& ch) : ch_(ch) {
    thread_ = std::thread([this] {
      while (std::optional<RoundState> rs = ch_.Receive()) {
        std::scoped_lock lock(mu_);
        seen_.push_back(*rs);
        cv_.notify_all();
      }
    });
  }
  ~StepWatcher() { Stop(); }
  void Stop() {
    ch_.Close();
    if (thread_.joinable()) thread_.join();
  }
  // Waits (real time) until a copy at (height, round, step) or later has been pushed.
  bool WaitFor(uint64_t height, uint64_t round, RoundStepType step,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return std::any_of(seen_.begin(), seen_.end(), [&](const RoundState& rs) {
        return rs.Height > height || (rs.Height == height &&
                                      (rs.Round > round || (rs.Round == round && rs.Step >= step)));
      });
    });
  }
  size_t Count() const {
    std::scoped_lock lock(mu_);
    return seen_.size();
  }
  std::vector<RoundState> Seen() const {
    std::scoped_lock lock(mu_);
    return seen_;
  }

 private:
  common::Channel<RoundState>& ch_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RoundState> seen_;
  std::thread thread_;
};

// A private validator for the deterministic key i, writing its file at path.
inline std::shared_ptr<state::PrivValidator> PrivValidatorOf(uint8_t i, const std::string& path) {
  auto pv = std::make_shared<state::PrivValidator>();
  pv->Address = Addr(i);
  pv->PubKey = EdKey(i);
  pv->PrivKey = *std::dynamic_pointer_cast<account::PrivKeyEd25519>(Key(i)->PrivKey);
  pv->SetFile(path);
  pv->Save();
  return pv;
}

// A vote of validator `key`, signed.
inline std::shared_ptr<::types::Vote> SignedVote(uint8_t key, uint64_t height, uint64_t round,
                                                 uint8_t type, const Bytes& hash,
                                                 const ::types::PartSetHeader& parts) {
  auto v = std::make_shared<::types::Vote>();
  v->Height = height;
  v->Round = round;
  v->Type = type;
  v->BlockHash = hash;
  v->BlockParts = parts;
  v->Signature = state::testing::EdSign(key, *v);
  return v;
}

// A proposal of (height, round) for the block parts (and POL parts), signed by `key`.
inline std::shared_ptr<consensus::types::Proposal> SignedProposal(
    uint8_t key, uint64_t height, uint64_t round, const ::types::PartSetHeader& blockParts,
    const ::types::PartSetHeader& polParts = ::types::PartSetHeader()) {
  auto p = std::make_shared<consensus::types::Proposal>();
  p->Height = height;
  p->Round = round;
  p->BlockParts = blockParts;
  p->POLParts = polParts;
  p->Signature = state::testing::EdSign(key, *p);
  return p;
}

// A consensus state over a four-validator genesis (keys 1-4, power 1 each, accounts of keys
// 10-19 funded), with this node validating as `self`.
class Chain {
 public:
  // self == 0 picks a validator that is not the first proposer; kProposer picks the first
  // proposer.
  static constexpr uint8_t kNotProposer = 0;
  static constexpr uint8_t kProposer = 0xFF;

  explicit Chain(uint8_t self = kNotProposer, std::vector<uint8_t> validators = {1, 2, 3, 4}) {
    LogCapture::Get().Clear();
    mempool::Init();
    Init();
    std::vector<std::pair<uint8_t, uint64_t>> vals;
    for (uint8_t k : validators) vals.emplace_back(k, 1);
    std::vector<std::pair<uint8_t, uint64_t>> accounts;
    for (uint8_t k = 10; k < 20; ++k) accounts.emplace_back(k, 1'000'000);
    genesis = state::testing::Genesis(accounts, vals);
    genesis->Save();
    keys = state::testing::ValidatorKeys(validators);
    const Bytes first = genesis->BondedValidators->Proposer()->Address;
    if (self == kNotProposer || self == kProposer) {
      for (uint8_t k : validators) {
        if ((Addr(k) == first) == (self == kProposer)) {
          self = k;
          break;
        }
      }
    }
    this->self = self;
    for (uint8_t k : validators) {
      if (k != self) others.push_back(k);
    }
    store = blockchain::NewBlockStore(db::NewMemDB());
    pool = mempool::NewMempool(genesis->Copy());
    reactor = std::make_shared<mempool::MempoolReactor>(pool);
    pv = PrivValidatorOf(self, dir.Join("priv_validator.json"));
    cs = NewConsensusState(genesis, store, reactor);
    cs->SetPrivValidator(pv);
    evsw.Start();
    cs->SetFireable(&evsw);
    watcher = std::make_unique<StepWatcher>(cs->NewStepCh());
  }
  ~Chain() {
    cs->Stop();
    watcher->Stop();
  }

  // The key of the proposer of the current round.
  uint8_t Proposer() const {
    Bytes addr = cs->GetRoundState().Validators->Proposer()->Address;
    return keys.at(addr);
  }
  // The next block on the node's current state, proposed with txs, and its parts.
  std::pair<std::shared_ptr<::types::Block>, std::shared_ptr<::types::PartSet>> NextBlock(
      std::vector<std::shared_ptr<::types::Tx>> txs = {}) {
    std::shared_ptr<state::State> s = cs->GetState();
    auto b = state::testing::NextBlock(*s, keys, std::move(txs));
    return {b, b->MakePartSet()};
  }
  // Proposal and every part of the block, as the round's proposer sends them.
  void Propose(uint64_t height, uint64_t round, const ::types::PartSet& parts) {
    ASSERT_TRUE(cs->SetProposal(SignedProposal(Proposer(), height, round, parts.Header())).IsNil());
    for (uint64_t i = 0; i < parts.Total(); ++i) {
      auto [added, err] = cs->AddProposalBlockPart(height, round, parts.GetPart(i));
      ASSERT_TRUE(err.IsNil()) << err.String();
    }
  }
  // Votes of the given validators, each from its own thread, all at once.
  void VoteFrom(const std::vector<uint8_t>& from, uint64_t height, uint64_t round, uint8_t type,
                const Bytes& hash, const ::types::PartSetHeader& parts) {
    std::vector<std::thread> threads;
    for (uint8_t k : from) {
      threads.emplace_back([=, this] {
        AddVoteResult r = cs->AddVote(Addr(k), SignedVote(k, height, round, type, hash, parts));
        EXPECT_TRUE(r.err.IsNil()) << r.err.String();
      });
    }
    for (auto& t : threads) t.join();
  }

  common::TempDir dir{"kelvodb-consensus"};
  std::shared_ptr<state::State> genesis;
  state::testing::KeyMap keys;
  uint8_t self = 0;
  std::vector<uint8_t> others;
  std::shared_ptr<blockchain::BlockStore> store;
  std::shared_ptr<mempool::Mempool> pool;
  std::shared_ptr<mempool::MempoolReactor> reactor;
  std::shared_ptr<state::PrivValidator> pv;
  std::shared_ptr<ConsensusState> cs;
  events::EventSwitch evsw;
  std::unique_ptr<StepWatcher> watcher;
};

// Moves the fake clock to the next deadline some thread waits for, once one waits.
inline bool AdvanceToNextTimer(common::FakeClock& clock) {
  for (int i = 0; i < 20000; ++i) {
    if (clock.Waiters() > 0 && clock.AdvanceToNextDeadline()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace consensus::testing
