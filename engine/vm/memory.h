// Frame memory and the window rule shared by the opcodes that name a stretch of memory, call
// data or code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/common/bytes.h"

namespace vm {

// The fixed 1 MiB of zero-filled memory of one frame. Buffers come from a per-thread pool and
// only the bytes a frame wrote are zeroed again when it returns its buffer, so a frame costs
// neither a fresh allocation nor a full clear. Every write into the memory goes through
// Write or Set, which is how the written extent is known.
class Memory {
 public:
  static constexpr uint64_t kSize = 1 << 20;

  Memory();
  ~Memory();
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  const uint8_t* data() const { return data_; }
  common::ByteSpan span() const { return {data_, kSize}; }

  // Copies n bytes to offset off. REQUIRES: off + n <= kSize.
  void Write(uint64_t off, const uint8_t* src, size_t n);
  // REQUIRES: off < kSize.
  void Set(uint64_t off, uint8_t v) {
    data_[off] = v;
    Touch(off, 1);
  }

  // Buffers held by the calling thread's pool (for tests).
  static size_t PooledBuffers();

 private:
  void Touch(uint64_t off, size_t n) {
    if (off < dirtyLo_) dirtyLo_ = off;
    if (off + n > dirtyHi_) dirtyHi_ = off + n;
  }

  uint8_t* data_;
  uint64_t dirtyLo_ = kSize;
  uint64_t dirtyHi_ = 0;
};

// The result of the window rule: either a view into the data (`offset` tells where) or a
// fresh zero-padded 32-byte copy of a short tail, which nothing else sees.
struct Window {
  const uint8_t* ptr = nullptr;
  size_t len = 0;
  uint64_t offset = 0;
  bool copy = false;
  uint8_t buf[32];

  Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  common::ByteSpan span() const { return {ptr, len}; }
  common::Bytes Bytes() const { return common::Bytes(ptr, ptr + len); }
};

// The window (offset, length) of data:
//   offset > size: false.
//   offset + length > size (no wrap-around): the tail from offset; a tail of at most 32 bytes
//     becomes a 32-byte copy padded with zeros, a longer tail is a view, shorter than asked.
//   otherwise: a view of exactly data[offset, offset + length).
bool subslice(common::ByteSpan data, uint64_t offset, uint64_t length, Window& out);

}  // namespace vm
