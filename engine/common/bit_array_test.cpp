/*
 * Checks the bit array at word edges, on missing arrays, on operands of unequal length and in its
 * text form. Two helpers carry most of it: one builds an array with a run of set bits, the other
 * reads an array back as a set of indices, so results compare by membership and not by raw words.
 * PickRandom is run repeatedly, because one draw could pass by luck.
 */
#include "engine/common/bit_array.h"

#include <gtest/gtest.h>

#include <set>

namespace common {
namespace {

// Sets the half-open range from..to, cut at bits; the default to means up to the end.
BitArrayPtr Filled(uint64_t bits, uint64_t from = 0, uint64_t to = UINT64_MAX) {
  auto ba = NewBitArray(bits);
  for (uint64_t i = from; i < std::min(bits, to); ++i) ba->SetIndex(i, true);
  return ba;
}

// Reads only indices below Bits, so stragglers in the last word do not show.
std::set<uint64_t> SetBits(const BitArray& ba) {
  std::set<uint64_t> out;
  for (uint64_t i = 0; i < ba.Bits; ++i)
    if (ba.GetIndex(i)) out.insert(i);
  return out;
}

TEST(BitArray, BasicsAndBounds) {
  auto zero = NewBitArray(0);
  EXPECT_TRUE(zero->Elems.empty());
  EXPECT_FALSE(zero->IsFull());
  EXPECT_EQ(zero->PickRandom(), std::make_pair(uint64_t{0}, false));
  EXPECT_EQ(zero->String(), "BA{0:}");

  EXPECT_TRUE(Filled(64)->IsFull());
  // Word 0 is complete and only bit 64, alone in word 1, is missing.
  auto b65 = Filled(65, 0, 64);
  EXPECT_FALSE(b65->IsFull());
  b65->SetIndex(64, true);
  EXPECT_TRUE(b65->IsFull());

  auto b3 = NewBitArray(3);
  // Index 3 would fit in the word but lies outside the length, so the write must be refused and
  // leave the word unchanged.
  EXPECT_FALSE(b3->SetIndex(3, true));
  EXPECT_EQ(b3->Elems[0], 0u);
  auto n = b3->Not();
  EXPECT_TRUE(n->IsFull());
  // The inverted word holds 64 ones, yet only indices 0 to 2 may be drawn.
  for (int i = 0; i < 200; ++i) EXPECT_LT(n->PickRandom().first, 3u);

  auto single = NewBitArray(200);
  // Bit 137 is bit 9 of word 2 out of 4, so most starting points must search on, some wrapping
  // round, to reach it.
  single->SetIndex(137, true);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(single->PickRandom(), std::make_pair(uint64_t{137}, true));
}

TEST(BitArray, MissingArrays) {
  EXPECT_EQ(BitArraySize(nullptr), 0u);
  EXPECT_FALSE(BitArrayGetIndex(nullptr, 0));
  EXPECT_FALSE(BitArraySetIndex(nullptr, 0, true));
  EXPECT_EQ(BitArrayCopy(nullptr), nullptr);
  EXPECT_TRUE(BitArrayIsFull(nullptr));
  EXPECT_EQ(BitArrayString(nullptr), "nil-BitArray");
  EXPECT_EQ(BitArrayPickRandom(nullptr), std::make_pair(uint64_t{0}, false));
  auto other = Filled(5, 1, 3);
  auto orr = BitArrayOr(nullptr, *other);
  EXPECT_EQ(SetBits(*orr), (std::set<uint64_t>{1, 2}));
  EXPECT_EQ(BitArrayAnd(nullptr, *other), nullptr);
  EXPECT_EQ(BitArraySub(nullptr, *other), nullptr);
  EXPECT_EQ(BitArrayNot(nullptr), nullptr);
}

TEST(BitArray, SetOperations) {
  struct C {
    uint64_t a_bits, a_from, a_to, b_bits, b_from, b_to;
    std::set<uint64_t> want_removed;  // bits of a that Sub clears
  } cases[] = {
      {70, 0, 70, 10, 0, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {10, 0, 10, 70, 3, 4, {3}},
      {130, 0, 130, 128, 0, 1, {0}},
  };
  for (const auto& c : cases) {
    auto a = Filled(c.a_bits, c.a_from, c.a_to);
    auto b = Filled(c.b_bits, c.b_from, c.b_to);
    auto d = a->Sub(*b);
    EXPECT_EQ(d->Bits, c.a_bits);
    std::set<uint64_t> want = SetBits(*a);
    for (auto r : c.want_removed) want.erase(r);
    EXPECT_EQ(SetBits(*d), want);
  }
  auto all130 = Filled(130);
  // Bits 128 and 129 sit in a third word that the subtracted array does not have.
  auto d = all130->Sub(*Filled(128));
  EXPECT_EQ(SetBits(*d), (std::set<uint64_t>{128, 129}));

  // Subtracting an array from itself takes its lock once.
  EXPECT_TRUE(SetBits(*all130->Sub(*all130)).empty());

  // Bits 60 to 69 straddle the word edge; with 0 and 1 from the other array the union has 10 + 2 =
  // 12.
  auto x = Filled(70, 60, 70);
  auto y = Filled(10, 0, 2);
  EXPECT_EQ(x->Or(*y)->Bits, 70u);
  EXPECT_EQ(SetBits(*x->Or(*y)).size(), 12u);
  EXPECT_EQ(x->And(*y)->Bits, 10u);
  EXPECT_TRUE(SetBits(*x->And(*y)).empty());
}

TEST(BitArray, StringForm) {
  auto b12 = NewBitArray(12);
  b12->SetIndex(0, true);
  b12->SetIndex(11, true);
  // The blank follows the tenth bit, so bit 11 is the second character of the second group.
  EXPECT_EQ(b12->String(), "BA{12:X_________ _X}");
  std::string row = "__________ __________ __________ __________ __________  ";
  row += "__________ __________ __________ __________ __________";
  // The last two blanks belong to a second line, which is why the indent below lands before them.
  EXPECT_EQ(NewBitArray(100)->String(), "BA{100:" + row + "  }");
  EXPECT_EQ(NewBitArray(100)->StringIndented("|"), "BA{100:" + row + "|  }");
}

}  // namespace
}  // namespace common
