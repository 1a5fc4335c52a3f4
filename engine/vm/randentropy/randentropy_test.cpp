/*
 * Checks length, freshness and a rough byte distribution of the random source.
 */
#include "engine/vm/randentropy/randentropy.h"

#include <gtest/gtest.h>

namespace vm::randentropy {
namespace {

TEST(RandEntropy, FillsWithFreshBytes) {
  common::Bytes a = GetEntropyCSPRNG(64), b = GetEntropyCSPRNG(64);
  EXPECT_EQ(a.size(), 64u);
  // Two equal 64-byte draws are practically impossible from a working source.
  EXPECT_NE(a, b);
  uint8_t buf[1 << 16] = {};
  EXPECT_EQ(Reader.Read(buf, sizeof buf), sizeof buf);
  int zeros = 0;
  for (uint8_t x : buf) zeros += x == 0;
  EXPECT_LT(zeros, 1000);  // about 256 expected
}

}  // namespace
}  // namespace vm::randentropy
