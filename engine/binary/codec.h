// Codec entry points and the tagged primitive codec.
#pragma once

#include <functional>
#include <string>
#include <variant>

#include "engine/binary/hash.h"
#include "engine/binary/json.h"
#include "engine/binary/reflect.h"

namespace binary {

// o's binary form. Throws Panic with the writer's error (a programming error: writing to
// memory cannot fail otherwise).
template <class T>
common::Bytes BinaryBytes(const T& o) {
  common::BufferWriter w;
  int64_t n = 0;
  Error err;
  WriteBinary(o, w, n, err);
  if (err) throw common::Panic(err.Message());
  return w.Take();
}

// o's JSON form.
template <class T>
std::string JSONString(const T& o) {
  JSONWriter w;
  WriteJSONTo(o, w);
  if (w.err) throw common::Panic(w.err.Message());
  return std::move(w.out);
}
template <class T>
common::Bytes JSONBytes(const T& o) {
  return common::ToBytes(JSONString(o));
}

template <class T>
common::Bytes BinarySha256(const T& o) {
  DigestWriter w(DigestWriter::kSha256);
  int64_t n = 0;
  Error err;
  WriteBinary(o, w, n, err);
  if (err) throw common::Panic(err.Message());
  return w.Sum();
}

template <class T>
common::Bytes BinaryRipemd160(const T& o) {
  DigestWriter w(DigestWriter::kRipemd160);
  int64_t n = 0;
  Error err;
  WriteBinary(o, w, n, err);
  if (err) throw common::Panic(err.Message());
  return w.Sum();
}

// A codec for the keys or values of a tree: encode, decode and (for keys) compare.
template <class V>
struct Codec {
  std::function<void(const V&, Writer&, int64_t&, Error&)> Encode;
  std::function<V(Reader&, int64_t&, Error&)> Decode;
  std::function<int(const V&, const V&)> Compare;  // may be empty for value codecs
};

// The native-width integers of the tagged codec, told apart from the fixed 64-bit ones.
struct NativeInt {
  int64_t v = 0;
  friend bool operator==(NativeInt a, NativeInt b) { return a.v == b.v; }
};
struct NativeUint {
  uint64_t v = 0;
  friend bool operator==(NativeUint a, NativeUint b) { return a.v == b.v; }
};

// One value of the thirteen tagged types (monostate is the empty value, which aborts).
using BasicValue =
    std::variant<std::monostate, uint8_t, int8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t,
                 uint64_t, NativeInt, NativeUint, std::string, common::Bytes, common::Time>;

// Tag byte, then the value in its primitive form. Aborts: "nil type unsupported".
void BasicCodecEncoder(const BasicValue& v, Writer& w, int64_t& n, Error& err);
// Aborts on an unknown tag ("Unsupported type byte: %X"), or with the pending error's text when
// the tag itself could not be read.
BasicValue BasicCodecDecoder(Reader& r, int64_t& n, Error& err);
// Order within one type: bytewise for byte and text strings (a proper prefix first), numeric
// for integers, by instant for times. Aborts on empty or mixed types.
int BasicCodecComparator(const BasicValue& a, const BasicValue& b);

extern const Codec<BasicValue> BasicCodec;

}  // namespace binary
