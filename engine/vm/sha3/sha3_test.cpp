/*
 * Checks the Keccak-256 sponge from three sides: fixed digests pin the default padding byte,
 * OpenSSL's SHA3-256 pins the permutation and the block handling, and the other cases compare the
 * class with itself across split writes, several arguments and repeated sums.
 */
#include "engine/vm/sha3/sha3.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <numeric>

namespace vm::sha3 {
namespace {

// Gives 3, 10, 17 and so on modulo 256. As 7 is odd, the pattern repeats only after 256 bytes, so
// neighbouring 136-byte blocks have different contents.
common::Bytes Seq(size_t n) {
  common::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

TEST(Keccak256, PublishedDigests) {
  EXPECT_EQ(common::HexLower(Sha3()),
            "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(common::HexLower(Sha3(common::ToBytes("abc"))),
            "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
}

// The same sponge with the standard's domain byte must match OpenSSL's SHA3-256 at every
// length, block boundaries included, which checks the permutation and the padding positions
// independently of the Keccak digests above.
TEST(Keccak256, SpongeMatchesOpenSslSha3AcrossBlockBoundaries) {
  // Runs past the block boundaries at 136, 272 and 408 bytes.
  for (size_t n = 0; n <= 420; ++n) {
    common::Bytes in = Seq(n);
    Digest d(0x06);
    d.Write(in);
    uint8_t want[32];
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(in.data(), in.size(), want, &len, EVP_sha3_256(), nullptr), 1);
    auto got = d.Sum256();
    ASSERT_EQ(common::Bytes(got.begin(), got.end()), common::Bytes(want, want + 32)) << n;
  }
}

TEST(Keccak256, PiecewiseWritesEqualOneWrite) {
  // 135 bytes leave one free byte in the block, which must hold both ends of the padding; 136 fill
  // it, so the padding takes a block of its own.
  for (size_t n : {135, 136, 137, 300}) {
    common::Bytes in = Seq(n);
    common::Bytes whole = Sha3(in);
    // Pieces of 1, 7 and 9 cut through the 8-byte lanes; 300 bytes in pieces of 136 go in as 136,
    // 136 and 28.
    for (size_t piece : {1, 7, 8, 9, 135, 136}) {
      Digest d;
      for (size_t off = 0; off < n; off += piece) {
        d.Write(common::ByteSpan(in).subspan(off, std::min(piece, n - off)));
      }
      EXPECT_EQ(d.Sum(), whole) << n << " in pieces of " << piece;
    }
  }
  // 135, 136 and 137 bytes each land the padding differently and must all differ.
  EXPECT_NE(Sha3(Seq(135)), Sha3(Seq(136)));
  EXPECT_NE(Sha3(Seq(136)), Sha3(Seq(137)));
}

TEST(Keccak256, SeveralArgumentsAreConcatenated) {
  common::Bytes ab = {0x61, 0x62}, c = {0x63}, abc = {0x61, 0x62, 0x63};
  EXPECT_EQ(Sha3(ab, c), Sha3(abc));
  auto arr = Sha3Array(abc);
  EXPECT_EQ(common::Bytes(arr.begin(), arr.end()), Sha3(abc));
}

TEST(Keccak256, SumLeavesTheStateAlone) {
  Digest d;
  d.Write(common::ToBytes("ab"));
  common::Bytes first = d.Sum();
  EXPECT_EQ(d.Sum(), first);
  EXPECT_EQ(first, Sha3(common::ToBytes("ab")));
  d.Write(common::ToBytes("c"));
  EXPECT_EQ(d.Sum(), Sha3(common::ToBytes("abc")));
  common::Bytes prefix = {0xFF};
  // The prefix goes in front of the 32 digest bytes, hence 33.
  common::Bytes withPrefix = d.Sum(prefix);
  ASSERT_EQ(withPrefix.size(), 33u);
  EXPECT_EQ(withPrefix[0], 0xFF);
  d.Reset();
  EXPECT_EQ(d.Sum(), Sha3());
  EXPECT_EQ(d.Size(), 32);
  EXPECT_EQ(d.BlockSize(), 136);
}

}  // namespace
}  // namespace vm::sha3
