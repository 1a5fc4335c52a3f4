// Walks of an IAVL tree for many keys at once.
//
// A walk down a tree that does not fit in cache waits on one memory access per level, each
// depending on the last. Walks for different keys do not depend on one another: advancing
// several of them a level at a time, and asking for the next node of each before turning to
// the others, lets their misses overlap. The walks read the tree as Get does (nodes by their
// links, else through the node store), so they may run wherever a Get may.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/binary/codec.h"
#include "engine/common/bytes.h"
#include "engine/merkle/iavl_tree.h"

namespace merkle {

// How many walks advance side by side: enough to cover a miss with the others' steps.
inline constexpr size_t kBatchWalks = 16;

namespace internal {

inline void PrefetchLines(const void* p, size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(c + off);
}

// The bytes a full comparison of k reads beyond the node, asked for ahead of it.
template <class K>
void PrefetchKeyBytes(const K& k) {
  if constexpr (std::is_same_v<K, binary::BasicValue>) {
    if (const auto* b = std::get_if<common::Bytes>(&k)) __builtin_prefetch(b->data());
  }
}

// Runs one walk per key to its leaf, kBatchWalks at a time: keyAt(i) gives the i-th of n
// keys (called once each, as its walk starts), and done(i, key, leaf) is called as walk i
// reaches its leaf (the leaf's key is in cache by then); the leaf is valid during the call.
// REQUIRES: t is not empty.
template <class K, class V, class KeyAt, class Done>
void WalkToLeaves(const IAVLTree<K, V>& t, size_t n, KeyAt&& keyAt, Done&& done) {
  using Node = IAVLNode<K, V>;
  using Ptr = typename Node::Ptr;
  struct Walk {
    const Node* n = nullptr;
    Ptr hold;  // keeps a node fetched from the store alive while the walk stands on it
    std::optional<K> key;
    KeyPrefix prefix;
    size_t i = 0;
    int leafStage = 0;  // 0: descending; 1: at the leaf, its key asked for; 2: key bytes too
  };
  const Node* root = t.root().get();
  Walk walks[kBatchWalks];
  size_t active = 0, next = 0;
  auto start = [&](Walk& w) {
    w.n = root;
    w.hold.reset();
    w.i = next;
    w.key.emplace(keyAt(next));
    w.prefix = PrefixOf(*w.key);
    w.leafStage = 0;
    ++next;
  };
  while (active < kBatchWalks && next < n) start(walks[active++]);
  while (active > 0) {
    for (size_t a = 0; a < active;) {
      Walk& w = walks[a];
      if (!w.n->isLeaf()) {
        const SearchKey<K> k(*w.key, w.prefix);
        w.n = w.n->step(t, t.compareTo(k, *w.n) < 0, w.hold);
        PrefetchLines(w.n, sizeof(Node) < 128 ? sizeof(Node) : 128);
        ++a;
        continue;
      }
      if (w.leafStage == 0) {
        __builtin_prefetch(w.n->key.get());
        w.leafStage = 1;
        ++a;
        continue;
      }
      if (w.leafStage == 1) {
        PrefetchKeyBytes(*w.n->key);
        w.leafStage = 2;
        ++a;
        continue;
      }
      done(w.i, SearchKey<K>(*w.key, w.prefix), *w.n);
      if (next < n) {
        start(w);
        ++a;
      } else if (a != --active) {
        // The last walk takes this place; it is visited next, in this same pass.
        w = std::move(walks[active]);
      }
    }
  }
}

}  // namespace internal

// For each of n keys, keyAt(i) giving the i-th: found(i, value) with the value under it, as
// t.Get(keyAt(i)).value would give it, for each key the tree holds.
template <class K, class V, class KeyAt, class Found>
void BatchGet(const IAVLTree<K, V>& t, size_t n, KeyAt&& keyAt, Found&& found) {
  if (!t.root() || n == 0) return;
  internal::WalkToLeaves(
      t, n, keyAt, [&](size_t i, const internal::SearchKey<K>& k, const IAVLNode<K, V>& leaf) {
        if (t.compareTo(k, leaf) == 0) found(i, leaf.value);
      });
}

// The value under each key: out[i] for keys[i], out resized to keys.size().
template <class K, class V>
void BatchGet(const IAVLTree<K, V>& t, std::span<const K> keys,
              std::vector<std::optional<V>>& out) {
  out.assign(keys.size(), std::nullopt);
  BatchGet(
      t, keys.size(), [&](size_t i) { return keys[i]; }, [&](size_t i, const V& v) { out[i] = v; });
}

// Brings the nodes on the paths to the n keys keyAt gives into cache (and fetches from the
// store those not in memory), ahead of Sets or Gets of those keys that follow soon.
template <class K, class V, class KeyAt>
void PrefetchPaths(const IAVLTree<K, V>& t, size_t n, KeyAt&& keyAt) {
  if (!t.root() || n == 0) return;
  internal::WalkToLeaves(t, n, keyAt,
                         [](size_t, const internal::SearchKey<K>&, const IAVLNode<K, V>&) {});
}

}  // namespace merkle
