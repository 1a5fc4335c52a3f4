// Word256: the 32-byte word of the contract machine (stack values, addresses inside the
// machine, storage keys and values). Integers sit right-aligned, big-endian.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/common/bytes.h"

namespace common {

struct Word256 {
  std::array<uint8_t, 32> b{};

  constexpr Word256() = default;
  // The first min(32, src.size()) bytes of src, the rest zero (left-aligned copy).
  static Word256 FromSpanLeft(ByteSpan src) {
    Word256 w;
    if (!src.empty()) std::memcpy(w.b.data(), src.data(), std::min<size_t>(32, src.size()));
    return w;
  }

  uint8_t* data() { return b.data(); }
  const uint8_t* data() const { return b.data(); }
  static constexpr size_t size() { return 32; }
  uint8_t& operator[](size_t i) { return b[i]; }
  uint8_t operator[](size_t i) const { return b[i]; }

  // The 32 raw bytes as a text string (no hex conversion).
  std::string String() const { return std::string(reinterpret_cast<const char*>(b.data()), 32); }
  Word256 Copy() const { return *this; }
  common::Bytes Bytes() const { return common::Bytes(b.begin(), b.end()); }
  // REQUIRES: n <= 32.
  common::Bytes Prefix(size_t n) const { return common::Bytes(b.begin(), b.begin() + n); }
  // REQUIRES: n <= 32.
  common::Bytes Postfix(size_t n) const { return common::Bytes(b.end() - n, b.end()); }
  bool IsZero() const {
    for (uint8_t x : b)
      if (x) return false;
    return true;
  }
  // -1, 0 or 1: bytewise order, which is numeric order of the big-endian integers.
  int Compare(const Word256& o) const {
    int c = std::memcmp(b.data(), o.b.data(), 32);
    return (c > 0) - (c < 0);
  }

  friend bool operator==(const Word256& a, const Word256& c) { return a.b == c.b; }
  friend bool operator<(const Word256& a, const Word256& c) { return a.Compare(c) < 0; }
};

inline constexpr Word256 Zero256{};
// Byte 0 is 0x01 and the rest zero: the integer 2^248, not 1.
inline constexpr Word256 One256 = [] {
  Word256 w;
  w.b[0] = 1;
  return w;
}();

inline Word256 Uint64ToWord256(uint64_t i) {
  Word256 w;
  PutUint64BE(w.b.data() + 24, i);
  return w;
}
inline uint64_t Uint64FromWord256(const Word256& w) { return GetUint64BE(w.b.data() + 24); }

// Right-aligned copy (padded on the left): the last min(32, src.size()) bytes of src at the
// end of the word.
inline Word256 LeftPadWord256(ByteSpan src) {
  Word256 w;
  size_t n = std::min<size_t>(32, src.size());
  if (n > 0) std::memcpy(w.b.data() + 32 - n, src.data() + src.size() - n, n);
  return w;
}
// Left-aligned copy (padded on the right): src at the start of the word, zeros after it.
inline Word256 RightPadWord256(ByteSpan src) { return Word256::FromSpanLeft(src); }

struct Tuple256 {
  Word256 First;
  Word256 Second;
  int Compare(const Tuple256& o) const {
    int c = First.Compare(o.First);
    return c != 0 ? c : Second.Compare(o.Second);
  }
  friend bool operator<(const Tuple256& a, const Tuple256& c) { return a.Compare(c) < 0; }
};

using Tuple256Slice = std::vector<Tuple256>;
// Sorts in ascending Tuple256::Compare order.
inline void SortTuple256Slice(Tuple256Slice& s) { std::sort(s.begin(), s.end()); }

}  // namespace common
