#include "engine/vm/sha3/sha3.h"

#include <array>
#include <cstring>

namespace vm::sha3 {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets by lane index x + 5y.
constexpr int kRotations[25] = {
    0,  1,  62, 28, 27,  //
    36, 44, 6,  55, 20,  //
    3,  10, 43, 25, 39,  //
    41, 45, 15, 21, 8,   //
    18, 2,  61, 56, 14,
};

constexpr uint64_t Rotl(uint64_t v, int n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }

inline uint64_t LoadLE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

inline void XorByte(uint64_t a[25], size_t pos, uint8_t v) {
  a[pos / 8] ^= static_cast<uint64_t>(v) << (8 * (pos % 8));
}

}  // namespace

namespace {

// One round from `a` into `e`, a plane at a time: theta, then for each output row the five
// rotated lanes that pi brings there, then chi on them. Keeping only one row's lanes live
// lets the compiler hold them in registers.
[[gnu::always_inline]] inline void Round(const uint64_t* a, uint64_t* e, uint64_t rc) {
  uint64_t c[5], d[5];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ Rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
  for (int y = 0; y < 5; ++y) {
    uint64_t bb[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      // Output lane (x, y) of rho-pi comes from input lane (x + 3y mod 5, x).
      const int src = (x + 3 * y) % 5 + 5 * x;
      bb[x] = Rotl(a[src] ^ d[src % 5], kRotations[src]);
    }
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) e[x + 5 * y] = bb[x] ^ (~bb[(x + 1) % 5] & bb[(x + 2) % 5]);
  }
  e[0] ^= rc;
}

}  // namespace

void KeccakF(uint64_t state[25]) {
  uint64_t e[25];
  for (int round = 0; round < 24; round += 2) {
    Round(state, e, kRoundConstants[round]);
    Round(e, state, kRoundConstants[round + 1]);
  }
}

void Digest::unalignedAbsorb(const uint8_t* p, size_t n) {
  size_t pos = static_cast<size_t>(absorbed_ % kRate);
  for (size_t i = 0; i < n; ++i) {
    XorByte(a_, pos, p[i]);
    ++absorbed_;
    if (++pos == kRate) {
      KeccakF(a_);
      pos = 0;
    }
  }
}

size_t Digest::Write(common::ByteSpan p) {
  const uint8_t* s = p.data();
  size_t n = p.size();
  // Bytes up to the next lane boundary.
  size_t head = (8 - static_cast<size_t>(absorbed_ % 8)) % 8;
  if (head > n) head = n;
  unalignedAbsorb(s, head);
  s += head;
  n -= head;
  // Whole lanes.
  while (n >= 8) {
    size_t lane = static_cast<size_t>(absorbed_ % kRate) / 8;
    a_[lane] ^= LoadLE64(s);
    absorbed_ += 8;
    s += 8;
    n -= 8;
    if (lane == kRate / 8 - 1) KeccakF(a_);
  }
  unalignedAbsorb(s, n);
  return p.size();
}

std::array<uint8_t, 32> Digest::Sum256() const {
  uint64_t a[25];
  std::memcpy(a, a_, sizeof a);
  XorByte(a, static_cast<size_t>(absorbed_ % kRate), domain_);
  XorByte(a, kRate - 1, 0x80);
  KeccakF(a);
  std::array<uint8_t, 32> out;
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 8; ++k) out[8 * i + k] = static_cast<uint8_t>(a[i] >> (8 * k));
  }
  return out;
}

common::Bytes Digest::Sum(common::ByteSpan in) const {
  common::Bytes out(in.begin(), in.end());
  auto d = Sum256();
  out.insert(out.end(), d.begin(), d.end());
  return out;
}

void Digest::Reset() {
  std::memset(a_, 0, sizeof a_);
  absorbed_ = 0;
}

std::array<uint8_t, 32> Sha3Array(common::ByteSpan data) {
  Digest d;
  d.Write(data);
  return d.Sum256();
}

}  // namespace vm::sha3
