// The consensus machine's block work.
//
// A proposer with a pool that fills the block budget with signed SendTx proposes (runs the
// pool's list on a state copy, confirms the block with its state hash, cuts it into parts,
// signs the proposal) and then stages its block for the prevote (one more execution), on a
// fresh machine each iteration. Its floor is as many bare libsodium verifies of the same sign
// bytes as the block holds transactions: every execution verifies each signature once.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/account/signable.h"
#include "engine/blockchain/store.h"
#include "engine/common/temp_dir.h"
#include "engine/consensus/init.h"
#include "engine/consensus/state.h"
#include "engine/db/mem_db.h"
#include "engine/logger/handler.h"
#include "engine/logger/log.h"
#include "engine/mempool/block_budget.h"
#include "engine/mempool/init.h"
#include "engine/mempool/mempool.h"
#include "engine/mempool/reactor.h"
#include "engine/state/exec_test_util.h"
#include "engine/state/priv_validator.h"

namespace {

using state::testing::Addr;
using state::testing::Key;

constexpr uint8_t kValidator = 1;
constexpr uint8_t kFirstSender = 10;
constexpr uint8_t kSenders = 100;

struct Fixture {
  std::shared_ptr<state::State> genesis;
  std::vector<std::shared_ptr<types::Tx>> txs;  // exactly what fits the budget
  common::TempDir dir{"kelvodb-consensus-bench"};

  Fixture() {
    mempool::Init();
    consensus::Init();
    logger::Root().SetHandler(logger::DiscardHandler());
    std::vector<std::pair<uint8_t, uint64_t>> accounts;
    for (uint8_t i = 0; i < kSenders; ++i) accounts.emplace_back(kFirstSender + i, 1'000'000);
    genesis = state::testing::Genesis(accounts, {{kValidator, 10}});
    genesis->Save();
    mempool::BlockBudget budget;
    for (uint64_t seq = 1;; ++seq) {
      for (uint8_t i = 0; i < kSenders; ++i) {
        auto tx = state::testing::Send({{static_cast<uint8_t>(kFirstSender + i), 10, seq}},
                                       {{Addr(200), 10}});
        if (!budget.TryAdd(tx)) return;
        txs.push_back(tx);
      }
    }
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

void BM_ProposeAndStageBudgetFullBlock(benchmark::State& st) {
  Fixture& f = fixture();
  size_t blockTxs = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto pool = mempool::NewMempool(f.genesis->Copy());
    for (const auto& tx : f.txs) {
      if (pool->AddTx(tx)) st.SkipWithError("pool refused a transaction");
    }
    auto pv = std::make_shared<state::PrivValidator>();
    pv->Address = Addr(kValidator);
    pv->PubKey = state::testing::EdKey(kValidator);
    pv->PrivKey = *std::dynamic_pointer_cast<account::PrivKeyEd25519>(Key(kValidator)->PrivKey);
    pv->SetFile(f.dir.Join("pv.json"));
    auto cs = consensus::NewConsensusState(f.genesis, blockchain::NewBlockStore(db::NewMemDB()),
                                           std::make_shared<mempool::MempoolReactor>(pool));
    cs->SetPrivValidator(pv);
    std::thread drain([&] {
      while (cs->NewStepCh().Receive()) {
      }
    });
    st.ResumeTiming();

    cs->RunActionPropose(1, 0);
    cs->RunActionPrevote(1, 0);

    st.PauseTiming();
    consensus::RoundState rs = cs->GetRoundState();
    blockTxs = rs.ProposalBlock ? rs.ProposalBlock->Data->Txs.size() : 0;
    if (blockTxs != f.txs.size()) st.SkipWithError("the block does not hold the pool");
    auto own = rs.Prevotes->GetByAddress(Addr(kValidator));
    if (!own || own->BlockHash.empty()) st.SkipWithError("the prevote is not for the block");
    cs->NewStepCh().Close();
    drain.join();
    cs.reset();
    st.ResumeTiming();
  }
  st.counters["txs"] = static_cast<double>(blockTxs);
  uint64_t bytes = 0;
  for (const auto& tx : f.txs) bytes += mempool::TxBudgetBytes(tx);
  st.counters["tx_KiB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_ProposeAndStageBudgetFullBlock)->Unit(benchmark::kMillisecond);

// The floor: one bare verify per transaction of the block.
void BM_BareVerifiesOfABudgetFullBlock(benchmark::State& st) {
  Fixture& f = fixture();
  std::vector<common::Bytes> msgs;
  std::vector<std::array<uint8_t, 64>> sigs;
  std::vector<common::Bytes> keys;
  for (size_t i = 0; i < f.txs.size(); ++i) {
    auto send = std::static_pointer_cast<types::SendTx>(f.txs[i]);
    msgs.push_back(account::SignBytes(state::testing::kChain, *send));
    const auto& sig =
        std::dynamic_pointer_cast<account::SignatureEd25519>(send->Inputs[0]->Signature)->bytes;
    std::array<uint8_t, 64> raw{};
    std::copy_n(sig.begin(), std::min<size_t>(64, sig.size()), raw.begin());
    sigs.push_back(raw);
    // Senders take turns, as the fixture made them.
    uint8_t signer = static_cast<uint8_t>(kFirstSender + i % kSenders);
    keys.push_back(std::dynamic_pointer_cast<account::PubKeyEd25519>(Key(signer)->PubKey)->bytes);
  }
  for (auto _ : st) {
    for (size_t i = 0; i < msgs.size(); ++i) {
      int bad = crypto_sign_verify_detached(sigs[i].data(), msgs[i].data(), msgs[i].size(),
                                            keys[i].data());
      benchmark::DoNotOptimize(bad);
      if (bad != 0) st.SkipWithError("a signature does not verify");
    }
  }
  st.counters["txs"] = static_cast<double>(msgs.size());
}
BENCHMARK(BM_BareVerifiesOfABudgetFullBlock)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
