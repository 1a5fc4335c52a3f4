// The authenticated ordered key-value map through which the ledger keeps its accounts,
// contract storage, validator records and name registry.
//
// Keys and values are decoded C++ values of the tree's codecs (binary::Codec<K>, Codec<V>);
// the codecs fix their byte forms, which enter the hashes, and the key codec's Compare fixes
// the order. The one implementation is IAVLTree (iavl_tree.h).
//
// A tree is not locked: its owner changes it from one thread at a time. Reads (Get, Has,
// GetByIndex, Iterate) may run on several threads at once while nothing changes the tree:
// what they fill in on the way (the node store's cache, children linked to their parents) is
// made safe for that. Copies share nodes and may be used from different threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "engine/common/bytes.h"

namespace merkle {

template <class V>
struct GetResult {
  uint64_t index = 0;      // position in ascending key order (of the leaf reached when absent)
  std::optional<V> value;  // none when the key is absent
};

struct HashCount {
  common::Bytes hash;  // empty for an empty tree
  uint64_t count = 0;  // node hashes this call computed
};

template <class K, class V>
class Tree {
 public:
  virtual ~Tree() = default;

  // A tree with the same codecs and node store sharing this tree's nodes; later changes to
  // either never reach the other. Aborts with "It is unsafe to Copy() an unpersisted tree."
  // when the tree has a node store and unsaved changes.
  virtual std::unique_ptr<Tree> Copy() const = 0;
  // The key's value and position; see GetResult.
  virtual GetResult<V> Get(const K& key) const = 0;
  // The pair at index in ascending key order; none for an empty tree. Aborts with
  // "getByIndex asked for invalid index" when index >= Size() > 0.
  virtual std::optional<std::pair<K, V>> GetByIndex(uint64_t index) const = 0;
  virtual bool Has(const K& key) const = 0;
  // The root hash (32 bytes), empty for an empty tree. Hashes are kept in the nodes, so only
  // the paths changed since the last call are hashed again.
  virtual common::Bytes Hash() const = 0;
  virtual HashCount HashWithCount() const = 0;
  // The root's height, 0 for an empty or one-leaf tree.
  virtual uint8_t Height() const = 0;
  // Calls fn on every pair in ascending key order until fn returns true; returns whether it
  // did (false for an empty tree). REQUIRES: fn does not change the tree.
  virtual bool Iterate(const std::function<bool(const K&, const V&)>& fn) const = 0;
  // Makes the tree the one saved under hash (empty: the empty tree). Nodes are read from the
  // node store when first visited.
  virtual void Load(common::ByteSpan hash) = 0;
  // The removed value, or none when the key was absent.
  virtual std::optional<V> Remove(const K& key) = 0;
  // Writes every node not yet in the node store (unsynced writes, batched); returns the root
  // hash (empty for an empty tree).
  virtual common::Bytes Save() = 0;
  // Inserts or replaces; true when the key was present.
  virtual bool Set(K key, V value) = 0;
  virtual uint64_t Size() const = 0;
};

}  // namespace merkle
