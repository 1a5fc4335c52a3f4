/*
 * Exercises the operand stack's gas charges, faults and word layout, then the 256-bit reductions
 * and the account's text form. Each stack test hands the stack pointers to a local gas counter and
 * error slot, so it can change the gas between operations and read both directly. Because the
 * first error stays in its slot, a fault that must be seen by itself needs a fresh one.
 */
#include "engine/vm/stack.h"

#include <gtest/gtest.h>

#include "engine/vm/bigint.h"
#include "engine/vm/test_util.h"

namespace vm {
namespace {

using common::Word256;

TEST(Stack, ChargesAreStrict) {
  uint64_t gas = 1;
  common::Error err;
  Stack s(&gas, &err);
  s.Push(common::Uint64ToWord256(9));
  // The unit stays, the error is recorded, and the word is pushed anyway.
  EXPECT_EQ(gas, 1u);
  EXPECT_EQ(err, ErrInsufficientGas);
  EXPECT_EQ(err.Message(), "Insuffient gas");
  ASSERT_EQ(s.Len(), 1);
  EXPECT_EQ(s.Peek(), common::Uint64ToWord256(9));

  uint64_t gas2 = 2;
  common::Error err2;
  Stack s2(&gas2, &err2);
  s2.Push(common::Zero256);
  EXPECT_EQ(gas2, 1u);
  EXPECT_FALSE(err2);
}

TEST(Stack, PopWithoutGasStillTakesTheTopWord) {
  uint64_t gas = 5;
  common::Error err;
  Stack s(&gas, &err);
  s.Push64(42);
  // The stack holds a pointer to gas, so this empties its counter; Pop records the failed charge
  // but still removes the word.
  gas = 0;
  EXPECT_EQ(s.Pop64(), 42u);
  EXPECT_EQ(s.Len(), 0);
  EXPECT_EQ(err, ErrInsufficientGas);
}

TEST(Stack, DupCostsTwoUnits) {
  uint64_t gas = 10;
  common::Error err;
  Stack s(&gas, &err);
  s.Push64(7);
  // Dup takes 3 to 2 and its inner Push takes 2 to 1. Starting from 2, the second charge would
  // fail, since 1 is not more than 1.
  gas = 3;
  s.Dup(1);
  EXPECT_EQ(gas, 1u);
  EXPECT_FALSE(err);
  ASSERT_EQ(s.Len(), 2);
  EXPECT_EQ(s.Pop64(), 7u);
}

TEST(Stack, OverflowAndUnderflow) {
  uint64_t gas = 10000;
  common::Error err;
  Stack s(&gas, &err);
  for (int i = 0; i < 1024; ++i) s.Push64(static_cast<uint64_t>(i));
  EXPECT_FALSE(err);
  // The 1025th word is paid for but dropped, so 1023 stays on top.
  s.Push64(5000);
  EXPECT_EQ(err, ErrDataStackOverflow);
  EXPECT_EQ(s.Len(), 1024);
  EXPECT_EQ(s.Peek(), common::Uint64ToWord256(1023));

  uint64_t gas2 = 100;
  common::Error err2;
  Stack e(&gas2, &err2);
  EXPECT_EQ(e.Pop(), common::Zero256);
  EXPECT_EQ(err2, ErrDataStackUnderflow);
  EXPECT_EQ(gas2, 99u);  // the charge comes before the fault test
  EXPECT_EQ(e.Peek(), common::Zero256);
}

TEST(Stack, FirstErrorWins) {
  uint64_t gas = 1;
  common::Error err;
  Stack s(&gas, &err);
  // The charge fails first, so the underflow that follows finds the slot taken.
  s.Pop();  // no gas and nothing to pop
  EXPECT_EQ(err, ErrInsufficientGas);
  s.Swap(2);
  EXPECT_EQ(err, ErrInsufficientGas);
}

TEST(Stack, SwapAndDupFaults) {
  uint64_t gas = 100;
  common::Error err;
  Stack s(&gas, &err);
  s.Push64(1);
  s.Swap(2);
  EXPECT_EQ(err, ErrDataStackUnderflow);
  ASSERT_EQ(s.Len(), 1);
  EXPECT_EQ(s.Peek(), common::Uint64ToWord256(1));

  common::Error err2;
  Stack d(&gas, &err2);
  d.Push64(1);
  d.Dup(2);
  EXPECT_EQ(err2, ErrDataStackUnderflow);
  EXPECT_EQ(d.Len(), 1);

  common::Error err3;
  Stack w(&gas, &err3);
  w.Push64(1);
  w.Push64(2);
  w.Push64(3);
  // Bottom to top, 1 2 3 becomes 3 2 1: only the two ends trade places.
  w.Swap(3);
  EXPECT_FALSE(err3);
  EXPECT_EQ(w.Pop64(), 1u);
  EXPECT_EQ(w.Pop64(), 2u);
  EXPECT_EQ(w.Pop64(), 3u);
}

TEST(Stack, Pop64IgnoresHighBytes) {
  uint64_t gas = 100;
  common::Error err;
  Stack s(&gas, &err);
  Word256 w = common::Uint64ToWord256(0x0102030405060708ULL);
  w.b[0] = 0xFF;
  // Byte 23 is the last one outside the low eight, bytes 24 to 31.
  w.b[23] = 0x11;
  s.Push(w);
  EXPECT_EQ(s.Pop64(), 0x0102030405060708ULL);
}

TEST(Stack, PushBytesNeedsAWholeWord) {
  uint64_t gas = 100;
  common::Error err;
  Stack s(&gas, &err);
  common::Bytes b(32, 0xAB);
  s.PushBytes(b);
  EXPECT_EQ(s.PopBytes(), b);
  common::Bytes shortBytes(31);
  try {
    s.PushBytes(shortBytes);
    FAIL() << "no abort";
  } catch (const common::Panic& p) {
    EXPECT_STREQ(p.what(), "Invalid bytes size: expected 32");
  }
}

TEST(Stack, Print) {
  uint64_t gas = 100;
  common::Error err;
  Stack s(&gas, &err);
  {
    // The block ends this capture, restoring the previous output before the next one starts.
    testing::TraceCapture cap;
    s.Print(5);
    EXPECT_EQ(cap.Text(), "### stack ###\n-- empty --\n#############\n");
  }
  s.Push64(1);
  s.Push64(0xAB);
  s.Push64(3);
  testing::TraceCapture cap;
  s.Print(2);
  std::string zeros62(62, '0');
  EXPECT_EQ(cap.Text(),
            "### stack ###\n0    " + zeros62 + "03\n1    " + zeros62 + "AB\n#############\n");
}

TEST(BigInt, Reductions) {
  BigInt allOnes = BigFromWord([] {
    Word256 w;
    w.b.fill(0xFF);
    return w;
  }());
  EXPECT_EQ(S256(allOnes), BigInt(-1));
  BigInt minusOne(-1);
  EXPECT_EQ(U256(minusOne), tt256m1);
  EXPECT_EQ(minusOne, tt256m1);  // reduced in place
  // 2^255 is the smallest word read as negative: 2^255 - 2^256 = -2^255, while one less stays
  // positive.
  EXPECT_EQ(S256(tt255), -tt255);
  EXPECT_EQ(S256(tt255 - 1), tt255 - 1);
  BigInt minus2p256 = -tt256;
  EXPECT_EQ(U256(minus2p256), BigInt(0));
  BigInt big = tt256 + 5;
  EXPECT_EQ(U256(big), BigInt(5));
  Word256 top;
  top.b[0] = 0x80;
  EXPECT_EQ(WordFromBig(tt255), top);
}

TEST(Account, String) {
  Account a;
  a.Address = common::Uint64ToWord256(0xAB);
  a.Balance = 12;
  a.Code = {0x60, 0x01};
  a.Nonce = 3;
  std::string z(64, '0');
  // The address is 62 zeros and AB; S prints as 64 zeros because nothing sets it here.
  EXPECT_EQ(a.String(), "VMAccount{" + z.substr(2) + "AB B:12 C:6001 N:3 S:" + z + "}");
}

}  // namespace
}  // namespace vm
