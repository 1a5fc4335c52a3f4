// IAVL tree over LevelDB, each beside the floor it stands on, measured in the same run:
//   InsertHashSave/N  N random 32-byte keys with 100-byte values inserted, hashed and saved
//                     into a fresh store, beside two floors in fresh stores of their own:
//                     raw LevelDB batched puts of the tree's own records (the 2N - 1 pairs of
//                     node hash and node record the save writes, in the order and batches of
//                     a save on one thread), and, for reference, of the N key-value pairs
//                     themselves. Counters give ns per key of each step and the ratios to both
//                     floors. helpers:0 hashes and saves on the calling thread, as the
//                     ledger's state save does; helpers:1 runs both as 16 subtree tasks on the
//                     calling thread and helpers (as block execution hashes the accounts
//                     tree): one thread per core the process may run on, at most 8 in all
//                     (counter "threads"; 2 when pinned to two cores).
//   Get...            random gets from a saved tree of 10^5 pairs: cold (node cache of
//                     capacity 0, every node from LevelDB), warm (every node in memory), and
//                     the raw LevelDB get of one pair of the same store as the floor.
//   CopySetHash       Copy + one Set + Hash of a saved tree, beside one bare SHA-256 of a node
//                     record (the floor per rehashed node).
// The trees' node stores have the capacity of the ledger's accounts tree (kCacheSize).
// N = 10^6 joins InsertHashSave when KELVODB_BENCH_LARGE is set in the environment.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/binary/hash.h"
#include "engine/common/temp_dir.h"
#include "engine/db/level_db.h"
#include "engine/db/mem_db.h"
#include "engine/merkle/iavl_tree.h"

namespace {

using binary::BasicValue;
using Clock = std::chrono::steady_clock;

constexpr size_t kKeyLen = 32, kValueLen = 100, kBatch = 1000;
// As the ledger's accounts tree (state::defaultAccountsCacheCapacity): a tree of up to an
// eighth of it stays wholly linked in memory.
constexpr int kCacheSize = 1 << 19;
constexpr size_t kGetTreeSize = 100000;

common::Bytes RandomBytes(std::mt19937_64& rng, size_t n) {
  common::Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

leveldb::Slice Slice(const common::Bytes& b) {
  return leveldb::Slice(reinterpret_cast<const char*>(b.data()), b.size());
}

class TempStore {
 public:
  TempStore() {
    common::Error err;
    db_ = db::NewLevelDB(dir_.Join("bench.db"), err);
    if (err) throw common::Panic(err.Message());
  }
  ~TempStore() { db_->Close(); }
  const std::shared_ptr<db::LevelDB>& db() const { return db_; }

 private:
  common::TempDir dir_{"kelvodb-merkle-bench"};  // outlives db_
  std::shared_ptr<db::LevelDB> db_;
};

struct Pairs {
  std::vector<common::Bytes> keys, values;
  explicit Pairs(size_t n, uint64_t seed = 1) {
    std::mt19937_64 rng(seed);
    keys.reserve(n);
    values.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      keys.push_back(RandomBytes(rng, kKeyLen));
      values.push_back(RandomBytes(rng, kValueLen));
    }
  }
};

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A store in memory that keeps, in order, every pair written through its batches.
class RecordingDB final : public db::DB {
 public:
  void Close() override {}
  void Delete(common::ByteSpan) override {}
  void DeleteSync(common::ByteSpan) override {}
  std::optional<common::Bytes> Get(common::ByteSpan key) const override { return mem_.Get(key); }
  void Print() const override {}
  void Set(common::ByteSpan key, common::ByteSpan value) override { mem_.Set(key, value); }
  void SetSync(common::ByteSpan key, common::ByteSpan value) override { Set(key, value); }
  std::unique_ptr<db::Batch> NewBatch() override { return std::make_unique<Batch>(*this); }

  std::vector<std::pair<common::Bytes, common::Bytes>> records;

 private:
  class Batch final : public db::Batch {
   public:
    explicit Batch(RecordingDB& db) : db_(db) {}
    void Set(common::ByteSpan key, common::ByteSpan value) override {
      db_.records.emplace_back(common::Bytes(key.begin(), key.end()),
                               common::Bytes(value.begin(), value.end()));
      db_.mem_.Set(key, value);
    }
    void Delete(common::ByteSpan) override {}
    void Write() override {}
    void WriteSync() override {}

   private:
    RecordingDB& db_;
  };
  db::MemDB mem_;
};

// Helper threads that run a list of tasks with the calling thread, each task once, taken in
// order, as block execution's helpers do.
class Helpers {
 public:
  explicit Helpers(size_t n) {
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~Helpers() {
    {
      std::scoped_lock lock(mtx_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  size_t size() const { return threads_.size(); }

  void runAll(std::vector<std::function<void()>>& tasks) {
    {
      std::scoped_lock lock(mtx_);
      tasks_ = &tasks;
      next_ = 0;
      busy_ = threads_.size();
      ++round_;
    }
    cv_.notify_all();
    take(tasks);
    std::unique_lock lock(mtx_);
    done_.wait(lock, [this] { return busy_ == 0; });
    tasks_ = nullptr;
  }

 private:
  void take(std::vector<std::function<void()>>& tasks) {
    for (size_t i; (i = next_.fetch_add(1)) < tasks.size();) tasks[i]();
  }
  void loop() {
    uint64_t seen = 0;
    std::unique_lock lock(mtx_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || round_ != seen; });
      if (stop_) return;
      seen = round_;
      auto* tasks = tasks_;
      lock.unlock();
      take(*tasks);
      lock.lock();
      if (--busy_ == 0) done_.notify_all();
    }
  }
  std::vector<std::thread> threads_;
  std::mutex mtx_;
  std::condition_variable cv_, done_;
  std::vector<std::function<void()>>* tasks_ = nullptr;
  std::atomic<size_t> next_{0};
  size_t busy_ = 0;
  uint64_t round_ = 0;
  bool stop_ = false;
};

// One thread per core this process may run on, at most 8 with the caller.
size_t HelperCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::min<size_t>(std::max<size_t>(cores, 1), 8) - 1;
}

// Raw batched puts of pairs into a fresh store, kBatch to a write, as the tree's save batches
// its records; returns the seconds taken.
double RawPuts(const std::vector<std::pair<const common::Bytes*, const common::Bytes*>>& pairs) {
  TempStore s;
  auto t0 = Clock::now();
  leveldb::WriteBatch b;
  for (size_t i = 0; i < pairs.size(); ++i) {
    b.Put(Slice(*pairs[i].first), Slice(*pairs[i].second));
    if ((i + 1) % kBatch == 0 || i + 1 == pairs.size()) {
      s.db()->DB()->Write(leveldb::WriteOptions(), &b);
      b.Clear();
    }
  }
  return Seconds(t0, Clock::now());
}

void BM_InsertHashSave(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Pairs p(n);
  std::vector<std::pair<const common::Bytes*, const common::Bytes*>> pairs, records;
  for (size_t i = 0; i < n; ++i) pairs.emplace_back(&p.keys[i], &p.values[i]);
  // The tree writes the same records in the same order every time: gather them once.
  auto rec = std::make_shared<RecordingDB>();
  {
    auto t = merkle::NewIAVLTree(binary::BasicCodec, binary::BasicCodec, kCacheSize, rec);
    for (size_t i = 0; i < n; ++i) t->Set(BasicValue(p.keys[i]), BasicValue(p.values[i]));
    t->Save();
  }
  for (const auto& [k, v] : rec->records) records.emplace_back(&k, &v);
  const bool onHelpers = state.range(1) != 0;
  Helpers helpers(onHelpers ? HelperCount() : 0);
  auto runAll = [&helpers](std::vector<std::function<void()>>& tasks) { helpers.runAll(tasks); };
  double rawPairs = 0, rawRecords = 0, insert = 0, hash = 0, save = 0;
  for (auto _ : state) {
    rawPairs += RawPuts(pairs);
    rawRecords += RawPuts(records);
    TempStore s;
    auto t = merkle::NewIAVLTree(binary::BasicCodec, binary::BasicCodec, kCacheSize, s.db());
    auto t0 = Clock::now();
    for (size_t i = 0; i < n; ++i) t->Set(BasicValue(p.keys[i]), BasicValue(p.values[i]));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(onHelpers ? t->HashInParallel(runAll, 4) : t->Hash());
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(onHelpers ? t->Save(runAll, 4) : t->Save());
    auto t3 = Clock::now();
    insert += Seconds(t0, t1);
    hash += Seconds(t1, t2);
    save += Seconds(t2, t3);
    state.SetIterationTime(Seconds(t0, t3));
  }
  const double per = 1e9 / (static_cast<double>(n) * static_cast<double>(state.iterations()));
  state.counters["records"] = static_cast<double>(records.size());
  state.counters["threads"] = static_cast<double>(helpers.size() + 1);
  state.counters["raw_pairs_ns_per_key"] = rawPairs * per;
  state.counters["raw_records_ns_per_key"] = rawRecords * per;
  state.counters["insert_ns_per_key"] = insert * per;
  state.counters["hash_ns_per_key"] = hash * per;
  state.counters["save_ns_per_key"] = save * per;
  state.counters["ratio_to_records"] = (insert + hash + save) / rawRecords;
  state.counters["ratio_to_pairs"] = (insert + hash + save) / rawPairs;
  state.SetItemsProcessed(static_cast<int64_t>(n) * state.iterations());
}
BENCHMARK(BM_InsertHashSave)
    ->Apply([](benchmark::internal::Benchmark* b) {
      b->ArgNames({"keys", "helpers"});
      for (int helpers : {0, 1}) {
        b->Args({10000, helpers})->Args({100000, helpers});
        if (getenv("KELVODB_BENCH_LARGE") != nullptr) b->Args({1000000, helpers});
      }
    })
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One store for the get benchmarks: a saved tree of kGetTreeSize pairs and, beside it under
// their bare keys, the same pairs for the raw get.
struct GetStore {
  TempStore store;
  Pairs pairs{kGetTreeSize, 2};
  common::Bytes root;
  GetStore() {
    auto t = merkle::NewIAVLTree(binary::BasicCodec, binary::BasicCodec, kCacheSize, store.db());
    leveldb::WriteBatch b;
    for (size_t i = 0; i < kGetTreeSize; ++i) {
      t->Set(BasicValue(pairs.keys[i]), BasicValue(pairs.values[i]));
      b.Put(Slice(pairs.keys[i]), Slice(pairs.values[i]));
    }
    root = t->Save();
    store.db()->DB()->Write(leveldb::WriteOptions(), &b);
    // Settle the store so that no compaction runs beside the measured reads.
    store.db()->DB()->CompactRange(nullptr, nullptr);
  }
};
GetStore& getStore() {
  static GetStore s;
  return s;
}

void BM_GetRawLevelDB(benchmark::State& state) {
  GetStore& s = getStore();
  std::mt19937_64 rng(3);
  std::string v;
  for (auto _ : state) {
    s.store.db()->DB()->Get(leveldb::ReadOptions(), Slice(s.pairs.keys[rng() % kGetTreeSize]), &v);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetRawLevelDB);

void GetFromTree(benchmark::State& state, int cacheSize, bool warm) {
  GetStore& s = getStore();
  auto t = merkle::NewIAVLTree(binary::BasicCodec, binary::BasicCodec, cacheSize, s.store.db());
  t->Load(s.root);
  if (warm) t->Iterate([](const BasicValue&, const BasicValue&) { return false; });
  std::vector<BasicValue> keys;
  keys.reserve(4096);
  std::mt19937_64 rng(4);
  for (int i = 0; i < 4096; ++i) keys.emplace_back(s.pairs.keys[rng() % kGetTreeSize]);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(t->Get(keys[i++ % keys.size()]));
  state.counters["height"] = t->Height();
  state.SetItemsProcessed(state.iterations());
}

void BM_GetColdCache(benchmark::State& state) { GetFromTree(state, 0, false); }
BENCHMARK(BM_GetColdCache);

void BM_GetWarmCache(benchmark::State& state) {
  GetFromTree(state, 2 * static_cast<int>(kGetTreeSize), true);
}
BENCHMARK(BM_GetWarmCache);

void BM_CopySetHash(benchmark::State& state) {
  GetStore& s = getStore();
  auto t = merkle::NewIAVLTree(binary::BasicCodec, binary::BasicCodec, kCacheSize, s.store.db());
  t->Load(s.root);
  std::mt19937_64 rng(5);
  BasicValue value(RandomBytes(rng, kValueLen));
  uint64_t rehashed = 0;
  for (auto _ : state) {
    auto c = t->Copy();
    c->Set(BasicValue(s.pairs.keys[rng() % kGetTreeSize]), value);
    rehashed += c->HashWithCount().count;
  }
  state.counters["nodes_rehashed"] =
      static_cast<double>(rehashed) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopySetHash);

// A bare SHA-256 of a 141-byte input, the size of a leaf's hash input here.
void BM_Sha256NodeFloor(benchmark::State& state) {
  std::mt19937_64 rng(6);
  common::Bytes in = RandomBytes(rng, 141);
  merkle::internal::Sha256 sha;  // a reused digest context, as the tree hashes
  for (auto _ : state) benchmark::DoNotOptimize(sha.Sum(in));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Sha256NodeFloor);

}  // namespace

BENCHMARK_MAIN();
