/*
 * Checks the 256-bit limb arithmetic by running the same operands through an arbitrary-precision
 * integer and comparing results. The random operands come from generators with fixed seeds, so a
 * failure recurs with the same values. Big and FromBig cross between the two forms by way of a
 * Word256, so the comparisons depend on the byte order that WordRoundTrip pins down. Fixed cases
 * cover extremes of exponentiation and decimal output.
 */
#include "engine/vm/uint256.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/vm/bigint.h"

namespace vm {
namespace {

BigInt Big(const Uint256& v) { return BigFromWord(v.ToWord()); }
Uint256 FromBig(BigInt v) { return Uint256::FromWord(WordFromBig(U256(v))); }

// Values with the shapes that break long division: zero limbs, all-ones limbs, top bits.
Uint256 Interesting(std::mt19937_64& rng) {
  Uint256 v;
  // Limbs from this count up stay zero, so operands differ in length and zero itself turns up,
  // which is why the division checks test for it first.
  const int limbs = static_cast<int>(rng() % 5);
  for (int i = 0; i < limbs; ++i) {
    switch (rng() % 5) {
      case 0:
        v.w[i] = 0;
        break;
      case 1:
        v.w[i] = ~0ULL;
        break;
      case 2:
        // As the top limb of a divisor this needs no normalising shift, so DivLimbs takes the
        // branches that avoid shifting by 64.
        v.w[i] = 1ULL << 63;
        break;
      case 3:
        v.w[i] = rng() % 16;
        break;
      default:
        v.w[i] = rng();
    }
  }
  return v;
}

TEST(Uint256, WordRoundTrip) {
  common::Word256 w;
  for (int i = 0; i < 32; ++i) w.b[i] = static_cast<uint8_t>(i + 1);
  Uint256 v = Uint256::FromWord(w);
  EXPECT_EQ(v.w[0], 0x191A1B1C1D1E1F20ULL);
  EXPECT_EQ(v.w[3], 0x0102030405060708ULL);
  EXPECT_EQ(v.ToWord(), w);
}

TEST(Uint256, MatchesArbitraryPrecision) {
  std::mt19937_64 rng(12345);
  const BigInt mod = tt256;
  for (int iter = 0; iter < 20000; ++iter) {
    Uint256 a = Interesting(rng), b = Interesting(rng), n = Interesting(rng);
    BigInt A = Big(a), B = Big(b), N = Big(n);
    ASSERT_EQ(Big(Add(a, b)), (A + B) % mod);
    // BigInt's % keeps the sign of a negative difference; adding mod before the second reduction
    // brings 0 - 1 to 2^256 - 1.
    ASSERT_EQ(Big(Sub(a, b)), ((A - B) % mod + mod) % mod);
    ASSERT_EQ(Big(Mul(a, b)), (A * B) % mod);
    ASSERT_EQ(Cmp(a, b), A < B ? -1 : A > B ? 1 : 0);
    ASSERT_EQ(SignedCmp(a, b), S256(A) < S256(B) ? -1 : S256(A) > S256(B) ? 1 : 0);
    if (!b.IsZero()) {
      Uint256 q, r;
      DivMod(a, b, &q, &r);
      ASSERT_EQ(Big(q), A / B) << A << " / " << B;
      ASSERT_EQ(Big(r), A % B) << A << " % " << B;
    }
    if (!n.IsZero()) {
      ASSERT_EQ(Big(AddMod(a, b, n)), (A + B) % N);
      ASSERT_EQ(Big(MulMod(a, b, n)), (A * B) % N) << A << " * " << B << " % " << N;
    }
    char buf[kMaxDecimal];
    int len = ToDecimal(a, buf);
    ASSERT_EQ(std::string(buf, static_cast<size_t>(len)), A.str());
  }
}

TEST(Uint256, Exp) {
  std::mt19937_64 rng(99);
  for (int iter = 0; iter < 300; ++iter) {
    Uint256 a = Interesting(rng);
    Uint256 b = Uint256::FromU64(rng() % 700);
    ASSERT_EQ(Big(Exp(a, b)), boost::multiprecision::powm(Big(a), Big(b), tt256));
  }
  EXPECT_TRUE(Exp(Uint256::FromU64(2), Uint256::FromU64(256)).IsZero());
  EXPECT_EQ(Exp(Uint256{}, Uint256{}), Uint256::FromU64(1));
  Uint256 huge;
  huge.w[3] = 1ULL << 63;
  EXPECT_EQ(Big(Exp(Uint256::FromU64(3), huge)),
            boost::multiprecision::powm(BigInt(3), tt255, tt256));
}

TEST(Uint256, DecimalExtremes) {
  char buf[kMaxDecimal];
  Uint256 max = Not(Uint256{});
  int len = ToDecimal(max, buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), tt256m1.str());
  len = ToDecimal(Uint256{}, buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "0");
  Uint256 p64;
  p64.w[1] = 1;
  // The smallest value to take the chunked path: the first chunk is 8446744073709551616, and the 1
  // left over is written on its own.
  len = ToDecimal(p64, buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "18446744073709551616");
  // 10^19 * 2^64 puts a zero run across the chunk boundary.
  BigInt v = BigInt("10000000000000000000") * (BigInt(1) << 64);
  len = ToDecimal(FromBig(v), buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), v.str());
  // Remainders at the edges of a 19-digit chunk, in every limb.
  const BigInt chunk("10000000000000000000");
  // In chunk * chunk + 1 the first remainder is 1, which must still fill 19 digits, 18 of them
  // zeros.
  const std::vector<BigInt> edges = {
      BigInt(chunk * chunk * chunk - 1), BigInt(chunk * chunk * chunk), BigInt(chunk * chunk + 1),
      BigInt((chunk - 1) * (BigInt(1) << 192)), BigInt(tt256m1 - chunk)};
  for (const BigInt& w : edges) {
    len = ToDecimal(FromBig(w), buf);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), w.str());
  }
}

}  // namespace
}  // namespace vm
