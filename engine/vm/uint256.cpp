#include "engine/vm/uint256.h"

namespace vm {
namespace {

using u128 = unsigned __int128;

// (hi:lo) / d with its remainder. REQUIRES: hi < d, so the quotient fits in 64 bits. The
// compiler turns a 128-bit division into a library call even for a constant divisor; the
// processor's own instruction is several times faster.
inline uint64_t Div128(uint64_t hi, uint64_t lo, uint64_t d, uint64_t* rem) {
#if defined(__x86_64__)
  uint64_t q, r;
  __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d));
  *rem = r;
  return q;
#else
  const u128 num = (static_cast<u128>(hi) << 64) | lo;
  *rem = static_cast<uint64_t>(num % d);
  return static_cast<uint64_t>(num / d);
#endif
}

// Long division of u[0, m) by the limbs v[0, n), n >= 1, v[n-1] != 0, m >= n. q gets m - n + 1
// limbs, r gets n limbs. Knuth's algorithm D with 64-bit digits.
void DivLimbs(const uint64_t* u, int m, const uint64_t* v, int n, uint64_t* q, uint64_t* r) {
  if (n == 1) {
    uint64_t rem = 0;
    for (int i = m - 1; i >= 0; --i) q[i] = Div128(rem, u[i], v[0], &rem);
    r[0] = rem;
    return;
  }
  const int s = __builtin_clzll(v[n - 1]);
  uint64_t vn[4];
  uint64_t un[9];
  for (int i = n - 1; i > 0; --i) vn[i] = (v[i] << s) | (s ? v[i - 1] >> (64 - s) : 0);
  vn[0] = v[0] << s;
  un[m] = s ? u[m - 1] >> (64 - s) : 0;
  for (int i = m - 1; i > 0; --i) un[i] = (u[i] << s) | (s ? u[i - 1] >> (64 - s) : 0);
  un[0] = u[0] << s;

  for (int j = m - n; j >= 0; --j) {
    u128 num = (static_cast<u128>(un[j + n]) << 64) | un[j + n - 1];
    u128 qhat = num / vn[n - 1];
    u128 rhat = num % vn[n - 1];
    while (qhat >> 64 || qhat * vn[n - 2] > ((rhat << 64) | un[j + n - 2])) {
      --qhat;
      rhat += vn[n - 1];
      if (rhat >> 64) break;
    }
    // un[j, j+n] -= qhat * vn
    uint64_t mulCarry = 0;
    uint64_t borrow = 0;
    for (int i = 0; i < n; ++i) {
      u128 p = qhat * vn[i] + mulCarry;
      mulCarry = static_cast<uint64_t>(p >> 64);
      uint64_t plo = static_cast<uint64_t>(p);
      uint64_t t = un[i + j] - plo;
      uint64_t b1 = un[i + j] < plo;
      un[i + j] = t - borrow;
      borrow = b1 | (t < borrow);
    }
    uint64_t top = un[j + n];
    uint64_t t = top - mulCarry;
    uint64_t b1 = top < mulCarry;
    un[j + n] = t - borrow;
    borrow = b1 | (t < borrow);

    q[j] = static_cast<uint64_t>(qhat);
    if (borrow) {
      // qhat was one too large: add the divisor back.
      --q[j];
      u128 c = 0;
      for (int i = 0; i < n; ++i) {
        c += static_cast<u128>(un[i + j]) + vn[i];
        un[i + j] = static_cast<uint64_t>(c);
        c >>= 64;
      }
      un[j + n] += static_cast<uint64_t>(c);
    }
  }
  for (int i = 0; i < n; ++i) r[i] = (un[i] >> s) | (s ? un[i + 1] << (64 - s) : 0);
}

int Limbs(const uint64_t* x, int n) {
  while (n > 0 && x[n - 1] == 0) --n;
  return n;
}

// x mod n for a dividend of `len` limbs.
Uint256 ModLimbs(const uint64_t* x, int len, const Uint256& n) {
  int m = Limbs(x, len);
  int nl = Limbs(n.w, 4);
  Uint256 r;
  if (m < nl) {
    for (int i = 0; i < m; ++i) r.w[i] = x[i];
    return r;
  }
  uint64_t q[9];
  DivLimbs(x, m, n.w, nl, q, r.w);
  return r;
}

}  // namespace

Uint256 Mul(const Uint256& a, const Uint256& b) {
  Uint256 r;
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    for (int j = 0; i + j < 4; ++j) {
      u128 t = static_cast<u128>(a.w[i]) * b.w[j] + r.w[i + j] + carry;
      r.w[i + j] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
  }
  return r;
}

void MulFull(const Uint256& a, const Uint256& b, uint64_t out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = 0;
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) {
      u128 t = static_cast<u128>(a.w[i]) * b.w[j] + out[i + j] + carry;
      out[i + j] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    out[i + 4] = carry;
  }
}

void DivMod(const Uint256& a, const Uint256& b, Uint256* q, Uint256* r) {
  Uint256 qq, rr;
  int m = Limbs(a.w, 4);
  int n = Limbs(b.w, 4);
  if (n == 0) throw common::Panic("vm: division by zero");
  if (m < n || Cmp(a, b) < 0) {
    rr = a;
  } else {
    DivLimbs(a.w, m, b.w, n, qq.w, rr.w);
  }
  if (q) *q = qq;
  if (r) *r = rr;
}

Uint256 AddMod(const Uint256& a, const Uint256& b, const Uint256& n) {
  uint64_t s[5];
  u128 c = 0;
  for (int i = 0; i < 4; ++i) {
    c += static_cast<u128>(a.w[i]) + b.w[i];
    s[i] = static_cast<uint64_t>(c);
    c >>= 64;
  }
  s[4] = static_cast<uint64_t>(c);
  return ModLimbs(s, 5, n);
}

Uint256 MulMod(const Uint256& a, const Uint256& b, const Uint256& n) {
  uint64_t p[8];
  MulFull(a, b, p);
  return ModLimbs(p, 8, n);
}

Uint256 Exp(const Uint256& a, const Uint256& b) {
  Uint256 result = Uint256::FromU64(1);
  Uint256 base = a;
  int bits = 256;
  while (bits > 0 && !b.Bit(static_cast<unsigned>(bits - 1))) --bits;
  for (int i = 0; i < bits; ++i) {
    if (b.Bit(static_cast<unsigned>(i))) result = Mul(result, base);
    if (i + 1 < bits) base = Mul(base, base);
  }
  return result;
}

namespace {

// Division of (hi:lo) by 10^19 with a precomputed reciprocal (Moller and Granlund, "Improved
// division by invariant integers"): two multiplications instead of a division instruction.
// 10^19 has its top bit set, so it needs no normalising shift. REQUIRES: hi < 10^19.
constexpr uint64_t kChunk = 10000000000000000000ULL;
constexpr uint64_t kChunkInverse =
    static_cast<uint64_t>(~static_cast<u128>(0) / kChunk);  // floor((2^128-1)/d) - 2^64
inline uint64_t DivChunk(uint64_t hi, uint64_t lo, uint64_t* rem) {
  const u128 p = static_cast<u128>(kChunkInverse) * hi + ((static_cast<u128>(hi) << 64) | lo);
  uint64_t q = static_cast<uint64_t>(p >> 64) + 1;
  const uint64_t q0 = static_cast<uint64_t>(p);
  uint64_t r = lo - q * kChunk;
  if (r > q0) {
    --q;
    r += kChunk;
  }
  if (r >= kChunk) {
    ++q;
    r -= kChunk;
  }
  *rem = r;
  return q;
}

}  // namespace

int ToDecimal(const Uint256& a, char* out) {
  char tmp[kMaxDecimal + 4];
  int len = 0;
  if (a.IsU64()) {
    uint64_t v = a.w[0];
    do {
      tmp[len++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
  } else {
    // Peel off 19 decimal digits at a time.
    Uint256 x = a;
    while (!x.IsU64()) {
      uint64_t rem = 0;
      for (int i = 3; i >= 0; --i) x.w[i] = DivChunk(rem, x.w[i], &rem);
      for (int k = 0; k < 19; ++k) {
        tmp[len++] = static_cast<char>('0' + rem % 10);
        rem /= 10;
      }
    }
    uint64_t v = x.w[0];
    while (v != 0) {
      tmp[len++] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  for (int i = 0; i < len; ++i) out[i] = tmp[len - 1 - i];
  return len;
}

}  // namespace vm
