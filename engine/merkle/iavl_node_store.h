// The node store: IAVL nodes kept in a key-value database under their hashes, behind a
// least-recently-used cache of decoded nodes. Trees keep the upper part of their nodes linked
// in memory as well (see linkFloor); the cache's capacity bounds both.
//
// Database key: the node's 32-byte hash. Value: the persisted record of iavl_node.h. Every
// copy of a tree shares one store; its one lock covers the cache and the database access of
// GetNode and SaveNode, so copies may be used from different threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/common/io.h"
#include "engine/db/db.h"
#include "engine/merkle/iavl_node.h"

namespace merkle {

namespace internal {
// Node hashes are SHA-256 outputs: their first bytes are already well mixed.
struct NodeHashHasher {
  size_t operator()(const NodeHash& h) const {
    uint64_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return static_cast<size_t>(v);
  }
};
}  // namespace internal

template <class K, class V>
class nodeDB {
 public:
  using Node = IAVLNode<K, V>;
  using Ptr = typename Node::Ptr;

  // An empty cache of up to cacheSize nodes (none when cacheSize <= 0) over db.
  // REQUIRES: db is not null.
  nodeDB(int cacheSize, db::DBPtr db)
      : cacheSize_(cacheSize > 0 ? static_cast<size_t>(cacheSize) : 0),
        promoteAge_(std::max<uint64_t>(1, cacheSize_ / 2)),
        db_(std::move(db)) {}
  nodeDB(const nodeDB&) = delete;
  nodeDB& operator=(const nodeDB&) = delete;

  // The node stored under hash, decoded with t's codecs: the cached object when there is one.
  // Aborts when the database lacks the node (after printing the whole database:
  // "Value missing for key %X") or its record does not decode (the codec's error followed by
  // the hash).
  Ptr GetNode(const IAVLTree<K, V>& t, const NodeHash& hash) {
    Ptr evicted;  // released after the lock: it may take a whole subtree with it
    std::scoped_lock lock(mtx_);
    if (auto it = cache_.find(hash); it != cache_.end()) {
      // Only an entry in the older half of the queue moves to the back: the younger half is
      // not evicted before it anyway, and most hits land there.
      cacheEntry& e = it->second;
      if (tick_ - e.stamp >= promoteAge_) {
        cacheQueue_.splice(cacheQueue_.end(), cacheQueue_, e.elem);
        e.stamp = tick_++;
      }
      return e.node;
    }
    std::optional<common::Bytes> buf = db_->Get(AsSpan(hash));
    if (!buf || buf->empty()) {
      db_->Print();
      common::Panicf("Value missing for key %s", common::HexUpper(AsSpan(hash)).c_str());
    }
    std::shared_ptr<Node> node;
    try {
      common::BytesReader r(*buf);
      int64_t n = 0;
      common::Error err;
      node = ReadIAVLNode(t, r, n, err);
    } catch (const std::exception& e) {
      common::Panicf("%s: IAVL node %s", e.what(), common::HexUpper(AsSpan(hash)).c_str());
    }
    node->hash = hash;
    node->persisted = true;
    evicted = cacheNode(node);
    return node;
  }

  // Writes node's persisted record under its hash (a plain, unsynced write) and caches the
  // node. With s, the record is built in its buffers. Aborts: "Expected to find node.hash, but
  // none found." for an unhashed node, "Shouldn't be calling save on an already persisted
  // node." for a saved one, the codec's error when the record cannot be encoded.
  // (IAVLTree::Save writes its nodes through a batch instead, see writeSaved.)
  void SaveNode(const IAVLTree<K, V>& t, const Ptr& node, internal::Scratch* s = nullptr) {
    if (!node->hash) throw common::Panic("Expected to find node.hash, but none found.");
    if (node->persisted) {
      throw common::Panic("Shouldn't be calling save on an already persisted node.");
    }
    // The node belongs to the saving tree alone until it is cached: encode it unlocked.
    std::optional<internal::Scratch> own;
    if (!s) s = &own.emplace();
    node->writePersistBytes(t, *s);
    Ptr evicted;
    std::scoped_lock lock(mtx_);
    db_->Set(AsSpan(*node->hash), s->input);
    node->persisted = true;
    evicted = cacheNode(node);
  }

  // Writes the records a save gathered in p.batch, then releases the children it unlinked
  // (they come back by hash when visited). Nothing enters the cache on the way: a tree keeps
  // what it saved linked as far as the store has room, and the cache fills with what walks
  // fetch.
  // With a writer, the records go to it and are written by the time its last write returns.
  void writeSaved(typename Node::SavePass& p) {
    p.s.batched = 0;
    if (p.writer) {
      p.writer->hand(p.batch, p.unlinked);
      return;
    }
    p.batch->Write();
    p.unlinked.clear();
  }

  // Caches node, the root of a tree just saved: other trees open a saved tree by that hash.
  // REQUIRES: node is persisted.
  void cacheRoot(const Ptr& node) {
    if (cacheSize_ == 0) return;
    Ptr evicted;
    std::scoped_lock lock(mtx_);
    evicted = cacheNode(node);
  }

  // How many nodes the cache holds at most.
  size_t Capacity() const { return cacheSize_; }

  // The smallest subtree, in leaves, that a tree of treeSize leaves keeps linked to its parent
  // node (after a save, or once fetched from here). Nodes of at least f leaves number about
  // 2 * treeSize / f, so the linked nodes stay within about half the cache's capacity: a tree
  // of up to a quarter of the capacity in leaves stays wholly in memory, a larger one keeps
  // its upper part linked and finds the rest through the cache and the database. A capacity
  // of 0 links nothing.
  uint64_t linkFloor(uint64_t treeSize) const {
    if (cacheSize_ == 0) return UINT64_MAX;
    return std::max<uint64_t>(1, (4 * treeSize + cacheSize_ - 1) / cacheSize_);
  }

  const db::DBPtr& DB() const { return db_; }

 private:
  struct cacheEntry {
    Ptr node;
    typename std::pmr::list<NodeHash>::iterator elem;
    uint64_t stamp;  // tick_ when it last went to the back of the queue
  };

  // Puts node at the most recently used end and evicts at most one entry from the other end;
  // returns the evicted node for the caller to release once the lock is gone. A hash entered
  // twice (the same node saved through two copies) sits twice in the queue; its map entry goes
  // with whichever of the two is evicted first.
  // REQUIRES: mtx_ held, node hashed.
  Ptr cacheNode(const Ptr& node) {
    cacheQueue_.push_back(*node->hash);
    cache_.insert_or_assign(*node->hash, cacheEntry{node, std::prev(cacheQueue_.end()), tick_++});
    Ptr evicted;
    if (cacheQueue_.size() > cacheSize_) {
      if (auto it = cache_.find(cacheQueue_.front()); it != cache_.end()) {
        evicted = std::move(it->second.node);
        cache_.erase(it);
      }
      cacheQueue_.pop_front();
    }
    return evicted;
  }

  std::mutex mtx_;
  // Map and queue entries come and go with every save and miss: a pool keeps them off the
  // general allocator. Guarded by mtx_, like the containers drawing on it.
  std::pmr::unsynchronized_pool_resource pool_;
  std::pmr::unordered_map<NodeHash, cacheEntry, internal::NodeHashHasher> cache_{&pool_};
  const size_t cacheSize_;
  const uint64_t promoteAge_;                    // in ticks: half the capacity
  uint64_t tick_ = 0;                            // one per entry put at the back; guarded by mtx_
  std::pmr::list<NodeHash> cacheQueue_{&pool_};  // least recently used first
  const db::DBPtr db_;
};

template <class K, class V>
std::shared_ptr<nodeDB<K, V>> newNodeDB(int cacheSize, db::DBPtr db) {
  return std::make_shared<nodeDB<K, V>>(cacheSize, std::move(db));
}

}  // namespace merkle
