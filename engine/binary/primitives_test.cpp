/*
 * Checks the wire primitives against exact hex encodings, then reads bytes back for value, error
 * text and byte count. Two small helpers turn hex into bytes and capture what a writer produces.
 * The later tests cover failing input: an error already pending, data that ends early, and a huge
 * declared length. For that last case the global allocation operators are replaced for the whole
 * test program, and they record the largest request while a flag is on.
 */
#include "engine/binary/primitives.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace binary {
namespace {

using common::Bytes;

// Spaces are dropped before decoding, so a literal may be grouped for reading. Bad hex fails the
// calling test and names the literal.
Bytes H(std::string_view hex) {
  Error err;
  std::string clean;
  for (char c : hex)
    if (c != ' ') clean.push_back(c);
  Bytes b = common::HexDecode(clean, err);
  EXPECT_FALSE(err) << hex;
  return b;
}

// Runs f on a fresh writer with a clear error and checks that n equals the bytes produced, so each
// encoding test also tests the counting. The optional count passes n back to the caller.
template <class F>
Bytes Written(F&& f, int64_t* count = nullptr) {
  common::BufferWriter w;
  int64_t n = 0;
  Error err;
  f(w, n, err);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, static_cast<int64_t>(w.bytes().size()));
  if (count) *count = n;
  return w.Take();
}

// Values sit on the edges where the size byte changes, such as 255 (01 FF) and 256 (02 01 00).
// Each is written, compared with its hex and read back.
TEST(Primitives, VarintForms) {
  struct U {
    uint64_t v;
    const char* hex;
  } uvarints[] = {
      {0, "00"},           {1, "0101"},
      {255, "01FF"},       {256, "020100"},
      {65536, "03010000"}, {std::numeric_limits<uint64_t>::max(), "08FFFFFFFFFFFFFFFF"}};
  for (const auto& c : uvarints) {
    Bytes b = Written([&](auto& w, auto& n, auto& err) { WriteUvarint(c.v, w, n, err); });
    EXPECT_EQ(b, H(c.hex)) << c.v;
    common::BytesReader r(b);
    int64_t n = 0;
    Error err;
    EXPECT_EQ(ReadUvarint(r, n, err), c.v);
    EXPECT_FALSE(err);
    EXPECT_EQ(n, static_cast<int64_t>(b.size()));
  }
  struct S {
    int64_t v;
    const char* hex;
  } varints[] = {{0, "00"},
                 {-1, "F101"},
                 {300, "02012C"},
                 {-256, "F20100"},
                 {std::numeric_limits<int64_t>::min(), "F88000000000000000"},
                 {std::numeric_limits<int64_t>::max(), "087FFFFFFFFFFFFFFF"}};
  for (const auto& c : varints) {
    Bytes b = Written([&](auto& w, auto& n, auto& err) { WriteVarint(c.v, w, n, err); });
    EXPECT_EQ(b, H(c.hex)) << c.v;
    common::BytesReader r(b);
    int64_t n = 0;
    Error err;
    EXPECT_EQ(ReadVarint(r, n, err), c.v);
    EXPECT_FALSE(err);
  }
}

// Each row gives the input, the reader to use, the value returned even on error, the error text
// and the bytes consumed. An overflow consumes just the size byte.
TEST(Primitives, LenientAndOverflowReads) {
  struct C {
    const char* hex;
    bool is_signed;
    int64_t want;
    const char* err;
    int64_t consumed;
  } cases[] = {
      {"020005", false, 5, "", 3},              // non-minimal size accepted
      {"F0", true, 0, "", 1},                   // negative zero
      {"08FFFFFFFFFFFFFFFF", true, -1, "", 9},  // two's complement magnitude
      {"09", false, 0, "Uvarint overflow", 1},
      {"10", true, 0, "Varint overflow", 1},
      {"F9", true, 0, "Varint overflow", 1},
      {"", false, 0, "EOF", 0},
      {"0201", false, 256, "unexpected EOF", 2},  // the byte that came, over zeros
  };
  for (const auto& c : cases) {
    Bytes b = H(c.hex);
    common::BytesReader r(b);
    int64_t n = 0;
    Error err;
    // Both readers are brought to int64_t so that one table can hold signed and unsigned cases.
    int64_t got =
        c.is_signed ? ReadVarint(r, n, err) : static_cast<int64_t>(ReadUvarint(r, n, err));
    EXPECT_EQ(got, c.want) << c.hex;
    EXPECT_EQ(err.Message(), c.err) << c.hex;
    EXPECT_EQ(n, c.consumed) << c.hex;
  }
}

TEST(Primitives, FixedWidthStringsAndTime) {
  // Two's complement, high byte first: -2 is 0xFFFE.
  EXPECT_EQ(Written([](auto& w, auto& n, auto& err) { WriteInt16(-2, w, n, err); }), H("FFFE"));
  int64_t count = 0;
  EXPECT_EQ(Written([](auto& w, auto& n, auto& err) { WriteInt32(1, w, n, err); }, &count),
            H("00000001"));
  EXPECT_EQ(count, 4);
  Written([](auto& w, auto& n, auto& err) { WriteUvarint(300, w, n, err); }, &count);
  // One size byte plus the two magnitude bytes of 300.
  EXPECT_EQ(count, 3);
  EXPECT_EQ(Written([](auto& w, auto& n, auto& err) { WriteByteSlice(H("6162"), w, n, err); }),
            H("01026162"));
  EXPECT_EQ(Written([](auto& w, auto& n, auto& err) { WriteByteSlice(Bytes(), w, n, err); }),
            H("00"));
  EXPECT_EQ(Written([](auto& w, auto& n, auto& err) { WriteString("abc", w, n, err); }),
            H("0103616263"));
  // One second after the epoch: 1000000000 nanoseconds is 0x3B9ACA00, padded to eight bytes on the
  // wire.
  common::Time t = common::Time::FromUnixNano(1000000000);
  Bytes tb = Written([&](auto& w, auto& n, auto& err) { WriteTime(t, w, n, err); });
  EXPECT_EQ(tb, H("000000003B9ACA00"));
  common::BytesReader r(tb);
  int64_t n = 0;
  Error err;
  EXPECT_EQ(ReadTime(r, n, err), t);
  // A partial fixed-width read keeps the bytes it got over zeros.
  Bytes part = H("0102");
  common::BytesReader pr(part);
  // The time read above left n at 8, so it is cleared to count this read alone.
  n = 0;
  err = Error();
  EXPECT_EQ(ReadUint32(pr, n, err), 0x01020000u);
  EXPECT_EQ(err.Message(), "unexpected EOF");
  EXPECT_EQ(n, 2);
}

// With an error already set, writers must produce nothing, readers must return empty values and
// leave the input where it was, and the first error must stay in place.
TEST(Primitives, PendingErrorDoesNothing) {
  Error err("earlier");
  common::BufferWriter w;
  int64_t n = 0;
  WriteUvarint(300, w, n, err);
  WriteString("abc", w, n, err);
  WriteTime(common::Time(), w, n, err);
  EXPECT_TRUE(w.bytes().empty());
  Bytes data = H("0101");
  common::BytesReader r(data);
  EXPECT_EQ(ReadUvarint(r, n, err), 0u);
  EXPECT_EQ(ReadByteSlice(r, n, err), Bytes());
  EXPECT_EQ(n, 0);
  EXPECT_EQ(r.Remaining(), 2u);
  EXPECT_EQ(err.Message(), "earlier");
}

TEST(Primitives, ShortByteSliceReadsInChunks) {
  Bytes data = H("021388");  // length 5000
  // Supplies 3000 of the 5000 declared bytes, so the first two chunks of 1024 fill and the third
  // stops after 952.
  data.resize(data.size() + 3000, 0xAB);
  common::BytesReader r(data);
  int64_t n = 0;
  Error err;
  Bytes got = ReadByteSlice(r, n, err);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(err.Message(), "unexpected EOF");
  // Three prefix bytes plus the 3000 that arrived: consumed bytes are counted even though the
  // result is empty.
  EXPECT_EQ(n, 3003);
}

// Tracks the largest single allocation while armed.
std::atomic<bool> g_track{false};
// A maximum rather than a sum, so many small allocations do not add up; the test that uses it
// resets it to zero first.
std::atomic<size_t> g_largest{0};

}  // namespace
}  // namespace binary

// The replacement pair allocates with malloc and frees with free; GCC cannot see that the two
// belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
  if (binary::g_track.load(std::memory_order_relaxed)) {
    size_t prev = binary::g_largest.load();
    // A failed exchange reloads prev with the current maximum, so the loop ends once size is
    // stored or another thread has stored something at least as large.
    while (size > prev && !binary::g_largest.compare_exchange_weak(prev, size)) {
    }
  }
  // malloc(0) may return null, but operator new must return a usable pointer for size zero, so one
  // byte is requested instead.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory now comes from malloc, so both forms of delete have to hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace binary {
namespace {

// The prefix is size 5 followed by 01 00 00 00 00, which is 2^40. Both the byte-string and the
// text reader are run, since they instantiate the chunked read with different containers.
TEST(Primitives, HostileLengthCostsOneChunk) {
  // A byte string declared 2^40 bytes long, followed by only 10 bytes.
  common::Bytes data = H("050100000000");
  data.resize(data.size() + 10, 0x11);
  common::BytesReader r(data);
  int64_t n = 0;
  Error err;
  // Reset before tracking starts, so allocations made while preparing the data do not count.
  g_largest = 0;
  g_track = true;
  common::Bytes got = ReadByteSlice(r, n, err);
  std::string s;
  common::BytesReader r2(data);
  Error err2;
  s = ReadString(r2, n, err2);
  // Tracking stops before the checks below, whose own allocations would otherwise be measured too.
  g_track = false;
  EXPECT_EQ(err.Message(), "unexpected EOF");
  EXPECT_EQ(err2.Message(), "unexpected EOF");
  EXPECT_TRUE(got.empty());
  // Twice the chunk size leaves room for a container to reserve more than the 1024 bytes it was
  // asked to hold.
  EXPECT_LE(g_largest.load(), 2 * kReadChunk);
}

}  // namespace
}  // namespace binary
