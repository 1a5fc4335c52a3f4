// Fixtures of the block-sync tests: a chain built offline on a one-validator genesis, nodes
// of one reactor on a switch bound to a loopback address of their own, and a hand-over that
// records what the sync gave consensus.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/blockchain/reactor.h"
#include "engine/blockchain/store.h"
#include "engine/blockchain/tools/chain.h"
#include "engine/common/clock.h"
#include "engine/db/mem_db.h"
#include "engine/p2p/listener.h"
#include "engine/p2p/switch.h"
#include "engine/p2p/switch_test_util.h"
#include "engine/state/exec_test_util.h"

namespace blockchain::testing {

using namespace std::chrono_literals;
using common::Bytes;

// The genesis of every test chain: account 10 with coins, validator key 1.
inline std::shared_ptr<state::State> Genesis() {
  auto s = state::testing::Genesis({{10, 1'000'000}}, {{1, 10}});
  s->Save();
  return s;
}

inline tools::ValidatorKeys Keys() {
  tools::ValidatorKeys keys;
  keys.emplace(state::testing::Addr(1), *std::dynamic_pointer_cast<account::PrivKeyEd25519>(
                                            state::testing::Key(1)->PrivKey));
  return keys;
}

// n blocks in an in-memory store, with a send from account 10 in every 7th block.
struct TestChain {
  std::shared_ptr<BlockStore> store;
  std::shared_ptr<state::State> tip;      // after block n, saved
  std::vector<Bytes> stateHashes;         // [h]: after block h
  std::vector<tools::ChainBlock> blocks;  // [h - 1]: block h

  explicit TestChain(uint64_t n) : store(NewBlockStore(db::NewMemDB())), tip(Genesis()) {
    stateHashes.push_back(tip->Hash());
    uint64_t sequence = 0;
    auto txsAt = [&](uint64_t height) {
      std::vector<std::shared_ptr<::types::Tx>> txs;
      if (height % 7 == 0) {
        txs.push_back(state::testing::Send({{10, 5, ++sequence}}, {{state::testing::Addr(20), 5}}));
      }
      return txs;
    };
    for (uint64_t h = 1; h <= n; ++h) {
      auto made = tools::ExtendChain(*tip, store.get(), Keys(), 1, txsAt);
      blocks.push_back(made[0]);
      stateHashes.push_back(tip->Hash());
    }
  }
};

// A store that counts reads of block parts, over another.
class CountingDB final : public db::DB {
 public:
  explicit CountingDB(db::DBPtr inner) : inner_(std::move(inner)) {}
  void Close() override { inner_->Close(); }
  void Delete(common::ByteSpan key) override { inner_->Delete(key); }
  void DeleteSync(common::ByteSpan key) override { inner_->DeleteSync(key); }
  std::optional<Bytes> Get(common::ByteSpan key) const override {
    if (key.size() > 2 && key[0] == 'P' && key[1] == ':') ++partReads;
    return inner_->Get(key);
  }
  void Print() const override { inner_->Print(); }
  void Set(common::ByteSpan key, common::ByteSpan value) override { inner_->Set(key, value); }
  void SetSync(common::ByteSpan key, common::ByteSpan value) override {
    inner_->SetSync(key, value);
  }
  std::unique_ptr<db::Batch> NewBatch() override { return inner_->NewBatch(); }

  mutable std::atomic<int> partReads{0};

 private:
  db::DBPtr inner_;
};

// Records each block the sync applies and the state it hands over.
class RecordingHandoff final : public ConsensusHandoff {
 public:
  common::Error ApplyBlock(const std::shared_ptr<state::State>& st, BlockStore& store,
                           const ::types::Block& block, const ::types::PartSet& parts,
                           const ::types::Validation& seen) override {
    common::Error err = ApplySyncedBlock(*st, store, block, parts, seen);
    std::scoped_lock lock(mu_);
    if (!err) {
      applied_.push_back(block.Header->Height);
      lastApply_ = common::GetClock().Now();
    }
    return err;
  }
  void SwitchToConsensus(std::shared_ptr<state::State> st) override {
    std::scoped_lock lock(mu_);
    switched_ = std::move(st);
    switchedAt_ = common::GetClock().Now();
    ++switches_;
  }

  // Waits (process clock) until the hand-over came.
  bool WaitSwitched(std::chrono::steady_clock::duration timeout) {
    return p2p::testing::Eventually(
        [&] {
          std::scoped_lock lock(mu_);
          return switched_ != nullptr;
        },
        timeout);
  }
  std::vector<uint64_t> Applied() const {
    std::scoped_lock lock(mu_);
    return applied_;
  }
  std::shared_ptr<state::State> Switched() const {
    std::scoped_lock lock(mu_);
    return switched_;
  }
  int Switches() const {
    std::scoped_lock lock(mu_);
    return switches_;
  }
  // Process-clock time from the last applied block to the hand-over.
  std::chrono::steady_clock::duration CaughtUpFor() const {
    std::scoped_lock lock(mu_);
    return switchedAt_ - lastApply_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<uint64_t> applied_;
  std::shared_ptr<state::State> switched_;
  std::chrono::steady_clock::time_point lastApply_{}, switchedAt_{};
  int switches_ = 0;
};

// A switch on its own loopback address with the given reactors (name, reactor).
struct Host {
  std::unique_ptr<p2p::Switch> sw;
  std::shared_ptr<p2p::Listener> listener;

  Host(const std::string& ip, const std::string& moniker,
       const std::vector<std::pair<std::string, std::shared_ptr<p2p::Reactor>>>& reactors,
       p2p::SwitchConfig cfg = p2p::SwitchConfig())
      : sw(p2p::NewSwitch()) {
    sw->SetConfig(std::move(cfg));
    sw->SetNodeInfo(p2p::testing::Info(moniker));
    for (const auto& [name, r] : reactors) sw->AddReactor(name, r);
    listener = p2p::NewDefaultListener("tcp", ip + ":0", false, p2p::UPNPDiscovery{});
    sw->AddListener(listener);
    sw->Start();
  }
  ~Host() { sw->Stop(); }

  p2p::NetAddress Addr() const {
    return p2p::NewNetAddress(dynamic_cast<p2p::DefaultListener&>(*listener).NetListener()->Addr());
  }
  std::string Key() const { return Addr().IPString(); }
  // Dials other; the peer, or null with a test failure.
  std::shared_ptr<p2p::Peer> Dial(const Host& other) {
    common::Error err;
    auto peer = sw->DialPeerWithAddress(other.Addr(), err);
    EXPECT_TRUE(err.IsNil()) << err.String();
    return peer;
  }
  bool HasPeer(const Host& other) const { return sw->Peers()->Has(other.Key()); }
};

}  // namespace blockchain::testing
