// Block execution: a block of 1,000 signed SendTx between 10^4 accounts beside 1,000 bare
// libsodium verifies of the same sign bytes (the signature checks are its floor), and a
// block of 100 CallTx to a small contract (instruction trace to /dev/null) beside 100 bare
// verifies. Compare the pairs within one run. Each iteration executes the block on a fresh
// copy of one saved state, as consensus does.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <memory>
#include <vector>

#include "engine/account/priv_account.h"
#include "engine/account/signable.h"
#include "engine/config/config.h"
#include "engine/db/mem_db.h"
#include "engine/logger/log.h"
#include "engine/state/block_cache.h"
#include "engine/state/exec_block.h"
#include "engine/state/genesis.h"
#include "engine/state/init.h"
#include "engine/state/state.h"
#include "engine/types/block.h"
#include "engine/vm/trace.h"

namespace {

constexpr char kChain[] = "bench";
constexpr size_t kAccounts = 10000;
constexpr size_t kSends = 1000;
constexpr size_t kCalls = 100;

// Stores its first call-data word under key 0.
const common::Bytes kStoreCode = {0x60, 0x00, 0x35, 0x60, 0x00, 0x55, 0x00};
const common::Bytes kContract(20, 0xC1);

struct Signed {
  common::Bytes signBytes;
  common::Bytes pubKey;
  common::Bytes signature;
};

std::shared_ptr<types::Block> MakeBlock(const state::State& s,
                                        std::vector<std::shared_ptr<types::Tx>> txs) {
  auto b = std::make_shared<types::Block>();
  b->Header = std::make_shared<types::Header>();
  b->Header->ChainID = s.ChainID;
  b->Header->Height = s.LastBlockHeight + 1;
  b->Header->Time = common::Time::FromUnixNano(s.LastBlockTime.UnixNano() + 1000000000);
  b->Header->NumTxs = txs.size();
  b->Validation = std::make_shared<types::Validation>();
  b->Data = std::make_shared<types::Data>();
  b->Data->Txs = std::move(txs);
  if (common::Error err = state::SetBlockStateHash(s, *b)) {
    throw common::Panic("block does not execute: " + err.Message());
  }
  return b;
}

Signed SignedOf(const types::Tx& tx, const types::TxInput& in) {
  const auto& key = dynamic_cast<const account::PubKeyEd25519&>(*in.PubKey);
  const auto& sig = dynamic_cast<const account::SignatureEd25519&>(*in.Signature);
  return {account::SignBytes(kChain, tx), key.bytes, sig.bytes};
}

// Built once per process.
struct Fixture {
  std::shared_ptr<state::State> base;
  std::shared_ptr<types::Block> sendBlock, callBlock;
  types::PartSetHeader sendParts, callParts;
  std::vector<Signed> sends, calls;
  FILE* devNull = nullptr;

  Fixture() {
    state::Init();
    auto c = std::make_shared<config::MapConfig>();
    c->Set("chain_id", std::string(kChain));
    config::ApplyConfig(c);
    devNull = std::fopen("/dev/null", "w");
    vm::SetTraceOutput(devNull);
    logger::Root().SetHandler(nullptr);  // the root then drops every record

    std::vector<std::shared_ptr<account::PrivAccount>> keys;
    keys.reserve(kAccounts);
    state::GenesisDoc doc;
    doc.ChainID = kChain;
    doc.GenesisTime = common::Time::FromUnixNano(1000000000000000000);
    for (size_t i = 0; i < kAccounts; ++i) {
      std::array<uint8_t, 64> seed{};
      for (size_t k = 0; k < 8; ++k) seed[k] = static_cast<uint8_t>((i + 1) >> (8 * k));
      keys.push_back(account::GenPrivAccountFromKey(seed));
      doc.Accounts.push_back({keys.back()->Address, 1000000});
    }
    state::GenesisValidator v;
    v.PubKey = *std::dynamic_pointer_cast<account::PubKeyEd25519>(keys[0]->PubKey);
    v.Amount = 10;
    doc.Validators.push_back(v);
    base = state::MakeGenesisState(db::NewMemDB(), doc);
    {
      state::BlockCache bc(*base);
      auto contract = std::make_shared<account::Account>();
      contract->Address = kContract;
      contract->Code = kStoreCode;
      bc.UpdateAccount(contract);
      bc.Sync();
    }
    base->Save();

    // Senders 0..999, each to a receiver spread over all accounts.
    std::vector<std::shared_ptr<types::Tx>> txs;
    for (size_t i = 0; i < kSends; ++i) {
      auto tx = std::make_shared<types::SendTx>();
      tx->AddInputWithNonce(keys[i]->PubKey, 100, 1);
      tx->AddOutput(keys[(i * 7919 + 1) % kAccounts]->Address, 90);
      tx->SignInput(kChain, 0, *keys[i]);
      sends.push_back(SignedOf(*tx, *tx->Inputs[0]));
      txs.push_back(tx);
    }
    sendBlock = MakeBlock(*base, std::move(txs));
    sendParts = sendBlock->MakePartSet()->Header();

    txs.clear();
    for (size_t i = 0; i < kCalls; ++i) {
      auto tx = std::make_shared<types::CallTx>();
      tx->Input = std::make_shared<types::TxInput>();
      tx->Input->Address = keys[i]->Address;
      tx->Input->Amount = 100;
      tx->Input->Sequence = 1;
      tx->Address = kContract;
      tx->GasLimit = 1000;
      tx->Fee = 10;
      tx->Data = common::Uint64ToWord256(i).Bytes();
      tx->Sign(kChain, *keys[i]);
      calls.push_back(SignedOf(*tx, *tx->Input));
      txs.push_back(tx);
    }
    callBlock = MakeBlock(*base, std::move(txs));
    callParts = callBlock->MakePartSet()->Header();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void execBlock(benchmark::State& bs, const types::Block& block, const types::PartSetHeader& parts,
               size_t txs) {
  Fixture& f = fixture();
  for (auto _ : bs) {
    bs.PauseTiming();
    auto s = f.base->Copy();
    bs.ResumeTiming();
    common::Error err = state::ExecBlock(*s, block, parts);
    if (err) bs.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(s);
    bs.PauseTiming();
    s.reset();  // dropping the copy's new nodes is not execution
    bs.ResumeTiming();
  }
  bs.counters["txs/s"] =
      benchmark::Counter(static_cast<double>(txs), benchmark::Counter::kIsIterationInvariantRate);
}

void bareVerifies(benchmark::State& bs, const std::vector<Signed>& sigs) {
  for (auto _ : bs) {
    for (const Signed& s : sigs) {
      int ok = crypto_sign_verify_detached(s.signature.data(), s.signBytes.data(),
                                           s.signBytes.size(), s.pubKey.data());
      benchmark::DoNotOptimize(ok);
    }
  }
}

void BM_ExecBlock_1000SendTx(benchmark::State& bs) {
  Fixture& f = fixture();
  execBlock(bs, *f.sendBlock, f.sendParts, kSends);
}
BENCHMARK(BM_ExecBlock_1000SendTx)->Unit(benchmark::kMillisecond);

void BM_Ed25519Verify_1000(benchmark::State& bs) { bareVerifies(bs, fixture().sends); }
BENCHMARK(BM_Ed25519Verify_1000)->Unit(benchmark::kMillisecond);

void BM_ExecBlock_100CallTx(benchmark::State& bs) {
  Fixture& f = fixture();
  execBlock(bs, *f.callBlock, f.callParts, kCalls);
}
BENCHMARK(BM_ExecBlock_100CallTx)->Unit(benchmark::kMillisecond);

void BM_Ed25519Verify_100(benchmark::State& bs) { bareVerifies(bs, fixture().calls); }
BENCHMARK(BM_Ed25519Verify_100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
