// Byte strings and their text forms.
#pragma once

#include <cstdint>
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
