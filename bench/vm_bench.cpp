// The contract machine's interpreter loop (trace included, sent to /dev/null) and its hash,
// each beside the floor it stands on: writing the same trace bytes, and OpenSSL's SHA-256.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "engine/vm/opcodes.h"
#include "engine/vm/sha3/sha3.h"
#include "engine/vm/trace.h"
#include "engine/vm/vm.h"

namespace {

using common::Word256;

class NullAppState : public vm::AppState {
 public:
  void AddLog(vm::Log) override {}
  std::shared_ptr<vm::Account> CreateAccount(vm::Account&) override {
    return std::make_shared<vm::Account>();
  }
  std::shared_ptr<vm::Account> GetAccount(const Word256&) override { return nullptr; }
  Word256 GetStorage(const Word256&, const Word256&) override { return {}; }
  void RemoveAccount(vm::Account&) override {}
  void SetStorage(const Word256&, const Word256&, const Word256&) override {}
  void UpdateAccount(const std::shared_ptr<vm::Account>&) override {}
};

// Trace output to /dev/null for the life of a benchmark.
class QuietTrace {
 public:
  QuietTrace() : f_(std::fopen("/dev/null", "w")) { vm::SetTraceOutput(f_); }
  ~QuietTrace() {
    vm::SetTraceOutput(nullptr);
    std::fclose(f_);
  }

 private:
  FILE* f_;
};

// i = 0; do { i = i + 1 } while (N > i): eight instructions a pass.
common::Bytes LoopCode(uint32_t n) {
  return {vm::PUSH1,
          0,
          vm::JUMPDEST,  // pc 2
          vm::PUSH1,
          1,
          vm::ADD,
          vm::DUP1,  //
          static_cast<uint8_t>(vm::PUSH1 + 2),
          static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n),  //
          vm::GT,
          vm::PUSH1,
          2,
          vm::JUMPI,
          vm::STOP};
}
constexpr int kInstructionsPerPass = 8;

void BM_VmLoop(benchmark::State& state) {
  const uint32_t passes = static_cast<uint32_t>(state.range(0));
  QuietTrace quiet;
  NullAppState app;
  vm::Account caller, callee;
  callee.Address = common::Uint64ToWord256(0xCC);
  callee.Code = LoopCode(passes);
  for (auto _ : state) {
    vm::VM machine(app, vm::Params{}, Word256(), {});
    uint64_t gas = 100000000;
    vm::CallResult r = machine.Call(caller, callee, callee.Code, {}, 0, gas);
    if (r.Err) state.SkipWithError(r.Err.Message().c_str());
    benchmark::DoNotOptimize(gas);
  }
  state.SetItemsProcessed(state.iterations() *
                          (static_cast<int64_t>(passes) * kInstructionsPerPass + 3));
}
BENCHMARK(BM_VmLoop)->Arg(125000)->Unit(benchmark::kMillisecond);

// The floor under the loop: writing trace lines of the same length to /dev/null through the
// same buffered writer, with no interpretation and no number formatting.
void BM_TraceBytesFloor(benchmark::State& state) {
  const int64_t lines = state.range(0);
  QuietTrace quiet;
  const std::string line(120, 'x');
  for (auto _ : state) {
    vm::Trace& t = vm::ThreadTrace();
    for (int64_t i = 0; i < lines; ++i) {
      t.Str(line);
      t.Chr('\n');
    }
    t.Flush();
  }
  state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_TraceBytesFloor)->Arg(1000000)->Unit(benchmark::kMillisecond);

// A top-level call of one STOP: the cost of a frame with its stack and 1 MiB of memory.
void BM_VmEmptyFrame(benchmark::State& state) {
  QuietTrace quiet;
  NullAppState app;
  vm::Account caller, callee;
  callee.Code = {vm::STOP};
  for (auto _ : state) {
    vm::VM machine(app, vm::Params{}, Word256(), {});
    uint64_t gas = 1000;
    benchmark::DoNotOptimize(machine.Call(caller, callee, callee.Code, {}, 0, gas));
  }
}
BENCHMARK(BM_VmEmptyFrame);

std::vector<uint8_t> Data(size_t n) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 131 + 7);
  return d;
}

void BM_Keccak256(benchmark::State& state) {
  auto data = Data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vm::sha3::Sha3Array(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Keccak256)->Arg(32)->Arg(1 << 16);

void BM_OpenSslSha256(benchmark::State& state) {
  auto data = Data(static_cast<size_t>(state.range(0)));
  uint8_t out[32];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenSslSha256)->Arg(32)->Arg(1 << 16);

// The same permutation in OpenSSL's hand-written code (standard padding, same cost).
void BM_OpenSslSha3_256(benchmark::State& state) {
  auto data = Data(static_cast<size_t>(state.range(0)));
  uint8_t out[32];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out, &len, EVP_sha3_256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenSslSha3_256)->Arg(32)->Arg(1 << 16);

}  // namespace

BENCHMARK_MAIN();
