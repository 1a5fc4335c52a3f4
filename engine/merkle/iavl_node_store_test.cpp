/*
 * Checks the node cache and the decoding of stored records through a database that counts its
 * reads and writes, so that gets tells a miss from a hit. Some records are written by real trees,
 * others are laid down by hand under made-up hashes and read back with GetNode or Load. That works
 * because GetNode takes the hash from the lookup and does not compare it with the record's digest.
 */
#include "engine/merkle/iavl_node_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/binary/hash.h"
#include "engine/merkle/iavl_test_util.h"
#include "engine/merkle/iavl_tree.h"

namespace merkle {
namespace {

using namespace merkle::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// b must hold at most 32 bytes, as the copy does not check; a shorter one leaves zeros at the end.
NodeHash AsHash(const common::Bytes& b) {
  NodeHash h{};
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

std::shared_ptr<const BTree::Codecs> Codecs() {
  return std::make_shared<const BTree::Codecs>(
      BTree::Codecs{binary::BasicCodec, binary::BasicCodec});
}

// Stores one-leaf trees for the given keys in db; returns their hashes.
std::vector<NodeHash> StoreLeaves(const std::shared_ptr<CountingDB>& db,
                                  std::initializer_list<const char*> keys) {
  std::vector<NodeHash> out;
  for (const char* k : keys) {
    // Each tree gets a store of its own with capacity 0, so these nodes never reach the cache
    // under test and its first GetNode has to read db.
    auto t = NewIAVLTree(binary::BasicCodec, binary::BasicCodec, 0, db);
    t->Set(B(k), B("value"));
    out.push_back(AsHash(t->Save()));
  }
  return out;
}

// The members are built in the order declared: ndb needs db, and tree needs ndb. Tests watch the
// counters of db while ndb works on the same object.
struct StoreFixture {
  explicit StoreFixture(int capacity)
      : db(std::make_shared<CountingDB>()),
        ndb(newNodeDB<BasicValue, BasicValue>(capacity, db)),
        tree(Codecs(), ndb) {}
  std::shared_ptr<CountingDB> db;
  std::shared_ptr<nodeDB<BasicValue, BasicValue>> ndb;
  BTree tree;  // lends its codecs to GetNode
};

TEST(NodeDBTest, LeastRecentlyUsedNodeLeavesFirst) {
  // Capacity 2 makes the promotion age max(1, 2 / 2) = 1 tick. A enters with stamp 0 and B with 1,
  // so the second visit to A sees 2 - 0 >= 1 and moves it behind B; C then makes three entries and
  // B leaves from the front.
  StoreFixture f(2);
  auto h = StoreLeaves(f.db, {"A", "B", "C"});
  const NodeHash &a = h[0], &b = h[1], &c = h[2];
  auto nodeA = f.ndb->GetNode(f.tree, a);
  f.ndb->GetNode(f.tree, b);
  EXPECT_EQ(f.ndb->GetNode(f.tree, a), nodeA);  // a hit gives the same object
  f.ndb->GetNode(f.tree, c);                    // evicts B, the least recently used
  EXPECT_EQ(f.db->gets, 3);
  EXPECT_EQ(f.ndb->GetNode(f.tree, a), nodeA);
  f.ndb->GetNode(f.tree, c);
  EXPECT_EQ(f.db->gets, 3);
  auto nodeB = f.ndb->GetNode(f.tree, b);
  EXPECT_EQ(f.db->gets, 4);
  EXPECT_EQ(*nodeB->key, B("B"));
  EXPECT_TRUE(nodeB->persisted);
  EXPECT_EQ(nodeB->hash, b);
}

TEST(NodeDBTest, CapacityZeroReadsTheDatabaseEveryTime) {
  StoreFixture f(0);
  auto h = StoreLeaves(f.db, {"A"});
  // The entry is queued and evicted within the same call, since 1 > 0. Holding first while second
  // is decoded also keeps its address from being reused, so the pointers can be compared.
  auto first = f.ndb->GetNode(f.tree, h[0]);
  auto second = f.ndb->GetNode(f.tree, h[0]);
  EXPECT_EQ(f.db->gets, 2);
  EXPECT_NE(first, second);
  EXPECT_EQ(*first->key, *second->key);
}

TEST(NodeDBTest, SavingAnIdenticalNodeTwiceQueuesItsHashTwice) {
  StoreFixture f(2);
  BTree one(Codecs(), f.ndb), two(Codecs(), f.ndb);
  one.Set(B("X"), B("x"));
  NodeHash x = AsHash(one.Save());
  two.Set(B("X"), B("x"));
  EXPECT_EQ(AsHash(two.Save()), x);
  EXPECT_EQ(f.db->sets, 2);  // stored again
  EXPECT_EQ(f.ndb->GetNode(f.tree, x), two.root());
  EXPECT_EQ(f.db->gets, 0);
  // The queue is [X, X]; one more node pushes out the older X, and with it the map entry.
  BTree three(Codecs(), f.ndb);
  three.Set(B("Y"), B("y"));
  NodeHash y = AsHash(three.Save());
  f.ndb->GetNode(f.tree, y);
  EXPECT_EQ(f.db->gets, 0);
  // The younger X is still queued but has no map entry any more, so this lookup goes to the
  // database.
  f.ndb->GetNode(f.tree, x);
  EXPECT_EQ(f.db->gets, 1);
}

TEST(NodeDBTest, SaveNodeRefusesUnhashedAndSavedNodes) {
  StoreFixture f(10);
  BNode::Ptr leaf = BNode::NewLeaf(std::make_shared<const BasicValue>(B("k")), B("v"));
  EXPECT_EQ(PanicMessage([&] { f.ndb->SaveNode(f.tree, leaf); }),
            "Expected to find node.hash, but none found.");
  internal::Scratch s;
  leaf->hashWithCount(f.tree, s);
  f.ndb->SaveNode(f.tree, leaf);
  EXPECT_TRUE(leaf->persisted);
  // Saved alone, without a tree's save buffers, the record is the same: a leaf's record is its
  // hash input.
  std::optional<common::Bytes> record = f.db->Get(AsSpan(*leaf->hash));
  ASSERT_TRUE(record.has_value());
  // Height 00, size 01 01, then key and value, each behind its length 01 04: 11 01 01 6B encodes
  // "k" and 11 01 01 76 encodes "v".
  EXPECT_EQ(*record, (common::Bytes{0x00, 0x01, 0x01, 0x01, 0x04, 0x11, 0x01, 0x01, 0x6B, 0x01,
                                    0x04, 0x11, 0x01, 0x01, 0x76}));
  EXPECT_EQ(binary::Sha256(*record), ToBytes(*leaf->hash));
  EXPECT_EQ(PanicMessage([&] { f.ndb->SaveNode(f.tree, leaf); }),
            "Shouldn't be calling save on an already persisted node.");
  EXPECT_EQ(f.db->sets, 1);
}

TEST(NodeDBTest, KeyBytesBeyondTheEncodingAreIgnored) {
  StoreFixture f(10);
  NodeHash l{}, r{}, self{};
  l.fill(0x11);
  r.fill(0x22);
  self.fill(0x33);
  // Height 1, size 2 and a key field of five bytes, of which the codec uses 0B 01 02, the key 2,
  // and leaves FF FF; 01 20 announces a 32-byte left hash.
  common::Bytes record = {0x01, 0x01, 0x02, 0x01, 0x05, 0x0B, 0x01, 0x02, 0xFF, 0xFF, 0x01, 0x20};
  record.insert(record.end(), l.begin(), l.end());
  record.insert(record.end(), {0x01, 0x20});
  record.insert(record.end(), r.begin(), r.end());
  f.db->Set(AsSpan(self), record);
  auto n = f.ndb->GetNode(f.tree, self);
  EXPECT_EQ(n->height, 1);
  EXPECT_EQ(n->size, 2u);
  EXPECT_EQ(*n->key, U(2));
  EXPECT_EQ(n->leftHash, l);
  EXPECT_EQ(n->rightHash, r);
  EXPECT_EQ(n->hash, self);
  EXPECT_TRUE(n->persisted);
  EXPECT_FALSE(n->leftNode);
}

TEST(NodeDBTest, AMissingNodePrintsTheStoreAndAborts) {
  StoreFixture f(10);
  f.db->Set(common::Bytes{0x01, 0xAB}, common::Bytes{0xFF});
  NodeHash absent{};
  absent.fill(0xCD);
  ::testing::internal::CaptureStdout();
  std::string msg = PanicMessage([&] { f.ndb->GetNode(f.tree, absent); });
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[01AB]:\t[FF]\n");
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "CD";
  EXPECT_EQ(msg, "Value missing for key " + hex);
}

// Every strict prefix of a good record, and records with a bad child hash, abort with a Panic
// naming the node; none reads past the record.
TEST(NodeDBTest, AnUndecodableRecordAbortsWithTheNodeHash) {
  auto mem = std::make_shared<CountingDB>();
  auto t = NewIAVLTree(binary::BasicCodec, binary::BasicCodec, 0, mem);
  t->Set(B("a"), B("leaf value"));
  t->Set(B("b"), B("other"));
  NodeHash inner = AsHash(t->Save());
  NodeHash leaf = *t->root()->leftHash;
  StoreFixture f(10);
  NodeHash bad{};
  bad.fill(0xEE);
  const std::string badHex = common::HexUpper(AsSpan(bad));

  std::vector<common::Bytes> records;
  for (const NodeHash& h : {inner, leaf}) {
    common::Bytes good = *mem->Get(AsSpan(h));
    // Starts at 1, because an empty record takes the missing-value path and never reaches the
    // decoder.
    for (size_t len = 1; len < good.size(); ++len) {
      records.emplace_back(good.begin(), good.begin() + static_cast<ptrdiff_t>(len));
    }
  }
  common::Bytes shortHash = *mem->Get(AsSpan(inner));
  // The last 33 bytes are 20 and the right hash. Declaring 1F and dropping one byte keeps the
  // record's length consistent, so it is the hash length that fails and not a short read.
  shortHash[shortHash.size() - 33] = 0x1F;  // right hash declared 31 bytes long
  shortHash.pop_back();
  records.push_back(shortHash);
  records.push_back({0x00, 0x01, 0x01, 0x01, 0x02, 0x03, 0x00});  // unknown key type byte
  records.push_back({0x00, 0x01, 0x01, 0x00});                    // empty key bytes
  records.push_back({0x00, 0x09});                                // size overflow

  for (const common::Bytes& rec : records) {
    // One hash serves for all records: a failed decode throws before cacheNode, so nothing is
    // cached under it and the next GetNode reads the new record.
    f.db->Set(AsSpan(bad), rec);
    std::string msg = PanicMessage([&] { f.ndb->GetNode(f.tree, bad); });
    EXPECT_THAT(msg, HasSubstr(badHex)) << common::HexUpper(rec);
    EXPECT_THAT(msg, ::testing::Not(StartsWith("<no panic>")));
  }
}

TEST(NodeDBTest, GarbledRecordsDecodeOrAbortButNeverCrash) {
  auto mem = std::make_shared<CountingDB>();
  auto src = NewIAVLTree(binary::BasicCodec, binary::BasicCodec, 0, mem);
  for (const char* k : {"a", "b", "c"}) src->Set(B(k), B("some value"));
  NodeHash root = AsHash(src->Save());
  std::vector<common::Bytes> good = {*mem->Get(AsSpan(root)),
                                     *mem->Get(AsSpan(*src->root()->leftHash))};
  StoreFixture f(4);
  std::mt19937_64 rng(7);
  NodeHash h{};
  h.fill(0x42);
  int decoded = 0;
  ::testing::internal::CaptureStdout();  // a missing child prints the store
  for (int i = 0; i < 4000; ++i) {
    common::Bytes rec = good[i % 2];
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
      switch (rng() % 3) {
        case 0:
          rec[rng() % rec.size()] = static_cast<uint8_t>(rng());
          break;
        case 1:
          // Keeps between 1 byte and the whole record, so rec.size() is never 0 in the modulo
          // operations here and above.
          rec.resize(1 + rng() % rec.size());
          break;
        default:
          rec.push_back(static_cast<uint8_t>(rng()));
      }
    }
    f.db->Set(AsSpan(h), rec);
    // A new store without a cache each round, as the record under h is overwritten every time.
    BTree t(Codecs(), newNodeDB<BasicValue, BasicValue>(0, f.db));
    try {
      t.Load(AsSpan(h));
      ++decoded;
      // Children of a garbled node are missing, or lower nodes: this ends, by a Panic.
      t.Get(B("b"));
      t.Set(B("b"), B("x"));
      t.Hash();
    } catch (const common::Panic&) {
    }
  }
  ::testing::internal::GetCapturedStdout();
  // Ensures that enough records got past Load for the calls after it to be exercised.
  EXPECT_GT(decoded, 100);
}

TEST(NodeDBTest, AStoredChildNotBelowItsParentAborts) {
  StoreFixture f(10);
  NodeHash self{};
  self.fill(0x5A);
  // An inner node that names itself as both children.
  common::Bytes record = {0x01, 0x01, 0x02, 0x01, 0x04, 0x11, 0x01, 0x01, 0x6B, 0x01, 0x20};
  record.insert(record.end(), self.begin(), self.end());
  record.insert(record.end(), {0x01, 0x20});
  record.insert(record.end(), self.begin(), self.end());
  f.db->Set(AsSpan(self), record);
  BTree t(Codecs(), f.ndb);
  // Loading does not look at the children. The check strikes on the step down: without it either
  // side leads back to the same node, and the walk would never reach a leaf.
  t.Load(AsSpan(self));
  EXPECT_THAT(PanicMessage([&] { t.Get(B("k")); }), HasSubstr("is no child"));
  EXPECT_THAT(PanicMessage([&] { t.Set(B("a"), B("b")); }), HasSubstr("is no child"));
}

}  // namespace
}  // namespace merkle
