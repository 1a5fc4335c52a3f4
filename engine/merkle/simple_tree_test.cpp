/*
 * Checks the Merkle roots and trails against byte strings written out by hand and against each
 * other. The early tests pin the hash input format and the split rule, since a change in either
 * changes the roots. The later ones build trails as linked nodes and in flat form, then feed them
 * to ComputeRootFromTrail and VerifyHashTrail, also with positions, totals and lengths that do not
 * match. Leaves are computed from their index, so the tests share no state and run in any order.
 */
#include "engine/merkle/simple_tree.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/binary/hash.h"

namespace merkle {
namespace {

using common::Bytes;

Bytes Leaf(int i) { return binary::Sha256(common::ToBytes("item" + std::to_string(i))); }

std::vector<Bytes> Leaves(int n) {
  std::vector<Bytes> out;
  for (int i = 0; i < n; ++i) out.push_back(Leaf(i));
  return out;
}

// Joins the parts without adding lengths, so each expected hash input must spell out its own
// prefixes.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct FixedHash : Hashable {
  explicit FixedHash(Bytes h) : h_(std::move(h)) {}
  Bytes Hash() const override { return h_; }
  Bytes h_;
};

TEST(SimpleTree, TwoHashesInputIsLengthPrefixed) {
  Bytes a = Leaf(0), b = Leaf(1);
  // The first byte counts the length bytes that follow; 0x20 is the 32 bytes of a SHA-256 leaf.
  Bytes prefix = {0x01, 0x20};
  EXPECT_EQ(HashFromTwoHashes(a, b), binary::Sha256(Cat({prefix, a, prefix, b})));
  // An empty side is the single length byte 00; a long side takes a two-byte length.
  Bytes big(300, 0xAB);
  // 300 is 0x012C, so its prefix is 02 for two length bytes, then 01 2C with the high byte first.
  EXPECT_EQ(HashFromTwoHashes({}, big), binary::Sha256(Cat({{0x00}, {0x02, 0x01, 0x2C}, big})));
}

TEST(SimpleTree, RootShapes) {
  auto H = [](const Bytes& l, const Bytes& r) { return HashFromTwoHashes(l, r); };
  auto l = Leaves(5);
  EXPECT_TRUE(HashFromHashes({}).empty());
  EXPECT_EQ(HashFromHashes(std::vector<Bytes>{l[0]}), l[0]);
  // A lone item is not hashed again, whatever its length.
  EXPECT_EQ(HashFromHashes(std::vector<Bytes>{{0x07}}), Bytes{0x07});
  EXPECT_EQ(HashFromHashes(std::span(l).first(2)), H(l[0], l[1]));
  EXPECT_EQ(HashFromHashes(std::span(l).first(3)), H(H(l[0], l[1]), l[2]));
  EXPECT_EQ(HashFromHashes(std::span(l).first(4)), H(H(l[0], l[1]), H(l[2], l[3])));
  // Five items split after (5+1)/2 = 3; the left three split again after 2, which leaves l[2] to
  // pair with an inner node.
  EXPECT_EQ(HashFromHashes(l), H(H(H(l[0], l[1]), l[2]), H(l[3], l[4])));
}

TEST(SimpleTree, AbsentItemHashTakesPartAsEmpty) {
  FixedHash a(Leaf(0)), absent(Bytes{}), c(Leaf(2));
  std::vector<const Hashable*> items{&a, &absent, &c};
  // The absent hash keeps its place as item 1; dropping it would give the two-item root of a and c
  // instead.
  Bytes want = HashFromTwoHashes(HashFromTwoHashes(a.h_, {}), c.h_);
  EXPECT_EQ(HashFromHashables(items), want);
  EXPECT_EQ(binary::Sha256(Cat({{0x01, 0x20}, a.h_, {0x00}})), HashFromTwoHashes(a.h_, {}));
}

TEST(SimpleTree, HashFromBinariesHashesEachCodecForm) {
  std::vector<Bytes> items{{0x01, 0x02}, {}};
  // The codec form carries its own length: 01 02 says two bytes, then come the bytes 01 02
  // themselves.
  Bytes h0 = binary::Sha256(Bytes{0x01, 0x02, 0x01, 0x02});
  Bytes h1 = binary::Sha256(Bytes{0x00});
  EXPECT_EQ(HashFromBinary(items[0]), h0);
  EXPECT_EQ(HashFromBinaries(items), HashFromTwoHashes(h0, h1));
}

TEST(SimpleTree, ThreeItemTrails) {
  auto l = Leaves(3);
  // The Trails pointers lead into nodes owned by t, so t must outlive their use.
  HashTrails t = HashTrailsFromHashes(l);
  ASSERT_EQ(t.Trails.size(), 3u);
  ASSERT_NE(t.Root, nullptr);
  EXPECT_EQ(t.Root->Hash, HashFromHashes(l));
  EXPECT_EQ(t.Trails[0]->Flatten(), (std::vector<Bytes>{l[1], l[2]}));
  EXPECT_EQ(t.Trails[1]->Flatten(), (std::vector<Bytes>{l[0], l[2]}));
  // Item 2 sits directly below the root, so its one sibling is the inner node over items 0 and 1.
  EXPECT_EQ(t.Trails[2]->Flatten(), (std::vector<Bytes>{HashFromTwoHashes(l[0], l[1])}));
  EXPECT_EQ(t.Root->Parent, nullptr);
  EXPECT_EQ(t.Root->Left, nullptr);
  EXPECT_EQ(t.Root->Right, nullptr);
}

TEST(SimpleTree, EmptyAndSingleTrails) {
  HashTrails none = HashTrailsFromHashes({});
  EXPECT_TRUE(none.Trails.empty());
  EXPECT_EQ(none.Root, nullptr);
  // Starts non-empty so that the check below proves the call clears it.
  Bytes root{0x01};
  EXPECT_TRUE(FlatTrailsFromHashes({}, root).empty());
  EXPECT_TRUE(root.empty());

  FixedHash only(Leaf(9));
  std::vector<const Hashable*> items{&only};
  HashTrails one = HashTrailsFromHashables(items);
  ASSERT_EQ(one.Trails.size(), 1u);
  EXPECT_EQ(one.Trails[0], one.Root);
  EXPECT_EQ(one.Root->Hash, only.h_);
  EXPECT_TRUE(one.Root->Flatten().empty());
}

// Every trail of lists of 1 to 33 items proves its leaf against the list's root, and only
// at its own position.
TEST(SimpleTree, EveryTrailVerifiesOnlyItsOwnLeaf) {
  for (int n = 1; n <= 33; ++n) {
    auto l = Leaves(n);
    Bytes root = HashFromHashes(l);
    HashTrails t = HashTrailsFromHashes(l);
    ASSERT_EQ(t.Root->Hash, root) << n;
    Bytes flatRoot;
    auto flat = FlatTrailsFromHashes(l, flatRoot);
    EXPECT_EQ(flatRoot, root) << n;
    ASSERT_EQ(flat.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      auto trail = t.Trails[i]->Flatten();
      EXPECT_EQ(flat[i], trail) << n << "/" << i;
      auto got = ComputeRootFromTrail(i, n, l[i], trail);
      ASSERT_TRUE(got) << n << "/" << i;
      EXPECT_EQ(*got, root) << n << "/" << i;
      EXPECT_TRUE(VerifyHashTrail(i, n, l[i], trail, root));
      EXPECT_FALSE(VerifyHashTrail(i, n, Leaf(1000), trail, root));
      // With one item, (i + 1) % n is i again, the right position, and the proof would hold.
      if (n > 1) {
        EXPECT_FALSE(VerifyHashTrail((i + 1) % n, n, l[i], trail, root));
      }
    }
  }
}

TEST(SimpleTree, TrailsThatDoNotFit) {
  auto l = Leaves(3);
  Bytes root = HashFromHashes(l);
  HashTrails t = HashTrailsFromHashes(l);
  auto trail0 = t.Trails[0]->Flatten();

  // trail0 is {l[1], l[2]}, valid for index 0 of 3, so each case breaks the fit in one way. For
  // the huge total, adding 1 wraps to 0 in 64 bits, so a plain (n+1)/2 would split at 0.
  struct Case {
    const char* name;
    uint64_t index, total;
    std::vector<Bytes> trail;
  } cases[] = {
      {"index equal to total", 3, 3, trail0},
      {"index far out", ~0ULL, 3, trail0},
      {"one item with a trail", 0, 1, {l[1]}},
      {"empty trail for many items", 0, 3, {}},
      {"extra element at the front", 0, 3, {l[0], l[1], l[2]}},
      {"element missing", 0, 3, {l[2]}},
      {"huge total", 0, ~0ULL, trail0},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ComputeRootFromTrail(c.index, c.total, l[0], c.trail)) << c.name;
    EXPECT_FALSE(VerifyHashTrail(c.index, c.total, l[0], c.trail, root)) << c.name;
  }

  auto single = ComputeRootFromTrail(0, 1, l[0], {});
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, l[0]);
  // An empty leaf of a one-item list is a result (the empty root), not nothing.
  auto empty = ComputeRootFromTrail(0, 1, {}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(VerifyHashTrail(0, 1, {}, {}, {}));
  // The root lacks its last byte: a matching prefix must not pass as equal.
  EXPECT_FALSE(VerifyHashTrail(0, 1, l[0], {}, Bytes(l[0].begin(), l[0].end() - 1)));
}

}  // namespace
}  // namespace merkle
