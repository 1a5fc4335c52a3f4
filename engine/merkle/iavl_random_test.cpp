// Random inserts, updates and removes against std::map, on a tree in memory and on one over
// LevelDB with a small cache, with save + reload through a new node store and copies that
// change independently.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/db/level_db.h"
#include "engine/merkle/iavl_test_util.h"
#include "engine/merkle/iavl_tree.h"

namespace merkle {
namespace {

using namespace merkle::testing;
using Ref = std::map<std::string, std::string>;

std::string Str(const BasicValue& v) {
  return std::string(common::AsStringView(std::get<common::Bytes>(v)));
}

struct Op {
  bool set;
  std::string key, value;
};

class Runner {
 public:
  Runner(uint64_t seed, int keySpace) : rng_(seed), keySpace_(keySpace) {}

  // Keys of 1 to 3 bytes over a small alphabet, so that prefixes of keys are keys too.
  std::string RandomKey() {
    int k = static_cast<int>(rng_() % static_cast<uint64_t>(keySpace_));
    std::string s;
    s.push_back(static_cast<char>('a' + k % 16));
    if (k >= 16) s.push_back(static_cast<char>(k / 16 % 64));
    if (k >= 1024) s.push_back(static_cast<char>(k / 1024 % 256));
    return s;
  }
  Op RandomOp() {
    Op op{rng_() % 5 < 3, RandomKey(), ""};
    if (op.set) op.value = std::string(1 + rng_() % 3, static_cast<char>('0' + rng_() % 4));
    history_.push_back(op);
    return op;
  }
  // Every op RandomOp gave, in order.
  const std::vector<Op>& History() const { return history_; }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
  int keySpace_;
  std::vector<Op> history_;
};

// Applies op to every tree and to ref, and checks that each tree reports what the map says.
void Apply(const Op& op, std::initializer_list<Tree<BasicValue, BasicValue>*> trees, Ref& ref) {
  auto it = ref.find(op.key);
  for (auto* t : trees) {
    if (op.set) {
      EXPECT_EQ(t->Set(B(op.key), B(op.value)), it != ref.end()) << op.key;
    } else {
      std::optional<BasicValue> v = t->Remove(B(op.key));
      if (it == ref.end()) {
        EXPECT_FALSE(v.has_value()) << op.key;
      } else {
        ASSERT_TRUE(v.has_value()) << op.key;
        EXPECT_EQ(Str(*v), it->second);
      }
    }
  }
  if (op.set) {
    ref[op.key] = op.value;
  } else if (it != ref.end()) {
    ref.erase(it);
  }
}

void ExpectSameContents(const BTree& t, const Ref& ref, std::mt19937_64& rng) {
  ASSERT_EQ(t.Size(), ref.size());
  auto it = ref.begin();
  t.Iterate([&](const BasicValue& k, const BasicValue& v) {
    EXPECT_NE(it, ref.end());
    if (it == ref.end()) return true;
    EXPECT_EQ(Str(k), it->first);
    EXPECT_EQ(Str(v), it->second);
    ++it;
    return false;
  });
  EXPECT_EQ(it, ref.end());
  if (ref.empty()) return;
  for (int i = 0; i < 3; ++i) {
    auto pos = static_cast<uint64_t>(rng() % ref.size());
    auto want = std::next(ref.begin(), static_cast<ptrdiff_t>(pos));
    GetResult<BasicValue> g = t.Get(B(want->first));
    EXPECT_EQ(g.index, pos);
    EXPECT_EQ(g.value, B(want->second));
    EXPECT_TRUE(t.Has(B(want->first)));
    auto p = t.GetByIndex(pos);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(Str(p->first), want->first);
  }
}

// Replays ops on a fresh tree in memory: the shape, and so the hash, follows the history.
common::Bytes ReplayHash(const std::vector<Op>& ops) {
  auto t = MemTree();
  Ref ref;
  for (const Op& op : ops) Apply(op, {t.get()}, ref);
  return t->Hash();
}

struct Params {
  uint64_t seed;
  int keySpace;
  int steps;
  int checkEvery;        // full walk of the tree in memory
  int storedCheckEvery;  // full walk of the stored tree (through its small cache)
  int saveEvery;         // save, reload in a new store, compare
  int forkEvery;         // copy both trees and change the copies apart
  int cacheSize;
};

void RunRandom(const Params& p) {
  TempDir dir;
  common::Error err;
  std::shared_ptr<db::LevelDB> ldb = db::NewLevelDB(dir.Path() + "/iavl.db", err);
  ASSERT_FALSE(err) << err.Message();
  Runner r(p.seed, p.keySpace);
  auto stored = NewIAVLTree(binary::BasicCodec, binary::BasicCodec, p.cacheSize, ldb);
  auto mem = MemTree();
  Ref ref;
  std::vector<Op> log;

  for (int step = 1; step <= p.steps; ++step) {
    Op op = r.RandomOp();
    log.push_back(op);
    Apply(op, {stored.get(), mem.get()}, ref);
    ASSERT_EQ(stored->Hash(), mem->Hash()) << "step " << step;
    if (::testing::Test::HasFailure()) return;

    if (step % p.checkEvery == 0) {
      CheckTree(*mem);
      ExpectSameContents(*mem, ref, r.rng());
    }
    if (step % p.storedCheckEvery == 0) {
      CheckTree(*stored);
      ExpectSameContents(*stored, ref, r.rng());
    }
    if (::testing::Test::HasFailure()) return;

    if (step % p.saveEvery == 0) {
      common::Bytes h = stored->Save();
      ASSERT_EQ(h, mem->Hash());
      auto back = NewIAVLTree(binary::BasicCodec, binary::BasicCodec, p.cacheSize, ldb);
      back->Load(h);
      ASSERT_EQ(back->Hash(), h);
      CheckTree(*back);
      ExpectSameContents(*back, ref, r.rng());
      if (!ref.empty()) {
        auto key = std::next(ref.begin(), static_cast<ptrdiff_t>(r.rng()() % ref.size()))->first;
        auto proof = back->ConstructProof(B(key));
        ASSERT_TRUE(proof.has_value());
        EXPECT_TRUE(proof->Verify());
        EXPECT_EQ(proof->Root, h);
      }
    }

    if (step % p.forkEvery == 0) {
      stored->Save();
      auto storedCopy = stored->Copy();
      auto memCopy = mem->Copy();
      Ref copyRef = ref;
      std::vector<Op> copyLog = log;
      for (int i = 0; i < 20; ++i) {
        Op a = r.RandomOp(), b = r.RandomOp();
        Apply(a, {storedCopy.get(), memCopy.get()}, copyRef);
        copyLog.push_back(a);
        log.push_back(b);
        Apply(b, {stored.get(), mem.get()}, ref);
      }
      // Saving the copy must not disturb the original, and neither sees the other's changes.
      common::Bytes copyHash = storedCopy->Save();
      EXPECT_EQ(copyHash, static_cast<const BTree&>(*memCopy).Hash());
      EXPECT_EQ(copyHash, ReplayHash(copyLog));
      EXPECT_EQ(stored->Hash(), mem->Hash());
      EXPECT_EQ(stored->Hash(), ReplayHash(log));
      ExpectSameContents(static_cast<const BTree&>(*storedCopy), copyRef, r.rng());
      ExpectSameContents(static_cast<const BTree&>(*memCopy), copyRef, r.rng());
      ExpectSameContents(*stored, ref, r.rng());
      ExpectSameContents(*mem, ref, r.rng());
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(ref.size(), 0u);
}

TEST(IAVLRandomTest, SmallTreeCheckedEveryStep) {
  RunRandom({.seed = 1,
             .keySpace = 300,
             .steps = 4000,
             .checkEvery = 1,
             .storedCheckEvery = 10,
             .saveEvery = 25,
             .forkEvery = 200,
             .cacheSize = 16});
}

TEST(IAVLRandomTest, LargerTreeCheckedPeriodically) {
  RunRandom({.seed = 2,
             .keySpace = 8000,
             .steps = 10000,
             .checkEvery = 1000,
             .storedCheckEvery = 1000,
             .saveEvery = 500,
             .forkEvery = 2500,
             .cacheSize = 2000});
}

// Removal-heavy: the tree grows, then shrinks to nothing through the stored paths.
TEST(IAVLRandomTest, GrowThenEmptyThroughTheStore) {
  TempDir dir;
  common::Error err;
  auto ldb = db::NewLevelDB(dir.Path() + "/iavl.db", err);
  ASSERT_FALSE(err);
  auto stored = NewIAVLTree(binary::BasicCodec, binary::BasicCodec, 4, ldb);
  auto mem = MemTree();
  Ref ref;
  Runner r(3, 500);
  std::vector<std::string> keys;
  for (int i = 0; i < 500; ++i) {
    Apply(Op{true, r.RandomKey(), "v"}, {stored.get(), mem.get()}, ref);
    if (i % 50 == 0) stored->Save();
  }
  stored->Save();
  for (const auto& [k, v] : Ref(ref)) keys.push_back(k);
  std::shuffle(keys.begin(), keys.end(), r.rng());
  for (size_t i = 0; i < keys.size(); ++i) {
    Apply(Op{false, keys[i], ""}, {stored.get(), mem.get()}, ref);
    ASSERT_EQ(stored->Hash(), mem->Hash());
    if (i % 7 == 0) stored->Save();
    if (i % 10 == 0) {
      CheckTree(*stored);
      ExpectSameContents(*stored, ref, r.rng());
    }
  }
  EXPECT_EQ(stored->Size(), 0u);
  EXPECT_EQ(stored->Save(), common::Bytes());
}

// Copies of one saved tree, each changed, hashed and saved by its own thread through the shared
// node store, while the original is read by another.
TEST(IAVLRandomTest, CopiesInSeveralThreadsShareOneStore) {
  auto mem = std::make_shared<db::MemDB>();
  auto base = NewIAVLTree(binary::BasicCodec, binary::BasicCodec, 64, mem);
  Ref baseRef;
  Runner setup(10, 2000);
  for (int i = 0; i < 1500; ++i) Apply(setup.RandomOp(), {base.get()}, baseRef);
  const common::Bytes baseHash = base->Save();

  constexpr int kThreads = 4;
  std::vector<std::unique_ptr<Tree<BasicValue, BasicValue>>> copies;
  for (int i = 0; i < kThreads; ++i) copies.push_back(base->Copy());
  std::vector<Ref> refs(kThreads, baseRef);
  std::vector<std::vector<Op>> logs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Runner r(100 + static_cast<uint64_t>(i), 2000);
      for (int step = 0; step < 600; ++step) {
        Op op = r.RandomOp();
        logs[i].push_back(op);
        Apply(op, {copies[i].get()}, refs[i]);
        if (step % 50 == 0) copies[i]->Save();
      }
      copies[i]->Save();
    });
  }
  threads.emplace_back([&] {
    std::mt19937_64 rng(9);
    for (int k = 0; k < 2000; ++k) {
      auto it = std::next(baseRef.begin(), static_cast<ptrdiff_t>(rng() % baseRef.size()));
      EXPECT_EQ(base->Get(B(it->first)).value, B(it->second));
    }
  });
  for (auto& th : threads) th.join();

  EXPECT_EQ(base->Hash(), baseHash);
  std::mt19937_64 rng(11);
  for (int i = 0; i < kThreads; ++i) {
    const auto& c = static_cast<const BTree&>(*copies[i]);
    ExpectSameContents(c, refs[i], rng);
    CheckTree(c);
    auto replay = MemTree();
    Ref scratch;
    for (const Op& op : setup.History()) Apply(op, {replay.get()}, scratch);
    for (const Op& op : logs[i]) Apply(op, {replay.get()}, scratch);
    EXPECT_EQ(c.Hash(), replay->Hash());
  }
}

// Readers of copies of one loaded tree, each on its own thread, fetch its nodes through the
// shared store and link them into the shared parents as they go. Every reader sees every
// value, and once all of them are done the tree is walked in memory alone.
TEST(IAVLRandomTest, ReadersOnSeveralThreadsLinkTheNodesTheyFetch) {
  auto cdb = std::make_shared<CountingDB>();
  auto src = NewIAVLTree(binary::BasicCodec, binary::BasicCodec, 0, cdb);
  Ref ref;
  Runner setup(21, 3000);
  for (int i = 0; i < 2000; ++i) Apply(setup.RandomOp(), {src.get()}, ref);
  const common::Bytes root = src->Save();

  auto loaded = NewIAVLTree(binary::BasicCodec, binary::BasicCodec, 1 << 16, cdb);
  loaded->Load(root);
  std::vector<std::string> keys;
  for (const auto& [k, v] : ref) keys.push_back(k);
  constexpr int kThreads = 6;
  std::vector<std::unique_ptr<Tree<BasicValue, BasicValue>>> copies;
  for (int i = 0; i < kThreads; ++i) copies.push_back(loaded->Copy());
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      std::vector<std::string> mine = keys;
      std::mt19937_64 rng(static_cast<uint64_t>(i));
      std::shuffle(mine.begin(), mine.end(), rng);
      for (const std::string& k : mine) {
        auto got = copies[i]->Get(B(k));
        if (!got.value || Str(*got.value) != ref.at(k)) ++wrong[i];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
  const int gets = cdb->gets;
  EXPECT_EQ(gets, 2 * static_cast<int>(keys.size()) - 1);  // each node once
  ExpectSameContents(*loaded, ref, setup.rng());
  EXPECT_EQ(CheckTree(*loaded), 2 * keys.size() - 1);
  EXPECT_EQ(cdb->gets, gets);
}

// Hashing a changed tree's subtrees on several threads gives the hashes of one thread, for
// changes spread over a saved tree and for a tree built from nothing.
TEST(IAVLRandomTest, SubtreesHashedOnSeveralThreadsGiveTheSameRoot) {
  auto onThreads = [](std::vector<std::function<void()>>& tasks) {
    std::vector<std::thread> threads;
    for (auto& task : tasks) threads.emplace_back(task);
    for (auto& th : threads) th.join();
  };
  auto mem = std::make_shared<db::MemDB>();
  auto tree = NewIAVLTree(binary::BasicCodec, binary::BasicCodec, 1 << 12, mem);
  auto plain = MemTree();
  Ref ref;
  Runner r(31, 4000);
  for (int depth : {0, 1, 3, 6}) {
    SCOPED_TRACE(depth);
    for (int i = 0; i < 700; ++i) Apply(r.RandomOp(), {tree.get(), plain.get()}, ref);
    EXPECT_EQ(tree->HashInParallel(onThreads, depth), plain->Hash());
    EXPECT_EQ(tree->HashWithCount().count, 0u);
    CheckTree(*tree);
    tree->Save();
    // A copy sharing the saved nodes, changed on a few paths.
    auto c = tree->Copy();
    auto p = plain->Copy();
    for (int i = 0; i < 50; ++i) {
      const std::string k = r.RandomKey();
      c->Set(B(k), B("copy"));
      p->Set(B(k), B("copy"));
    }
    EXPECT_EQ(static_cast<const BTree&>(*c).HashInParallel(onThreads, depth), p->Hash());
    EXPECT_EQ(tree->Hash(), plain->Hash());
  }
}

// Saving a changed tree's subtrees on several threads writes the records one thread writes:
// the same root, the same store, the same contents read back through the tree (its small
// cache unlinks most saved nodes) and through a fresh store.
TEST(IAVLRandomTest, SubtreesSavedOnSeveralThreadsWriteWhatOneThreadWrites) {
  auto serialDB = std::make_shared<db::MemDB>();
  auto parallelDB = std::make_shared<db::MemDB>();
  auto serial = NewIAVLTree(binary::BasicCodec, binary::BasicCodec, 1 << 8, serialDB);
  auto parallel = NewIAVLTree(binary::BasicCodec, binary::BasicCodec, 1 << 8, parallelDB);
  Ref ref;
  Runner r(37, 4000);
  for (int depth : {1, 3, 6, 12}) {
    SCOPED_TRACE(depth);
    for (int i = 0; i < 1500; ++i) Apply(r.RandomOp(), {serial.get(), parallel.get()}, ref);
    // Hashed beforehand or not, as block execution hashes the accounts tree before it saves.
    if (depth == 3) parallel->HashInParallel(OnThreads, depth);
    const common::Bytes root = serial->Save();
    EXPECT_EQ(parallel->Save(OnThreads, depth), root);
    EXPECT_EQ(Contents(*parallelDB), Contents(*serialDB));
    EXPECT_EQ(CheckTree(*parallel), CheckTree(*serial));
    ExpectSameContents(*parallel, ref, r.rng());
    auto back = NewIAVLTree(binary::BasicCodec, binary::BasicCodec, 0, parallelDB);
    back->Load(root);
    ExpectSameContents(*back, ref, r.rng());
  }
  // Nothing left to save: nothing written.
  const std::string before = Contents(*parallelDB);
  EXPECT_EQ(parallel->Save(OnThreads, 3), serial->Save());
  EXPECT_EQ(Contents(*parallelDB), before);
}

}  // namespace
}  // namespace merkle
