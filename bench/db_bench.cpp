// LevelDB store: random puts and gets of 32-byte keys with 100-byte values, one by one and in
// batches of 100, through db::LevelDB and, as the floor, straight through the leveldb handle
// of the same store.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <random>
#include <string>
#include <vector>

#include "engine/common/temp_dir.h"
#include "engine/db/level_db.h"

namespace {

// Times puts and gets in pairs, one through db::LevelDB and one on the raw leveldb handle it
// wraps, so the gap within a pair is the wrapper's cost. All benchmarks share one store, built on
// first use. Gets draw from the keys loaded at the start, puts from a second set held back from
// that load. What the puts write stays in the store for the benchmarks that run later.
constexpr size_t kKeyLen = 32, kValueLen = 100, kKeys = 1 << 15, kBatch = 100;

std::string RandomBytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// One store for the whole run, filled with kKeys random pairs before the first benchmark.
struct Store {
  common::TempDir dir{"kelvodb-db-bench"};  // outlives db
  std::shared_ptr<db::LevelDB> db;
  std::vector<std::string> keys;   // present in the store
  std::vector<std::string> fresh;  // for puts
  std::string value;

  Store() {
    common::Error err;
    db = db::NewLevelDB(dir.Join("bench.db"), err);
    if (err) throw common::Panic(err.Message());
    // A fixed seed gives the same keys and value on every run.
    std::mt19937_64 rng(42);
    value = RandomBytes(rng, kValueLen);
    for (size_t i = 0; i < kKeys; ++i) {
      keys.push_back(RandomBytes(rng, kKeyLen));
      fresh.push_back(RandomBytes(rng, kKeyLen));
    }
    leveldb::WriteBatch b;
    for (const auto& k : keys) b.Put(k, value);
    // Loads all pairs as one batch: 32768 keys of 32 + 100 bytes, about 4.1 MiB.
    db->DB()->Write(leveldb::WriteOptions(), &b);
  }
  ~Store() { db->Close(); }
};

Store& store() {
  static Store s;
  return s;
}

common::ByteSpan Span(const std::string& s) {
  return common::ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

void BM_RawPut(benchmark::State& state) {
  Store& s = store();
  size_t i = 0;
  for (auto _ : state) {
    // The index wraps, so put number 32769 writes fresh[0] again and from there on puts overwrite.
    s.db->DB()->Put(leveldb::WriteOptions(), s.fresh[i++ % kKeys], s.value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawPut);

void BM_Set(benchmark::State& state) {
  Store& s = store();
  size_t i = 0;
  for (auto _ : state) s.db->Set(Span(s.fresh[i++ % kKeys]), Span(s.value));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Set);

void BM_RawBatchPut(benchmark::State& state) {
  Store& s = store();
  size_t i = 0;
  leveldb::WriteBatch b;
  for (auto _ : state) {
    // i runs on across batches: the 328th takes 32700 to 32767, then 0 to 31.
    for (size_t k = 0; k < kBatch; ++k) b.Put(s.fresh[i++ % kKeys], s.value);
    s.db->DB()->Write(leveldb::WriteOptions(), &b);
    // Write leaves the batch filled; without Clear each round would write all earlier puts again.
    b.Clear();
  }
  // Counts single puts, not batches, so the rate compares with BM_RawPut.
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RawBatchPut);

void BM_BatchSet(benchmark::State& state) {
  Store& s = store();
  size_t i = 0;
  auto b = s.db->NewBatch();
  for (auto _ : state) {
    for (size_t k = 0; k < kBatch; ++k) b->Set(Span(s.fresh[i++ % kKeys]), Span(s.value));
    b->Write();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BatchSet);

void BM_RawGet(benchmark::State& state) {
  Store& s = store();
  // BM_Get uses the same seed, so both read the same sequence of keys, and both pay for the draw
  // inside the loop.
  std::mt19937_64 rng(7);
  std::string v;
  for (auto _ : state) {
    s.db->DB()->Get(leveldb::ReadOptions(), s.keys[rng() % kKeys], &v);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawGet);

void BM_Get(benchmark::State& state) {
  Store& s = store();
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    auto v = s.db->Get(Span(s.keys[rng() % kKeys]));
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Get);

}  // namespace

BENCHMARK_MAIN();
