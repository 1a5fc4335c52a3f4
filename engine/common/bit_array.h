// BitArray: a fixed-size set of bits with its own lock, for vote and block-part bookkeeping;
// sent to peers inside consensus messages, so its wire form is part of the peer protocol:
// Bits as a Uvarint, then the word count and each 64-bit word big-endian
// (engine/binary/bit_array_fields.h).
//
// Bit i is bit i%64 (0 = least significant) of word i/64. Arrays made here always hold
// exactly ceil(Bits/64) words with the straggler bits above Bits zero (Not sets them; IsFull
// and PickRandom ignore them). A decoded array whose word count differs, or whose Bits is
// beyond kMaxBits, is refused by the decoders: every operation addresses words by bit
// position.
//
// A missing array (a null pointer) is a valid receiver; the free functions below take one
// and give each operation its meaning for it. Every operation except Size holds the
// receiver's lock for its whole duration.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/error.h"

namespace common {

class BitArray;
using BitArrayPtr = std::shared_ptr<BitArray>;

class BitArray {
 public:
  // Far beyond any validator count or part count the system produces (part sets are bounded
  // at 2^16 parts), small enough that one array costs at most 128 KiB.
  static constexpr uint64_t kMaxBits = uint64_t{1} << 20;

  uint64_t Bits = 0;
  std::vector<uint64_t> Elems;

  BitArray() = default;
  BitArray(const BitArray& o);
  BitArray& operator=(const BitArray& o);

  // Refuses decoded shapes no local array has. The codec's field table for this type is in
  // engine/binary/bit_array_fields.h.
  Error AfterDecode();

  uint64_t Size() const { return Bits; }
  bool GetIndex(uint64_t i) const;
  bool SetIndex(uint64_t i, bool v);
  BitArrayPtr Copy() const;
  // REQUIRES: other is not modified meanwhile (read without its lock).
  BitArrayPtr Or(const BitArray& other) const;
  BitArrayPtr And(const BitArray& other) const;
  BitArrayPtr Not() const;
  // Takes other's lock after the receiver's.
  BitArrayPtr Sub(const BitArray& other) const;
  bool IsFull() const;
  // The index of a random set bit below Bits, or (0, false).
  std::pair<uint64_t, bool> PickRandom() const;
  std::string String() const { return StringIndented(""); }
  std::string StringIndented(std::string_view indent) const;

 private:
  mutable std::mutex mtx_;
};

BitArrayPtr NewBitArray(uint64_t bits);

// The operations on a possibly missing array.
uint64_t BitArraySize(const BitArray* ba);
bool BitArrayGetIndex(const BitArray* ba, uint64_t i);
bool BitArraySetIndex(BitArray* ba, uint64_t i, bool v);
BitArrayPtr BitArrayCopy(const BitArray* ba);
// REQUIRES: other is not null.
BitArrayPtr BitArrayOr(const BitArray* ba, const BitArray& other);
BitArrayPtr BitArrayAnd(const BitArray* ba, const BitArray& other);
BitArrayPtr BitArrayNot(const BitArray* ba);
BitArrayPtr BitArraySub(const BitArray* ba, const BitArray& other);
bool BitArrayIsFull(const BitArray* ba);
std::pair<uint64_t, bool> BitArrayPickRandom(const BitArray* ba);
std::string BitArrayString(const BitArray* ba);

}  // namespace common
