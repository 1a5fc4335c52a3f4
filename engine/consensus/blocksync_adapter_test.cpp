#include "engine/consensus/blocksync_adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "engine/blockchain/sync_test_util.h"
#include "engine/consensus/init.h"
#include "engine/db/mem_db.h"
#include "engine/mempool/init.h"
#include "engine/mempool/reactor.h"

namespace consensus {
namespace {

using blockchain::testing::TestChain;
using common::Bytes;

const TestChain& chain() {
  static const TestChain* c = new TestChain(8);
  return *c;
}

class BlocksyncAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    mempool::Init();
    blockchain::Init();
    chain();
    syncState_ = blockchain::testing::Genesis();
    store_ = blockchain::NewBlockStore(db::NewMemDB());
    pool_ = mempool::NewMempool(syncState_->Copy());
    cs_ = NewConsensusState(syncState_->Copy(), store_, mempool::NewMempoolReactor(pool_));
    adapter_ = NewBlocksyncAdapter(
        cs_, pool_, [this](std::shared_ptr<state::State> st) { switched_ = std::move(st); });
  }
  common::Error apply(uint64_t h) {
    const blockchain::tools::ChainBlock& b = chain().blocks[h - 1];
    return adapter_->ApplyBlock(syncState_, *store_, *b.Block, *b.Parts, *b.Seen);
  }

  std::shared_ptr<state::State> syncState_;
  std::shared_ptr<blockchain::BlockStore> store_;
  std::shared_ptr<mempool::Mempool> pool_;
  std::shared_ptr<ConsensusState> cs_;
  std::shared_ptr<BlocksyncAdapter> adapter_;
  std::shared_ptr<state::State> switched_;
};

TEST_F(BlocksyncAdapterTest, ReadersSeeEveryBlockWholeAndNeverTheSyncsOwnState) {
  // A reader copying the ledger state as the engine RPC does, all through the sync.
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    const auto& hashes = chain().stateHashes;
    while (!done.load()) {
      std::shared_ptr<state::State> s = cs_->GetState();
      if (s->LastBlockHeight >= hashes.size() || s->Hash() != hashes[s->LastBlockHeight]) ++torn;
      ++reads;
    }
  });
  auto readerMovesOn = [&] {
    const int before = reads.load();
    auto& clock = common::RealClock();
    const auto deadline = clock.Now() + std::chrono::seconds(5);
    while (reads.load() < before + 2 && clock.Now() < deadline) std::this_thread::yield();
  };
  for (uint64_t h = 1; h <= 8; ++h) {
    readerMovesOn();
    ASSERT_TRUE(apply(h).IsNil()) << h;
    EXPECT_EQ(store_->Height(), h);
    EXPECT_EQ(cs_->GetState()->LastBlockHeight, h);
    EXPECT_EQ(cs_->GetState()->Hash(), chain().stateHashes[h]);
    EXPECT_EQ(cs_->GetRoundState().Height, h + 1);
  }
  done.store(true);
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);

  // Later changes to the sync's own state are not what readers hold.
  std::shared_ptr<state::State> seen = cs_->GetState();
  syncState_->LastBlockHeight = 99;
  EXPECT_EQ(cs_->GetState()->LastBlockHeight, 8u);
  EXPECT_EQ(seen->LastBlockHeight, 8u);

  std::shared_ptr<state::State> st = blockchain::testing::Genesis();
  adapter_->SwitchToConsensus(st);
  EXPECT_EQ(switched_, st);
}

TEST_F(BlocksyncAdapterTest, ABlockThatDoesNotExecuteChangesNothingReadersSee) {
  const blockchain::tools::ChainBlock& b2 = chain().blocks[1];  // block 2 on the genesis state
  common::Error err = adapter_->ApplyBlock(syncState_, *store_, *b2.Block, *b2.Parts, *b2.Seen);
  EXPECT_FALSE(err.IsNil());
  EXPECT_EQ(store_->Height(), 0u);
  EXPECT_EQ(cs_->GetState()->LastBlockHeight, 0u);
  EXPECT_EQ(cs_->GetState()->Hash(), chain().stateHashes[0]);
  EXPECT_EQ(cs_->GetRoundState().Height, 1u);
}

TEST_F(BlocksyncAdapterTest, TheMempoolFollowsEverySyncedBlock) {
  // Block 7 commits the first send of account 10; the pool also holds its second.
  const auto& txs7 = chain().blocks[6].Block->Data->Txs;
  ASSERT_EQ(txs7.size(), 1u);
  std::shared_ptr<::types::Tx> committed = txs7[0];
  std::shared_ptr<::types::Tx> next =
      state::testing::Send({{10, 5, 2}}, {{state::testing::Addr(21), 5}});
  ASSERT_TRUE(pool_->AddTx(committed).IsNil());
  ASSERT_TRUE(pool_->AddTx(next).IsNil());

  for (uint64_t h = 1; h <= 6; ++h) ASSERT_TRUE(apply(h).IsNil()) << h;
  EXPECT_EQ(pool_->Size(), 2u);
  ASSERT_TRUE(apply(7).IsNil());
  EXPECT_EQ(*pool_->GetProposalTxs(), (mempool::TxList{next}));
  // The pool checks against the synced state: the committed send is now a replay.
  EXPECT_EQ(pool_->AddTx(committed).String(), "Error invalid sequence. Got 1, expected 3");
}

}  // namespace
}  // namespace consensus
