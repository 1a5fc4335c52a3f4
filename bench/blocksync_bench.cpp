// Applying a downloaded block during block sync.
//
// A chain of 100 blocks on a four-validator genesis, each block holding ten signed sends and
// the four commits for the block before it, is built once. Each benchmark replays it on a
// fresh genesis state, one block per iteration:
//   - BM_ExecBlock: bare state::ExecBlock of the block (the floor: what any node pays to apply
//     it, its own commits' four signatures included);
//   - BM_SyncStep: what the pool routine does per block: cut the block into parts, verify it
//     with the next block's commits, execute it, save block and state (LevelDB with
//     synchronous writes under $TMPDIR, as the node does);
//   - BM_SyncStepInMemory: the same on in-memory stores, without the two fsyncs;
//   - BM_SyncStepWithHandoff: the same through the consensus side of the hand-over, which also
//     gives the consensus state a copy and re-checks an (empty) mempool.
// Compare each with BM_ExecBlock of the same run.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/blockchain/reactor.h"
#include "engine/blockchain/store.h"
#include "engine/blockchain/tools/chain.h"
#include "engine/common/temp_dir.h"
#include "engine/consensus/blocksync_adapter.h"
#include "engine/consensus/init.h"
#include "engine/db/level_db.h"
#include "engine/db/mem_db.h"
#include "engine/logger/logger.h"
#include "engine/mempool/init.h"
#include "engine/mempool/mempool.h"
#include "engine/mempool/reactor.h"
#include "engine/state/exec_test_util.h"
#include "engine/state/genesis.h"

namespace {

using state::testing::Addr;

constexpr uint64_t kBlocks = 100;
constexpr uint8_t kFirstAccount = 10;
constexpr int kSendsPerBlock = 10;

std::shared_ptr<state::State> genesis(const db::DBPtr& db) {
  state::testing::Setup();
  state::GenesisDoc doc;
  doc.ChainID = state::testing::kChain;
  doc.GenesisTime = common::Time::FromUnixNano(1'000'000'000'000'000'000);
  for (int i = 0; i < kSendsPerBlock; ++i) {
    doc.Accounts.push_back({Addr(static_cast<uint8_t>(kFirstAccount + i)), 1'000'000'000});
  }
  for (uint8_t k = 1; k <= 4; ++k) {
    state::GenesisValidator v;
    v.PubKey = state::testing::EdKey(k);
    v.Amount = 10;
    v.UnbondTo.push_back({Addr(200), 10});
    doc.Validators.push_back(v);
  }
  auto s = state::MakeGenesisState(db, doc);
  s->Save();
  return s;
}

const std::vector<blockchain::tools::ChainBlock>& chain() {
  static const auto* blocks = [] {
    logger::Root().SetHandler(nullptr);
    consensus::Init();
    mempool::Init();
    blockchain::Init();
    blockchain::tools::ValidatorKeys keys;
    for (uint8_t k = 1; k <= 4; ++k) {
      keys.emplace(Addr(k), *std::dynamic_pointer_cast<account::PrivKeyEd25519>(
                                state::testing::Key(k)->PrivKey));
    }
    auto s = genesis(db::NewMemDB());
    auto txsAt = [](uint64_t height) {
      std::vector<std::shared_ptr<types::Tx>> txs;
      for (int i = 0; i < kSendsPerBlock; ++i) {
        const auto from = static_cast<uint8_t>(kFirstAccount + i);
        txs.push_back(state::testing::Send({{from, 10, height}}, {{Addr(201), 10}}));
      }
      return txs;
    };
    return new std::vector<blockchain::tools::ChainBlock>(
        blockchain::tools::ExtendChain(*s, nullptr, keys, kBlocks, txsAt));
  }();
  return *blocks;
}

// A node at genesis with its stores on disk, or in memory.
struct Replay {
  common::TempDir dir{"blocksync_bench"};
  std::shared_ptr<state::State> st;
  std::shared_ptr<blockchain::BlockStore> store;
  uint64_t next = 0;  // index of the block to apply

  explicit Replay(bool onDisk = true) {
    if (!onDisk) {
      st = genesis(db::NewMemDB());
      store = blockchain::NewBlockStore(db::NewMemDB());
      return;
    }
    common::Error err;
    st = genesis(db::NewLevelDB(dir.Join("state.db"), err));
    if (!err) store = blockchain::NewBlockStore(db::NewLevelDB(dir.Join("blockstore.db"), err));
    if (err) common::Panicf("%s", err.String().c_str());
  }
};

void BM_ExecBlock(benchmark::State& bs) {
  const auto& blocks = chain();
  auto st = genesis(db::NewMemDB());
  uint64_t i = 0;
  for (auto _ : bs) {
    const auto& b = blocks[i];
    if (common::Error err = state::ExecBlock(*st, *b.Block, b.Parts->Header())) {
      bs.SkipWithError(err.String().c_str());
      break;
    }
    if (++i == blocks.size() - 1) {
      bs.PauseTiming();
      st = genesis(db::NewMemDB());
      i = 0;
      bs.ResumeTiming();
    }
  }
}
BENCHMARK(BM_ExecBlock)->UseRealTime();

void syncStep(benchmark::State& bs, bool onDisk) {
  const auto& blocks = chain();
  auto replay = std::make_unique<Replay>(onDisk);
  for (auto _ : bs) {
    const auto& first = *blocks[replay->next].Block;
    const auto& second = *blocks[replay->next + 1].Block;
    auto parts = first.MakePartSet();
    common::Error err = blockchain::VerifySyncedBlock(*replay->st, first, *parts, second);
    if (!err) {
      err = blockchain::ApplySyncedBlock(*replay->st, *replay->store, first, *parts,
                                         *second.Validation);
    }
    if (err) {
      bs.SkipWithError(err.String().c_str());
      break;
    }
    if (++replay->next == blocks.size() - 1) {
      bs.PauseTiming();
      replay = std::make_unique<Replay>(onDisk);
      bs.ResumeTiming();
    }
  }
}

void BM_SyncStep(benchmark::State& bs) { syncStep(bs, true); }
BENCHMARK(BM_SyncStep)->UseRealTime();

// Without the disk: what the step costs beside its two synchronous writes.
void BM_SyncStepInMemory(benchmark::State& bs) { syncStep(bs, false); }
BENCHMARK(BM_SyncStepInMemory)->UseRealTime();

void BM_SyncStepWithHandoff(benchmark::State& bs) {
  const auto& blocks = chain();
  struct Node {
    Replay replay;
    std::shared_ptr<mempool::Mempool> pool;
    std::shared_ptr<consensus::ConsensusState> cs;
    std::shared_ptr<consensus::BlocksyncAdapter> adapter;
    Node() {
      pool = mempool::NewMempool(replay.st->Copy());
      cs = consensus::NewConsensusState(replay.st->Copy(), replay.store,
                                        mempool::NewMempoolReactor(pool));
      adapter = consensus::NewBlocksyncAdapter(cs, pool, [](std::shared_ptr<state::State>) {});
    }
  };
  auto node = std::make_unique<Node>();
  for (auto _ : bs) {
    Replay& r = node->replay;
    const auto& first = *blocks[r.next].Block;
    const auto& second = *blocks[r.next + 1].Block;
    auto parts = first.MakePartSet();
    common::Error err = blockchain::VerifySyncedBlock(*r.st, first, *parts, second);
    if (!err) err = node->adapter->ApplyBlock(r.st, *r.store, first, *parts, *second.Validation);
    if (err) {
      bs.SkipWithError(err.String().c_str());
      break;
    }
    if (++r.next == blocks.size() - 1) {
      bs.PauseTiming();
      node = std::make_unique<Node>();
      bs.ResumeTiming();
    }
  }
}
BENCHMARK(BM_SyncStepWithHandoff)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
