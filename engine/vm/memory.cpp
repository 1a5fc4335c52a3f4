#include "engine/vm/memory.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/common/error.h"

namespace vm {
namespace {

// Clean (all-zero) buffers kept for reuse by the thread's next frames. Deep recursion takes
// more buffers than are kept; the surplus goes back to the allocator.
class Pool {
 public:
  static constexpr size_t kKeep = 8;
  ~Pool() {
    for (uint8_t* b : free_) std::free(b);
  }
  uint8_t* Get() {
    if (!free_.empty()) {
      uint8_t* b = free_.back();
      free_.pop_back();
      return b;
    }
    // Large callocs are fresh zero pages from the kernel, committed only when touched.
    auto* b = static_cast<uint8_t*>(std::calloc(1, Memory::kSize));
    if (b == nullptr) throw common::Panic("vm: out of memory for a frame");
    return b;
  }
  void Put(uint8_t* b) {
    if (free_.size() < kKeep) {
      free_.push_back(b);
    } else {
      std::free(b);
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

}  // namespace

Memory::Memory() : data_(ThreadPool().Get()) {}

Memory::~Memory() {
  if (dirtyHi_ > dirtyLo_) std::memset(data_ + dirtyLo_, 0, dirtyHi_ - dirtyLo_);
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
