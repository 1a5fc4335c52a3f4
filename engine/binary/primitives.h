// Binary wire primitives under the count-and-error convention.
//
// Every writer and reader takes the caller's byte count `n` and error `err`. It adds to `n`
// exactly the bytes it moved (also those of a partial transfer), keeps the first error, and
// does nothing at all once `err` is set; a reader then returns the zero value of its type.
// Callers write or read a whole record and look at `err` once.
//
// Wire forms: fixed-width integers big-endian in their width; Uvarint = a size byte S (0..8)
// then the S significant bytes; Varint = the same on the magnitude, with 0xF0 added to S for a
// negative value; byte and text strings = Uvarint length, then the bytes; time = int64
// nanoseconds since 1970 UTC.
#pragma once

#include <cstdint>
#include <string>

#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/common/io.h"
#include "engine/common/time.h"

namespace binary {

using common::Error;
using common::Reader;
using common::Writer;

extern const Error ErrUvarintOverflow;  // "Uvarint overflow"
extern const Error ErrVarintOverflow;   // "Varint overflow"

// Length-prefixed items are read in chunks of this many bytes (or list elements), so a
// declared length costs memory only as the data actually arrives.
inline constexpr uint64_t kReadChunk = 1024;

void WriteTo(const uint8_t* p, size_t len, Writer& w, int64_t& n, Error& err);
inline void WriteTo(common::ByteSpan b, Writer& w, int64_t& n, Error& err) {
  WriteTo(b.data(), b.size(), w, n, err);
}
// Fills buf completely or records "EOF" (nothing read) / "unexpected EOF" (part read).
void ReadFull(uint8_t* buf, size_t len, Reader& r, int64_t& n, Error& err);

void WriteByte(uint8_t b, Writer& w, int64_t& n, Error& err);
uint8_t ReadByte(Reader& r, int64_t& n, Error& err);

inline void WriteUint8(uint8_t v, Writer& w, int64_t& n, Error& err) { WriteByte(v, w, n, err); }
inline void WriteInt8(int8_t v, Writer& w, int64_t& n, Error& err) {
  WriteByte(static_cast<uint8_t>(v), w, n, err);
}
inline uint8_t ReadUint8(Reader& r, int64_t& n, Error& err) { return ReadByte(r, n, err); }
inline int8_t ReadInt8(Reader& r, int64_t& n, Error& err) {
  return static_cast<int8_t>(ReadByte(r, n, err));
}

void WriteUint16(uint16_t v, Writer& w, int64_t& n, Error& err);
void WriteUint32(uint32_t v, Writer& w, int64_t& n, Error& err);
void WriteUint64(uint64_t v, Writer& w, int64_t& n, Error& err);
uint16_t ReadUint16(Reader& r, int64_t& n, Error& err);
uint32_t ReadUint32(Reader& r, int64_t& n, Error& err);
uint64_t ReadUint64(Reader& r, int64_t& n, Error& err);
inline void WriteInt16(int16_t v, Writer& w, int64_t& n, Error& err) {
  WriteUint16(static_cast<uint16_t>(v), w, n, err);
}
inline void WriteInt32(int32_t v, Writer& w, int64_t& n, Error& err) {
  WriteUint32(static_cast<uint32_t>(v), w, n, err);
}
inline void WriteInt64(int64_t v, Writer& w, int64_t& n, Error& err) {
  WriteUint64(static_cast<uint64_t>(v), w, n, err);
}
inline int16_t ReadInt16(Reader& r, int64_t& n, Error& err) {
  return static_cast<int16_t>(ReadUint16(r, n, err));
}
inline int32_t ReadInt32(Reader& r, int64_t& n, Error& err) {
  return static_cast<int32_t>(ReadUint32(r, n, err));
}
inline int64_t ReadInt64(Reader& r, int64_t& n, Error& err) {
  return static_cast<int64_t>(ReadUint64(r, n, err));
}

// Number of significant bytes of i (0 for 0).
int UvarintSize(uint64_t i);
void WriteUvarint(uint64_t i, Writer& w, int64_t& n, Error& err);
uint64_t ReadUvarint(Reader& r, int64_t& n, Error& err);
void WriteVarint(int64_t i, Writer& w, int64_t& n, Error& err);
int64_t ReadVarint(Reader& r, int64_t& n, Error& err);
// Appends the Uvarint form of i to out (for hash inputs built in memory).
void AppendUvarint(common::Bytes& out, uint64_t i);

void WriteByteSlice(common::ByteSpan b, Writer& w, int64_t& n, Error& err);
common::Bytes ReadByteSlice(Reader& r, int64_t& n, Error& err);
void WriteString(std::string_view s, Writer& w, int64_t& n, Error& err);
std::string ReadString(Reader& r, int64_t& n, Error& err);
void WriteTime(const common::Time& t, Writer& w, int64_t& n, Error& err);
// The instant, shown in the process's local zone.
common::Time ReadTime(Reader& r, int64_t& n, Error& err);

}  // namespace binary
