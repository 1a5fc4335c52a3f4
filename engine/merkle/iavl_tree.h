// The persistent, copy-on-write AVL Merkle tree.
//
// IAVLTree<K, V> is a template over the decoded key and value types and holds them decoded in
// its nodes, so Get returns a stored value without decoding it; encodings are made only when
// a node is hashed or saved. The ledger's trees:
//   accounts:          IAVLTree<binary::BasicValue, std::shared_ptr<account::Account>>
//   contract storage:  IAVLTree<binary::BasicValue, binary::BasicValue>  (32-byte words)
//   names, validators: IAVLTree<binary::BasicValue, their record pointer types>
// built with NewIAVLTree(binary::BasicCodec, <value codec>, cacheSize, db). Stored values are
// shared with every copy of the tree (and, for pointer types, with the caller): treat them as
// read-only and store a new value to change one.
//
// The shape after each Set, Remove and rotation, the node hash input and the persisted record
// are agreement formats: every node must build the same tree from the same operations.
//
// Without a database the tree lives in memory only: Save hashes it and persists nothing, and
// Load of a non-empty hash aborts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/binary/codec.h"
#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/db/db.h"
#include "engine/merkle/iavl_node.h"
#include "engine/merkle/iavl_node_store.h"
#include "engine/merkle/iavl_proof.h"
#include "engine/merkle/tree.h"

namespace merkle {

template <class K, class V>
class IAVLTree final : public Tree<K, V> {
 public:
  using Node = IAVLNode<K, V>;
  using Ptr = typename Node::Ptr;
  struct Codecs {
    binary::Codec<K> key;    // Encode, Decode and Compare
    binary::Codec<V> value;  // Encode and Decode
    // Whether they are binary::BasicCodec's, whose byte and text strings the tree compares
    // and encodes itself (see compareKeys, appendKey).
    bool basicKey = internal::IsBasicKeyCodec(key);
    bool basicValue = internal::IsBasicEncoder(value);
  };

  // An empty tree. ndb may be null (a tree in memory only).
  IAVLTree(std::shared_ptr<const Codecs> codecs, std::shared_ptr<nodeDB<K, V>> ndb)
      : codecs_(std::move(codecs)), ndb_(std::move(ndb)) {}
  IAVLTree(const IAVLTree&) = delete;
  IAVLTree& operator=(const IAVLTree&) = delete;

  // A copy without a node store whose root is unhashed hashes it wholly first, so that no
  // shared node is written afterwards.
  std::unique_ptr<Tree<K, V>> Copy() const override {
    if (root_) {
      if (ndb_) {
        if (!root_->persisted) throw common::Panic("It is unsafe to Copy() an unpersisted tree.");
      } else if (!root_->hash) {
        internal::Scratch s;
        root_->hashWithCount(*this, s);
      }
    }
    auto t = std::make_unique<IAVLTree>(codecs_, ndb_);
    t->root_ = root_;
    return t;
  }

  GetResult<V> Get(const K& key) const override {
    if (!root_) return {};
    auto [index, value] = root_->get(*this, key);
    return {index, std::move(value)};
  }

  std::optional<std::pair<K, V>> GetByIndex(uint64_t index) const override {
    if (!root_) return std::nullopt;
    return root_->getByIndex(*this, index);
  }

  bool Has(const K& key) const override { return root_ && root_->has(*this, key); }

  common::Bytes Hash() const override { return HashWithCount().hash; }

  HashCount HashWithCount() const override {
    if (!root_) return {};
    internal::Scratch s;
    auto [h, count] = root_->hashWithCount(*this, s);
    return {ToBytes(h), count};
  }

  // Runs the tasks it is given, on any threads, and returns (or throws the first task's
  // exception) once all have ended.
  using RunAll = std::function<void(std::vector<std::function<void()>>&)>;

  // As Hash, with the unhashed subtrees `depth` levels below the root hashed as separate
  // tasks that runAll runs. The rest is hashed here afterwards. Each task hashes nodes only
  // this tree sees, none shared with another task.
  common::Bytes HashInParallel(const RunAll& runAll, int depth) const {
    if (!root_) return {};
    std::vector<std::function<void()>> tasks;
    for (const Node* n : subtreesAt(depth, [](const Node& c) { return !c.hash; })) {
      tasks.emplace_back([this, n] {
        internal::Scratch s;
        n->hashWithCount(*this, s);
      });
    }
    if (tasks.size() > 1) runAll(tasks);
    return Hash();
  }

  uint8_t Height() const override { return root_ ? root_->height : 0; }

  bool Iterate(const std::function<bool(const K&, const V&)>& fn) const override {
    if (!root_) return false;
    auto cb = [&fn](const Node& n) { return n.isLeaf() && fn(*n.key, n.value); };
    return root_->traverse(*this, cb);
  }

  // Aborts when hash is neither empty nor 32 bytes long, when the tree has no node store, and
  // where GetNode aborts.
  void Load(common::ByteSpan hash) override {
    if (hash.empty()) {
      root_.reset();
      return;
    }
    if (hash.size() != sizeof(NodeHash)) {
      common::Panicf("Not an IAVL node hash: %s", common::HexUpper(hash).c_str());
    }
    if (!ndb_) throw common::Panic("Load needs a tree with a node store");
    NodeHash h;
    std::copy(hash.begin(), hash.end(), h.begin());
    root_ = ndb_->GetNode(*this, h);
  }

  std::optional<V> Remove(const K& key) override {
    if (!root_) return std::nullopt;
    typename Node::removeResult r = Node::remove(root_, *this, internal::SearchKey<K>(key), true);
    if (!r.removed) return std::nullopt;
    if (r.newNode) {
      root_ = std::move(r.newNode);
    } else if (r.newHash) {
      // The surviving child was known by hash only.
      if (!ndb_) throw common::Panic("IAVL node lacks a child in memory and has no node store");
      root_ = ndb_->GetNode(*this, *r.newHash);
    } else {
      root_.reset();
    }
    return std::move(r.value);
  }

  common::Bytes Save() override {
    if (!root_) return {};
    if (!ndb_) return Hash();
    // One batched write per few thousand nodes instead of one write each. Nodes are marked
    // saved as they go, so what was gathered is written also when the save aborts.
    typename Node::SavePass p;
    initSavePass(p);
    NodeHash h;
    try {
      h = root_->save(*this, p);
    } catch (...) {
      ndb_->writeSaved(p);
      throw;
    }
    ndb_->writeSaved(p);
    ndb_->cacheRoot(root_);
    return ToBytes(h);
  }

  // As Save, with the unsaved subtrees `depth` levels below the root hashed, encoded and
  // written as separate tasks that runAll runs: the thread that finds the database free
  // writes every batch finished so far while the others go on encoding. The rest is saved
  // here afterwards. Records reach the database in another order than Save's, the same
  // records; every one is written before this returns, also when it aborts.
  common::Bytes Save(const RunAll& runAll, int depth) {
    if (!root_) return {};
    if (!ndb_) return HashInParallel(runAll, depth);
    const std::vector<const Node*> subtrees =
        subtreesAt(depth, [](const Node& c) { return !c.persisted; });
    if (subtrees.size() <= 1) return Save();
    internal::SaveWriter<Ptr> writer(*ndb_->DB());
    // Each pass belongs to one task; the subtrees share no node, so neither do the passes.
    std::vector<typename Node::SavePass> passes(subtrees.size() + 1);
    std::vector<std::function<void()>> tasks;
    for (size_t i = 0; i < subtrees.size(); ++i) {
      initSavePass(passes[i], &writer);
      tasks.emplace_back([this, n = subtrees[i], &p = passes[i]] { n->save(*this, p); });
    }
    typename Node::SavePass& top = passes.back();
    initSavePass(top, &writer);
    // Hands over what every pass gathered and waits for the last write.
    auto writeAll = [&] {
      for (auto& p : passes) {
        if (p.batch && (p.s.batched > 0 || !p.unlinked.empty())) ndb_->writeSaved(p);
      }
      writer.write(true);
    };
    NodeHash h;
    try {
      runAll(tasks);
      h = root_->save(*this, top);
    } catch (...) {
      writeAll();
      throw;
    }
    writeAll();
    ndb_->cacheRoot(root_);
    return ToBytes(h);
  }

  bool Set(K key, V value) override {
    typename Node::MutPtr leaf = Node::NewLeaf(std::make_shared<const K>(std::move(key)), V{});
    if (!root_) {
      leaf->value = std::move(value);
      root_ = std::move(leaf);
      return false;
    }
    auto [n, updated] = Node::set(root_, *this, leaf, std::move(value), true);
    if (n) root_ = std::move(n);
    return updated;
  }

  uint64_t Size() const override { return root_ ? root_->size : 0; }

  // The proof for key in the tree's current state (hashing what is not hashed yet); none for
  // an empty tree and for a key the tree does not hold. Aborts with "Failed to encode
  // node.key: %v" or "Failed to encode node.value: %v" when the leaf does not encode.
  std::optional<IAVLProof> ConstructProof(const K& key) const {
    if (!root_) return std::nullopt;
    internal::Scratch s;
    auto [rootHash, unused] = root_->hashWithCount(*this, s);
    const internal::SearchKey<K> k(key);
    IAVLProof proof;
    proof.Root = ToBytes(rootHash);
    Ptr n = root_;
    while (!n->isLeaf()) {
      // Every node below a hashed node is hashed, so both child hashes are there.
      IAVLProofBranch b{n->height, n->size, std::nullopt, std::nullopt};
      if (compareTo(k, *n) < 0) {
        b.Right = ToBytes(*n->rightHash);
        n = n->getLeftNode(*this);
      } else {
        b.Left = ToBytes(*n->leftHash);
        n = n->getRightNode(*this);
      }
      proof.Branches.push_back(std::move(b));
    }
    if (compareTo(k, *n) != 0) return std::nullopt;
    proof.Leaf.KeyBytes = encodeOrAbort(*n->key, keyCodec(), "Failed to encode node.key: %s");
    proof.Leaf.ValueBytes =
        encodeOrAbort(n->value, valueCodec(), "Failed to encode node.value: %s");
    return proof;
  }

  // The key codec's order: negative, zero or positive. Byte and text strings under
  // BasicCodec are compared here as the codec compares them (bytewise, a proper prefix first),
  // without its indirect call and its visit of both values.
  int compareKeys(const K& a, const K& b) const {
    if constexpr (std::is_same_v<K, binary::BasicValue>) {
      if (codecs_->basicKey && a.index() == b.index()) {
        if (const auto* x = std::get_if<common::Bytes>(&a)) {
          return internal::CompareBytes(*x, std::get<common::Bytes>(b));
        }
        if (const auto* x = std::get_if<std::string>(&a)) {
          return internal::CompareBytes(*x, std::get<std::string>(b));
        }
      }
    }
    return codecs_->key.Compare(a, b);
  }
  // compareKeys(k.key, *n.key), from the two prefixes alone where they decide it.
  int compareTo(const internal::SearchKey<K>& k, const Node& n) const {
    if (codecs_->basicKey && k.prefix.kind != 0 && k.prefix.kind == n.keyPrefix.kind &&
        k.prefix.bits != n.keyPrefix.bits) {
      return k.prefix.bits < n.keyPrefix.bits ? -1 : 1;
    }
    return compareKeys(k.key, *n.key);
  }

  // Append bytes(encoding of the key or value) to s.input: the bytes of the tree's codec,
  // written here directly for BasicCodec's byte and text strings. Abort with the codec's error
  // when an encoding fails.
  void appendKey(const K& k, internal::Scratch& s) const {
    appendEncoded(k, codecs_->key, codecs_->basicKey, s);
  }
  void appendValue(const V& v, internal::Scratch& s) const {
    appendEncoded(v, codecs_->value, codecs_->basicValue, s);
  }

  const binary::Codec<K>& keyCodec() const { return codecs_->key; }
  const binary::Codec<V>& valueCodec() const { return codecs_->value; }
  nodeDB<K, V>* ndb() const { return ndb_.get(); }
  // The root node, null for an empty tree (for inspection: its content never changes).
  const Ptr& root() const { return root_; }

 private:
  template <class T>
  static void appendEncoded(const T& o, const binary::Codec<T>& codec, bool basic,
                            internal::Scratch& s) {
    if constexpr (std::is_same_v<T, binary::BasicValue>) {
      if (basic && internal::AppendBasicString(s.input, o)) return;
    }
    s.value.bytes().clear();
    int64_t n = 0;
    common::Error err;
    codec.Encode(o, s.value, n, err);
    if (err) throw common::Panic(err.Message());
    internal::AppendByteSlice(s.input, s.value.bytes());
  }

  void initSavePass(typename Node::SavePass& p, internal::SaveWriter<Ptr>* writer = nullptr) const {
    p.batch = ndb_->DB()->NewBatch();
    p.linkFloor = ndb_->linkFloor(root_->size);
    p.writer = writer;
  }

  // The inner nodes in memory `depth` levels below the root that want(node) picks, below
  // inner nodes it picks too; the others at that depth and above are left out.
  template <class Want>
  std::vector<const Node*> subtreesAt(int depth, Want want) const {
    std::vector<const Node*> level = {root_.get()};
    for (int d = 0; d < depth && !level.empty(); ++d) {
      std::vector<const Node*> below;
      for (const Node* n : level) {
        if (!want(*n) || n->isLeaf()) continue;
        for (const Ptr* c : {&n->leftNode.get(), &n->rightNode.get()}) {
          if (*c && want(**c)) below.push_back(c->get());
        }
      }
      level = std::move(below);
    }
    return level;
  }

  template <class T>
  static common::Bytes encodeOrAbort(const T& o, const binary::Codec<T>& codec, const char* fmt) {
    common::BufferWriter w;
    int64_t n = 0;
    common::Error err;
    codec.Encode(o, w, n, err);
    if (err) common::Panicf(fmt, err.Message().c_str());
    return w.Take();
  }

  std::shared_ptr<const Codecs> codecs_;  // shared by every copy
  Ptr root_;
  std::shared_ptr<nodeDB<K, V>> ndb_;  // shared by every copy; null in memory only
};

// An empty tree; with db, over a new node store caching up to cacheSize nodes.
template <class K, class V>
std::unique_ptr<IAVLTree<K, V>> NewIAVLTree(const binary::Codec<K>& keyCodec,
                                            const binary::Codec<V>& valueCodec, int cacheSize,
                                            db::DBPtr db) {
  auto codecs = std::make_shared<const typename IAVLTree<K, V>::Codecs>(
      typename IAVLTree<K, V>::Codecs{keyCodec, valueCodec});
  std::shared_ptr<nodeDB<K, V>> ndb;
  if (db) ndb = newNodeDB<K, V>(cacheSize, std::move(db));
  return std::make_unique<IAVLTree<K, V>>(std::move(codecs), std::move(ndb));
}

template <class K, class V>
typename IAVLNode<K, V>::Ptr IAVLNode<K, V>::fetchChild(const Tree& t, const Link& link,
                                                        const std::optional<NodeHash>& h) const {
  if (!h || !t.ndb()) throw common::Panic("IAVL node lacks a child in memory and by hash");
  Ptr c = t.ndb()->GetNode(t, *h);
  if (c->height >= height) {
    common::Panicf("IAVL node %s of height %d is no child of a node of height %d",
                   common::HexUpper(AsSpan(*h)).c_str(), c->height, height);
  }
  if (c->size >= t.ndb()->linkFloor(t.Size())) link.publish(c);
  return c;
}

extern template class IAVLNode<binary::BasicValue, binary::BasicValue>;
extern template class nodeDB<binary::BasicValue, binary::BasicValue>;
extern template class IAVLTree<binary::BasicValue, binary::BasicValue>;

}  // namespace merkle
