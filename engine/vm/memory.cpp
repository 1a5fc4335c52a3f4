#include "engine/vm/memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/common/error.h"

namespace vm {
namespace {

// Clean (all-zero) buffers kept for reuse by the thread's next frames: enough for the
// deepest chain of frames, so recursion never allocates. Buffers are anonymous mappings whose
// pages the kernel supplies zeroed on first touch; a frame that wrote much gives its pages
// back (madvise) rather than clearing them, so a kept buffer holds little resident memory.
// (Allocating per frame instead is not only slow: once glibc has freed one large block it
// serves the next from the heap, and calloc then clears the whole megabyte.)
class Pool {
 public:
  static constexpr size_t kKeep = 257;  // frames at call depths 1 .. 256, and one spare
  ~Pool() {
    for (uint8_t* b : free_) munmap(b, Memory::kSize);
  }
  uint8_t* Get() {
    if (!free_.empty()) {
      uint8_t* b = free_.back();
      free_.pop_back();
      return b;
    }
    void* p =
        mmap(nullptr, Memory::kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw common::Panic("vm: out of memory for a frame");
    return static_cast<uint8_t*>(p);
  }
  // REQUIRES: b is all zero.
  void Put(uint8_t* b) {
    if (free_.size() < kKeep) {
      free_.push_back(b);
    } else {
      munmap(b, Memory::kSize);
    }
  }
  size_t Size() const { return free_.size(); }

 private:
  std::vector<uint8_t*> free_;
};

Pool& ThreadPool() {
  thread_local Pool pool;
  return pool;
}

// Dirty stretches at least this long are handed back to the kernel instead of cleared.
constexpr uint64_t kReleaseBytes = 64 << 10;

}  // namespace

Memory::Memory() : data_(ThreadPool().Get()) {}

Memory::~Memory() {
  if (dirtyHi_ > dirtyLo_) {
    const uint64_t page = 4096;
    const uint64_t lo = (dirtyLo_ + page - 1) / page * page;  // whole pages inside the range
    const uint64_t hi = dirtyHi_ / page * page;
    if (hi > lo && hi - lo >= kReleaseBytes && madvise(data_ + lo, hi - lo, MADV_DONTNEED) == 0) {
      // The pages read back as zeros; only the partial pages at the ends need clearing.
      std::memset(data_ + dirtyLo_, 0, lo - dirtyLo_);
      std::memset(data_ + hi, 0, dirtyHi_ - hi);
    } else {
      std::memset(data_ + dirtyLo_, 0, dirtyHi_ - dirtyLo_);
    }
  }
  ThreadPool().Put(data_);
}

void Memory::Write(uint64_t off, const uint8_t* src, size_t n) {
  if (n == 0) return;
  std::memmove(data_ + off, src, n);
  Touch(off, n);
}

size_t Memory::PooledBuffers() { return ThreadPool().Size(); }

bool subslice(common::ByteSpan data, uint64_t offset, uint64_t length, Window& out) {
  const uint64_t size = data.size();
  if (offset > size) return false;
  out.offset = offset;
  // offset <= size, so size - offset cannot wrap; comparing with it avoids offset + length.
  if (length > size - offset) {
    const uint64_t tail = size - offset;
    if (tail <= 32) {
      std::memset(out.buf, 0, sizeof out.buf);
      if (tail) std::memcpy(out.buf, data.data() + offset, tail);
      out.ptr = out.buf;
      out.len = 32;
      out.copy = true;
    } else {
      out.ptr = data.data() + offset;
      out.len = tail;
      out.copy = false;
    }
    return true;
  }
  out.ptr = data.data() + offset;
  out.len = length;
  out.copy = false;
  return true;
}

}  // namespace vm
