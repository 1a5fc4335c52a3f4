// The instruction trace: every frame writes a line per instruction. It is always on and is
// the dominant cost of a run, so lines are formatted without allocating into a per-thread
// fixed buffer that is written out when full, when a top-level call returns, and when the
// thread (or the process) ends.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "engine/common/bytes.h"
#include "engine/common/word256.h"
#include "engine/vm/uint256.h"

namespace vm {

// The rendering primitives of the trace, one per placeholder kind.
class Trace {
 public:
  static constexpr size_t kBufSize = 1 << 16;

  Trace() = default;
  ~Trace() { Flush(); }
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // Writes everything buffered to the trace output and flushes it.
  void Flush();

  void Str(std::string_view s) {
    if (s.size() <= kBufSize - len_) {
      std::memcpy(buf_ + len_, s.data(), s.size());
      len_ += s.size();
    } else {
      StrSlow(s);
    }
  }
  // A string literal: its length is known here, so the copy is a few stores.
  template <size_t N>
  void Str(const char (&s)[N]) {
    char* p = Reserve(N - 1);
    std::memcpy(p, s, N - 1);
    len_ += N - 1;
  }
  // n bytes of `text`, which must be readable for 48 bytes (a padded table entry).
  void Fixed48(const char* text, size_t n) {
    char* p = Reserve(48);
    std::memcpy(p, text, 48);
    len_ += n;
  }
  void Chr(char c) {
    if (len_ == kBufSize) Drain();
    buf_[len_++] = c;
  }
  // Left-justified in `width` columns, never cut ("%-14s").
  void StrPad(std::string_view s, int width);
  // "%d" of an unsigned or signed integer.
  void Dec(uint64_t v) { DecPad(v, 0); }
  void DecPad(uint64_t v, int width) {
    if (v < 10 && width <= 8) {
      // The common case in instruction prefixes: one digit and blanks.
      char* p = Reserve(8);
      std::memcpy(p, "        ", 8);
      p[0] = static_cast<char>('0' + v);
      len_ += width > 1 ? static_cast<size_t>(width) : 1;
      return;
    }
    DecPadSlow(v, width);
  }
  void SignedDec(int64_t v);
  // "%X" of an integer: no leading zeros, "-" for negatives.
  void HexInt(uint64_t v);
  void SignedHexInt(int64_t v);
  // "%X" / "%x" of a byte string: two digits per byte.
  void Hex(common::ByteSpan b);
  void HexLower(common::ByteSpan b);
  void Hex(const common::Word256& w) {
    char* p = Reserve(64);
    HexPairs(p, w.b.data(), 32);
    len_ += 64;
  }
  // "%v" of a word: its raw bytes.
  void Raw(const common::Word256& w) { Str(common::AsStringView(w.b)); }
  // "%v" of a byte string: "[1 2 3]".
  void ByteList(common::ByteSpan b);

  // A byte string the trace dumps (call data, copied bytes, output, log data) shows at most
  // this many bytes: the trace is a diagnostic, and a line must not cost more to write than
  // the gas its instruction paid.
  static constexpr size_t kMaxDumpBytes = 1024;
  // Hex of the first kMaxDumpBytes of b, then "...(<n> bytes left out)" when b is longer.
  void HexBounded(common::ByteSpan b);
  // ByteList of the first kMaxDumpBytes of b, with " ...(<n> bytes left out)" before the
  // closing bracket when b is longer.
  void ByteListBounded(common::ByteSpan b);
  // "%v" of an integer held in a word, read unsigned or signed.
  void BigDec(const Uint256& v);
  void BigSignedDec(const Uint256& v);

 private:
  // Makes room for n more bytes (n <= kBufSize).
  char* Reserve(size_t n) {
    if (kBufSize - len_ < n) MakeRoom(n);
    return buf_ + len_;
  }
  void MakeRoom(size_t n);
  void StrSlow(std::string_view s);
  // Each byte in decimal followed by a blank.
  void ByteListBody(common::ByteSpan b);
  void DecPadSlow(uint64_t v, int width);
  // Two upper-case hex digits per byte.
  static void HexPairs(char* out, const uint8_t* b, size_t n);
  // Buffer full: writes out all complete lines (everything when there is none) so lines of
  // different threads interleave whole where possible.
  void Drain();
  void Write(const char* p, size_t n);

  size_t len_ = 0;
  char buf_[kBufSize];
};

// The calling thread's trace buffer.
Trace& ThreadTrace();

// Where the trace goes; stdout by default. Flushes the calling thread's buffer to the old
// output first. Other threads' buffered lines go to whichever output is set when they flush.
// REQUIRES: out stays open until it is replaced.
void SetTraceOutput(FILE* out);
FILE* TraceOutput();

}  // namespace vm
