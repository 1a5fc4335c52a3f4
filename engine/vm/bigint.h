// Arbitrary-precision integers and the machine's reductions between them and 256-bit words.
// The interpreter itself computes on fixed-width Uint256; these are the reference forms.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>

#include "engine/common/word256.h"

namespace vm {

using BigInt = boost::multiprecision::cpp_int;

extern const BigInt tt256;    // 2^256
extern const BigInt tt256m1;  // 2^256 - 1
extern const BigInt tt255;    // 2^255

// Reduces x in place to 0 .. 2^256-1 (two's complement for negatives) and returns it.
BigInt& U256(BigInt& x);
// x below 2^255 unchanged, otherwise x - 2^256: the signed reading of an unsigned word.
BigInt S256(const BigInt& x);

// The word read unsigned; and a value in 0 .. 2^256-1 as a word.
BigInt BigFromWord(const common::Word256& w);
// REQUIRES: 0 <= x < 2^256.
common::Word256 WordFromBig(const BigInt& x);

}  // namespace vm
