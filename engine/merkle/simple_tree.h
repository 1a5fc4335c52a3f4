// The simple Merkle root of an ordered list and the trails that prove one item of it.
//
// A list of n >= 2 hashes splits after its first (n+1)/2 items; an inner node is SHA-256 over
// uvarint(len left) || left || uvarint(len right) || right. One item is its own root, no items
// give the empty (absent) root. Block, validation, transaction-list, state and validator-set
// hashes and block part sets are all such roots, so every node must build them byte for byte
// alike.
#pragma once

#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "engine/binary/codec.h"
#include "engine/common/bytes.h"

namespace merkle {

// An item that knows its own hash. An empty result stands for an absent hash.
class Hashable {
 public:
  virtual ~Hashable() = default;
  virtual common::Bytes Hash() const = 0;
};

// SHA-256 of data (the hash of every leaf and node here).
common::Bytes Sha256(common::ByteSpan data);

// SHA-256 over uvarint(len left) || left || uvarint(len right) || right.
common::Bytes HashFromTwoHashes(common::ByteSpan left, common::ByteSpan right);

// The simple Merkle root of `hashes`: empty for no items, the item itself for one.
common::Bytes HashFromHashes(std::span<const common::Bytes> hashes);

// SHA-256 of item's binary codec form. Aborts where the codec aborts on the value.
template <class T>
common::Bytes HashFromBinary(const T& item) {
  return binary::BinarySha256(item);
}

// HashFromHashes over HashFromBinary of each item, in order.
template <class T>
common::Bytes HashFromBinaries(std::span<const T> items) {
  std::vector<common::Bytes> hashes;
  hashes.reserve(items.size());
  for (const auto& item : items) hashes.push_back(HashFromBinary(item));
  return HashFromHashes(hashes);
}
template <class T>
common::Bytes HashFromBinaries(const std::vector<T>& items) {
  return HashFromBinaries(std::span<const T>(items));
}

// HashFromHashes over each item's Hash(), in order.
// REQUIRES: no item is null.
common::Bytes HashFromHashables(std::span<const Hashable* const> items);

// One node of the trail structure over a list. Only a left child has `Right`, only a right
// child has `Left`; the root has neither and no `Parent`. The nodes are owned by the
// HashTrails that built them.
struct HashTrail {
  common::Bytes Hash;
  HashTrail* Parent = nullptr;
  HashTrail* Left = nullptr;
  HashTrail* Right = nullptr;

  // The sibling hashes from this node up to just below the root, nearest first. Empty for the
  // root.
  std::vector<common::Bytes> Flatten() const;
};

// The trail structure over a list: `Trails[i]` is the leaf of item i, `Root` the top node
// (null for an empty list). Not copyable: the nodes point at each other.
class HashTrails {
 public:
  HashTrails() = default;
  HashTrails(const HashTrails&) = delete;
  HashTrails& operator=(const HashTrails&) = delete;
  HashTrails(HashTrails&&) = default;
  HashTrails& operator=(HashTrails&&) = default;

  std::vector<HashTrail*> Trails;
  HashTrail* Root = nullptr;

 private:
  friend HashTrails HashTrailsFromHashes(std::span<const common::Bytes> hashes);
  std::deque<HashTrail> nodes_;  // stable addresses
};

// Builds the trail structure over the given leaf hashes (n - 1 two-hash computations).
HashTrails HashTrailsFromHashes(std::span<const common::Bytes> hashes);
// The same over each item's Hash(). REQUIRES: no item is null.
HashTrails HashTrailsFromHashables(std::span<const Hashable* const> items);

// The flattened trail of every leaf of the list, in item order, and the root (empty for an
// empty list): what HashTrailsFromHashes and Flatten give, without building the nodes.
std::vector<std::vector<common::Bytes>> FlatTrailsFromHashes(std::span<const common::Bytes> hashes,
                                                             common::Bytes& root);

// The root implied by `leafHash` at position `index` of `total` items and its flattened
// trail, or nothing when index, total and trail length do not fit together.
std::optional<common::Bytes> ComputeRootFromTrail(uint64_t index, uint64_t total,
                                                  common::ByteSpan leafHash,
                                                  std::span<const common::Bytes> trail);

// Whether ComputeRootFromTrail gives exactly `rootHash`; false when it gives nothing.
bool VerifyHashTrail(uint64_t index, uint64_t total, common::ByteSpan leafHash,
                     std::span<const common::Bytes> trail, common::ByteSpan rootHash);

}  // namespace merkle
