// A fixed-size open-addressing index from keys to positions in a caller's array: one
// allocation for all entries, for the per-block lookups of block execution.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace state {

class FlatIndex {
 public:
  // An index for up to maxEntries entries.
  explicit FlatIndex(size_t maxEntries = 0) { Reset(maxEntries); }

  // Empties the index and sizes it for up to maxEntries entries.
  void Reset(size_t maxEntries) {
    size_t cap = 16;
    while (cap < 2 * maxEntries) cap <<= 1;
    slots_.assign(cap, 0);
    mask_ = cap - 1;
    size_ = 0;
  }

  // The position stored for a key with this hash for which eq(position) holds, or SIZE_MAX.
  template <class Eq>
  size_t Find(size_t hash, Eq&& eq) const {
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const uint32_t s = slots_[i];
      if (s == 0) return SIZE_MAX;
      if (eq(static_cast<size_t>(s - 1))) return s - 1;
    }
  }

  // Stores position for a key with this hash unless eq finds one stored; returns the stored
  // position and whether it is the new one. REQUIRES: fewer entries than Reset allowed, and
  // position < 2^32 - 1.
  template <class Eq>
  std::pair<size_t, bool> Insert(size_t hash, size_t position, Eq&& eq) {
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const uint32_t s = slots_[i];
      if (s == 0) {
        slots_[i] = static_cast<uint32_t>(position + 1);
        ++size_;
        return {position, true};
      }
      if (eq(static_cast<size_t>(s - 1))) return {s - 1, false};
    }
  }

  size_t Size() const { return size_; }

 private:
  std::vector<uint32_t> slots_;  // position + 1; 0 is free
  size_t mask_ = 0;
  size_t size_ = 0;
};

// A hash of a byte string in which every byte counts (outputs may name any address, shared
// prefixes included).
inline size_t HashBytes(const uint8_t* p, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ n;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    __builtin_memcpy(&w, p + i, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
  }
  for (; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ULL;
  h *= 0x94D049BB133111EBULL;
  return static_cast<size_t>(h ^ (h >> 32));
}

}  // namespace state
