/*
 * Formats trace text into a fixed 64 KiB buffer per thread and hands it to a common output stream.
 * Formatters that know a bound reserve it, write straight into the buffer and then advance len_ by
 * what they used; a full buffer goes through Drain, which sends out whole lines and keeps the
 * unfinished one. Of the mutable state only the output pointer is shared between threads, so the
 * buffers need no lock. A pointer from Reserve holds only until the next append, since making room
 * moves or discards the buffered bytes.
 */
#include "engine/vm/trace.h"

#include <atomic>
#include <cstring>
#include <memory>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vm {
namespace {

// Null stands for stdout, so SetTraceOutput(nullptr) goes back to it.
std::atomic<FILE*> g_output{nullptr};

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// "00" .. "FF": one two-byte store per byte.
struct HexTable {
  char pairs[256][2];
  constexpr HexTable() : pairs() {
    for (int i = 0; i < 256; ++i) {
      pairs[i][0] = kHexUpper[i >> 4];
      pairs[i][1] = kHexUpper[i & 15];
    }
  }
};
constexpr HexTable kHexTable;

// "00" .. "99".
struct DecTable {
  char pairs[100][2];
  constexpr DecTable() : pairs() {
    for (int i = 0; i < 100; ++i) {
      pairs[i][0] = static_cast<char>('0' + i / 10);
      pairs[i][1] = static_cast<char>('0' + i % 10);
    }
  }
};
constexpr DecTable kDecTable;

}  // namespace

FILE* TraceOutput() {
  FILE* f = g_output.load(std::memory_order_acquire);
  return f ? f : stdout;
}

void SetTraceOutput(FILE* out) {
  // Must come before the store, or this thread's buffered text would land in the new output.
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
  // With "ab\ncd" buffered, upto is 3 and keep is 2: "ab\n" goes out and "cd" moves to the front.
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
  // If 62000 bytes of an unfinished line remain after this, only 3536 are free, and a request for
  // 4096 forces them out.
  Drain();
  // A long partial line can leave too little room; then it goes out unfinished.
  if (kBufSize - len_ < n) {
    Write(buf_, len_);
    len_ = 0;
  }
}

void Trace::StrSlow(std::string_view s) {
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

void Trace::HexPairs(char* out, const uint8_t* b, size_t n) {
  size_t i = 0;
#ifdef __SSE2__
  // Sixteen bytes at a time: split into nibbles, map 0-9 and 10-15 to their digits, and
  // interleave high and low nibbles.
  const __m128i lowMask = _mm_set1_epi8(0x0F);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i letters = _mm_set1_epi8('A' - '0' - 10);
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    // The 16-bit shift drags in bits of the neighbouring byte; the mask drops them.
    __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), lowMask);
    __m128i lo = _mm_and_si128(v, lowMask);
    // letters is 7: nibble 10 becomes 10 + 48 + 7 = 65, 'A', while 9 stops at 57, '9'.
    hi = _mm_add_epi8(_mm_add_epi8(hi, zero), _mm_and_si128(_mm_cmpgt_epi8(hi, nine), letters));
    lo = _mm_add_epi8(_mm_add_epi8(lo, zero), _mm_and_si128(_mm_cmpgt_epi8(lo, nine), letters));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(hi, lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(hi, lo));
  }
#endif
  // Takes the remainder, such as the last 4 of 20 bytes, or everything without SSE2.
  for (; i < n; ++i) std::memcpy(out + 2 * i, kHexTable.pairs[b[i]], 2);
}

void Trace::DecPadSlow(uint64_t v, int width) {
  size_t n = 1;
  // Counts digits in steps of four so that the text can be written backwards from a known end:
  // 123456 gives 5 here, then top is 12 and adds one, making 6.
  for (uint64_t x = v; x >= 10000; x /= 10000) n += 4;
  uint64_t top = v;
  while (top >= 10000) top /= 10000;
  n += (top >= 10) + (top >= 100) + (top >= 1000);
  const size_t total = n > static_cast<size_t>(width) ? n : static_cast<size_t>(width);
  char* p = Reserve(total);
  char* q = p + n;
  while (v >= 100) {
    q -= 2;
    std::memcpy(q, kDecTable.pairs[v % 100], 2);
    v /= 100;
  }
  if (v >= 10) {
    q -= 2;
    std::memcpy(q, kDecTable.pairs[v], 2);
  } else {
    *--q = static_cast<char>('0' + v);
  }
  for (size_t k = n; k < total; ++k) p[k] = ' ';
  len_ += total;
}

void Trace::SignedDec(int64_t v) {
  if (v < 0) {
    Chr('-');
    // Negating as unsigned avoids signed overflow: INT64_MIN gives 2^63.
    Dec(0 - static_cast<uint64_t>(v));
  } else {
    Dec(static_cast<uint64_t>(v));
  }
}

void Trace::HexInt(uint64_t v) {
  char tmp[16];
  int n = 0;
  // Digits come out lowest first, and the do loop gives 0 its one digit.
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
  // The steps keep each Reserve at 2048 characters or less, so input longer than the buffer still
  // passes through it.
  for (size_t off = 0; off < b.size(); off += kStep) {
    size_t n = std::min(kStep, b.size() - off);
    char* p = Reserve(2 * n);
    HexPairs(p, b.data() + off, n);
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

namespace {
// "0 " .. "255 ": each byte value in decimal with a blank behind it, in four characters.
struct ByteDecTable {
  char text[256][4];
  uint8_t len[256];
  constexpr ByteDecTable() : text(), len() {
    for (int i = 0; i < 256; ++i) {
      int n = 0;
      if (i >= 100) text[i][n++] = static_cast<char>('0' + i / 100);
      // Tests i, not the digit, so 205 keeps its middle zero.
      if (i >= 10) text[i][n++] = static_cast<char>('0' + i / 10 % 10);
      text[i][n++] = static_cast<char>('0' + i % 10);
      text[i][n++] = ' ';
      len[i] = static_cast<uint8_t>(n);
    }
  }
};
constexpr ByteDecTable kByteDec;
}  // namespace

void Trace::ByteListBody(common::ByteSpan b) {
  constexpr size_t kStep = 1024;
  for (size_t off = 0; off < b.size(); off += kStep) {
    const size_t n = std::min(kStep, b.size() - off);
    char* p = Reserve(4 * n);
    char* q = p;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t v = b[off + i];
      // Copies four characters but advances by the used ones, so the next entry overwrites the
      // surplus: 7 then 200 gives "7 200 ".
      std::memcpy(q, kByteDec.text[v], 4);
      q += kByteDec.len[v];
    }
    len_ += static_cast<size_t>(q - p);
  }
}

void Trace::ByteList(common::ByteSpan b) {
  Chr('[');
  ByteListBody(b);
  // Reserve makes room before the bytes are written, never after, so the blank is still in the
  // buffer.
  if (!b.empty()) --len_;  // the blank behind the last byte
  Chr(']');
}

namespace {
void leftOut(Trace& t, size_t n) {
  t.Str("...(");
  t.Dec(n);
  t.Str(" bytes left out)");
}
}  // namespace

void Trace::HexBounded(common::ByteSpan b) {
  if (b.size() <= kMaxDumpBytes) {
    Hex(b);
    return;
  }
  Hex(b.first(kMaxDumpBytes));
  leftOut(*this, b.size() - kMaxDumpBytes);
}

void Trace::ByteListBounded(common::ByteSpan b) {
  if (b.size() <= kMaxDumpBytes) {
    ByteList(b);
    return;
  }
  Chr('[');
  // The trailing blank stays as a separator: 1029 bytes end in " ...(5 bytes left out)]".
  ByteListBody(b.first(kMaxDumpBytes));
  leftOut(*this, b.size() - kMaxDumpBytes);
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
    // BigDec reads its argument unsigned, so the sign is written apart from the negated value.
    Chr('-');
    BigDec(Neg(v));
  } else {
    BigDec(v);
  }
}

}  // namespace vm
