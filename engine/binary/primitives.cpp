/*
 * Moves integers, byte strings, text and times between memory and a byte stream. Writes end in
 * WriteTo and reads in ReadFull, the two places that touch the stream and add to n. The other
 * functions build on these, passing the same n and err along, so a failure in one step turns the
 * later steps into no-ops. Variable-length integers share one magnitude encoding, which also
 * serves as the length prefix of strings.
 */
#include "engine/binary/primitives.h"

namespace binary {

const Error ErrUvarintOverflow("Uvarint overflow");
const Error ErrVarintOverflow("Varint overflow");

// The count is added before the error is recorded, so bytes accepted by a write that then failed
// still show in n.
void WriteTo(const uint8_t* p, size_t len, Writer& w, int64_t& n, Error& err) {
  if (err) return;
  Error werr;
  size_t m = w.Write(p, len, werr);
  n += static_cast<int64_t>(m);
  if (werr) err = werr;
}

// Loops because a Reader may deliver less than it was asked for. A zero len returns without
// touching the reader.
void ReadFull(uint8_t* buf, size_t len, Reader& r, int64_t& n, Error& err) {
  if (err) return;
  size_t got = 0;
  while (got < len) {
    Error rerr;
    size_t m = r.Read(buf + got, len - got, rerr);
    got += m;
    if (rerr) {
      n += static_cast<int64_t>(got);
      // An error that arrives together with the last needed bytes is dropped, because the buffer
      // is already full.
      if (got >= len) return;
      if (rerr == common::ErrEOF) {
        // Plain EOF means the stream ended before this item began; an end in the middle of the
        // item is reported as unexpected.
        err = got == 0 ? common::ErrEOF : common::ErrUnexpectedEOF;
      } else {
        err = rerr;
      }
      return;
    }
    if (m == 0) {
      // A source that delivers nothing without an error would spin forever; treat it as the
      // end of the data.
      n += static_cast<int64_t>(got);
      err = got == 0 ? common::ErrEOF : common::ErrUnexpectedEOF;
      return;
    }
  }
  n += static_cast<int64_t>(got);
}

void WriteByte(uint8_t b, Writer& w, int64_t& n, Error& err) { WriteTo(&b, 1, w, n, err); }

uint8_t ReadByte(Reader& r, int64_t& n, Error& err) {
  uint8_t b = 0;
  ReadFull(&b, 1, r, n, err);
  return b;
}

namespace {
template <int W, class U>
void writeBE(U v, Writer& w, int64_t& n, Error& err) {
  if (err) return;
  uint8_t buf[W];
  // Fills from the last byte backwards, taking the low byte each time, so the most significant
  // byte ends up first.
  for (int k = W - 1; k >= 0; --k) {
    buf[k] = static_cast<uint8_t>(v);
    v = static_cast<U>(v >> 8);
  }
  WriteTo(buf, W, w, n, err);
}
template <int W, class U>
U readBE(Reader& r, int64_t& n, Error& err) {
  if (err) return 0;
  // Zeroed so that a short read has a defined result: 01 02 and then the end of data reads as
  // 0x01020000 for four bytes, with err set.
  uint8_t buf[W] = {};
  ReadFull(buf, W, r, n, err);
  U v = 0;
  for (int k = 0; k < W; ++k) v = static_cast<U>((v << 8) | buf[k]);
  return v;
}
}  // namespace

void WriteUint16(uint16_t v, Writer& w, int64_t& n, Error& err) { writeBE<2>(v, w, n, err); }
void WriteUint32(uint32_t v, Writer& w, int64_t& n, Error& err) { writeBE<4>(v, w, n, err); }
void WriteUint64(uint64_t v, Writer& w, int64_t& n, Error& err) { writeBE<8>(v, w, n, err); }
uint16_t ReadUint16(Reader& r, int64_t& n, Error& err) { return readBE<2, uint16_t>(r, n, err); }
uint32_t ReadUint32(Reader& r, int64_t& n, Error& err) { return readBE<4, uint32_t>(r, n, err); }
uint64_t ReadUint64(Reader& r, int64_t& n, Error& err) { return readBE<8, uint64_t>(r, n, err); }

int UvarintSize(uint64_t i) {
  int s = 0;
  while (i != 0) {
    ++s;
    i >>= 8;
  }
  return s;
}

namespace {
// Size byte plus up to 8 magnitude bytes, written in one call.
void writeMagnitude(uint64_t mag, uint8_t flag, Writer& w, int64_t& n, Error& err) {
  if (err) return;
  uint8_t buf[9];
  int s = UvarintSize(mag);
  // The size is at most 8, so adding 0xF0 leaves it intact in the low four bits: -256 has
  // magnitude 0x0100 and becomes F2 01 00.
  buf[0] = static_cast<uint8_t>(s + flag);
  for (int k = s; k >= 1; --k) {
    buf[k] = static_cast<uint8_t>(mag);
    mag >>= 8;
  }
  WriteTo(buf, static_cast<size_t>(s) + 1, w, n, err);
}
// s must be 1..8, which both callers check, since a larger value would place the read before buf.
// The bytes are right-aligned behind zeros, so a padded form such as 02 00 05 still yields 5.
uint64_t readMagnitude(int s, Reader& r, int64_t& n, Error& err) {
  uint8_t buf[8] = {};
  ReadFull(buf + 8 - s, static_cast<size_t>(s), r, n, err);
  return common::GetUint64BE(buf);
}
}  // namespace

void WriteUvarint(uint64_t i, Writer& w, int64_t& n, Error& err) {
  writeMagnitude(i, 0, w, n, err);
}

uint64_t ReadUvarint(Reader& r, int64_t& n, Error& err) {
  if (err) return 0;
  uint8_t s = ReadByte(r, n, err);
  if (err) return 0;
  // Checked before any magnitude byte is read, so an oversized size byte is the only byte
  // consumed.
  if (s > 8) {
    err = ErrUvarintOverflow;
    return 0;
  }
  if (s == 0) return 0;
  return readMagnitude(s, r, n, err);
}

void WriteVarint(int64_t i, Writer& w, int64_t& n, Error& err) {
  // Negated in unsigned arithmetic: the most negative value becomes the magnitude 2^63.
  bool neg = i < 0;
  uint64_t mag = neg ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  writeMagnitude(mag, neg ? 0xF0 : 0, w, n, err);
}

int64_t ReadVarint(Reader& r, int64_t& n, Error& err) {
  if (err) return 0;
  uint8_t s = ReadByte(r, n, err);
  if (err) return 0;
  bool neg = false;
  // A high half of F marks a negative value and is stripped to leave the size: F1 01 is size 1,
  // magnitude 1, so -1. Other high halves stay and fail the size check, as 0x10 does.
  if ((s >> 4) == 0x0F) {
    neg = true;
    s &= 0x0F;
  }
  if (s > 8) {
    err = ErrVarintOverflow;
    return 0;
  }
  // Covers F0 as well, so a negative zero reads as plain 0.
  if (s == 0) return 0;
  uint64_t mag = readMagnitude(s, r, n, err);
  // Two's complement throughout: 08 FF..FF is -1, and negating 2^63 gives it back.
  return static_cast<int64_t>(neg ? 0 - mag : mag);
}

void AppendUvarint(common::Bytes& out, uint64_t i) {
  int s = UvarintSize(i);
  out.push_back(static_cast<uint8_t>(s));
  // Highest byte first, matching the stream form: 300 gives 02 01 2C.
  for (int k = s - 1; k >= 0; --k) out.push_back(static_cast<uint8_t>(i >> (8 * k)));
}

void WriteByteSlice(common::ByteSpan b, Writer& w, int64_t& n, Error& err) {
  WriteUvarint(b.size(), w, n, err);
  WriteTo(b, w, n, err);
}

namespace {
// Out grows by one chunk only after the previous chunk has arrived in full. A length of 5000 takes
// four chunks of 1024 and a last one of 904.
template <class Out>
void readChunked(Out& out, Reader& r, int64_t& n, Error& err) {
  uint64_t len = ReadUvarint(r, n, err);
  if (err) return;
  for (uint64_t off = 0; off < len; off += kReadChunk) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(kReadChunk, len - off));
    size_t at = out.size();
    out.resize(at + chunk);
    ReadFull(reinterpret_cast<uint8_t*>(out.data()) + at, chunk, r, n, err);
    if (err) {
      // The partial data is discarded, so callers get an empty result with the error, while n
      // still counts the bytes consumed.
      out = Out();
      return;
    }
  }
}
}  // namespace

common::Bytes ReadByteSlice(Reader& r, int64_t& n, Error& err) {
  common::Bytes out;
  if (err) return out;
  readChunked(out, r, n, err);
  return out;
}

void WriteString(std::string_view s, Writer& w, int64_t& n, Error& err) {
  WriteUvarint(s.size(), w, n, err);
  WriteTo(reinterpret_cast<const uint8_t*>(s.data()), s.size(), w, n, err);
}

std::string ReadString(Reader& r, int64_t& n, Error& err) {
  std::string out;
  if (err) return out;
  readChunked(out, r, n, err);
  return out;
}

void WriteTime(const common::Time& t, Writer& w, int64_t& n, Error& err) {
  WriteInt64(t.UnixNano(), w, n, err);
}

common::Time ReadTime(Reader& r, int64_t& n, Error& err) {
  int64_t ns = ReadInt64(r, n, err);
  // After a short read ns may hold a partial number, so it must not be turned into a time.
  if (err) return common::Time();
  return common::Time::FromUnixNano(ns).InLocal();
}

}  // namespace binary
