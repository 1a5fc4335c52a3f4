/*
 * Packs bit i into word i/64 at position i%64 and builds the set operations on whole words. The
 * methods take the receiver's mutex and hand back results as fresh arrays, so operands keep their
 * contents. Binary operations must line up two lengths: a word one side lacks reads as zero, or
 * the loop stops at the shorter side. The free functions at the end test for a null pointer and
 * otherwise forward to the method of the same purpose.
 */
#include "engine/common/bit_array.h"

#include "engine/common/os.h"

namespace common {
namespace {
// Rounds up without computing bits + 63, which would wrap for lengths near the top of the range.
// For 70 bits this gives 1 + 1 = 2 words, for 128 exactly 2.
uint64_t wordsFor(uint64_t bits) { return bits / 64 + (bits % 64 != 0 ? 1 : 0); }
}  // namespace

// Locks only the source, since no other thread can know the new object yet. The mutex itself is
// not copied; the copy starts with its own.
BitArray::BitArray(const BitArray& o) {
  std::scoped_lock lock(o.mtx_);
  Bits = o.Bits;
  Elems = o.Elems;
}

BitArray& BitArray::operator=(const BitArray& o) {
  // Must come before the lock: on self-assignment the same non-recursive mutex would be taken
  // twice.
  if (this == &o) return *this;
  // Taking both in one scoped_lock avoids deadlock when two threads assign the same pair in
  // opposite directions.
  std::scoped_lock lock(mtx_, o.mtx_);
  Bits = o.Bits;
  Elems = o.Elems;
  return *this;
}

Error BitArray::AfterDecode() {
  if (Bits > kMaxBits)
    return Errorf("BitArray of %llu bits is too large", static_cast<unsigned long long>(Bits));
  // An exact match is required, so 65 bits with 1 word or with 3 words is refused.
  if (Elems.size() != wordsFor(Bits))
    return Errorf("BitArray of %llu bits has %zu words", static_cast<unsigned long long>(Bits),
                  Elems.size());
  return Error();
}

BitArrayPtr NewBitArray(uint64_t bits) {
  auto ba = std::make_shared<BitArray>();
  ba->Bits = bits;
  ba->Elems.assign(static_cast<size_t>(wordsFor(bits)), 0);
  return ba;
}

bool BitArray::GetIndex(uint64_t i) const {
  std::scoped_lock lock(mtx_);
  // Bits and Elems are public and could disagree, so the word index is checked as well as the bit
  // index.
  if (i >= Bits || i / 64 >= Elems.size()) return false;
  return (Elems[i / 64] >> (i % 64)) & 1;
}

bool BitArray::SetIndex(uint64_t i, bool v) {
  std::scoped_lock lock(mtx_);
  if (i >= Bits || i / 64 >= Elems.size()) return false;
  if (v) {
    Elems[i / 64] |= uint64_t{1} << (i % 64);
  } else {
    Elems[i / 64] &= ~(uint64_t{1} << (i % 64));
  }
  return true;
}

BitArrayPtr BitArray::Copy() const { return std::make_shared<BitArray>(*this); }

BitArrayPtr BitArray::Or(const BitArray& other) const {
  std::scoped_lock lock(mtx_);
  // The result takes the longer length: 70 bits Or 10 bits gives 70.
  auto c = NewBitArray(std::max(Bits, other.Bits));
  for (size_t i = 0; i < c->Elems.size(); ++i) {
    uint64_t a = i < Elems.size() ? Elems[i] : 0;
    uint64_t b = i < other.Elems.size() ? other.Elems[i] : 0;
    c->Elems[i] = a | b;
  }
  return c;
}

BitArrayPtr BitArray::And(const BitArray& other) const {
  std::scoped_lock lock(mtx_);
  // The result takes the shorter length: 70 bits And 10 bits gives 10.
  auto c = NewBitArray(std::min(Bits, other.Bits));
  for (size_t i = 0; i < c->Elems.size(); ++i) {
    uint64_t a = i < Elems.size() ? Elems[i] : 0;
    uint64_t b = i < other.Elems.size() ? other.Elems[i] : 0;
    c->Elems[i] = a & b;
  }
  return c;
}

BitArrayPtr BitArray::Not() const {
  std::scoped_lock lock(mtx_);
  auto c = std::make_shared<BitArray>();
  c->Bits = Bits;
  c->Elems.resize(Elems.size());
  // Flips whole words, so a cleared 3-bit array becomes a word of 64 ones while Bits stays 3.
  for (size_t i = 0; i < Elems.size(); ++i) c->Elems[i] = ~Elems[i];
  return c;
}

BitArrayPtr BitArray::Sub(const BitArray& other) const {
  std::scoped_lock lock(mtx_);
  auto c = std::make_shared<BitArray>();
  c->Bits = Bits;
  c->Elems = Elems;
  // Handled before other's lock is requested, because here that is the mutex already held.
  if (&other == this) {
    // Every held bit is also in other: nothing below Bits stays.
    for (uint64_t w = 0; w < c->Elems.size(); ++w) {
      // Counts the positions of word w that lie below Bits. With 130 bits, word 0 gets 130 and is
      // zeroed, while word 2 gets 2 and loses only its low two bits. The 64 case is split off
      // because shifting by the full word width is undefined.
      uint64_t upto = Bits - std::min(Bits, w * 64);
      c->Elems[w] &= upto >= 64 ? 0 : ~((uint64_t{1} << upto) - 1);
    }
    return c;
  }
  std::scoped_lock other_lock(other.mtx_);
  // Positions at or above other.Bits count as not set in other; other's stragglers play no
  // part.
  uint64_t limit = std::min(other.Bits, Bits);
  // With 130 bits minus 70, limit is 70: word 0 uses the full mask, word 1 has upto 6 and a mask
  // of its low six bits, and word 2 is never visited, so it keeps its bits.
  for (uint64_t w = 0; w * 64 < limit && w < c->Elems.size() && w < other.Elems.size(); ++w) {
    uint64_t mask = other.Elems[w];
    uint64_t upto = limit - w * 64;
    if (upto < 64) mask &= (uint64_t{1} << upto) - 1;
    c->Elems[w] &= ~mask;
  }
  return c;
}

bool BitArray::IsFull() const {
  std::scoped_lock lock(mtx_);
  // An empty array is not full, whereas BitArrayIsFull answers true for a missing one.
  if (Bits == 0) return false;
  uint64_t full = Bits / 64;
  for (uint64_t w = 0; w < full; ++w)
    if (w >= Elems.size() || Elems[w] != ~uint64_t{0}) return false;
  uint64_t rem = Bits % 64;
  if (rem == 0) return true;
  if (full >= Elems.size()) return false;
  // For 65 bits, rem is 1 and only the lowest bit of word 1 has to be set.
  uint64_t mask = (uint64_t{1} << rem) - 1;
  return (Elems[full] & mask) == mask;
}

std::pair<uint64_t, bool> BitArray::PickRandom() const {
  std::scoped_lock lock(mtx_);
  uint64_t n = Elems.size();
  if (n == 0) return {0, false};
  // Starts at a random word and wraps round, so each word is tried once and a set bit is found
  // wherever it lies.
  uint64_t s = RandUint64n(n);
  for (uint64_t k = 0; k < n; ++k) {
    uint64_t w = (s + k) % n;
    uint64_t word = Elems[w];
    if (w != n - 1) {
      if (word != 0) {
        uint64_t b = RandUint64n(64);
        for (uint64_t j = 0; j < 64; ++j) {
          uint64_t bit = (b + j) % 64;
          if ((word >> bit) & 1) return {64 * w + bit, true};
        }
      }
    } else {
      // In the last word only positions below Bits may be drawn: 130 bits leave m = 2, while 128
      // leave remainder 0, meaning all 64.
      uint64_t m = Bits % 64;
      if (m == 0) m = 64;
      uint64_t b = RandUint64n(m);
      for (uint64_t j = 0; j < m; ++j) {
        uint64_t bit = (b + j) % m;
        if ((word >> bit) & 1) return {64 * w + bit, true};
      }
    }
  }
  return {0, false};
}

std::string BitArray::StringIndented(std::string_view indent) const {
  std::scoped_lock lock(mtx_);
  std::vector<std::string> lines;
  std::string line;
  for (uint64_t i = 0; i < Bits; ++i) {
    bool set = i / 64 < Elems.size() && ((Elems[i / 64] >> (i % 64)) & 1);
    line.push_back(set ? 'X' : '_');
    // The line is cut before the group blanks are added, so the two blanks due after the hundredth
    // bit open the next line. An array of exactly 100 bits therefore ends with a line of two
    // blanks.
    if (i % 100 == 99) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (i % 10 == 9) line.push_back(' ');
    if (i % 50 == 49) line.push_back(' ');
  }
  if (!line.empty()) lines.push_back(std::move(line));
  std::string out = "BA{" + std::to_string(Bits) + ":";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.append(indent);
    out.append(lines[i]);
  }
  out.push_back('}');
  return out;
}

uint64_t BitArraySize(const BitArray* ba) { return ba ? ba->Bits : 0; }
bool BitArrayGetIndex(const BitArray* ba, uint64_t i) { return ba && ba->GetIndex(i); }
bool BitArraySetIndex(BitArray* ba, uint64_t i, bool v) { return ba && ba->SetIndex(i, v); }
BitArrayPtr BitArrayCopy(const BitArray* ba) { return ba ? ba->Copy() : nullptr; }
BitArrayPtr BitArrayOr(const BitArray* ba, const BitArray& other) {
  // A missing array acts as the empty set here, so the union is a copy of other and never null.
  return ba ? ba->Or(other) : other.Copy();
}
BitArrayPtr BitArrayAnd(const BitArray* ba, const BitArray& other) {
  return ba ? ba->And(other) : nullptr;
}
BitArrayPtr BitArrayNot(const BitArray* ba) { return ba ? ba->Not() : nullptr; }
BitArrayPtr BitArraySub(const BitArray* ba, const BitArray& other) {
  return ba ? ba->Sub(other) : nullptr;
}
bool BitArrayIsFull(const BitArray* ba) { return ba == nullptr || ba->IsFull(); }
std::pair<uint64_t, bool> BitArrayPickRandom(const BitArray* ba) {
  return ba ? ba->PickRandom() : std::pair<uint64_t, bool>{0, false};
}
std::string BitArrayString(const BitArray* ba) { return ba ? ba->String() : "nil-BitArray"; }

}  // namespace common
