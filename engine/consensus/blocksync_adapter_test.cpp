/*
 * Runs chain blocks through a BlocksyncAdapter wired to a consensus state, a mempool and an
 * in-memory block store, then checks what each of them holds. The adapter advances one sync state
 * in place, while the consensus state and the pool start from copies of it. Blocks have to be
 * applied in height order, because each executes on the state the previous one left. The tests
 * cover a concurrent reader, a block that fails to execute, transactions waiting in the pool, and
 * a validator that is unbonding during the sync.
 */
#include "engine/consensus/blocksync_adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "engine/blockchain/sync_test_util.h"
#include "engine/common/temp_dir.h"
#include "engine/consensus/init.h"
#include "engine/consensus/state_test_util.h"
#include "engine/db/mem_db.h"
#include "engine/mempool/init.h"
#include "engine/mempool/reactor.h"

namespace consensus {
namespace {

using blockchain::testing::TestChain;
using common::Bytes;

// Built on first use and shared by the fixture's tests, so they must not change it. Block h sits
// at blocks[h - 1], whereas stateHashes[h] is the state hash after block h, with the genesis hash
// at index 0.
const TestChain& chain() {
  static const TestChain* c = new TestChain(8);
  return *c;
}

class BlocksyncAdapterTest : public ::testing::Test {
 protected:
  // Nothing here starts cs_, so the adapter hands it a copy of the state after each block. The
  // chain is built after the module start-ups and before any test body, so the reader thread finds
  // it ready.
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
  // Advances syncState_ itself on success: apply(1) leaves the state that apply(2) needs.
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
      // The height is tested first, so an impossible one counts as torn instead of indexing past
      // the hashes. A height paired with another block's hash counts as torn too.
      if (s->LastBlockHeight >= hashes.size() || s->Hash() != hashes[s->LastBlockHeight]) ++torn;
      ++reads;
    }
  });
  // Waits for two more reads, because the first to finish may have begun before the call, while
  // the second must have begun after it. This puts a fresh read between consecutive blocks. After
  // five seconds the wait ends without failing the test, so a stalled reader cannot hang it.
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
    // The round state stands at the height to be decided next, so it reads 9 after block 8.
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
  // The comparison below is of pointers: the callback must receive this very object, not a copy.
  adapter_->SwitchToConsensus(st);
  EXPECT_EQ(switched_, st);
}

TEST_F(BlocksyncAdapterTest, ABlockThatDoesNotExecuteChangesNothingReadersSee) {
  // The adapter returns the execution error before it touches the consensus state or the pool, so
  // height, hash and round state all stay at genesis.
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
  // Spends 5 from account 10 with sequence 2, so it is valid only after the send in block 7, which
  // has sequence 1.
  std::shared_ptr<::types::Tx> next =
      state::testing::Send({{10, 5, 2}}, {{state::testing::Addr(21), 5}});
  ASSERT_TRUE(pool_->AddTx(committed).IsNil());
  ASSERT_TRUE(pool_->AddTx(next).IsNil());

  for (uint64_t h = 1; h <= 6; ++h) ASSERT_TRUE(apply(h).IsNil()) << h;
  // Blocks 1 to 6 contain neither send, so both survive each re-check.
  EXPECT_EQ(pool_->Size(), 2u);
  ASSERT_TRUE(apply(7).IsNil());
  EXPECT_EQ(*pool_->GetProposalTxs(), (mempool::TxList{next}));
  // The pool checks against the synced state: the committed send is now a replay.
  EXPECT_EQ(pool_->AddTx(committed).String(), "Error invalid sequence. Got 1, expected 3");
}

// A validator that is unbonding while its node syncs: the synced heights are decided
// already, so none of them costs a signature or a pooled RebondTx; the hand-over's update
// enters the first live height, and the rebond happens there, once.
TEST(BlocksyncAdapterRebondTest, SyncedHeightsSignNoRebondAndTheHandOverRebondsOnce) {
  Init();
  mempool::Init();
  blockchain::Init();
  using logger::Lvl;
  using testing::LogCapture;
  // Validator 1 makes the chain; validator 2 was bonded and is unbonding from the start.
  auto genesis = state::testing::Genesis({{10, 1'000'000}}, {{1, 10}, {2, 1}});
  // Moves validator 2 from the bonded to the unbonding set before any block is made, leaving
  // validator 1 as the only bonded one.
  auto [removed, ok] = genesis->BondedValidators->Remove(state::testing::Addr(2));
  ASSERT_TRUE(ok);
  ASSERT_TRUE(genesis->UnbondingValidators->Add(*removed));
  genesis->Save();
  // ExtendChain advances this copy to height 5, while genesis stays unchanged as the starting
  // point of the sync.
  auto tip = genesis->Copy();
  constexpr uint64_t kHeights = 5;
  std::vector<blockchain::tools::ChainBlock> blocks =
      blockchain::tools::ExtendChain(*tip, nullptr, blockchain::testing::Keys(), kHeights);
  // Validator 2 must still be unbonding at the tip, or the missing rebond during the sync would
  // prove nothing.
  ASSERT_TRUE(tip->UnbondingValidators->HasAddress(state::testing::Addr(2)));

  common::TempDir dir("kelvodb-sync-rebond");
  auto syncState = genesis->Copy();
  auto store = blockchain::NewBlockStore(db::NewMemDB());
  auto pool = mempool::NewMempool(syncState->Copy());
  auto cs = NewConsensusState(syncState->Copy(), store, mempool::NewMempoolReactor(pool));
  // Lets the consensus state sign as validator 2, the one with a reason to rebond.
  cs->SetPrivValidator(testing::PrivValidatorOf(2, dir.Join("pv.json")));
  // The adapter refuses an empty callback, so a no-op stands in; the hand-over below calls
  // UpdateToState directly.
  auto adapter = NewBlocksyncAdapter(cs, pool, [](std::shared_ptr<state::State>) {});

  // Drops lines logged during set-up, so the checks below see only the sync and the hand-over.
  LogCapture::Get().Clear();
  for (uint64_t h = 1; h <= kHeights; ++h) {
    const auto& b = blocks[h - 1];
    ASSERT_TRUE(adapter->ApplyBlock(syncState, *store, *b.Block, *b.Parts, *b.Seen).IsNil()) << h;
    EXPECT_EQ(cs->GetRoundState().Height, h + 1);
  }
  EXPECT_EQ(cs->GetState()->Hash(), tip->Hash());
  EXPECT_EQ(pool->Size(), 0u);
  // Success, a signing error and a failed broadcast are all ruled out, so a rebond that was tried
  // and failed would also be noticed.
  EXPECT_FALSE(LogCapture::Get().HasPrefix("Signed and broadcast RebondTx"));
  EXPECT_FALSE(LogCapture::Get().HasPrefix("Error signing RebondTx"));
  EXPECT_FALSE(LogCapture::Get().HasPrefix("Failed to broadcast RebondTx"));

  // The hand-over, as the consensus reactor makes it.
  cs->UpdateToState(syncState->Copy());
  EXPECT_EQ(LogCapture::Get().Count(Lvl::Info, "Signed and broadcast RebondTx"), 1u);
  ASSERT_EQ(pool->Size(), 1u);
  auto tx = std::dynamic_pointer_cast<::types::RebondTx>(pool->GetProposalTxs()->at(0));
  ASSERT_NE(tx, nullptr);
  EXPECT_EQ(tx->Address, state::testing::Addr(2));
  // Five blocks are synced, so the first live height is 6.
  EXPECT_EQ(tx->Height, kHeights + 1);
}

}  // namespace
}  // namespace consensus
