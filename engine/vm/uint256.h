// Fixed-width 256-bit unsigned integers for the machine's arithmetic: four 64-bit limbs,
// least significant first, every operation allocation-free and wrapping modulo 2^256.
// Signed readings (two's complement) are layered on top by the callers.
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/common/word256.h"

namespace vm {

struct Uint256 {
  uint64_t w[4] = {0, 0, 0, 0};  // w[0] is the least significant limb

  static Uint256 FromU64(uint64_t v) {
    Uint256 r;
    r.w[0] = v;
    return r;
  }
  // The word read unsigned, big-endian.
  static Uint256 FromWord(const common::Word256& b) {
    Uint256 r;
    for (int i = 0; i < 4; ++i) {
      uint64_t v;
      std::memcpy(&v, b.b.data() + 8 * (3 - i), 8);
      r.w[i] = __builtin_bswap64(v);
    }
    return r;
  }
  common::Word256 ToWord() const {
    common::Word256 b;
    for (int i = 0; i < 4; ++i) {
      uint64_t v = __builtin_bswap64(w[i]);
      std::memcpy(b.b.data() + 8 * (3 - i), &v, 8);
    }
    return b;
  }

  bool IsZero() const { return (w[0] | w[1] | w[2] | w[3]) == 0; }
  // True when the value fits in 64 bits.
  bool IsU64() const { return (w[1] | w[2] | w[3]) == 0; }
  // Bit 255 set: negative when read as two's complement.
  bool IsNeg() const { return (w[3] >> 63) != 0; }
  // REQUIRES: i < 256.
  bool Bit(unsigned i) const { return (w[i / 64] >> (i % 64)) & 1; }

  friend bool operator==(const Uint256& a, const Uint256& b) {
    return a.w[0] == b.w[0] && a.w[1] == b.w[1] && a.w[2] == b.w[2] && a.w[3] == b.w[3];
  }
};

// -1, 0 or 1 in unsigned order.
inline int Cmp(const Uint256& a, const Uint256& b) {
  for (int i = 3; i >= 0; --i) {
    if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
  }
  return 0;
}
// -1, 0 or 1 in two's-complement signed order.
inline int SignedCmp(const Uint256& a, const Uint256& b) {
  if (a.IsNeg() != b.IsNeg()) return a.IsNeg() ? -1 : 1;
  return Cmp(a, b);
}

inline Uint256 Add(const Uint256& a, const Uint256& b) {
  Uint256 r;
  unsigned __int128 c = 0;
  for (int i = 0; i < 4; ++i) {
    c += static_cast<unsigned __int128>(a.w[i]) + b.w[i];
    r.w[i] = static_cast<uint64_t>(c);
    c >>= 64;
  }
  return r;
}

inline Uint256 Sub(const Uint256& a, const Uint256& b) {
  Uint256 r;
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    uint64_t t = a.w[i] - b.w[i];
    uint64_t b1 = a.w[i] < b.w[i];
    r.w[i] = t - borrow;
    borrow = b1 | (t < borrow);
  }
  return r;
}

inline Uint256 Not(const Uint256& a) {
  Uint256 r;
  for (int i = 0; i < 4; ++i) r.w[i] = ~a.w[i];
  return r;
}
// Two's-complement negation (-a mod 2^256).
inline Uint256 Neg(const Uint256& a) { return Sub(Uint256{}, a); }
// |a| when a is read signed; |-2^255| = 2^255 fits unsigned.
inline Uint256 Abs(const Uint256& a) { return a.IsNeg() ? Neg(a) : a; }

// a * b mod 2^256.
Uint256 Mul(const Uint256& a, const Uint256& b);
// The full 512-bit product, least significant limb first.
void MulFull(const Uint256& a, const Uint256& b, uint64_t out[8]);
// Quotient and remainder rounded toward zero. REQUIRES: !b.IsZero(). q or r may be null.
void DivMod(const Uint256& a, const Uint256& b, Uint256* q, Uint256* r);
// (a + b) mod n with the 257-bit sum. REQUIRES: !n.IsZero().
Uint256 AddMod(const Uint256& a, const Uint256& b, const Uint256& n);
// (a * b) mod n with the 512-bit product. REQUIRES: !n.IsZero().
Uint256 MulMod(const Uint256& a, const Uint256& b, const Uint256& n);
// a ** b mod 2^256 (0 ** 0 is 1).
Uint256 Exp(const Uint256& a, const Uint256& b);

// Writes the decimal digits of a (no terminator) and returns their number.
// REQUIRES: out holds at least kMaxDecimal bytes.
inline constexpr int kMaxDecimal = 78;
int ToDecimal(const Uint256& a, char* out);

}  // namespace vm
