/*
 * Converts between unbounded integers and 256-bit words, reducing modulo 2^256 and reading the top
 * bit as a sign.
 */
#include "engine/vm/bigint.h"

namespace vm {

const BigInt tt256 = BigInt(1) << 256;
const BigInt tt256m1 = (BigInt(1) << 256) - 1;
const BigInt tt255 = BigInt(1) << 255;

BigInt& U256(BigInt& x) {
  // Same result as x AND (2^256 - 1) in two's complement, for either sign.
  x %= tt256;
  // The remainder takes the dividend's sign, so -1 is still -1 here and becomes 2^256 - 1.
  if (x < 0) x += tt256;
  return x;
}

BigInt S256(const BigInt& x) {
  if (x < tt255) return x;
  return x - tt256;
}

BigInt BigFromWord(const common::Word256& w) {
  BigInt r;
  boost::multiprecision::import_bits(r, w.b.begin(), w.b.end(), 8, true);
  return r;
}

common::Word256 WordFromBig(const BigInt& x) {
  if (x < 0 || x > tt256m1) throw common::Panic("vm: integer does not fit a word");
  common::Bytes bytes;
  boost::multiprecision::export_bits(x, std::back_inserter(bytes), 8, true);
  // The export has no leading zero bytes: 0x1234 arrives as two bytes and needs padding.
  return common::LeftPadWord256(bytes);
}

}  // namespace vm
