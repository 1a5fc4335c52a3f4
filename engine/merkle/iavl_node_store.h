// The node store: IAVL nodes kept in a key-value database under their hashes, behind a
// least-recently-used cache of decoded nodes.
//
// Database key: the node's 32-byte hash. Value: the persisted record of iavl_node.h. Every
// copy of a tree shares one store; its one lock covers the cache and the database access of
// GetNode and SaveNode, so copies may be used from different threads.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <unordered_map>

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
      : cacheSize_(cacheSize > 0 ? static_cast<size_t>(cacheSize) : 0), db_(std::move(db)) {}
  nodeDB(const nodeDB&) = delete;
  nodeDB& operator=(const nodeDB&) = delete;

  // The node stored under hash, decoded with t's codecs: the cached object when there is one.
  // Aborts when the database lacks the node (after printing the whole database:
  // "Value missing for key %X") or its record does not decode (the codec's error followed by
  // the hash).
  Ptr GetNode(const IAVLTree<K, V>& t, const NodeHash& hash) {
    std::scoped_lock lock(mtx_);
    if (auto it = cache_.find(hash); it != cache_.end()) {
      cacheQueue_.splice(cacheQueue_.end(), cacheQueue_, it->second.elem);
      return it->second.node;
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
    cacheNode(node);
    return node;
  }

  // Writes node's persisted record under its hash (a plain, unsynced write) and caches the
  // node. With s, the record is built in its buffers and goes into s->batch when there is one.
  // Aborts: "Expected to find node.hash, but none found." for an unhashed node, "Shouldn't be
  // calling save on an already persisted node." for a saved one, the codec's error when the
  // record cannot be encoded.
  // REQUIRES: a batch used is written before the node's hash is handed to anyone else.
  void SaveNode(const IAVLTree<K, V>& t, const Ptr& node, internal::Scratch* s = nullptr) {
    if (!node->hash) throw common::Panic("Expected to find node.hash, but none found.");
    if (node->persisted) {
      throw common::Panic("Shouldn't be calling save on an already persisted node.");
    }
    // The node belongs to the saving tree alone until it is cached: encode it unlocked.
    std::optional<internal::Scratch> own;
    if (!s) s = &own.emplace();
    node->writePersistBytes(t, *s);
    common::ByteSpan record = s->input;
    std::scoped_lock lock(mtx_);
    if (s->batch) {
      s->batch->Set(AsSpan(*node->hash), record);
    } else {
      db_->Set(AsSpan(*node->hash), record);
    }
    node->persisted = true;
    cacheNode(node);
  }

  const db::DBPtr& DB() const { return db_; }

 private:
  struct cacheEntry {
    Ptr node;
    typename std::pmr::list<NodeHash>::iterator elem;
  };

  // Puts node at the most recently used end and evicts at most one entry from the other end.
  // A hash entered twice (the same node saved through two copies) sits twice in the queue;
  // its map entry goes with whichever of the two is evicted first.
  // REQUIRES: mtx_ held, node hashed.
  void cacheNode(const Ptr& node) {
    cacheQueue_.push_back(*node->hash);
    cache_.insert_or_assign(*node->hash, cacheEntry{node, std::prev(cacheQueue_.end())});
    if (cacheQueue_.size() > cacheSize_) {
      cache_.erase(cacheQueue_.front());
      cacheQueue_.pop_front();
    }
  }

  std::mutex mtx_;
  // Map and queue entries come and go with every save and miss: a pool keeps them off the
  // general allocator. Guarded by mtx_, like the containers drawing on it.
  std::pmr::unsynchronized_pool_resource pool_;
  std::pmr::unordered_map<NodeHash, cacheEntry, internal::NodeHashHasher> cache_{&pool_};
  const size_t cacheSize_;
  std::pmr::list<NodeHash> cacheQueue_{&pool_};  // least recently used first
  const db::DBPtr db_;
};

template <class K, class V>
std::shared_ptr<nodeDB<K, V>> newNodeDB(int cacheSize, db::DBPtr db) {
  return std::make_shared<nodeDB<K, V>>(cacheSize, std::move(db));
}

}  // namespace merkle
