// Keccak-256 as submitted to the SHA-3 competition: Keccak's own padding (domain byte 0x01),
// not the FIPS 202 SHA3-256 (0x06). Contract hashing and contract addresses depend on these
// exact digests, so every node must compute them bit for bit the same.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/common/bytes.h"

namespace vm::sha3 {

// A streaming sponge with a 136-byte rate and a 32-byte output.
class Digest {
 public:
  static constexpr int kOutputSize = 32;
  static constexpr int kCapacity = 64;
  static constexpr int kRate = 200 - kCapacity;

  // `domain` is the first padding byte: 0x01 for Keccak-256. Other values exist only so the
  // sponge can be checked against a standard SHA3-256 (0x06) implementation.
  explicit Digest(uint8_t domain = 0x01) : domain_(domain) {}

  // Absorbs p. Always consumes all of it.
  size_t Write(common::ByteSpan p);
  // `in` followed by the digest of everything written so far. The state is not changed, so
  // writing may continue afterwards.
  common::Bytes Sum(common::ByteSpan in = {}) const;
  // The digest of everything written so far, without allocating.
  std::array<uint8_t, kOutputSize> Sum256() const;
  void Reset();
  int Size() const { return kOutputSize; }
  int BlockSize() const { return kRate; }

 private:
  void unalignedAbsorb(const uint8_t* p, size_t n);

  uint64_t a_[25] = {};
  int64_t absorbed_ = 0;
  uint8_t domain_;
};

// Keccak-f[1600], 24 rounds, on the 25 lanes.
void KeccakF(uint64_t a[25]);

// Keccak-256 of the concatenation of the arguments (none gives the empty message's digest).
template <class... Parts>
common::Bytes Sha3(const Parts&... parts) {
  Digest d;
  (d.Write(common::ByteSpan(parts)), ...);
  return d.Sum();
}

// Keccak-256 of one byte string, without allocating.
std::array<uint8_t, 32> Sha3Array(common::ByteSpan data);

}  // namespace vm::sha3
