/*
 * Exercises a balanced search tree whose values sit in its leaves and whose nodes are identified
 * by SHA-256 hashes. Small trees with known shapes pin down rotation, lookup, iteration, removal
 * and the exact bytes that get hashed and stored. Trees with a database follow the cycle of Set,
 * Save and Load, where counters of reads and writes show which nodes were reused; trees without
 * one only hash. The later tests cover copies that share nodes, values with their own codec,
 * agreement between the two string paths, and encoders that fail partway through a save.
 */
#include "engine/merkle/iavl_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "engine/binary/hash.h"
#include "engine/db/mem_db.h"
#include "engine/merkle/iavl_test_util.h"

namespace merkle {
namespace {

using namespace merkle::testing;
using ::testing::HasSubstr;

// Works only for nodes whose key holds a NativeUint; std::get throws for any other alternative, so
// trees with string keys can't use it.
uint64_t KeyOf(const BNode::Ptr& n) { return std::get<binary::NativeUint>(*n->key).v; }

// Gives each key a distinct, predictable value, such as v3 for 3, so a lookup that lands on the
// wrong leaf shows up as a wrong value.
BasicValue Val(uint64_t k) {
  std::string s = "v";
  s += std::to_string(k);
  return B(s);
}

// The tests using this rely on its final shape as well as its contents: 3 over (2 over (1, 2), 4
// over (3, 4)), which is seven nodes of height 2. Set returns false for each key because none was
// present before.
std::unique_ptr<BTree> OneToFour() {
  auto t = MemTree();
  for (uint64_t k = 1; k <= 4; ++k) EXPECT_FALSE(t->Set(U(k), Val(k)));
  return t;
}

TEST(IAVLTreeTest, InsertingOneToFourRotatesLeftAtTheRootOnTheFourthKey) {
  auto t = MemTree();
  t->Set(U(1), B("v1"));
  t->Set(U(2), B("v2"));
  t->Set(U(3), B("v3"));
  // No rotation yet: 2 over (1, 3 over (2, 3)).
  ASSERT_EQ(t->Height(), 2);
  // An inner node's key is the smallest key of its right subtree, so the root's 2 also appears as
  // a leaf on the right.
  EXPECT_EQ(KeyOf(t->root()), 2u);
  EXPECT_TRUE(t->root()->leftNode->isLeaf());
  EXPECT_EQ(KeyOf(t->root()->rightNode), 3u);

  // The new leaf turns the right side into 3 over (2, 4 over (3, 4)), of height 2, against a left
  // leaf of height 0. That difference of two forces the left rotation: 3 rises to the root, and 2
  // goes down on the left, taking leaf 2 as its right child.
  t->Set(U(4), B("v4"));
  const auto& root = t->root();
  EXPECT_EQ(KeyOf(root), 3u);
  EXPECT_EQ(root->height, 2);
  // Size counts leaves only, so four keys give 4 here, while the node count checked at the end is
  // 4 leaves plus 3 inner nodes.
  EXPECT_EQ(root->size, 4u);
  const auto& l = root->leftNode;
  const auto& r = root->rightNode;
  EXPECT_EQ(KeyOf(l), 2u);
  EXPECT_EQ(l->height, 1);
  EXPECT_EQ(KeyOf(l->leftNode), 1u);
  EXPECT_EQ(KeyOf(l->rightNode), 2u);
  EXPECT_EQ(KeyOf(r), 4u);
  EXPECT_EQ(r->height, 1);
  EXPECT_EQ(KeyOf(r->leftNode), 3u);
  EXPECT_EQ(KeyOf(r->rightNode), 4u);
  EXPECT_EQ(CheckTree(*t), 7u);
}

TEST(IAVLTreeTest, RemovingThreeMovesTheKeyFourUpToTheRoot) {
  auto t = OneToFour();
  // Without leaf 3, the inner node 4 has a single child left and is replaced by that leaf. The
  // root's key must then change as well, because the smallest key on its right is now 4. Height
  // stays 2 since the left side is untouched.
  auto v = t->Remove(U(3));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, B("v3"));
  const auto& root = t->root();
  EXPECT_EQ(KeyOf(root), 4u);
  EXPECT_EQ(root->height, 2);
  EXPECT_EQ(root->size, 3u);
  EXPECT_EQ(KeyOf(root->leftNode), 2u);
  EXPECT_FALSE(root->leftNode->isLeaf());
  EXPECT_TRUE(root->rightNode->isLeaf());
  EXPECT_EQ(KeyOf(root->rightNode), 4u);
  CheckTree(*t);
}

TEST(IAVLTreeTest, LookupsByKeyAndIndex) {
  auto t = OneToFour();
  for (uint64_t k = 1; k <= 4; ++k) {
    GetResult<BasicValue> g = t->Get(U(k));
    // Indexes are zero-based positions in key order, so key 1 has index 0 and key 4 has index 3.
    EXPECT_EQ(g.index, k - 1);
    EXPECT_EQ(g.value, Val(k));
    auto p = t->GetByIndex(k - 1);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->first, U(k));
  }
  // Absent keys: no value, the index of the leaf the search ended at.
  EXPECT_EQ(t->Get(U(0)).value, std::nullopt);
  // A search for 0 goes left all the way to leaf 1 at index 0, and one for 5 goes right to leaf 4
  // at index 3. The index alone therefore doesn't tell whether a key exists; the value does.
  EXPECT_EQ(t->Get(U(0)).index, 0u);
  EXPECT_EQ(t->Get(U(5)).value, std::nullopt);
  EXPECT_EQ(t->Get(U(5)).index, 3u);
  // 3 is the root's key and 2 an inner node's: both are stored keys.
  EXPECT_TRUE(t->Has(U(3)));
  EXPECT_TRUE(t->Has(U(2)));
  EXPECT_FALSE(t->Has(U(5)));
  // Valid indexes run from 0 to Size() - 1, so Size() itself is the first one that aborts.
  EXPECT_EQ(PanicMessage([&] { t->GetByIndex(t->Size()); }), "getByIndex asked for invalid index");

  auto empty = MemTree();
  // An empty tree answers index 0 with no value instead of aborting, unlike an index past the end
  // of a tree that has keys.
  EXPECT_EQ(empty->GetByIndex(0), std::nullopt);
  EXPECT_EQ(empty->Get(U(1)).value, std::nullopt);
  EXPECT_FALSE(empty->Has(U(1)));
}

TEST(IAVLTreeTest, IterateVisitsPairsInOrderAndStopsWhenAsked) {
  auto t = MemTree();
  // The insertion order is deliberately not sorted, and each value is ten times its key, so the
  // callback can check that pairs stay together.
  for (uint64_t k : {5, 3, 9, 1, 7}) t->Set(U(k), U(k * 10));
  std::vector<uint64_t> seen;
  bool stopped = t->Iterate([&](const BasicValue& k, const BasicValue& v) {
    seen.push_back(std::get<binary::NativeUint>(k).v);
    EXPECT_EQ(std::get<binary::NativeUint>(v).v, seen.back() * 10);
    return false;
  });
  EXPECT_FALSE(stopped);
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 3, 5, 7, 9}));

  seen.clear();
  // Returning true from the callback ends the walk at once, and Iterate passes that true on to its
  // caller. Only key 1 is seen.
  stopped = t->Iterate([&](const BasicValue& k, const BasicValue&) {
    seen.push_back(std::get<binary::NativeUint>(k).v);
    return true;
  });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(seen, (std::vector<uint64_t>{1}));
  // With no leaves the callback never runs, so the result is false even though this callback would
  // ask to stop.
  EXPECT_FALSE(MemTree()->Iterate([](const BasicValue&, const BasicValue&) { return true; }));
}

TEST(IAVLTreeTest, SetOfAPresentKeyKeepsTheShapeAndChangesTheHashOnlyForANewValue) {
  auto t = OneToFour();
  common::Bytes before = t->Hash();
  // Set returns true when the key was already there. Writing the same value again must reproduce
  // the same root hash, since the hash depends on contents and shape and not on how many writes
  // were made.
  EXPECT_TRUE(t->Set(U(2), B("v2")));
  EXPECT_EQ(t->Size(), 4u);
  EXPECT_EQ(t->Height(), 2);
  EXPECT_EQ(t->Hash(), before);
  EXPECT_TRUE(t->Set(U(2), B("other")));
  EXPECT_EQ(t->Size(), 4u);
  EXPECT_EQ(t->Height(), 2);
  EXPECT_NE(t->Hash(), before);
  EXPECT_EQ(t->Get(U(2)).value, B("other"));
}

TEST(IAVLTreeTest, RemovingTheLastKeyEmptiesTheTree) {
  auto ndb = std::make_shared<CountingDB>();
  auto t = NewIAVLTree(binary::BasicCodec, binary::BasicCodec, 10, ndb);
  t->Set(B("a"), B("b"));
  // Removing an absent key returns no value and must leave the tree as it was.
  EXPECT_EQ(t->Remove(B("x")), std::nullopt);
  EXPECT_EQ(t->Size(), 1u);
  EXPECT_EQ(t->Remove(B("a")), B("b"));
  EXPECT_EQ(t->Hash(), common::Bytes());
  EXPECT_EQ(t->HashWithCount().count, 0u);
  // Saving an empty tree yields the empty hash and writes no record, which the write counter
  // confirms at the end.
  EXPECT_EQ(t->Save(), common::Bytes());
  EXPECT_EQ(t->Size(), 0u);
  EXPECT_EQ(t->Height(), 0);
  EXPECT_EQ(t->Remove(B("a")), std::nullopt);
  EXPECT_EQ(ndb->sets, 0);
}

TEST(IAVLTreeTest, HashWithCountCountsOnlyTheNodesItHashed) {
  auto t = OneToFour();
  // Four leaves and three inner nodes are hashed the first time; the hashes stay on the nodes, so
  // a second call has nothing to do.
  EXPECT_EQ(t->HashWithCount().count, 7u);
  EXPECT_EQ(t->HashWithCount().count, 0u);
  // A change rehashes its path: the new leaf 4, the inner node 4 and the root.
  t->Set(U(4), B("new"));
  EXPECT_EQ(t->HashWithCount().count, 3u);
}

TEST(IAVLTreeTest, LeafHashInputIsHeightSizeAndTheTwoEncodings) {
  auto t = MemTree();
  t->Set(B("a"), B("b"));
  // The expected input is spelled out byte by byte instead of being built with the codec, so a
  // change in the encoding fails here too. Such a change would alter the hash of every tree.
  const common::Bytes input = {0x00, 0x01, 0x01, 0x01, 0x04, 0x11, 0x01, 0x01,
                               0x61, 0x01, 0x04, 0x11, 0x01, 0x01, 0x62};
  EXPECT_EQ(t->Hash(), binary::Sha256(input));
}

TEST(IAVLTreeTest, InnerRecordCarriesTheKeyThatItsHashLeavesOut) {
  auto mem = std::make_shared<db::MemDB>();
  auto t = NewIAVLTree(binary::BasicCodec, binary::BasicCodec, 10, mem);
  t->Set(U(1), B(""));
  t->Set(U(2), B(""));
  common::Bytes root = t->Save();
  // Both child hashes are dereferenced on the next line, so the test must stop here if either is
  // unset.
  ASSERT_TRUE(t->root()->leftHash && t->root()->rightHash);
  common::Bytes l = ToBytes(*t->root()->leftHash), r = ToBytes(*t->root()->rightHash);

  common::Bytes record = {0x01, 0x01, 0x02, 0x01, 0x03, 0x0B, 0x01, 0x02, 0x01, 0x20};
  record.insert(record.end(), l.begin(), l.end());
  record.insert(record.end(), {0x01, 0x20});
  record.insert(record.end(), r.begin(), r.end());
  // Ten leading bytes, a 32-byte left hash, two more bytes and a 32-byte right hash make 76.
  ASSERT_EQ(record.size(), 76u);
  // A node's record is stored under the node's own hash, so the root hash that Save returns is
  // also the database key.
  EXPECT_EQ(mem->Get(root), record);
  common::Bytes hashInput = record;
  // Cuts offsets 3 to 7, the five bytes of the encoded key, which leaves 76 - 5 = 71 bytes.
  // Because the key isn't part of the hash, a change to an inner node's key alone wouldn't show in
  // the root hash.
  hashInput.erase(hashInput.begin() + 3, hashInput.begin() + 8);
  ASSERT_EQ(hashInput.size(), 71u);
  EXPECT_EQ(root, binary::Sha256(hashInput));
  // A leaf's record is its hash input.
  std::optional<common::Bytes> leaf = mem->Get(l);
  ASSERT_TRUE(leaf.has_value());
  EXPECT_EQ(binary::Sha256(*leaf), l);
  EXPECT_EQ(*leaf, (common::Bytes{0x00, 0x01, 0x01, 0x01, 0x03, 0x0B, 0x01, 0x01, 0x01, 0x02, 0x11,
                                  0x00}));
}

TEST(IAVLTreeTest, SaveWritesOnlyNewNodes) {
  auto cdb = std::make_shared<CountingDB>();
  auto t = NewIAVLTree(binary::BasicCodec, binary::BasicCodec, 100, cdb);
  for (uint64_t k = 1; k <= 4; ++k) t->Set(U(k), U(k));
  common::Bytes h = t->Save();
  auto mem = MemTree();
  for (uint64_t k = 1; k <= 4; ++k) mem->Set(U(k), U(k));
  // The root hash doesn't depend on whether the tree has a database: the same keys inserted in the
  // same order agree.
  EXPECT_EQ(h, mem->Hash());
  EXPECT_EQ(cdb->sets, 7);
  EXPECT_TRUE(t->root()->persisted);
  // All nodes are already marked persisted, so a second Save returns the same hash and adds no
  // writes.
  EXPECT_EQ(t->Save(), h);
  EXPECT_EQ(cdb->sets, 7);
  t->Set(U(4), U(40));  // new leaf 4, inner node 4, root
  t->Save();
  EXPECT_EQ(cdb->sets, 10);
  EXPECT_EQ(t->Get(U(4)).value, U(40));
  EXPECT_EQ(t->Get(U(1)).value, U(1));
  CheckTree(*t);
}

// What a saved node keeps of its children depends on the room its store has: a tree that fits
// stays linked in memory, a larger one keeps its upper nodes and leaves the rest to the cache,
// and a store without a cache keeps nothing below the root.
TEST(IAVLTreeTest, SavedNodesKeepTheChildrenTheirStoreHasRoomFor) {
  // The seven-node tree is tried with three capacities. At 100 nothing needs reading. At 8 only
  // the four leaves are read, in the first round, and the cache serves the second. At 0 each
  // lookup reads an inner node and a leaf, so 2 reads times 4 keys times 2 rounds gives 16.
  struct Case {
    int capacity;
    bool innerLinked, leavesLinked;
    int gets;  // database reads of two rounds of lookups
  } cases[] = {{100, true, true, 0}, {8, true, false, 4}, {0, false, false, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    auto cdb = std::make_shared<CountingDB>();
    auto t = NewIAVLTree(binary::BasicCodec, binary::BasicCodec, c.capacity, cdb);
    for (uint64_t k = 1; k <= 4; ++k) t->Set(U(k), U(k));
    t->Save();
    const auto& root = t->root();
    // A null child pointer on a saved node doesn't mean a missing child: the node still has the
    // child's hash and fetches it by that when needed.
    EXPECT_EQ(static_cast<bool>(root->leftNode), c.innerLinked);
    EXPECT_EQ(static_cast<bool>(root->rightNode), c.innerLinked);
    if (c.innerLinked) {
      EXPECT_EQ(static_cast<bool>(root->leftNode->leftNode), c.leavesLinked);
      EXPECT_EQ(static_cast<bool>(root->rightNode->rightNode), c.leavesLinked);
    }
    // Unlinked nodes come back from the database, and then from the cache when it has one.
    for (int round = 0; round < 2; ++round) {
      for (uint64_t k = 1; k <= 4; ++k) EXPECT_EQ(t->Get(U(k)).value, U(k));
    }
    EXPECT_EQ(cdb->gets, c.gets);
    // Runs after the read counter is compared, so that any reads made by this walk don't affect
    // the expected number.
    CheckTree(*t);
  }
}

TEST(IAVLTreeTest, LoadInANewStoreGivesBackTheSavedTree) {
  auto mem = std::make_shared<db::MemDB>();
  auto t = NewIAVLTree(binary::BasicCodec, binary::BasicCodec, 100, mem);
  // Since 7 and 50 share no factor, k * 7 % 50 visits each of 0 to 49 once, in the order 0, 7, 14
  // up to 49, then 6. That gives 50 distinct keys inserted out of order.
  for (uint64_t k = 0; k < 50; ++k) t->Set(U(k * 7 % 50), U(k));
  common::Bytes h = t->Save();

  // Room for 3 nodes is far below the 99 in the tree, so lookups have to keep going back to the
  // database.
  auto back = NewIAVLTree(binary::BasicCodec, binary::BasicCodec, 3, mem);
  back->Load(h);
  EXPECT_EQ(back->Hash(), h);
  EXPECT_EQ(back->Size(), 50u);
  EXPECT_EQ(back->Height(), t->Height());
  for (uint64_t k = 0; k < 50; ++k) EXPECT_EQ(back->Get(U(k * 7 % 50)).value, U(k));
  EXPECT_EQ(CheckTree(*back), 99u);
  // An empty hash stands for the empty tree, so loading it drops the current root and doesn't look
  // anything up.
  back->Load({});
  EXPECT_EQ(back->Size(), 0u);
  EXPECT_EQ(back->Hash(), common::Bytes());

  EXPECT_THAT(PanicMessage([&] { MemTree()->Load(h); }), HasSubstr("node store"));
  // A hash of 31 bytes is one short of a SHA-256 digest and is rejected.
  EXPECT_THAT(PanicMessage([&] { back->Load(common::Bytes(31, 1)); }),
              HasSubstr("Not an IAVL node hash"));
}

TEST(IAVLTreeTest, CopyOfATreeWithAStoreNeedsItSaved) {
  auto t = NewIAVLTree(binary::BasicCodec, binary::BasicCodec, 100, db::NewMemDB());
  // An empty tree has nothing unsaved, so it can be copied before any Save.
  EXPECT_EQ(t->Copy()->Size(), 0u);
  t->Set(B("a"), B("1"));
  EXPECT_EQ(PanicMessage([&] { t->Copy(); }), "It is unsafe to Copy() an unpersisted tree.");
  // Hashing isn't enough to allow a copy when there is a database; the nodes must have been
  // written.
  t->Hash();
  EXPECT_EQ(PanicMessage([&] { t->Copy(); }), "It is unsafe to Copy() an unpersisted tree.");
  common::Bytes h = t->Save();
  auto c = t->Copy();
  // After Save the two trees start from the same nodes, so a change to one must replace the nodes
  // on its path and not edit them. The original keeps its hash through both an insert and a
  // removal in the copy.
  EXPECT_FALSE(c->Set(B("b"), B("2")));
  EXPECT_EQ(t->Hash(), h);
  EXPECT_FALSE(t->Has(B("b")));
  EXPECT_TRUE(c->Has(B("b")));
  EXPECT_EQ(c->Remove(B("a")), B("1"));
  EXPECT_EQ(t->Get(B("a")).value, B("1"));
  EXPECT_EQ(t->Hash(), h);
}

TEST(IAVLTreeTest, CopyOfATreeInMemoryHashesItFirst) {
  auto t = OneToFour();
  auto c = t->Copy();
  // The shared nodes are hashed: hashing either tree computes nothing.
  EXPECT_EQ(t->HashWithCount().count, 0u);
  EXPECT_EQ(c->HashWithCount().count, 0u);
  common::Bytes h = t->Hash();
  // Both trees are changed after the copy, so sharing is checked in both directions: neither may
  // see the other's edits.
  c->Set(U(5), B("v5"));
  c->Remove(U(1));
  t->Set(U(2), B("changed"));
  EXPECT_EQ(t->Get(U(5)).value, std::nullopt);
  EXPECT_EQ(t->Get(U(1)).value, B("v1"));
  EXPECT_EQ(c->Get(U(2)).value, B("v2"));
  // A tree built from scratch with the same edit gives the expected hash, which would differ if
  // the copy's changes had leaked into the shared nodes.
  auto fresh = OneToFour();
  fresh->Set(U(2), B("changed"));
  EXPECT_EQ(t->Hash(), fresh->Hash());
  EXPECT_NE(t->Hash(), h);
}

TEST(IAVLTreeTest, SaveOfATreeInMemoryOnlyHashesIt) {
  auto t = OneToFour();
  EXPECT_EQ(t->Save(), OneToFour()->Hash());
  // With no database to reload from, the nodes aren't marked persisted and must keep their
  // children linked, or the subtrees would be lost.
  EXPECT_FALSE(t->root()->persisted);
  EXPECT_TRUE(t->root()->leftNode);
}

// The values of a tree may be records shared by pointer, as the ledger's accounts are.
struct Rec {
  uint64_t n = 0;
};
// The last member, the comparator, is null because this codec is used only for values; ordering is
// needed for keys alone.
const binary::Codec<std::shared_ptr<const Rec>> kRecCodec{
    [](const std::shared_ptr<const Rec>& r, common::Writer& w, int64_t& n, common::Error& err) {
      binary::WriteUvarint(r->n, w, n, err);
    },
    [](common::Reader& r, int64_t& n, common::Error& err) {
      return std::make_shared<const Rec>(Rec{binary::ReadUvarint(r, n, err)});
    },
    nullptr};

TEST(IAVLTreeTest, RecordValuesAreKeptDecodedAndReadBackFromTheStore) {
  auto mem = std::make_shared<db::MemDB>();
  auto t = NewIAVLTree(binary::BasicCodec, kRecCodec, 100, mem);
  auto r = std::make_shared<const Rec>(Rec{42});
  t->Set(B("k"), r);
  EXPECT_EQ(t->Get(B("k")).value->get(), r.get());  // no decode: the same record
  common::Bytes h = t->Save();
  auto back = NewIAVLTree(binary::BasicCodec, kRecCodec, 100, mem);
  back->Load(h);
  // The reloaded tree decodes a new record from the stored bytes, so the content is compared here
  // and not the pointer.
  EXPECT_EQ((*back->Get(B("k")).value)->n, 42u);
}

// The tree compares and encodes BasicCodec's byte and text strings itself; a codec of the same
// functions behind other callables takes the codec's own path. Both must store the same
// records and reach the same hashes, whatever the lengths (the length prefixes grow at 256
// and 65536), and keys of mixed types still abort in the codec.
TEST(IAVLTreeTest, StringsCompareAndEncodeAsTheCodecDoes) {
  // Wrapping the same functions in lambdas keeps the behaviour but makes the codec unrecognizable
  // to the tree's shortcut, which is what sends it down the general path.
  const binary::Codec<BasicValue> wrapped{
      [](const BasicValue& v, common::Writer& w, int64_t& n, common::Error& err) {
        binary::BasicCodecEncoder(v, w, n, err);
      },
      [](common::Reader& r, int64_t& n, common::Error& err) {
        return binary::BasicCodecDecoder(r, n, err);
      },
      [](const BasicValue& a, const BasicValue& b) { return binary::BasicCodecComparator(a, b); }};
  // Both paths are taken.
  ASSERT_TRUE(internal::IsBasicKeyCodec(binary::BasicCodec));
  ASSERT_FALSE(internal::IsBasicEncoder(wrapped));
  std::vector<BasicValue> keys, values;
  for (size_t len : {0, 1, 2, 31, 32, 255, 256, 65535, 65536}) {
    keys.emplace_back(common::Bytes(len, 0x7F));
    // Length 0 is skipped because it would repeat the empty key. The bytes 0x7F and 0x80 are
    // neighbours when compared unsigned but would swap order if compared as signed chars.
    if (len > 0) keys.emplace_back(common::Bytes(len, 0x80));
    values.emplace_back(std::string(len, 'v'));
  }
  keys.emplace_back(common::Bytes{0x00});
  // Extends the one-byte key 0x7F by a zero byte, so the order must be settled by length once the
  // common prefix is equal.
  keys.emplace_back(common::Bytes{0x7F, 0x00});
  values.emplace_back(U(7));
  auto mfast = std::make_shared<db::MemDB>();
  auto mslow = std::make_shared<db::MemDB>();
  auto fast = NewIAVLTree(binary::BasicCodec, binary::BasicCodec, 100, mfast);
  auto slow = NewIAVLTree(wrapped, wrapped, 100, mslow);
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(fast->Set(keys[i], values[i % values.size()]),
              slow->Set(keys[i], values[i % values.size()]));
    // Comparing after every insert stops at the first key on which the two paths disagree, and the
    // printed index names it.
    ASSERT_EQ(fast->Hash(), slow->Hash()) << i;
  }
  EXPECT_EQ(fast->Save(), slow->Save());
  ::testing::internal::CaptureStdout();
  // Print writes the store's contents to standard output; capturing both dumps compares the stored
  // records as well as the root hashes.
  mfast->Print();
  std::string a = ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();
  mslow->Print();
  EXPECT_EQ(a, ::testing::internal::GetCapturedStdout());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(fast->Get(keys[i]).index, slow->Get(keys[i]).index);
    EXPECT_EQ(fast->Get(keys[i]).value, values[i % values.size()]);
  }
  // The tree holds byte strings, so looking up a text string compares two different types, which
  // the comparator refuses.
  EXPECT_THAT(PanicMessage([&] { fast->Get(BasicValue(std::string("text"))); }),
              HasSubstr("Unsupported type"));
  auto names = NewIAVLTree(binary::BasicCodec, binary::BasicCodec, 0, nullptr);
  // The last name begins with byte 0xC3 and must sort after all the ASCII names, which again needs
  // unsigned comparison. The empty name sorts first.
  for (const char* n : {"b", "", "ab", "a", "\xC3\xA9"})
    names->Set(BasicValue(std::string(n)), U(1));
  std::vector<std::string> order;
  names->Iterate([&](const BasicValue& k, const BasicValue&) {
    order.push_back(std::get<std::string>(k));
    return false;
  });
  EXPECT_EQ(order, (std::vector<std::string>{"", "a", "ab", "b", "\xC3\xA9"}));
}

TEST(IAVLTreeTest, AnEncodingFailureWhileHashingAborts) {
  const binary::Codec<BasicValue> failing{
      [](const BasicValue&, common::Writer&, int64_t&, common::Error& err) {
        err = common::Error("cannot encode");
      },
      binary::BasicCodecDecoder, nullptr};
  auto t = NewIAVLTree(binary::BasicCodec, failing, 0, nullptr);
  // Set succeeds with an encoder that always fails, because nothing is encoded until a hash is
  // needed.
  t->Set(B("a"), B("b"));
  EXPECT_EQ(PanicMessage([&] { t->Hash(); }), "cannot encode");
}

// On one thread and with subtrees on several: what was gathered when a record fails is in the
// store, and the retry writes the rest.
TEST(IAVLTreeTest, ASaveThatAbortsKeepsWhatItSavedAndCanBeRetried) {
  using Save = std::function<common::Bytes(BTree&)>;
  const std::vector<std::pair<const char*, Save>> saves = {
      {"one thread", [](BTree& t) { return t.Save(); }},
      {"subtrees on threads", [](BTree& t) { return t.Save(OnThreads, 2); }},
  };
  for (const auto& [name, save] : saves) {
    SCOPED_TRACE(name);
    // Once armed, the encodings left before every further one fails.
    auto armed = std::make_shared<std::atomic<bool>>(false);
    // Atomic because the threaded case may call the encoder from several threads at once.
    auto left = std::make_shared<std::atomic<int>>(0);
    const binary::Codec<BasicValue> flaky{
        [armed, left](const BasicValue& v, common::Writer& w, int64_t& n, common::Error& err) {
          // fetch_sub returns the value before the decrement, so starting from 3 the calls see 3,
          // 2 and 1 and pass, then 0 and below and fail. While disarmed the counter isn't touched.
          // Keys use the plain codec, so only leaf values spend the budget.
          if (*armed && left->fetch_sub(1) <= 0) {
            err = common::Error("disk full of values");
            return;
          }
          binary::BasicCodecEncoder(v, w, n, err);
        },
        binary::BasicCodecDecoder, nullptr};
    auto cdb = std::make_shared<CountingDB>();
    auto t = NewIAVLTree(binary::BasicCodec, flaky, 100, cdb);
    for (uint64_t k = 0; k < 8; ++k) t->Set(U(k), U(k));
    // Hashing first uses up the encodings that hashes need, so those counted once armed come from
    // writing records.
    common::Bytes h = t->Hash();
    *left = 3;  // the fourth leaf's record fails, and every one after it
    *armed = true;
    EXPECT_EQ(PanicMessage([&] { save(*t); }), "disk full of values");
    std::string stored = Contents(*cdb);
    // Contents gives one line per stored record, so equal counts mean no record was written twice.
    EXPECT_EQ(std::count(stored.begin(), stored.end(), '\n'), cdb->sets.load());
    // The three leaves encoded before the failure must have reached the store; inner nodes
    // finished by then may add to them.
    EXPECT_GE(cdb->sets, 3);

    *armed = false;
    EXPECT_EQ(save(*t), h);
    // The counter covers both attempts: 8 leaves and 7 inner nodes make 15, so the retry must skip
    // whatever the aborted save had already stored.
    EXPECT_EQ(cdb->sets, 15);  // every node once
    auto back = NewIAVLTree(binary::BasicCodec, flaky, 100, cdb);
    back->Load(h);
    for (uint64_t k = 0; k < 8; ++k) EXPECT_EQ(back->Get(U(k)).value, U(k));
    EXPECT_EQ(CheckTree(*back), 15u);
  }
}

}  // namespace
}  // namespace merkle
