#include "engine/merkle/iavl_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/db/mem_db.h"
#include "engine/merkle/iavl_test_util.h"

namespace merkle::testing {
namespace {

// Byte-string keys of 12 bytes whose first 8 bytes are shared by groups of three, so that
// walks meet leaves whose prefix alone cannot decide.
BasicValue Key(uint64_t i) {
  common::Bytes b(12, 0x5A);
  for (int k = 0; k < 4; ++k) b[8 + k] = static_cast<uint8_t>((i % 3) >> (8 * k));
  const uint64_t g = (i / 3) * 0x9E3779B97F4A7C15ULL;
  for (int k = 0; k < 8; ++k) b[k] = static_cast<uint8_t>(g >> (8 * (7 - k)));
  return BasicValue(std::move(b));
}

// Keys present (even i) and absent (odd i), with repeats and a short key,
// looked up in any order: BatchGet gives what Get gives, on a tree in memory and on one loaded
// from a store whose small cache leaves most nodes to be fetched.
TEST(IAVLBatchTest, BatchGetGivesWhatGetGives) {
  auto mem = db::NewMemDB();
  auto saved = NewIAVLTree(binary::BasicCodec, binary::BasicCodec, 64, mem);
  auto inMemory = MemTree();
  for (uint64_t i = 0; i < 600; i += 2) {
    saved->Set(Key(i), U(i));
    inMemory->Set(Key(i), U(i));
  }
  const common::Bytes root = saved->Save();
  auto loaded = NewIAVLTree(binary::BasicCodec, binary::BasicCodec, 16, mem);
  loaded->Load(root);

  std::vector<BasicValue> keys;
  for (uint64_t i = 0; i < 640; ++i) keys.push_back(Key((i * 37) % 640));
  keys.push_back(Key(4));
  keys.push_back(Key(4));
  keys.push_back(BasicValue(common::Bytes{0x01, 0x02}));  // shorter than any key
  for (const BTree* t : {inMemory.get(), loaded.get()}) {
    std::vector<std::optional<BasicValue>> got;
    BatchGet<BasicValue, BasicValue>(*t, keys, got);
    ASSERT_EQ(got.size(), keys.size());
    size_t found = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      auto want = t->Get(keys[i]).value;
      ASSERT_EQ(got[i].has_value(), want.has_value()) << i;
      if (want) {
        EXPECT_TRUE(*got[i] == *want) << i;
        ++found;
      }
    }
    EXPECT_EQ(found, 302u);  // 300 of the 640 spread keys, and the two repeats
  }
}

TEST(IAVLBatchTest, EmptyTreeAndNoKeys) {
  auto t = MemTree();
  std::vector<BasicValue> keys = {Key(1)};
  std::vector<std::optional<BasicValue>> got;
  BatchGet<BasicValue, BasicValue>(*t, keys, got);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0]);
  t->Set(Key(1), U(1));
  BatchGet<BasicValue, BasicValue>(*t, std::span<const BasicValue>(), got);
  EXPECT_TRUE(got.empty());
  PrefetchPaths(*t, keys.size(), [&](size_t i) { return keys[i]; });  // and a one-leaf tree
  BatchGet<BasicValue, BasicValue>(*t, keys, got);
  ASSERT_TRUE(got[0]);
  EXPECT_TRUE(*got[0] == U(1));
}

}  // namespace
}  // namespace merkle::testing
