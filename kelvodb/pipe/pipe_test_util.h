// A small node for tests of the pipe and the API on top of it: a one-validator chain whose
// blocks are executed and stored, a real pool over its state, fakes of the consensus reader
// and the switch, and the engine configuration the pipe reads.
#pragma once

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/binary/codec.h"
#include "engine/blockchain/store.h"
#include "engine/common/temp_dir.h"
#include "engine/config/config.h"
#include "engine/db/mem_db.h"
#include "engine/events/event_switch.h"
#include "engine/init/init.h"
#include "engine/mempool/mempool.h"
#include "engine/state/exec_test_util.h"
#include "engine/state/genesis.h"
#include "kelvodb/pipe/pipe.h"

namespace kelvodb::pipe::testing {

using state::testing::Addr;
using state::testing::kChain;
using state::testing::Key;

class FakeConsensus final : public ConsensusReader {
 public:
  std::shared_ptr<state::State> GetState() override {
    std::scoped_lock lock(mu);
    return committed->Copy();
  }
  ::consensus::RoundState GetRoundState() override {
    std::scoped_lock lock(mu);
    return round;
  }
  std::mutex mu;
  std::shared_ptr<state::State> committed;  // saved
  ::consensus::RoundState round;
};

class FakePool final : public PoolAccess {
 public:
  explicit FakePool(std::shared_ptr<mempool::Mempool> p) : pool(std::move(p)) {}
  std::shared_ptr<account::Account> GetAccount(common::ByteSpan address) override {
    return pool->GetAccount(address);
  }
  std::unique_ptr<mempool::MempoolView> CopyView() override { return pool->CopyView(); }
  common::Error BroadcastTx(std::shared_ptr<types::Tx> tx) override {
    ++broadcasts;
    return pool->AddTx(std::move(tx));
  }
  std::vector<std::shared_ptr<types::Tx>> ProposalTxs() override {
    auto txs = pool->GetProposalTxs();
    return txs ? *txs : std::vector<std::shared_ptr<types::Tx>>{};
  }
  std::shared_ptr<mempool::Mempool> pool;
  int broadcasts = 0;
};

class FakeNet final : public NetReader {
 public:
  std::vector<std::string> Listeners() override { return listeners; }
  std::vector<PeerInfo> Peers() override { return peers; }
  std::vector<std::string> listeners;
  std::vector<PeerInfo> peers;
};

// Process-wide start-up for these tests: modules, and a configuration naming the chain, the
// genesis file, version and moniker. The genesis has accounts 1 (1000000) and 2 (500) and
// validator key 9.
inline const std::string& GenesisPath() {
  static std::string* path = [] {
    init::InitModules();
    Init();
    static common::TempDir dir;
    state::GenesisDoc doc;
    doc.ChainID = kChain;
    doc.GenesisTime = common::Time::FromUnixNano(1'000'000'000'000'000'000);
    doc.Accounts.push_back({Addr(1), 1000000});
    doc.Accounts.push_back({Addr(2), 500});
    state::GenesisValidator v;
    v.PubKey = state::testing::EdKey(9);
    v.Amount = 10;
    v.UnbondTo.push_back({Addr(9), 10});
    doc.Validators.push_back(v);
    auto* p = new std::string(dir.Path() + "/genesis.json");
    std::ofstream(*p) << binary::JSONString(doc);
    auto c = std::make_shared<config::MapConfig>();
    c->Set("chain_id", std::string(kChain));
    c->Set("genesis_file", *p);
    c->Set("version", std::string("0.3.0"));
    c->Set("moniker", std::string("test-moniker"));
    c->Set("db_backend", std::string("memdb"));
    c->Set("db_dir", dir.Path() + "/data");
    c->Set("log_level", std::string("error"));
    config::ApplyConfig(c);
    return p;
  }();
  return *path;
}

struct TestNode {
  TestNode() {
    const std::string& path = GenesisPath();
    auto st = state::MakeGenesisStateFromFile(db::NewMemDB(), path);
    st->Save();
    genesisHash = st->Hash();
    consensus = std::make_shared<FakeConsensus>();
    consensus->committed = st;
    pool = std::make_shared<FakePool>(mempool::NewMempool(st->Copy()));
    store = blockchain::NewBlockStore(db::NewMemDB());
    net = std::make_shared<FakeNet>();
    evsw = std::make_shared<events::EventSwitch>();
    evsw->Start();
  }

  NodeParts Parts() const { return NodeParts{consensus, pool, store, net, evsw}; }

  // Executes and stores n more blocks (with txs in the first of them), and gives the pool
  // the new state.
  void Commit(int n, std::vector<std::shared_ptr<types::Tx>> txs = {}) {
    auto keys = state::testing::ValidatorKeys({9});
    for (int i = 0; i < n; ++i) {
      std::shared_ptr<state::State> st = consensus->GetState();
      auto block = state::testing::NextBlock(*st, keys, i == 0 ? txs : decltype(txs){});
      if (common::Error err = state::testing::Apply(*st, *block)) {
        throw common::Panic("test block refused: " + err.Message());
      }
      auto parts = block->MakePartSet();
      store->SaveBlock(*block, *parts, types::Validation{});
      {
        std::scoped_lock lock(consensus->mu);
        consensus->committed = st;
      }
      pool->pool->ResetForBlockAndState(*block, st->Copy());
    }
  }

  // Installs an account with code (and the balance) in the committed state.
  void SetContract(const common::Bytes& address, const common::Bytes& code) {
    std::shared_ptr<state::State> st = consensus->GetState();
    account::Account acc;
    acc.Address = address;
    acc.Code = code;
    acc.Balance = 1;
    st->UpdateAccount(acc);
    st->Save();
    std::scoped_lock lock(consensus->mu);
    consensus->committed = st;
  }

  common::Bytes genesisHash;
  std::shared_ptr<FakeConsensus> consensus;
  std::shared_ptr<FakePool> pool;
  std::shared_ptr<blockchain::BlockStore> store;
  std::shared_ptr<FakeNet> net;
  std::shared_ptr<events::EventSwitch> evsw;
};

}  // namespace kelvodb::pipe::testing
