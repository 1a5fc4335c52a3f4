/*
 * Converts byte strings to hexadecimal text and back; both cases share one encoder, and the
 * fingerprint reuses the upper-case form.
 */
#include "engine/common/bytes.h"

namespace common {
namespace {
constexpr char kUpper[] = "0123456789ABCDEF";
constexpr char kLower[] = "0123456789abcdef";

std::string Hex(ByteSpan b, const char* digits) {
  std::string out(b.size() * 2, '\0');
  for (size_t i = 0; i < b.size(); ++i) {
    // High nibble first: 0xAF gives A, then F.
    out[2 * i] = digits[b[i] >> 4];
    out[2 * i + 1] = digits[b[i] & 0x0F];
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string HexUpper(ByteSpan b) { return Hex(b, kUpper); }
std::string HexLower(ByteSpan b) { return Hex(b, kLower); }

Bytes HexDecode(std::string_view hex, Error& err) {
  Bytes out;
  out.reserve(hex.size() / 2);
  size_t i = 0;
  // Takes whole pairs only; an odd last digit is left for the check after the loop.
  for (; i + 1 < hex.size(); i += 2) {
    int hi = HexValue(hex[i]);
    int lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? hex[i] : hex[i + 1];
      err = Errorf("encoding/hex: invalid byte: U+%04X", static_cast<unsigned char>(bad));
      return Bytes();
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  // A bad character outranks the odd length: "abz" reports z, "abc" the length. On success err is
  // left untouched.
  if (i < hex.size()) {
    if (HexValue(hex[i]) < 0) {
      err = Errorf("encoding/hex: invalid byte: U+%04X", static_cast<unsigned char>(hex[i]));
    } else {
      err = Error("encoding/hex: odd length hex string");
    }
    return Bytes();
  }
  return out;
}

std::string Fingerprint(ByteSpan b) {
  // The zeros pad short input, so the single byte 0xAB gives AB0000000000.
  uint8_t fp[6] = {0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < b.size() && i < 6; ++i) fp[i] = b[i];
  return HexUpper(ByteSpan(fp, 6));
}

}  // namespace common
