// Cutting a 1 MiB block into parts, beside the floor it stands on: a bare SHA-256 of the same
// 1 MiB (every byte is hashed once into a part hash) and a bare copy of it. Compare within one
// run: MakePartSet adds the block's encoding, the copy into the parts and 255 inner nodes.
#include <benchmark/benchmark.h>

#include <cstring>

#include "engine/binary/codec.h"
#include "engine/binary/hash.h"
#include "engine/types/block.h"
#include "engine/types/types_init.h"

namespace {

constexpr size_t kMiB = 1 << 20;

// A block whose encoding is just over 1 MiB: one call transaction carrying the bulk.
struct Fixture {
  types::Block block;
  common::Bytes encoded;
  Fixture() {
    types::Init();
    block.Header = std::make_shared<types::Header>();
    block.Header->ChainID = "bench_chain";
    block.Header->Height = 2;
    block.Header->NumTxs = 1;
    block.Header->StateHash = common::Bytes(32, 0x01);
    block.Validation = std::make_shared<types::Validation>();
    block.Data = std::make_shared<types::Data>();
    auto call = std::make_shared<types::CallTx>();
    call->Input = std::make_shared<types::TxInput>();
    call->Input->Address = common::Bytes(20, 0x02);
    call->Data = common::Bytes(kMiB - 200, 0xAB);
    block.Data->Txs.push_back(call);
    encoded = binary::BinaryBytes(block);
  }
};

Fixture& fx() {
  static Fixture f;
  return f;
}

void BM_BareSha256_1MiB(benchmark::State& state) {
  const common::Bytes& data = fx().encoded;
  for (auto _ : state) benchmark::DoNotOptimize(binary::Sha256(data));
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_BareSha256_1MiB);

void BM_BareCopy_1MiB(benchmark::State& state) {
  const common::Bytes& data = fx().encoded;
  common::Bytes dest(data.size());
  for (auto _ : state) {
    std::memcpy(dest.data(), data.data(), data.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_BareCopy_1MiB);

void BM_NewPartSetFromData_1MiB(benchmark::State& state) {
  const common::Bytes& data = fx().encoded;
  for (auto _ : state) benchmark::DoNotOptimize(types::NewPartSetFromData(data));
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_NewPartSetFromData_1MiB);

void BM_MakePartSet_1MiBBlock(benchmark::State& state) {
  const types::Block& block = fx().block;
  for (auto _ : state) benchmark::DoNotOptimize(block.MakePartSet());
  state.SetBytesProcessed(state.iterations() * fx().encoded.size());
}
BENCHMARK(BM_MakePartSet_1MiBBlock);

// A receiver's side: every part of the block checked against the root and added.
void BM_AddParts_1MiB(benchmark::State& state) {
  auto full = types::NewPartSetFromData(fx().encoded);
  std::vector<std::shared_ptr<types::Part>> received;
  for (uint64_t i = 0; i < full->Total(); ++i) {
    auto p = std::make_shared<types::Part>();
    p->Index = i;
    p->Trail = full->GetPart(i)->Trail;
    p->Bytes = full->GetPart(i)->Bytes;
    received.push_back(p);
  }
  for (auto _ : state) {
    auto [ps, err] = types::NewPartSetFromHeader(full->Header());
    // Fresh parts each round, so each part's hash is computed as a peer's part would be.
    state.PauseTiming();
    std::vector<std::shared_ptr<types::Part>> parts;
    for (const auto& p : received) parts.push_back(std::make_shared<types::Part>(*p));
    state.ResumeTiming();
    for (auto& p : parts) benchmark::DoNotOptimize(ps->AddPart(std::move(p)));
  }
  state.SetBytesProcessed(state.iterations() * fx().encoded.size());
}
BENCHMARK(BM_AddParts_1MiB);

}  // namespace

BENCHMARK_MAIN();
