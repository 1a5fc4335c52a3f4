// Byte strings and their text forms.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"

namespace common {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string_view AsStringView(ByteSpan b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// True when a and b hold the same bytes (an empty span may have no storage at all).
inline bool SameBytes(ByteSpan a, ByteSpan b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Bytewise order of byte strings, a proper prefix first; transparent, so that maps keyed by
// Bytes are searched with a span without building a key.
struct BytesLess {
  using is_transparent = void;
  bool operator()(ByteSpan a, ByteSpan b) const {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    return c != 0 ? c < 0 : a.size() < b.size();
  }
};

// Upper-case hexadecimal, two digits per byte ("%X" of a byte string).
std::string HexUpper(ByteSpan b);
// Lower-case hexadecimal.
std::string HexLower(ByteSpan b);
// Decodes hexadecimal digits of either case. Errors: "encoding/hex: odd length hex string",
// "encoding/hex: invalid byte: %U" style texts.
Bytes HexDecode(std::string_view hex, Error& err);

// "%X" of a byte string abbreviated to its first 6 bytes, zero bytes filling a shorter value:
// the text form of hashes and signatures.
std::string Fingerprint(ByteSpan b);

// REQUIRES: dest holds at least 8 bytes.
inline void PutUint64BE(uint8_t* dest, uint64_t i) {
  for (int k = 7; k >= 0; --k) {
    dest[k] = static_cast<uint8_t>(i);
    i >>= 8;
  }
}
// REQUIRES: src holds at least 8 bytes.
inline uint64_t GetUint64BE(const uint8_t* src) {
  uint64_t v = 0;
  for (int k = 0; k < 8; ++k) v = (v << 8) | src[k];
  return v;
}

}  // namespace common
