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
// links kept or dropped on saving -- and only while the node has no hash (hashing) or is not
// yet persisted (saving). Such a node is reachable from one tree alone: a tree is copied only
// once it is wholly hashed, and with a node store saved. So a shared node is only ever read,
// from any number of threads, except for one thing: a reader that fetched a child from the
// store may link it into the parent once (see internal::ChildLink). (Set and Remove change an
// unhashed node held by nothing but its parent in place rather than copy it: see changeable.)
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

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
  void* ctx_;  // SHA256_CTX
};

// Buffers for one pass (hashing or saving) over a tree, reused from node to node.
struct Scratch {
  common::Bytes input;         // the record or hash input being built
  common::BufferWriter value;  // one key or value encoding
  Sha256 sha;
  size_t batched = 0;  // records of a save not yet written
};

// Appends bytes(b) to out.
void AppendByteSlice(common::Bytes& out, common::ByteSpan b);

// When v holds a byte or text string: appends bytes(BasicCodec's encoding of v) to out and
// returns true. Otherwise returns false and appends nothing.
bool AppendBasicString(common::Bytes& out, const binary::BasicValue& v);

// BasicCodec's order of two byte or text strings: bytewise, a proper prefix first.
template <class S>
int CompareBytes(const S& a, const S& b) {
  const size_t m = std::min(a.size(), b.size());
  if (int c = m == 0 ? 0 : std::memcmp(a.data(), b.data(), m); c != 0) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// The first 8 bytes of a byte or text string key, big-endian and zero-padded, and its kind
// (1 for bytes, 2 for text, 0 for any other key). Two keys of one nonzero kind whose bits
// differ are ordered as BasicCodec orders them by the bits alone: they differ within the first
// 8 bytes, where a shorter key's padding is below the other key's byte.
struct KeyPrefix {
  uint64_t bits = 0;
  uint8_t kind = 0;
};
template <class K>
KeyPrefix PrefixOf(const K& k) {
  KeyPrefix p;
  if constexpr (std::is_same_v<K, binary::BasicValue>) {
    const uint8_t* data = nullptr;
    size_t len = 0;
    if (const auto* b = std::get_if<common::Bytes>(&k)) {
      data = b->data();
      len = b->size();
      p.kind = 1;
    } else if (const auto* str = std::get_if<std::string>(&k)) {
      data = reinterpret_cast<const uint8_t*>(str->data());
      len = str->size();
      p.kind = 2;
    }
    for (size_t i = 0; i < 8; ++i) p.bits = (p.bits << 8) | (i < len ? data[i] : 0);
  }
  return p;
}

// A key being looked for, with its prefix made once for the whole walk.
template <class K>
struct SearchKey {
  explicit SearchKey(const K& k) : key(k), prefix(PrefixOf(k)) {}
  SearchKey(const K& k, KeyPrefix p) : key(k), prefix(p) {}
  const K& key;
  KeyPrefix prefix;
};

// Whether c encodes with binary::BasicCodecEncoder (IsBasicEncoder) and, for keys, orders with
// binary::BasicCodecComparator (IsBasicKeyCodec).
template <class T>
bool IsBasicEncoder(const binary::Codec<T>& c) {
  if constexpr (std::is_same_v<T, binary::BasicValue>) {
    using Enc = void (*)(const binary::BasicValue&, common::Writer&, int64_t&, common::Error&);
    const Enc* e = c.Encode.template target<Enc>();
    return e != nullptr && *e == &binary::BasicCodecEncoder;
  } else {
    return false;
  }
}
template <class T>
bool IsBasicKeyCodec(const binary::Codec<T>& c) {
  if constexpr (std::is_same_v<T, binary::BasicValue>) {
    using Cmp = int (*)(const binary::BasicValue&, const binary::BasicValue&);
    const Cmp* cmp = c.Compare.template target<Cmp>();
    return IsBasicEncoder(c) && cmp != nullptr && *cmp == &binary::BasicCodecComparator;
  } else {
    return false;
  }
}

// A node's reference to one child in memory.
//
// While its node is being built, hashed or saved, only the node's own tree sees the link, and
// set, take and reset change it freely. Once the node is shared (saved, or hashed and copied)
// a reader on any thread that fetched the child from the node store may still link it, once,
// through publish; from then on the link never changes while the node lives. A reader that
// holds the node may therefore walk to a linked child without a reference of its own.
template <class NodeT>
class ChildLink {
 public:
  using Ptr = std::shared_ptr<const NodeT>;

  ChildLink() = default;
  ChildLink(const ChildLink&) = delete;
  ChildLink& operator=(const ChildLink&) = delete;

  // The linked child, or null.
  const Ptr& get() const { return state_.load(std::memory_order_acquire) == kSet ? p_ : null(); }
  operator const Ptr&() const { return get(); }
  const NodeT* operator->() const { return get().get(); }
  explicit operator bool() const { return static_cast<bool>(get()); }

  // REQUIRES (set, take, reset): the node is seen by its own tree alone.
  void set(Ptr p) const {
    p_ = std::move(p);
    state_.store(p_ ? kSet : kEmpty, std::memory_order_relaxed);
  }
  const ChildLink& operator=(Ptr p) const {
    set(std::move(p));
    return *this;
  }
  Ptr take() const {
    state_.store(kEmpty, std::memory_order_relaxed);
    return std::exchange(p_, nullptr);
  }
  void reset() const { set(nullptr); }

  // Links p unless a child is linked already or another thread is linking one.
  void publish(const Ptr& p) const {
    uint8_t expected = kEmpty;
    if (!state_.compare_exchange_strong(expected, kBusy, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      return;
    }
    p_ = p;
    state_.store(kSet, std::memory_order_release);
  }

 private:
  // Constant-initialized: no guard to test on every read of an empty link.
  static const Ptr& null() { return kNull; }
  static constinit inline const Ptr kNull{};
  enum : uint8_t { kEmpty, kBusy, kSet };
  mutable Ptr p_;
  mutable std::atomic<uint8_t> state_{kEmpty};
};

// The one writer of a save whose subtrees are encoded on several threads. Each thread hands
// over its full batches; whichever thread finds no write under way writes every batch handed
// over so far, so that encoding goes on beside the database's write and no thread waits for
// another's. Written batches are reused. What is still queued or unreleased when it is
// destroyed goes with it.
template <class Ptr>
class SaveWriter {
 public:
  explicit SaveWriter(db::DB& db) : db_(db) {}
  SaveWriter(const SaveWriter&) = delete;
  SaveWriter& operator=(const SaveWriter&) = delete;

  // Queues batch and the children unlinked while it was gathered (released once it is
  // written), leaves an empty batch in its place, then writes unless another thread is.
  void hand(std::unique_ptr<db::Batch>& batch, std::vector<Ptr>& unlinked) {
    {
      std::scoped_lock lock(mtx_);
      queue_.push_back({std::move(batch), std::move(unlinked)});
      if (!spare_.empty()) {
        batch = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (!batch) batch = db_.NewBatch();
    unlinked.clear();
    write(false);
    release();
  }

  // Releases the children unlinked with batches written so far: the writer leaves that to the
  // threads encoding, so that its own pass over the database goes on at once.
  void release() {
    std::vector<std::vector<Ptr>> done;
    {
      std::scoped_lock lock(mtx_);
      done.swap(written_);
    }
  }

  // Writes what is queued; with wait, after the write under way, if any, has ended (so that
  // every batch handed over before is written on return).
  void write(bool wait) {
    std::unique_lock w(writeMtx_, std::defer_lock);
    if (wait) {
      w.lock();
    } else if (!w.try_lock()) {
      return;
    }
    for (;;) {
      Handed h;
      {
        std::scoped_lock lock(mtx_);
        if (queue_.empty()) return;
        h = std::move(queue_.front());
        queue_.pop_front();
      }
      h.batch->Write();
      std::scoped_lock lock(mtx_);
      spare_.push_back(std::move(h.batch));
      if (!h.unlinked.empty()) written_.push_back(std::move(h.unlinked));
    }
  }

 private:
  struct Handed {
    std::unique_ptr<db::Batch> batch;
    std::vector<Ptr> unlinked;
  };
  db::DB& db_;
  std::mutex writeMtx_;  // held by the thread writing
  std::mutex mtx_;       // guards queue_ and spare_
  std::deque<Handed> queue_;
  std::vector<std::unique_ptr<db::Batch>> spare_;
  std::vector<std::vector<Ptr>> written_;  // unlinked children whose records are written
};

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
  using Link = internal::ChildLink<IAVLNode>;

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
  internal::KeyPrefix keyPrefix;  // of *key, so that most comparisons need not reach it
  Link leftNode;
  Link rightNode;
  uint64_t size = 1;
  uint8_t height = 0;
  mutable bool persisted = false;
  V value{};
  mutable std::optional<NodeHash> hash;
  mutable std::optional<NodeHash> leftHash;
  mutable std::optional<NodeHash> rightHash;

  bool isLeaf() const { return height == 0; }

  // Forgets a child hash with a plain store: reset() reads the flag first, a cache miss of its
  // own on the way back up an insertion.
  static void clearHash(std::optional<NodeHash>& h) { h = std::optional<NodeHash>(); }

  static MutPtr NewLeaf(KeyPtr key, V value) {
    auto n = std::make_shared<IAVLNode>();
    n->setKey(std::move(key));
    n->value = std::move(value);
    return n;
  }

  // REQUIRES (setKey, copyKey): the node is seen by its own tree alone.
  void setKey(KeyPtr k) {
    key = std::move(k);
    keyPrefix = internal::PrefixOf(*key);
  }
  void copyKey(const IAVLNode& other) {
    key = other.key;
    keyPrefix = other.keyPrefix;
  }

  // An inner node with the same key, height, size, child hashes and references; no hash,
  // not persisted. REQUIRES: an inner node.
  MutPtr _copy() const {
    auto n = std::make_shared<IAVLNode>();
    n->copyKey(*this);
    n->height = height;
    n->size = size;
    n->leftHash = leftHash;
    n->leftNode = leftNode.get();
    n->rightHash = rightHash;
    n->rightNode = rightNode.get();
    return n;
  }

  // The child in memory, or the one the node store holds under its hash (linked here when
  // the store keeps nodes of its size in memory). Aborts when neither is available or a stored
  // child is not lower than this node (only a corrupt store gives one; the check bounds every
  // walk down the tree).
  Ptr getLeftNode(const Tree& t) const {
    if (const Ptr& l = leftNode.get()) return l;
    return fetchChild(t, leftNode, leftHash);
  }
  Ptr getRightNode(const Tree& t) const {
    if (const Ptr& r = rightNode.get()) return r;
    return fetchChild(t, rightNode, rightHash);
  }

  // The child as the link itself when it is in memory, else fetched into hold.
  const Ptr& leftRef(const Tree& t, Ptr& hold) const {
    if (const Ptr& l = leftNode.get()) return l;
    return hold = fetchChild(t, leftNode, leftHash);
  }
  const Ptr& rightRef(const Tree& t, Ptr& hold) const {
    if (const Ptr& r = rightNode.get()) return r;
    return hold = fetchChild(t, rightNode, rightHash);
  }

  // One step of a walk: the child on one side, kept alive by this node when linked, else by
  // hold. Assigning hold may release this node (when hold was what kept it): nothing of it is
  // read afterwards.
  const IAVLNode* step(const Tree& t, bool left, Ptr& hold) const {
    const Link& link = left ? leftNode : rightNode;
    if (const Ptr& c = link.get()) return c.get();
    Ptr c = fetchChild(t, link, left ? leftHash : rightHash);
    hold = std::move(c);
    return hold.get();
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
  // (Both run at every level on the way back up an insertion: linked children, the usual
  // case, are read through plain pointers.)
  void calcHeightAndSize(const Tree& t) {
    Ptr lh, rh;
    const IAVLNode& l = *step(t, true, lh);
    const IAVLNode& r = *step(t, false, rh);
    height = static_cast<uint8_t>(std::max(l.height, r.height) + 1);
    size = l.size + r.size;
  }
  int calcBalance(const Tree& t) const {
    Ptr lh, rh;
    return static_cast<int>(step(t, true, lh)->height) -
           static_cast<int>(step(t, false, rh)->height);
  }

  // Inserts or replaces (key, value) below node; returns the new subtree (null when node,
  // changed in place, still roots it) and whether the key was present. Changes no node that
  // anything but this tree could see.
  // owned: the caller holds node's parent alone (the tree, for its root), so node may be
  // changed in place when nothing else holds it either (see changeable).
  // leaf: a new leaf holding the key and no value yet, which set fills and places.
  static std::pair<MutPtr, bool> set(const Ptr& node, const Tree& t, MutPtr& leaf, V&& value,
                                     bool owned) {
    const internal::SearchKey<K> key(*leaf->key, leaf->keyPrefix);
    return set(node, t, key, leaf, std::move(value), owned);
  }
  static std::pair<MutPtr, bool> set(const Ptr& node, const Tree& t,
                                     const internal::SearchKey<K>& key, MutPtr& leaf, V&& value,
                                     bool owned) {
    if (node->isLeaf()) {
      int c = t.compareTo(key, *node);
      leaf->value = std::move(value);
      if (c == 0) return {std::move(leaf), true};
      auto n = std::make_shared<IAVLNode>();
      n->height = 1;
      n->size = 2;
      if (c < 0) {
        n->copyKey(*node);
        n->leftNode = std::move(leaf);
        n->rightNode = node;
      } else {
        n->copyKey(*leaf);
        n->rightNode = std::move(leaf);
        n->leftNode = node;
      }
      return {std::move(n), false};
    }
    // Descend into the child link itself, not a copy of the pointer, so that its owner count
    // tells whether anything else holds it. A node changed in place is reached by a plain
    // pointer: no owner count goes up and down on the way, and its parent's link stays as it is.
    const bool mine = changeable(node, owned);
    MutPtr copy = mine ? nullptr : node->_copy();
    IAVLNode* n = mine ? const_cast<IAVLNode*>(node.get()) : copy.get();
    Ptr hold;
    bool updated;
    // The sibling of the child descended into is read (its height and size) on the way back.
    if (t.compareTo(key, *n) < 0) {
      prefetch(n->rightNode.get().get());
      auto r = set(n->leftRef(t, hold), t, key, leaf, std::move(value), mine);
      if (r.first) n->leftNode = std::move(r.first);
      clearHash(n->leftHash);
      updated = r.second;
    } else {
      prefetch(n->leftNode.get().get());
      auto r = set(n->rightRef(t, hold), t, key, leaf, std::move(value), mine);
      if (r.first) n->rightNode = std::move(r.first);
      clearHash(n->rightHash);
      updated = r.second;
    }
    if (updated) return {std::move(copy), true};  // same shape: nothing to recompute
    n->calcHeightAndSize(t);
    if (mine) {
      if (const int b = n->calcBalance(t); b >= -1 && b <= 1) return {nullptr, false};
      return {balance(std::const_pointer_cast<IAVLNode>(node), t), false};
    }
    return {balance(std::move(copy), t), false};
  }

  // Removes key below node. A vanished leaf gives neither hash nor node; an inner node whose
  // child vanished is replaced by its other child.
  static removeResult remove(const Ptr& node, const Tree& t, const internal::SearchKey<K>& key,
                             bool owned) {
    if (node->isLeaf()) {
      if (t.compareTo(key, *node) == 0) {
        return {std::nullopt, nullptr, nullptr, node->value, true};
      }
      return {std::nullopt, node, nullptr, std::nullopt, false};
    }
    // Decided before descending: the child may change in place only below a node that does.
    const bool mine = changeable(node, owned);
    Ptr hold;
    if (t.compareTo(key, *node) < 0) {
      removeResult r = remove(node->leftRef(t, hold), t, key, mine);
      if (!r.removed) return {std::nullopt, node, nullptr, std::nullopt, false};
      if (!r.newHash && !r.newNode) {
        // The left leaf went: the right child takes this node's place, and this node's key,
        // the smallest of that child, becomes the smallest of the whole subtree.
        return {node->rightHash, node->rightNode.get(), node->key, std::move(r.value), true};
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
      return {node->leftHash, node->leftNode.get(), nullptr, std::move(r.value), true};
    }
    MutPtr n = mine ? std::const_pointer_cast<IAVLNode>(node) : node->_copy();
    n->rightHash = r.newHash;
    n->rightNode = std::move(r.newNode);
    if (r.newKey) n->setKey(std::move(r.newKey));  // the right subtree's smallest key changed
    n->calcHeightAndSize(t);
    return {std::nullopt, balance(std::move(n), t), nullptr, std::move(r.value), true};
  }

  // Restores the height rule on a fresh node whose height and size are current. The rotations
  // work on node itself (it is fresh and ours) and on the children they move: copies, or the
  // children themselves where nothing else can see them.
  static MutPtr balance(MutPtr node, const Tree& t) {
    int b = node->calcBalance(t);
    Ptr hold;
    if (b > 1) {
      if (node->leftRef(t, hold)->calcBalance(t) < 0) {
        node->leftNode = rotateLeft(node->ownChild(t, true), t);
        clearHash(node->leftHash);
      }
      return rotateRight(std::move(node), t);
    }
    if (b < -1) {
      if (node->rightRef(t, hold)->calcBalance(t) > 0) {
        node->rightNode = rotateRight(node->ownChild(t, false), t);
        clearHash(node->rightHash);
      }
      return rotateLeft(std::move(node), t);
    }
    return node;
  }

  // REQUIRES: node is fresh (not shared), an inner node with an inner left child.
  static MutPtr rotateRight(MutPtr node, const Tree& t) {
    MutPtr l = node->ownChild(t, true);
    node->leftHash = l->rightHash;
    node->leftNode = l->rightNode.take();
    node->calcHeightAndSize(t);
    clearHash(l->rightHash);
    l->rightNode = std::move(node);
    l->calcHeightAndSize(t);
    return l;
  }
  // The mirror image of rotateRight.
  static MutPtr rotateLeft(MutPtr node, const Tree& t) {
    MutPtr r = node->ownChild(t, false);
    node->rightHash = r->leftHash;
    node->rightNode = r->leftNode.take();
    node->calcHeightAndSize(t);
    clearHash(r->leftHash);
    r->leftNode = std::move(node);
    r->calcHeightAndSize(t);
    return r;
  }

  // The value under key and its position in ascending key order; for an absent key no value
  // and the position of the leaf where the search ended.
  std::pair<uint64_t, std::optional<V>> get(const Tree& t, const K& key) const {
    const internal::SearchKey<K> k(key);
    const IAVLNode* n = this;
    Ptr hold;  // keeps a fetched node alive while we stand on it
    uint64_t index = 0;
    while (!n->isLeaf()) {
      if (t.compareTo(k, *n) < 0) {
        n = n->step(t, true, hold);
      } else {
        const uint64_t size = n->size;
        n = n->step(t, false, hold);
        index += size - n->size;
      }
    }
    if (t.compareTo(k, *n) == 0) return {index, n->value};
    return {index, std::nullopt};
  }

  bool has(const Tree& t, const K& key) const {
    const internal::SearchKey<K> k(key);
    const IAVLNode* n = this;
    Ptr hold;
    for (;;) {
      // An inner node's key is the smallest of its right subtree, so it is in the tree.
      int c = t.compareTo(k, *n);
      if (c == 0) return true;
      if (n->isLeaf()) return false;
      n = n->step(t, c < 0, hold);
    }
  }

  // Aborts with "getByIndex asked for invalid index" when index >= size.
  std::pair<K, V> getByIndex(const Tree& t, uint64_t index) const {
    const IAVLNode* n = this;
    Ptr hold, leftHold;
    while (!n->isLeaf()) {
      const IAVLNode* l = n->step(t, true, leftHold);
      if (index < l->size) {
        n = l;
        hold = std::move(leftHold);
      } else {
        index -= l->size;
        leftHold.reset();
        n = n->step(t, false, hold);
      }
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
      // The right child is visited once the left subtree is done: have it in cache by then.
      prefetch(rightNode.get().get());
      if (const Ptr& l = leftNode.get()) {
        auto [h, c] = l->hashWithCount(t, s);
        leftHash = h;
        count += c;
      }
      if (const Ptr& r = rightNode.get()) {
        auto [h, c] = r->hashWithCount(t, s);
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
      t.appendKey(*key, s);
      t.appendValue(value, s);
      return;
    }
    if (!leftHash) throw common::Panic("node.leftHash was nil in writeHashBytes");
    if (!rightHash) throw common::Panic("node.rightHash was nil in writeHashBytes");
    internal::AppendByteSlice(out, AsSpan(*leftHash));
    internal::AppendByteSlice(out, AsSpan(*rightHash));
  }

  // Records a save gathers in a batch before writing them.
  static constexpr size_t kSaveBatch = 1000;

  // What one save of a tree carries from node to node: its buffers and batch, the smallest
  // subtree that stays linked to its parent, and the children it unlinked, released once
  // their records are written.
  // With a writer, full batches go to it (see internal::SaveWriter) instead of being written
  // by the pass itself.
  struct SavePass {
    internal::Scratch s;
    std::unique_ptr<db::Batch> batch;
    uint64_t linkFloor = 1;
    std::vector<Ptr> unlinked;
    internal::SaveWriter<Ptr>* writer = nullptr;
  };

  // Saves the unpersisted part of this subtree, children first; returns the node's hash.
  // Children smaller than p.linkFloor are unlinked (kept by hash). Records go into p.batch,
  // which is written every kSaveBatch nodes; the caller writes the rest. REQUIRES: the tree
  // has a node store.
  NodeHash save(const Tree& t, SavePass& p) const {
    if (!hash) hashWithCount(t, p.s);
    if (persisted) return *hash;
    prefetch(rightNode.get().get());
    for (const Link* link : {&leftNode, &rightNode}) {
      const Ptr& c = link->get();
      if (!c) continue;
      NodeHash h = c->save(t, p);
      (link == &leftNode ? leftHash : rightHash) = h;
      if (c->size < p.linkFloor) p.unlinked.push_back(link->take());
    }
    writePersistBytes(t, p.s);
    p.batch->Set(AsSpan(*hash), p.s.input);
    persisted = true;
    if (++p.s.batched == kSaveBatch) t.ndb()->writeSaved(p);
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
    t.appendKey(*key, s);
    if (isLeaf()) {
      t.appendValue(value, s);
      return;
    }
    if (!leftHash) throw common::Panic("node.leftHash was nil in writePersistBytes");
    if (!rightHash) throw common::Panic("node.rightHash was nil in writePersistBytes");
    internal::AppendByteSlice(out, AsSpan(*leftHash));
    internal::AppendByteSlice(out, AsSpan(*rightHash));
  }

 private:
  Ptr fetchChild(const Tree& t, const Link& link, const std::optional<NodeHash>& h) const;

  // Asks for the cache lines of n that walks, rebalancing and hashing read first.
  static void prefetch(const IAVLNode* n) {
    if (n == nullptr) return;
    __builtin_prefetch(&n->key);
    __builtin_prefetch(&n->size);
    __builtin_prefetch(&n->hash);
  }

  // The child of this fresh node on one side as a node the caller may change: the child
  // itself, unlinked, when nothing but this node can see it (see changeable), else a copy.
  // REQUIRES: an inner child.
  MutPtr ownChild(const Tree& t, bool left) const {
    const Link& link = left ? leftNode : rightNode;
    if (const Ptr& c = link.get(); c && !c->hash && c.use_count() == 1) {
      return std::const_pointer_cast<IAVLNode>(link.take());
    }
    return (left ? getLeftNode(t) : getRightNode(t))->_copy();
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
  node->setKey(std::make_shared<const K>(decodeByteSlice(t.keyCodec(), r, n, err)));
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
