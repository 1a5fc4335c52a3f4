// Shared pieces of the IAVL tests: key helpers, a store that counts its reads and writes, a
// temporary directory, and a structural check of a whole tree.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/binary/codec.h"
#include "engine/common/temp_dir.h"
#include "engine/db/mem_db.h"
#include "engine/merkle/iavl_tree.h"

namespace merkle::testing {

using binary::BasicValue;
using BTree = IAVLTree<BasicValue, BasicValue>;
using BNode = BTree::Node;

inline BasicValue U(uint64_t v) { return BasicValue(binary::NativeUint{v}); }
inline BasicValue B(std::string_view s) { return BasicValue(common::ToBytes(s)); }

inline std::unique_ptr<BTree> MemTree() {
  return NewIAVLTree(binary::BasicCodec, binary::BasicCodec, 0, nullptr);
}

// A MemDB that counts Get calls and the pairs set, directly or through a batch.
class CountingDB final : public db::DB {
 public:
  void Close() override {}
  void Delete(common::ByteSpan key) override { mem_.Delete(key); }
  void DeleteSync(common::ByteSpan key) override { mem_.Delete(key); }
  std::optional<common::Bytes> Get(common::ByteSpan key) const override {
    ++gets;
    return mem_.Get(key);
  }
  void Print() const override { mem_.Print(); }
  void Set(common::ByteSpan key, common::ByteSpan value) override {
    ++sets;
    mem_.Set(key, value);
  }
  void SetSync(common::ByteSpan key, common::ByteSpan value) override { Set(key, value); }
  std::unique_ptr<db::Batch> NewBatch() override {
    return std::make_unique<CountingBatch>(mem_.NewBatch(), sets);
  }

  mutable std::atomic<int> gets{0};
  std::atomic<int> sets{0};

 private:
  class CountingBatch final : public db::Batch {
   public:
    CountingBatch(std::unique_ptr<db::Batch> b, std::atomic<int>& sets)
        : b_(std::move(b)), sets_(sets) {}
    void Set(common::ByteSpan key, common::ByteSpan value) override {
      ++sets_;
      b_->Set(key, value);
    }
    void Delete(common::ByteSpan key) override { b_->Delete(key); }
    void Write() override { b_->Write(); }
    void WriteSync() override { b_->WriteSync(); }

   private:
    std::unique_ptr<db::Batch> b_;
    std::atomic<int>& sets_;
  };
  db::MemDB mem_;
};

using common::TempDir;

// The message of the Panic f throws, or "<no panic>".
template <class F>
std::string PanicMessage(F&& f) {
  try {
    f();
  } catch (const common::Panic& p) {
    return p.what();
  }
  return "<no panic>";
}

// Runs every task on a thread of its own and, once all have ended, throws the first task's
// exception, if any.
inline void OnThreads(std::vector<std::function<void()>>& tasks) {
  std::vector<std::exception_ptr> errors(tasks.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < tasks.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        tasks[i]();
      } catch (...) {
        errors[i] = std::current_exception();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

// What db holds, as its Print shows it.
inline std::string Contents(const db::DB& db) {
  ::testing::internal::CaptureStdout();
  db.Print();
  return ::testing::internal::GetCapturedStdout();
}

// Walks the subtree under n and checks every node: leaf height 0 and size 1; inner height and
// size from the children, children heights at most 1 apart, every left key < node key <=
// every right key, and node key == the smallest key of the right subtree. Returns the number
// of nodes visited; reports failures through gtest.
template <class K, class V>
size_t CheckSubtree(const IAVLTree<K, V>& t, const typename IAVLNode<K, V>::Ptr& n,
                    std::shared_ptr<const K>* minKey, std::shared_ptr<const K>* maxKey) {
  using Node = IAVLNode<K, V>;
  const auto& cmp = t.keyCodec().Compare;
  if (n->isLeaf()) {
    EXPECT_EQ(n->size, 1u);
    *minKey = *maxKey = n->key;
    return 1;
  }
  typename Node::Ptr l = n->getLeftNode(t), r = n->getRightNode(t);
  std::shared_ptr<const K> lmin, lmax, rmin, rmax;
  size_t count = 1 + CheckSubtree(t, l, &lmin, &lmax) + CheckSubtree(t, r, &rmin, &rmax);
  EXPECT_EQ(n->height, std::max(l->height, r->height) + 1);
  EXPECT_EQ(n->size, l->size + r->size);
  EXPECT_LE(std::abs(int(l->height) - int(r->height)), 1) << "unbalanced at height " << n->height;
  EXPECT_LT(cmp(*lmax, *n->key), 0);
  EXPECT_EQ(cmp(*rmin, *n->key), 0) << "inner key is not the right subtree's smallest";
  EXPECT_EQ(cmp(*Node::lmd(t, r)->key, *rmin), 0);
  EXPECT_EQ(cmp(*Node::rmd(t, l)->key, *lmax), 0);
  *minKey = std::move(lmin);
  *maxKey = std::move(rmax);
  return count;
}

template <class K, class V>
size_t CheckTree(const IAVLTree<K, V>& t) {
  if (!t.root()) return 0;
  std::shared_ptr<const K> lo, hi;
  return CheckSubtree(t, t.root(), &lo, &hi);
}

}  // namespace merkle::testing
