// The binary codec over records: binary::WriteBinary and binary::ReadBinary.
//
// The walk is resolved at compile time from each member's C++ type and the record's field
// table (field.h); only type bytes and interface dispatch are looked up at run time.
// Where a value of a type with a type byte is written (as an interface value, a field, a list
// element, through a reference or at the top level), the byte comes first, and the reader
// expects it at each of those places.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "engine/binary/bit_array_fields.h"
#include "engine/binary/field.h"
#include "engine/binary/primitives.h"
#include "engine/binary/registry.h"
#include "engine/common/bytes.h"
#include "engine/common/time.h"

namespace binary {

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {
  using Elem = E;
};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class E>
struct IsSharedPtr<std::shared_ptr<E>> : std::true_type {
  using Elem = std::remove_cv_t<E>;
};
template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {
  using Elem = E;
};

template <class T>
inline constexpr bool kIsBytes = std::is_same_v<T, common::Bytes>;
template <class T>
inline constexpr bool kIsInt = std::is_integral_v<T> && !std::is_same_v<T, bool>;
template <class T>
inline constexpr bool kAlwaysFalse = false;

// Types whose values may carry a type byte: records and named byte strings.
template <class T>
inline constexpr bool kMayHaveTypeByte = Record<T> || NamedByteString<T>;

template <class T>
uint8_t TypeByteOf() {
  if constexpr (kMayHaveTypeByte<T>) {
    return TypeByteSlot<T>();
  } else {
    return 0;
  }
}

template <class T>
void WriteBody(const T& v, Writer& w, int64_t& n, Error& err, FieldOpt opt);
template <class T>
void ReadBody(T& v, Reader& r, int64_t& n, Error& err, FieldOpt opt);

// Writes v, its type byte first when its type has one.
template <class T>
void WriteValue(const T& v, Writer& w, int64_t& n, Error& err, FieldOpt opt) {
  if (err) return;
  if constexpr (IsSharedPtr<T>::value || IsOptional<T>::value) {
    using E =
        typename std::conditional_t<IsSharedPtr<T>::value, IsSharedPtr<T>, IsOptional<T>>::Elem;
    if constexpr (Interface<E>) {
      if (!v) {
        WriteByte(0x00, w, n, err);
        return;
      }
      const auto& info = GetInterfaceInfo<E>();
      const auto* entry = info.ByType(typeid(*v));
      if (entry == nullptr) {
        err = common::Errorf("Unexpected type %s.", DemangledName(typeid(*v)).c_str());
        return;
      }
      entry->write_binary(*v, w, n, err, opt);
    } else {
      if (!v) {
        WriteByte(0x00, w, n, err);
        return;
      }
      if (TypeByteOf<E>() == 0) WriteByte(0x01, w, n, err);
      WriteValue(*v, w, n, err, opt);
    }
  } else {
    if constexpr (kMayHaveTypeByte<T>) {
      if (uint8_t b = TypeByteOf<T>()) WriteByte(b, w, n, err);
    }
    WriteBody(v, w, n, err, opt);
  }
}

template <class T>
void WriteBody(const T& v, Writer& w, int64_t& n, Error& err, FieldOpt opt) {
  if constexpr (std::is_same_v<T, bool>) {
    WriteByte(v ? 1 : 0, w, n, err);
  } else if constexpr (kIsInt<T>) {
    if constexpr (sizeof(T) == 1) {
      WriteByte(static_cast<uint8_t>(v), w, n, err);
    } else if constexpr (sizeof(T) == 2) {
      WriteUint16(static_cast<uint16_t>(v), w, n, err);
    } else if constexpr (sizeof(T) == 4) {
      WriteUint32(static_cast<uint32_t>(v), w, n, err);
    } else {
      static_assert(sizeof(T) == 8);
      if (opt & kVarint) {
        if constexpr (std::is_signed_v<T>) {
          WriteVarint(v, w, n, err);
        } else {
          WriteUvarint(v, w, n, err);
        }
      } else {
        WriteUint64(static_cast<uint64_t>(v), w, n, err);
      }
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    common::Panicf("Unknown field type %s", sizeof(T) == 4 ? "float32" : "float64");
  } else if constexpr (std::is_same_v<T, std::string>) {
    WriteString(v, w, n, err);
  } else if constexpr (kIsBytes<T>) {
    WriteByteSlice(v, w, n, err);
  } else if constexpr (NamedByteString<T>) {
    WriteByteSlice(v.bytes, w, n, err);
  } else if constexpr (std::is_same_v<T, common::Time>) {
    WriteTime(v, w, n, err);
  } else if constexpr (IsVector<T>::value) {
    WriteUvarint(v.size(), w, n, err);
    for (const auto& e : v) {
      if (err) return;
      WriteValue(e, w, n, err, opt);
    }
  } else if constexpr (Record<T>) {
    std::apply(
        [&](const auto&... f) { ((err ? void() : WriteValue(v.*(f.ptr), w, n, err, f.opt)), ...); },
        FieldsOf<T>());
  } else {
    static_assert(kAlwaysFalse<T>, "Unknown field type: this C++ type has no wire form");
  }
}

// Reads into v (a fresh or existing value), expecting its type byte first when it has one.
template <class T>
void ReadValue(T& v, Reader& r, int64_t& n, Error& err, FieldOpt opt) {
  if (err) return;
  if constexpr (IsSharedPtr<T>::value || IsOptional<T>::value) {
    using E =
        typename std::conditional_t<IsSharedPtr<T>::value, IsSharedPtr<T>, IsOptional<T>>::Elem;
    if constexpr (Interface<E>) {
      const auto& info = GetInterfaceInfo<E>();
      if (!info.IsRegisteredInterface) {
        err = common::Errorf("Cannot read unregistered interface type %s", TypeName<E>().c_str());
        return;
      }
      uint8_t b = ReadByte(r, n, err);
      if (err || b == 0x00) return;
      const auto* entry = info.ByByte(b);
      if (entry == nullptr) {
        err = common::Errorf("Unexpected type byte %X for type %s", b, TypeName<E>().c_str());
        return;
      }
      v = entry->read_binary(r, n, err, opt);
    } else {
      uint8_t m = ReadByte(r, n, err);
      if (err || m == 0x00) return;
      if (!v) {
        if constexpr (IsSharedPtr<T>::value) {
          v = std::make_shared<E>();
        } else {
          v.emplace();
        }
      }
      // With a type byte, the marker was that byte; without one, any non-zero marker means
      // present.
      if (uint8_t want = TypeByteOf<E>(); want != 0 && m != want) {
        err = common::Errorf("Expected Byte of %X but got %X", want, m);
        return;
      }
      ReadBody(*v, r, n, err, opt);
    }
  } else {
    if constexpr (kMayHaveTypeByte<T>) {
      if (uint8_t want = TypeByteOf<T>()) {
        uint8_t got = ReadByte(r, n, err);
        if (err) return;
        if (got != want) {
          err = common::Errorf("Expected Byte of %X but got %X", want, got);
          return;
        }
      }
    }
    ReadBody(v, r, n, err, opt);
  }
}

template <class T>
void ReadBody(T& v, Reader& r, int64_t& n, Error& err, FieldOpt opt) {
  if (err) return;
  if constexpr (std::is_same_v<T, bool>) {
    v = ReadByte(r, n, err) != 0;
  } else if constexpr (kIsInt<T>) {
    if constexpr (sizeof(T) == 1) {
      v = static_cast<T>(ReadByte(r, n, err));
    } else if constexpr (sizeof(T) == 2) {
      v = static_cast<T>(ReadUint16(r, n, err));
    } else if constexpr (sizeof(T) == 4) {
      v = static_cast<T>(ReadUint32(r, n, err));
    } else {
      if (opt & kVarint) {
        if constexpr (std::is_signed_v<T>) {
          v = ReadVarint(r, n, err);
        } else {
          v = ReadUvarint(r, n, err);
        }
      } else {
        v = static_cast<T>(ReadUint64(r, n, err));
      }
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    common::Panicf("Unknown field type %s", sizeof(T) == 4 ? "float32" : "float64");
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = ReadString(r, n, err);
  } else if constexpr (kIsBytes<T>) {
    common::Bytes b = ReadByteSlice(r, n, err);
    if (!err) v = std::move(b);
  } else if constexpr (NamedByteString<T>) {
    common::Bytes b = ReadByteSlice(r, n, err);
    if (!err) v.bytes = std::move(b);
  } else if constexpr (std::is_same_v<T, common::Time>) {
    common::Time t = ReadTime(r, n, err);
    if (!err) v = t;
  } else if constexpr (IsVector<T>::value) {
    uint64_t len = ReadUvarint(r, n, err);
    if (err) return;
    T out;
    out.reserve(static_cast<size_t>(std::min<uint64_t>(len, kReadChunk)));
    for (uint64_t off = 0; off < len; off += kReadChunk) {
      uint64_t chunk = std::min<uint64_t>(kReadChunk, len - off);
      out.resize(out.size() + static_cast<size_t>(chunk));
      for (uint64_t k = 0; k < chunk; ++k) {
        ReadValue(out[static_cast<size_t>(off + k)], r, n, err, opt);
        if (err) return;  // v stays as it was
      }
    }
    v = std::move(out);
  } else if constexpr (Record<T>) {
    std::apply(
        [&](const auto&... f) { ((err ? void() : ReadValue(v.*(f.ptr), r, n, err, f.opt)), ...); },
        FieldsOf<T>());
    if constexpr (requires { v.AfterDecode(); }) {
      if (!err) {
        if (Error e = v.AfterDecode()) err = e;
      }
    }
  } else {
    static_assert(kAlwaysFalse<T>, "Unknown field type: this C++ type has no wire form");
  }
}

}  // namespace detail

// Writes o. A top-level shared_ptr or optional to a non-interface type writes the referenced
// value without the presence marker a reference field gets (null writes 0x00).
template <class T>
void WriteBinary(const T& o, Writer& w, int64_t& n, Error& err) {
  if constexpr (detail::IsSharedPtr<T>::value || detail::IsOptional<T>::value) {
    using E = typename std::conditional_t<detail::IsSharedPtr<T>::value, detail::IsSharedPtr<T>,
                                          detail::IsOptional<T>>::Elem;
    if constexpr (!Interface<E>) {
      if (!o) {
        WriteByte(0x00, w, n, err);
      } else {
        detail::WriteValue(*o, w, n, err, kNone);
      }
      return;
    }
  }
  detail::WriteValue(o, w, n, err, kNone);
}

// Reads a value of type T into o in place (a reference is filled where it points, or made).
template <class T>
void ReadBinaryInto(T& o, Reader& r, int64_t& n, Error& err) {
  if constexpr (detail::IsSharedPtr<T>::value) {
    using E = typename detail::IsSharedPtr<T>::Elem;
    if constexpr (!Interface<E>) {
      if (!o) o = std::make_shared<E>();
      detail::ReadValue(*o, r, n, err, kNone);
      return;
    }
  }
  detail::ReadValue(o, r, n, err, kNone);
}

// Reads and returns a new value of type T.
template <class T>
T ReadBinary(Reader& r, int64_t& n, Error& err) {
  T o{};
  ReadBinaryInto(o, r, n, err);
  return o;
}

// Decodes a whole byte string; trailing bytes are left unread (callers that need the value
// to span the input check `n`).
template <class T>
T ReadBinaryBytes(common::ByteSpan data, Error& err) {
  common::BytesReader r(data);
  int64_t n = 0;
  return ReadBinary<T>(r, n, err);
}

}  // namespace binary
