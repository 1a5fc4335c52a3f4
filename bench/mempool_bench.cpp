// The pool's admission of one transaction.
//
// Mempool.AddTx of a signed SendTx (one input, one output, distinct senders, as clients and
// peers send them) beside a bare libsodium verify of the same sign bytes: the signature
// check is the floor of an admission; state::ExecTx of the same transactions on a bare block
// cache shows what the pool adds to the ledger's check. Each pool takes kBatch transactions, then a
// fresh pool over the same state replaces it (outside the timing).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "engine/account/priv_account.h"
#include "engine/account/signable.h"
#include "engine/config/config.h"
#include "engine/db/mem_db.h"
#include "engine/logger/log.h"
#include "engine/mempool/init.h"
#include "engine/mempool/mempool.h"
#include "engine/state/block_cache.h"
#include "engine/state/exec_tx.h"
#include "engine/state/genesis.h"
#include "engine/state/state.h"
#include "engine/types/tx.h"

namespace {

constexpr char kChain[] = "bench";
constexpr size_t kBatch = 2000;

std::shared_ptr<account::PrivAccount> keyOf(size_t i) {
  std::array<uint8_t, 64> seed{};
  for (size_t k = 0; k < 8; ++k) seed[k] = static_cast<uint8_t>((i + 1) >> (8 * k));
  return account::GenPrivAccountFromKey(seed);
}

struct Fixture {
  std::shared_ptr<state::State> base;
  std::vector<std::shared_ptr<types::Tx>> txs;
  struct signedBytes {
    common::Bytes msg, pub, sig;
  };
  std::vector<signedBytes> raw;

  Fixture() {
    mempool::Init();
    auto c = std::make_shared<config::MapConfig>();
    c->Set("chain_id", std::string(kChain));
    config::ApplyConfig(c);
    logger::Root().SetHandler(nullptr);  // the root then drops every record

    std::vector<std::shared_ptr<account::PrivAccount>> keys;
    for (size_t i = 0; i < kBatch + 1; ++i) keys.push_back(keyOf(i));
    state::GenesisDoc doc;
    doc.ChainID = kChain;
    doc.GenesisTime = common::Time::FromUnixNano(1000000000000000000);
    for (const auto& k : keys) doc.Accounts.push_back({k->Address, 1000000});
    state::GenesisValidator v;
    v.PubKey = *std::dynamic_pointer_cast<account::PubKeyEd25519>(keys[0]->PubKey);
    v.Amount = 10;
    doc.Validators.push_back(v);
    base = state::MakeGenesisState(db::NewMemDB(), doc);
    base->Save();

    for (size_t i = 0; i < kBatch; ++i) {
      auto tx = std::make_shared<types::SendTx>();
      if (tx->AddInputWithNonce(keys[i]->PubKey, 100, 1)) throw common::Panic("input");
      if (tx->AddOutput(keys[i + 1]->Address, 100)) throw common::Panic("output");
      if (tx->SignInput(kChain, 0, *keys[i])) throw common::Panic("sign");
      const auto& in = *tx->Inputs[0];
      raw.push_back({account::SignBytes(kChain, *tx),
                     dynamic_cast<const account::PubKeyEd25519&>(*in.PubKey).bytes,
                     dynamic_cast<const account::SignatureEd25519&>(*in.Signature).bytes});
      txs.push_back(tx);
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_MempoolAddTx_SendTx(benchmark::State& st) {
  Fixture& f = fixture();
  auto pool = mempool::NewMempool(f.base->Copy());
  size_t i = 0;
  for (auto _ : st) {
    if (i == f.txs.size()) {
      st.PauseTiming();
      pool = mempool::NewMempool(f.base->Copy());
      i = 0;
      st.ResumeTiming();
    }
    if (common::Error err = pool->AddTx(f.txs[i++])) {
      st.SkipWithError(err.Message().c_str());
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_MempoolAddTx_SendTx);

// What the pool adds to the ledger's own check: the same transactions through state::ExecTx
// on a block cache (no contracts), with no pool around it.
void BM_ExecTxNoContracts_SendTx(benchmark::State& st) {
  Fixture& f = fixture();
  auto copy = f.base->Copy();
  auto cache = std::make_unique<state::BlockCache>(*copy);
  size_t i = 0;
  for (auto _ : st) {
    if (i == f.txs.size()) {
      st.PauseTiming();
      cache.reset();
      copy = f.base->Copy();
      cache = std::make_unique<state::BlockCache>(*copy);
      i = 0;
      st.ResumeTiming();
    }
    if (common::Error err = state::ExecTx(*cache, f.txs[i++], false, nullptr)) {
      st.SkipWithError(err.Message().c_str());
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ExecTxNoContracts_SendTx);

// The floor: one Ed25519 verification of the same sign bytes.
void BM_BareEd25519Verify(benchmark::State& st) {
  Fixture& f = fixture();
  size_t i = 0;
  for (auto _ : st) {
    const auto& r = f.raw[i++ % f.raw.size()];
    int rc = crypto_sign_verify_detached(r.sig.data(), r.msg.data(), r.msg.size(), r.pub.data());
    benchmark::DoNotOptimize(rc);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BareEd25519Verify);

}  // namespace

BENCHMARK_MAIN();
