/*
 * Writes single values behind a tag byte that names their type, reads them back, and orders two
 * values of the same type. The encoder picks the tag from the variant's alternative and the
 * decoder picks the alternative from the tag, so the two lists must stay in step. Both add to the
 * caller's n and report through err, except that a failed tag read throws. BasicCodec bundles the
 * three functions for callers that take a Codec.
 */
#include "engine/binary/codec.h"

#include <cstring>

namespace binary {

namespace {
const char* typeName(const BasicValue& v) {
  // Looked up by variant index, so the order must follow BasicValue's alternatives: NativeInt is
  // index 9 and prints as "int".
  static constexpr const char* kNames[] = {"nil",   "uint8",  "int8",    "int16",    "uint16",
                                           "int32", "uint32", "int64",   "uint64",   "int",
                                           "uint",  "string", "[]uint8", "time.Time"};
  return kNames[v.index()];
}
}  // namespace

void BasicCodecEncoder(const BasicValue& v, Writer& w, int64_t& n, Error& err) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          // Thrown before any byte is written, as the empty value has no tag.
          throw common::Panic("nil type unsupported");
        } else if constexpr (std::is_same_v<T, uint8_t>) {
          WriteByte(0x01, w, n, err);
          WriteByte(x, w, n, err);
        } else if constexpr (std::is_same_v<T, int8_t>) {
          WriteByte(0x02, w, n, err);
          WriteInt8(x, w, n, err);
        } else if constexpr (std::is_same_v<T, int16_t>) {
          WriteByte(0x04, w, n, err);
          WriteInt16(x, w, n, err);
        } else if constexpr (std::is_same_v<T, uint16_t>) {
          WriteByte(0x05, w, n, err);
          WriteUint16(x, w, n, err);
        } else if constexpr (std::is_same_v<T, int32_t>) {
          WriteByte(0x06, w, n, err);
          WriteInt32(x, w, n, err);
        } else if constexpr (std::is_same_v<T, uint32_t>) {
          WriteByte(0x07, w, n, err);
          WriteUint32(x, w, n, err);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          WriteByte(0x08, w, n, err);
          WriteInt64(x, w, n, err);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          WriteByte(0x09, w, n, err);
          WriteUint64(x, w, n, err);
        } else if constexpr (std::is_same_v<T, NativeInt>) {
          WriteByte(0x0A, w, n, err);
          // Variable length, unlike the int64_t branch: -1 becomes 0A F1 01 here, but 08 and eight
          // bytes there.
          WriteVarint(x.v, w, n, err);
        } else if constexpr (std::is_same_v<T, NativeUint>) {
          WriteByte(0x0B, w, n, err);
          WriteUvarint(x.v, w, n, err);
        } else if constexpr (std::is_same_v<T, std::string>) {
          WriteByte(0x10, w, n, err);
          WriteString(x, w, n, err);
        } else if constexpr (std::is_same_v<T, common::Bytes>) {
          WriteByte(0x11, w, n, err);
          WriteByteSlice(x, w, n, err);
        } else {
          // An alternative added to BasicValue without its own branch stops the build here instead
          // of being written as a time.
          static_assert(std::is_same_v<T, common::Time>);
          WriteByte(0x20, w, n, err);
          WriteTime(x, w, n, err);
        }
      },
      v);
}

BasicValue BasicCodecDecoder(Reader& r, int64_t& n, Error& err) {
  uint8_t tag = ReadByte(r, n, err);
  if (err) {
    // Without a tag there is no type to return a value of, so this failure is thrown rather than
    // only left in err.
    throw common::Panic(err.Message());
  }
  switch (tag) {
    case 0x01: {
      uint8_t x = ReadByte(r, n, err);
      // A failed read still yields a value of the tagged type, here zero, so callers must look at
      // err before using the result.
      return err ? BasicValue(uint8_t{0}) : BasicValue(x);
    }
    case 0x02:
      return BasicValue(ReadInt8(r, n, err));
    case 0x04:
      return BasicValue(ReadInt16(r, n, err));
    case 0x05:
      return BasicValue(ReadUint16(r, n, err));
    case 0x06:
      return BasicValue(ReadInt32(r, n, err));
    case 0x07:
      return BasicValue(ReadUint32(r, n, err));
    case 0x08:
      return BasicValue(ReadInt64(r, n, err));
    case 0x09:
      return BasicValue(ReadUint64(r, n, err));
    case 0x0A:
      return BasicValue(NativeInt{ReadVarint(r, n, err)});
    case 0x0B:
      return BasicValue(NativeUint{ReadUvarint(r, n, err)});
    case 0x10:
      return BasicValue(ReadString(r, n, err));
    case 0x11:
      return BasicValue(ReadByteSlice(r, n, err));
    case 0x20: {
      common::Time t = ReadTime(r, n, err);
      return BasicValue(err ? common::Time() : t);
    }
    default:
      // Also reached by 0x03, which lies in the gap between the int8 and int16 tags and is not
      // written by the encoder.
      common::Panicf("Unsupported type byte: %X", tag);
  }
}

int BasicCodecComparator(const BasicValue& a, const BasicValue& b) {
  // Checking a alone is enough: an empty b has a different index from a non-empty a and is caught
  // by the next line.
  if (a.index() == 0) common::Panicf("Unsupported type: %s", typeName(a));
  if (a.index() != b.index()) common::Panicf("Unsupported type: %s", typeName(b));
  return std::visit(
      [&](const auto& x) -> int {
        using T = std::decay_t<decltype(x)>;
        // Cannot throw, since the indexes were found equal above.
        const T& y = std::get<T>(b);
        if constexpr (std::is_same_v<T, std::monostate>) {
          // Not reached at run time, but std::visit needs a branch that compiles for each
          // alternative.
          return 0;
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, common::Bytes>) {
          size_t m = std::min(x.size(), y.size());
          // An empty vector may have a null data pointer, which memcmp must not be given, hence
          // the test of m. Bytes compare as unsigned, so FF sorts after 00 00.
          int c = m == 0 ? 0 : std::memcmp(x.data(), y.data(), m);
          if (c != 0) return c < 0 ? -1 : 1;
          // The common prefix is equal, so length decides: 01 02 comes before 01 02 03.
          return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
        } else if constexpr (std::is_same_v<T, NativeInt> || std::is_same_v<T, NativeUint>) {
          return x.v < y.v ? -1 : (y.v < x.v ? 1 : 0);
        } else {
          return x < y ? -1 : (y < x ? 1 : 0);
        }
      },
      a);
}

// Its std::function members are filled during dynamic initialisation, so static initialisers in
// other source files cannot count on it being ready.
const Codec<BasicValue> BasicCodec{BasicCodecEncoder, BasicCodecDecoder, BasicCodecComparator};

}  // namespace binary
