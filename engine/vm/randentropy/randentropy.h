// A reader over the system's cryptographically secure random source.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/common/bytes.h"

namespace vm::randentropy {

// Fills buffers from the kernel's CSPRNG. A failure of that source is a broken invariant and
// throws common::Panic("reading from crypto/rand failed: ...").
class CryptoRandReader {
 public:
  // Fills p[0, n) and returns n.
  size_t Read(uint8_t* p, size_t n) const;
};

// The module's reader, created at initialisation.
extern const CryptoRandReader Reader;

// n fresh random bytes from the CSPRNG.
common::Bytes GetEntropyCSPRNG(size_t n);

}  // namespace vm::randentropy
