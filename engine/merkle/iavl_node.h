// Nodes of the IAVL tree: insertion, removal, rotations, lookups, hashing, saving, and the
// persisted record.
//
// A leaf holds one key-value pair; an inner node holds the smallest key of its right subtree
// and reaches its two children by reference, by hash, or both. The node hash input is
//   height (1 byte) || uvarint(size) || leaf:  bytes(key encoding) || bytes(value encoding)
//                                      inner: bytes(leftHash) || bytes(rightHash)
// and the persisted record is the same with bytes(key encoding) after the size for inner
// nodes too, so a leaf's record is its hash input. bytes(x) is uvarint(len x) || x.
//
// Ownership: nodes are shared (`Ptr` = shared_ptr<const IAVLNode>) between copies of a tree
// and the node store's cache. A node that has a hash never changes its content (key, value,
// height, size, children); changes build new nodes on the path they touch. Written later are
// only the lazily computed fields -- hash, child hashes, the persisted flag, and the child
// references dropped on saving -- and only while the node has no hash (hashing) or is not yet
// persisted (saving). Such a node is reachable from one tree alone: a tree is copied only once
// it is wholly hashed, and with a node store saved. So a shared node is only ever read, from
// any number of threads. (Set and Remove change an unhashed node held by nothing but its
// parent in place rather than copy it: see changeable.)
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "engine/binary/codec.h"
#include "engine/binary/primitives.h"
#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/common/io.h"
#include "engine/db/db.h"

namespace merkle {

// A node's SHA-256 hash; also its key in the node store.
using NodeHash = std::array<uint8_t, 32>;

inline common::ByteSpan AsSpan(const NodeHash& h) { return common::ByteSpan(h.data(), h.size()); }
inline common::Bytes ToBytes(const NodeHash& h) { return common::Bytes(h.begin(), h.end()); }

template <class K, class V>
class IAVLTree;

namespace internal {

// SHA-256 with one digest context reused for every node of a pass over a tree.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  NodeHash Sum(common::ByteSpan data);

 private:
  void* ctx_;  // EVP_MD_CTX
};

// Buffers for one pass (hashing or saving) over a tree, reused from node to node.
struct Scratch {
  common::Bytes input;         // the record or hash input being built
  common::BufferWriter value;  // one key or value encoding
  Sha256 sha;
  db::Batch* batch = nullptr;  // where a save puts its records, when not straight into the db
  size_t batched = 0;          // records in batch not yet written
};

// Appends bytes(b) to out.
void AppendByteSlice(common::Bytes& out, common::ByteSpan b);

}  // namespace internal

// Reads one byte string and decodes one value from exactly its bytes; bytes the codec leaves
// over are ignored. Returns T{} when err is set.
template <class T>
T decodeByteSlice(const binary::Codec<T>& codec, common::Reader& r, int64_t& n,
                  common::Error& err) {
  common::Bytes b = binary::ReadByteSlice(r, n, err);
  if (err) return T{};
  common::BytesReader br(b);
  int64_t n2 = 0;
  return codec.Decode(br, n2, err);
}

// REQUIRES of K and V: copyable, V default-constructible (inner nodes hold V{}). The tree's
// Compare operation orders K.
template <class K, class V>
class IAVLNode {
 public:
  using Ptr = std::shared_ptr<const IAVLNode>;
  using MutPtr = std::shared_ptr<IAVLNode>;
  using KeyPtr = std::shared_ptr<const K>;  // shared by a leaf and the inner nodes naming it
  using Tree = IAVLTree<K, V>;

  // The result of remove: the subtree that replaces this one (by reference, by hash, or
  // neither when it vanished), the new smallest key when the caller must take it over, and the
  // removed value.
  struct removeResult {
    std::optional<NodeHash> newHash;
    Ptr newNode;
    KeyPtr newKey;
    std::optional<V> value;
    bool removed = false;
  };

  // What a walk down the tree reads comes first, to share a cache line.
  KeyPtr key;
  mutable Ptr leftNode;
  mutable Ptr rightNode;
  uint64_t size = 1;
  uint8_t height = 0;
  mutable bool persisted = false;
  V value{};
  mutable std::optional<NodeHash> hash;
  mutable std::optional<NodeHash> leftHash;
  mutable std::optional<NodeHash> rightHash;

  bool isLeaf() const { return height == 0; }

  static MutPtr NewLeaf(KeyPtr key, V value) {
    auto n = std::make_shared<IAVLNode>();
    n->key = std::move(key);
    n->value = std::move(value);
    return n;
  }

  // An inner node with the same key, height, size, child hashes and references; no hash,
  // not persisted. REQUIRES: an inner node.
  MutPtr _copy() const {
    auto n = std::make_shared<IAVLNode>();
    n->key = key;
    n->height = height;
    n->size = size;
    n->leftHash = leftHash;
    n->leftNode = leftNode;
    n->rightHash = rightHash;
    n->rightNode = rightNode;
    return n;
  }

  // The child in memory, or the one the node store holds under its hash (not kept here).
  // Aborts when neither is available or a stored child is not lower than this node (only a
  // corrupt store gives one; the check bounds every walk down the tree).
  Ptr getLeftNode(const Tree& t) const {
    if (leftNode) return leftNode;
    return fetchChild(t, leftHash);
  }
  Ptr getRightNode(const Tree& t) const {
    if (rightNode) return rightNode;
    return fetchChild(t, rightHash);
  }

  // The child as the field itself when it is in memory, else fetched into hold.
  const Ptr& leftRef(const Tree& t, Ptr& hold) const {
    if (leftNode) return leftNode;
    return hold = fetchChild(t, leftHash);
  }
  const Ptr& rightRef(const Tree& t, Ptr& hold) const {
    if (rightNode) return rightNode;
    return hold = fetchChild(t, rightHash);
  }

  // Whether set or remove may change node in place instead of copying it: the caller holds
  // its parent alone, no other pointer holds node, and node has no hash. An unhashed node is
  // never shared with another tree (copies are made of hashed trees only) nor cached, so
  // changing it is invisible to all but the tree changing it; the result is the same tree as
  // with a copy, without the allocation and the copy of a node that would be dropped at once.
  static bool changeable(const Ptr& node, bool owned) {
    return owned && !node->hash && node.use_count() == 1;
  }

  // REQUIRES: an inner node.
  void calcHeightAndSize(const Tree& t) {
    Ptr lh, rh;
    const IAVLNode& l = *leftRef(t, lh);
    const IAVLNode& r = *rightRef(t, rh);
    height = static_cast<uint8_t>(std::max(l.height, r.height) + 1);
    size = l.size + r.size;
  }
  int calcBalance(const Tree& t) const {
    Ptr lh, rh;
    return static_cast<int>(leftRef(t, lh)->height) - static_cast<int>(rightRef(t, rh)->height);
  }

  // Inserts or replaces (key, value) below node; returns the new subtree and whether the key
  // was present. Changes no node that anything but this tree could see.
  // owned: the caller holds node's parent alone (the tree, for its root), so node may be
  // changed in place when nothing else holds it either (see changeable).
  static std::pair<MutPtr, bool> set(const Ptr& node, const Tree& t, const KeyPtr& key, V&& value,
                                     bool owned) {
    const auto& cmp = t.keyCodec().Compare;
    if (node->isLeaf()) {
      int c = cmp(*key, *node->key);
      if (c == 0) return {NewLeaf(key, std::move(value)), true};
      auto n = std::make_shared<IAVLNode>();
      n->height = 1;
      n->size = 2;
      if (c < 0) {
        n->key = node->key;
        n->leftNode = NewLeaf(key, std::move(value));
        n->rightNode = node;
      } else {
        n->key = key;
        n->leftNode = node;
        n->rightNode = NewLeaf(key, std::move(value));
      }
      return {std::move(n), false};
    }
    // Descend into the child field itself, not a copy of the pointer, so that its owner
    // count tells whether anything else holds it.
    const bool mine = changeable(node, owned);
    MutPtr n = mine ? std::const_pointer_cast<IAVLNode>(node) : node->_copy();
    Ptr hold;
    bool updated;
    if (cmp(*key, *n->key) < 0) {
      auto r = set(n->leftRef(t, hold), t, key, std::move(value), mine);
      n->leftNode = std::move(r.first);
      n->leftHash.reset();
      updated = r.second;
    } else {
      auto r = set(n->rightRef(t, hold), t, key, std::move(value), mine);
      n->rightNode = std::move(r.first);
      n->rightHash.reset();
      updated = r.second;
    }
    if (updated) return {std::move(n), true};  // same shape: nothing to recompute
    n->calcHeightAndSize(t);
    return {balance(std::move(n), t), false};
  }

  // Removes key below node. A vanished leaf gives neither hash nor node; an inner node whose
  // child vanished is replaced by its other child.
  static removeResult remove(const Ptr& node, const Tree& t, const K& key, bool owned) {
    const auto& cmp = t.keyCodec().Compare;
    if (node->isLeaf()) {
      if (cmp(key, *node->key) == 0) return {std::nullopt, nullptr, nullptr, node->value, true};
      return {std::nullopt, node, nullptr, std::nullopt, false};
    }
    // Decided before descending: the child may change in place only below a node that does.
    const bool mine = changeable(node, owned);
    Ptr hold;
    if (cmp(key, *node->key) < 0) {
      removeResult r = remove(node->leftRef(t, hold), t, key, mine);
      if (!r.removed) return {std::nullopt, node, nullptr, std::nullopt, false};
      if (!r.newHash && !r.newNode) {
        // The left leaf went: the right child takes this node's place, and this node's key,
        // the smallest of that child, becomes the smallest of the whole subtree.
        return {node->rightHash, node->rightNode, node->key, std::move(r.value), true};
      }
      MutPtr n = mine ? std::const_pointer_cast<IAVLNode>(node) : node->_copy();
      n->leftHash = r.newHash;
      n->leftNode = std::move(r.newNode);
      n->calcHeightAndSize(t);
      return {std::nullopt, balance(std::move(n), t), std::move(r.newKey), std::move(r.value),
              true};
    }
    removeResult r = remove(node->rightRef(t, hold), t, key, mine);
    if (!r.removed) return {std::nullopt, node, nullptr, std::nullopt, false};
    if (!r.newHash && !r.newNode) {
      return {node->leftHash, node->leftNode, nullptr, std::move(r.value), true};
    }
    MutPtr n = mine ? std::const_pointer_cast<IAVLNode>(node) : node->_copy();
    n->rightHash = r.newHash;
    n->rightNode = std::move(r.newNode);
    if (r.newKey) n->key = std::move(r.newKey);  // the right subtree's smallest key changed
    n->calcHeightAndSize(t);
    return {std::nullopt, balance(std::move(n), t), nullptr, std::move(r.value), true};
  }

  // Restores the height rule on a fresh node whose height and size are current. The rotations
  // work on node itself (it is fresh and ours) and on copies of the children they move.
  static MutPtr balance(MutPtr node, const Tree& t) {
    int b = node->calcBalance(t);
    Ptr hold;
    if (b > 1) {
      if (node->leftRef(t, hold)->calcBalance(t) < 0) {
        node->leftNode = rotateLeft(node->getLeftNode(t)->_copy(), t);
        node->leftHash.reset();
      }
      return rotateRight(std::move(node), t);
    }
    if (b < -1) {
      if (node->rightRef(t, hold)->calcBalance(t) > 0) {
        node->rightNode = rotateRight(node->getRightNode(t)->_copy(), t);
        node->rightHash.reset();
      }
      return rotateLeft(std::move(node), t);
    }
    return node;
  }

  // REQUIRES: node is fresh (not shared), an inner node with an inner left child.
  static MutPtr rotateRight(MutPtr node, const Tree& t) {
    MutPtr l = node->getLeftNode(t)->_copy();
    node->leftHash = l->rightHash;
    node->leftNode = std::move(l->rightNode);
    node->calcHeightAndSize(t);
    l->rightHash.reset();
    l->rightNode = std::move(node);
    l->calcHeightAndSize(t);
    return l;
  }
  // The mirror image of rotateRight.
  static MutPtr rotateLeft(MutPtr node, const Tree& t) {
    MutPtr r = node->getRightNode(t)->_copy();
    node->rightHash = r->leftHash;
    node->rightNode = std::move(r->leftNode);
    node->calcHeightAndSize(t);
    r->leftHash.reset();
    r->leftNode = std::move(node);
    r->calcHeightAndSize(t);
    return r;
  }

  // The value under key and its position in ascending key order; for an absent key no value
  // and the position of the leaf where the search ended.
  std::pair<uint64_t, std::optional<V>> get(const Tree& t, const K& k) const {
    const auto& cmp = t.keyCodec().Compare;
    const IAVLNode* n = this;
    Ptr hold;  // keeps a fetched node alive while we stand on it
    uint64_t index = 0;
    while (!n->isLeaf()) {
      if (cmp(k, *n->key) < 0) {
        hold = n->getLeftNode(t);
      } else {
        Ptr r = n->getRightNode(t);
        index += n->size - r->size;
        hold = std::move(r);
      }
      n = hold.get();
    }
    if (cmp(k, *n->key) == 0) return {index, n->value};
    return {index, std::nullopt};
  }

  bool has(const Tree& t, const K& k) const {
    const auto& cmp = t.keyCodec().Compare;
    const IAVLNode* n = this;
    Ptr hold;
    for (;;) {
      // An inner node's key is the smallest of its right subtree, so it is in the tree.
      int c = cmp(k, *n->key);
      if (c == 0) return true;
      if (n->isLeaf()) return false;
      hold = c < 0 ? n->getLeftNode(t) : n->getRightNode(t);
      n = hold.get();
    }
  }

  // Aborts with "getByIndex asked for invalid index" when index >= size.
  std::pair<K, V> getByIndex(const Tree& t, uint64_t index) const {
    const IAVLNode* n = this;
    Ptr hold;
    while (!n->isLeaf()) {
      Ptr l = n->getLeftNode(t);
      if (index < l->size) {
        hold = std::move(l);
      } else {
        index -= l->size;
        hold = n->getRightNode(t);
      }
      n = hold.get();
    }
    if (index != 0) throw common::Panic("getByIndex asked for invalid index");
    return {*n->key, n->value};
  }

  // Visits this node, then its left subtree, then its right subtree, until cb returns true;
  // returns whether it was stopped.
  template <class F>
  bool traverse(const Tree& t, F& cb) const {
    if (cb(*this)) return true;
    if (isLeaf()) return false;
    if (getLeftNode(t)->traverse(t, cb)) return true;
    return getRightNode(t)->traverse(t, cb);
  }

  // The leftmost and rightmost leaf of the subtree under n.
  static Ptr lmd(const Tree& t, Ptr n) {
    while (!n->isLeaf()) n = n->getLeftNode(t);
    return n;
  }
  static Ptr rmd(const Tree& t, Ptr n) {
    while (!n->isLeaf()) n = n->getRightNode(t);
    return n;
  }

  // The node's hash and how many hashes below and including it had to be computed. Fills the
  // hashes of in-memory children first.
  std::pair<NodeHash, uint64_t> hashWithCount(const Tree& t, internal::Scratch& s) const {
    if (hash) return {*hash, 0};
    uint64_t count = 0;
    if (!isLeaf()) {
      if (leftNode) {
        auto [h, c] = leftNode->hashWithCount(t, s);
        leftHash = h;
        count += c;
      }
      if (rightNode) {
        auto [h, c] = rightNode->hashWithCount(t, s);
        rightHash = h;
        count += c;
      }
    }
    writeHashBytes(t, s);
    hash = s.sha.Sum(s.input);
    return {*hash, count + 1};
  }

  // Builds the hash input into s.input. Aborts: "node.leftHash was nil in writeHashBytes" (or
  // rightHash) for an inner node lacking a child hash; the codec's error when an encoding
  // fails.
  void writeHashBytes(const Tree& t, internal::Scratch& s) const {
    common::Bytes& out = s.input;
    out.clear();
    out.push_back(height);
    binary::AppendUvarint(out, size);
    if (isLeaf()) {
      appendEncoded(*key, t.keyCodec(), s);
      appendEncoded(value, t.valueCodec(), s);
      return;
    }
    if (!leftHash) throw common::Panic("node.leftHash was nil in writeHashBytes");
    if (!rightHash) throw common::Panic("node.rightHash was nil in writeHashBytes");
    internal::AppendByteSlice(out, AsSpan(*leftHash));
    internal::AppendByteSlice(out, AsSpan(*rightHash));
  }

  // Records a save gathers in a batch before writing them.
  static constexpr size_t kSaveBatch = 1000;

  // Saves the unpersisted part of this subtree, children first, dropping the references to
  // the children it saved; returns the node's hash. With s.batch, the records go there (and
  // out every kSaveBatch nodes); the caller writes the rest. REQUIRES: the tree has a node
  // store.
  NodeHash save(const Tree& t, const Ptr& self, internal::Scratch& s) const {
    if (!hash) hashWithCount(t, s);
    if (persisted) return *hash;
    if (leftNode) {
      leftHash = leftNode->save(t, leftNode, s);
      leftNode.reset();
    }
    if (rightNode) {
      rightHash = rightNode->save(t, rightNode, s);
      rightNode.reset();
    }
    t.ndb()->SaveNode(t, self, &s);
    if (s.batch && ++s.batched == kSaveBatch) {
      s.batch->Write();
      s.batched = 0;
    }
    return *hash;
  }

  // Builds the persisted record into s.input: height, size, key, then the value (leaf) or
  // the two child hashes (inner node). Aborts: "node.leftHash was nil in writePersistBytes"
  // (or rightHash) for an inner node lacking a child hash; the codec's error when an
  // encoding fails.
  void writePersistBytes(const Tree& t, internal::Scratch& s) const {
    common::Bytes& out = s.input;
    out.clear();
    out.push_back(height);
    binary::AppendUvarint(out, size);
    appendEncoded(*key, t.keyCodec(), s);
    if (isLeaf()) {
      appendEncoded(value, t.valueCodec(), s);
      return;
    }
    if (!leftHash) throw common::Panic("node.leftHash was nil in writePersistBytes");
    if (!rightHash) throw common::Panic("node.rightHash was nil in writePersistBytes");
    internal::AppendByteSlice(out, AsSpan(*leftHash));
    internal::AppendByteSlice(out, AsSpan(*rightHash));
  }

 private:
  Ptr fetchChild(const Tree& t, const std::optional<NodeHash>& h) const;

  template <class T>
  static void appendEncoded(const T& o, const binary::Codec<T>& codec, internal::Scratch& s) {
    s.value.bytes().clear();
    int64_t n = 0;
    common::Error err;
    codec.Encode(o, s.value, n, err);
    if (err) throw common::Panic(err.Message());
    internal::AppendByteSlice(s.input, s.value.bytes());
  }
};

// Decodes one persisted record with t's codecs. The node's hash, persisted flag and child
// references are left for the caller. Aborts with the codec's error (or "unexpected EOF"...)
// when the record does not decode, and when a child hash is not 32 bytes long.
template <class K, class V>
std::shared_ptr<IAVLNode<K, V>> ReadIAVLNode(const IAVLTree<K, V>& t, common::Reader& r, int64_t& n,
                                             common::Error& err) {
  auto node = std::make_shared<IAVLNode<K, V>>();
  node->height = binary::ReadUint8(r, n, err);
  node->size = binary::ReadUvarint(r, n, err);
  node->key = std::make_shared<const K>(decodeByteSlice(t.keyCodec(), r, n, err));
  if (node->height == 0) {
    node->value = decodeByteSlice(t.valueCodec(), r, n, err);
  } else {
    for (auto* side : {&node->leftHash, &node->rightHash}) {
      common::Bytes h = binary::ReadByteSlice(r, n, err);
      if (err) break;
      if (h.size() != sizeof(NodeHash)) {
        err = common::Errorf("child hash of %zu bytes", h.size());
        break;
      }
      NodeHash hh;
      std::copy(h.begin(), h.end(), hh.begin());
      *side = hh;
    }
  }
  if (err) throw common::Panic(err.Message());
  return node;
}

}  // namespace merkle
