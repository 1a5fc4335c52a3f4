#include "engine/vm/trace.h"

#include <atomic>
#include <cstring>
#include <memory>

namespace vm {
namespace {

std::atomic<FILE*> g_output{nullptr};

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

}  // namespace

FILE* TraceOutput() {
  FILE* f = g_output.load(std::memory_order_acquire);
  return f ? f : stdout;
}

void SetTraceOutput(FILE* out) {
  ThreadTrace().Flush();
  g_output.store(out, std::memory_order_release);
}

Trace& ThreadTrace() {
  // Allocated on first use so threads that never run contracts carry no buffer.
  thread_local std::unique_ptr<Trace> trace = std::make_unique<Trace>();
  return *trace;
}

void Trace::Write(const char* p, size_t n) {
  if (n == 0) return;
  FILE* out = TraceOutput();
  std::fwrite(p, 1, n, out);
}

void Trace::Flush() {
  Write(buf_, len_);
  len_ = 0;
  std::fflush(TraceOutput());
}

void Trace::Drain() {
  const void* nl = memrchr(buf_, '\n', len_);
  size_t keep = 0;
  if (nl != nullptr) {
    size_t upto = static_cast<size_t>(static_cast<const char*>(nl) - buf_) + 1;
    keep = len_ - upto;
    Write(buf_, upto);
    std::memmove(buf_, buf_ + upto, keep);
  } else {
    Write(buf_, len_);
  }
  len_ = keep;
}

void Trace::MakeRoom(size_t n) {
  Drain();
  // A long partial line can leave too little room; then it goes out unfinished.
  if (kBufSize - len_ < n) {
    Write(buf_, len_);
    len_ = 0;
  }
}

void Trace::Str(std::string_view s) {
  while (!s.empty()) {
    if (len_ == kBufSize) Drain();
    size_t n = std::min(s.size(), kBufSize - len_);
    std::memcpy(buf_ + len_, s.data(), n);
    len_ += n;
    s.remove_prefix(n);
  }
}

void Trace::StrPad(std::string_view s, int width) {
  Str(s);
  for (int i = static_cast<int>(s.size()); i < width; ++i) Chr(' ');
}

void Trace::DecPad(uint64_t v, int width) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  int total = n > width ? n : width;
  char* p = Reserve(static_cast<size_t>(total));
  for (int i = 0; i < n; ++i) p[i] = tmp[n - 1 - i];
  for (int i = n; i < total; ++i) p[i] = ' ';
  len_ += static_cast<size_t>(total);
}

void Trace::SignedDec(int64_t v) {
  if (v < 0) {
    Chr('-');
    Dec(0 - static_cast<uint64_t>(v));
  } else {
    Dec(static_cast<uint64_t>(v));
  }
}

void Trace::HexInt(uint64_t v) {
  char tmp[16];
  int n = 0;
  do {
    tmp[n++] = kHexUpper[v & 15];
    v >>= 4;
  } while (v != 0);
  char* p = Reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) p[i] = tmp[n - 1 - i];
  len_ += static_cast<size_t>(n);
}

void Trace::SignedHexInt(int64_t v) {
  if (v < 0) {
    Chr('-');
    HexInt(0 - static_cast<uint64_t>(v));
  } else {
    HexInt(static_cast<uint64_t>(v));
  }
}

namespace {
template <const char* kDigits>
void HexInto(char* p, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    p[2 * i] = kDigits[b[i] >> 4];
    p[2 * i + 1] = kDigits[b[i] & 15];
  }
}
}  // namespace

void Trace::Hex(common::ByteSpan b) {
  constexpr size_t kStep = 1024;
  for (size_t off = 0; off < b.size(); off += kStep) {
    size_t n = std::min(kStep, b.size() - off);
    char* p = Reserve(2 * n);
    HexInto<kHexUpper>(p, b.data() + off, n);
    len_ += 2 * n;
  }
}

void Trace::HexLower(common::ByteSpan b) {
  constexpr size_t kStep = 1024;
  for (size_t off = 0; off < b.size(); off += kStep) {
    size_t n = std::min(kStep, b.size() - off);
    char* p = Reserve(2 * n);
    HexInto<kHexLower>(p, b.data() + off, n);
    len_ += 2 * n;
  }
}

void Trace::ByteList(common::ByteSpan b) {
  Chr('[');
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) Chr(' ');
    Dec(b[i]);
  }
  Chr(']');
}

void Trace::BigDec(const Uint256& v) {
  if (v.IsU64()) {
    Dec(v.w[0]);
    return;
  }
  char* p = Reserve(kMaxDecimal);
  len_ += static_cast<size_t>(ToDecimal(v, p));
}

void Trace::BigSignedDec(const Uint256& v) {
  if (v.IsNeg()) {
    Chr('-');
    BigDec(Neg(v));
  } else {
    BigDec(v);
  }
}

}  // namespace vm
