/*
 * Builds proofs from small in-memory trees and checks them with Verify, which needs no tree. Field
 * values are compared with the nodes of the tree that made the proof, and altered copies of a good
 * proof must fail. The last test takes its proofs from a saved tree opened again, where nodes come
 * back from the database.
 */
#include "engine/merkle/iavl_proof.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine/db/mem_db.h"
#include "engine/merkle/iavl_test_util.h"
#include "engine/merkle/iavl_tree.h"

namespace merkle {
namespace {

using namespace merkle::testing;

// n must have been hashed already: the optional is dereferenced without a check.
common::Bytes HashOf(const BNode::Ptr& n) { return ToBytes(*n->hash); }

// Four ascending keys balance to ((1 2) (3 4)), so the root has height 2 and each leaf lies under
// two branches. The values are 101 to 104.
std::unique_ptr<BTree> OneToFour() {
  auto t = MemTree();
  for (uint64_t k = 1; k <= 4; ++k) t->Set(U(k), U(100 + k));
  return t;
}

TEST(IAVLProofTest, OneLeafTreeProofHasNoBranches) {
  auto t = MemTree();
  t->Set(B("a"), B("b"));
  auto p = t->ConstructProof(B("a"));
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->Branches.empty());
  EXPECT_EQ(p->Root, t->Hash());
  // The only leaf is the root, so its hash is already the root hash and Verify has no branch to
  // climb.
  EXPECT_EQ(p->Leaf.Hash(), t->Hash());
  EXPECT_EQ(p->Leaf.KeyBytes, (common::Bytes{0x11, 0x01, 0x01, 0x61}));
  EXPECT_EQ(p->Leaf.ValueBytes, (common::Bytes{0x11, 0x01, 0x01, 0x62}));
  EXPECT_TRUE(p->Verify());
}

TEST(IAVLProofTest, BranchesCarryTheHashOffThePath) {
  auto t = OneToFour();
  t->Hash();
  const auto& root = t->root();
  const auto& inner2 = root->leftNode;
  const auto& inner4 = root->rightNode;

  // Key 1 lies left at both levels, so both branches carry a Right: the hash of (3 4), then that
  // of leaf 2.
  auto p1 = t->ConstructProof(U(1));
  ASSERT_TRUE(p1.has_value());
  ASSERT_EQ(p1->Branches.size(), 2u);
  EXPECT_EQ(p1->Branches[0].Height, 2);
  EXPECT_EQ(p1->Branches[0].Size, 4u);
  EXPECT_FALSE(p1->Branches[0].Left);
  EXPECT_EQ(p1->Branches[0].Right, HashOf(inner4));
  EXPECT_EQ(p1->Branches[1].Height, 1);
  EXPECT_EQ(p1->Branches[1].Size, 2u);
  EXPECT_FALSE(p1->Branches[1].Left);
  EXPECT_EQ(p1->Branches[1].Right, HashOf(inner2->rightNode));
  EXPECT_TRUE(p1->Verify());

  auto p3 = t->ConstructProof(U(3));
  ASSERT_TRUE(p3.has_value());
  ASSERT_EQ(p3->Branches.size(), 2u);
  EXPECT_EQ(p3->Branches[0].Left, HashOf(inner2));
  EXPECT_FALSE(p3->Branches[0].Right);
  EXPECT_FALSE(p3->Branches[1].Left);
  EXPECT_EQ(p3->Branches[1].Right, HashOf(inner4->rightNode));
  EXPECT_TRUE(p3->Verify());
  EXPECT_EQ(p3->Leaf.ValueBytes, (common::Bytes{0x0B, 0x01, 103}));
}

TEST(IAVLProofTest, AnyChangedByteBreaksTheProof) {
  auto t = OneToFour();
  auto good = t->ConstructProof(U(2));
  ASSERT_TRUE(good.has_value() && good->Verify());
  // Every byte of the value, the key, each branch hash and the root.
  std::vector<std::function<common::Bytes&(IAVLProof&)>> fields = {
      [](IAVLProof& p) -> common::Bytes& { return p.Leaf.ValueBytes; },
      [](IAVLProof& p) -> common::Bytes& { return p.Leaf.KeyBytes; },
      [](IAVLProof& p) -> common::Bytes& { return p.Root; },
  };
  for (size_t b = 0; b < good->Branches.size(); ++b) {
    // b is captured by value, as the functions run after this loop has ended.
    fields.push_back([b](IAVLProof& p) -> common::Bytes& {
      auto& br = p.Branches[b];
      return br.Left ? *br.Left : *br.Right;
    });
  }
  for (size_t f = 0; f < fields.size(); ++f) {
    for (size_t i = 0; i < fields[f](*good).size(); ++i) {
      IAVLProof p = *good;
      fields[f](p)[i] ^= 0x01;
      EXPECT_FALSE(p.Verify()) << "field " << f << " byte " << i;
    }
  }
  IAVLProof p = *good;
  p.Branches[0].Size++;
  EXPECT_FALSE(p.Verify());
  p = *good;
  p.Branches[1].Height++;
  EXPECT_FALSE(p.Verify());
  p = *good;
  std::swap(p.Branches[0].Left, p.Branches[0].Right);  // the path on the other side
  EXPECT_FALSE(p.Verify());
  p = *good;
  // Removes the branch next to the leaf, so the leaf's hash stands in for its parent's in the root
  // branch.
  p.Branches.pop_back();
  EXPECT_FALSE(p.Verify());
}

TEST(IAVLProofTest, PresenceOfLeftDecidesTheSideEvenWhenEmpty) {
  // With an empty sibling the two inputs differ only in order: c then an empty string, or an empty
  // string then c.
  IAVLProofBranch absent{1, 2, std::nullopt, common::Bytes{}};
  IAVLProofBranch emptyLeft{1, 2, common::Bytes{}, std::nullopt};
  common::Bytes c(32, 0xAA);
  EXPECT_NE(absent.Hash(c), emptyLeft.Hash(c));
  // Left absent: the child comes first; an absent Right reads as the empty byte string.
  IAVLProofBranch neither{1, 2, std::nullopt, std::nullopt};
  EXPECT_EQ(neither.Hash(c), absent.Hash(c));
}

TEST(IAVLProofTest, AProofIsForOneRootOnly) {
  auto t = OneToFour();
  auto before = t->ConstructProof(U(1));
  ASSERT_TRUE(before.has_value());
  t->Set(U(9), U(9));
  auto after = t->ConstructProof(U(1));
  ASSERT_TRUE(after.has_value() && after->Verify());
  IAVLProof stale = *before;
  stale.Root = after->Root;
  EXPECT_FALSE(stale.Verify());
  EXPECT_TRUE(before->Verify());  // still good for its own root
}

TEST(IAVLProofTest, NoProofForAnEmptyTreeOrAnAbsentKey) {
  EXPECT_FALSE(MemTree()->ConstructProof(U(1)).has_value());
  EXPECT_FALSE(OneToFour()->ConstructProof(U(7)).has_value());
  EXPECT_FALSE(OneToFour()->ConstructProof(U(0)).has_value());
}

TEST(IAVLProofTest, ProofsFromAReloadedTreeVerify) {
  auto mem = std::make_shared<db::MemDB>();
  auto t = NewIAVLTree(binary::BasicCodec, binary::BasicCodec, 8, mem);
  // 211 is prime, so k * 37 % 211 gives 200 distinct keys in mixed order. With capacity 8 the link
  // floor is (4 * 200 + 7) / 8 = 100 leaves, so smaller subtrees are not kept linked and must be
  // fetched.
  for (uint64_t k = 0; k < 200; ++k) t->Set(U(k * 37 % 211), U(k));
  common::Bytes h = t->Save();
  auto back = NewIAVLTree(binary::BasicCodec, binary::BasicCodec, 8, mem);
  back->Load(h);
  for (uint64_t k = 0; k < 200; ++k) {
    auto p = back->ConstructProof(U(k * 37 % 211));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->Root, h);
    EXPECT_TRUE(p->Verify()) << k;
    // There is one branch per inner node on the path, and some paths may be shorter than the
    // tree's height.
    EXPECT_LE(p->Branches.size(), back->Height());
  }
}

}  // namespace
}  // namespace merkle
