// The JSON form of the codec: binary::WriteJSON and binary::ReadJSON.
//
// Written compactly from the same field tables as the binary form: fields in declaration
// order, all of them, no whitespace; byte strings as upper-case hex; a value of a type with
// a type byte B as [B,value]; null for an empty interface or reference; times in the layout
// "Mon Jan 02 15:04:05 -0700 2006". The bond transaction's sign bytes embed this output, so
// the writer is exact to the byte.
//
// Reading is lenient about missing and unknown keys and does not stop at the first error: each
// failure replaces the error, and the last one met is returned. Numbers must be integer tokens
// that fit the target type (no fraction, no exponent, no silent truncation): anything else is
// "Invalid number for <type>".
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "engine/binary/json_text.h"
#include "engine/binary/reflect.h"

namespace binary {

// Collects JSON text; the first error recorded wins.
class JSONWriter {
 public:
  std::string out;
  Error err;
};

namespace detail {

template <class T>
void WriteJSONValue(const T& v, JSONWriter& w, FieldOpt opt);
template <class T>
void WriteJSONBody(const T& v, JSONWriter& w, FieldOpt opt);

template <class T>
void WriteJSONValue(const T& v, JSONWriter& w, FieldOpt opt) {
  if (w.err) return;
  if constexpr (IsSharedPtr<T>::value || IsOptional<T>::value) {
    using E =
        typename std::conditional_t<IsSharedPtr<T>::value, IsSharedPtr<T>, IsOptional<T>>::Elem;
    if (!v) {
      w.out.append("null");
      return;
    }
    if constexpr (Interface<E>) {
      const auto* entry = GetInterfaceInfo<E>().ByType(typeid(*v));
      if (entry == nullptr) {
        w.err = common::Errorf("Unexpected type %s.", DemangledName(typeid(*v)).c_str());
        return;
      }
      entry->write_json(*v, w, opt);
    } else {
      WriteJSONValue(*v, w, opt);
    }
  } else {
    uint8_t b = TypeByteOf<T>();
    if (b != 0) {
      w.out.push_back('[');
      w.out.append(std::to_string(b));
      w.out.push_back(',');
    }
    WriteJSONBody(v, w, opt);
    if (b != 0) w.out.push_back(']');
  }
}

template <class T>
void WriteJSONBody(const T& v, JSONWriter& w, FieldOpt opt) {
  if (w.err) return;
  if constexpr (std::is_same_v<T, bool>) {
    w.out.append(v ? "true" : "false");
  } else if constexpr (kIsInt<T>) {
    w.out.append(std::to_string(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    common::Panicf("Unknown field type %s", sizeof(T) == 4 ? "float32" : "float64");
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendJSONString(w.out, v);
  } else if constexpr (kIsBytes<T> || NamedByteString<T>) {
    const common::Bytes* b;
    if constexpr (kIsBytes<T>) {
      b = &v;
    } else {
      b = &v.bytes;
    }
    w.out.push_back('"');
    w.out.append(common::HexUpper(*b));
    w.out.push_back('"');
  } else if constexpr (std::is_same_v<T, common::Time>) {
    w.out.push_back('"');
    w.out.append(FormatTime(v));
    w.out.push_back('"');
  } else if constexpr (IsVector<T>::value) {
    w.out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.out.push_back(',');
      first = false;
      WriteJSONValue(e, w, opt);
    }
    w.out.push_back(']');
  } else if constexpr (Record<T>) {
    w.out.push_back('{');
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          (([&] {
             if (!first) w.out.push_back(',');
             first = false;
             AppendJSONString(w.out, f.json_name);
             w.out.push_back(':');
             WriteJSONValue(v.*(f.ptr), w, f.opt);
           }()),
           ...);
        },
        FieldsOf<T>());
    w.out.push_back('}');
  } else {
    static_assert(kAlwaysFalse<T>, "Unknown field type: this C++ type has no JSON form");
  }
}

// The kind of a generic value, as error messages name it.
std::string JSONKind(const nlohmann::json& g);

template <class T>
constexpr const char* IntTypeName(FieldOpt opt) {
  if constexpr (sizeof(T) == 8) {
    if (opt & kVarint) return std::is_signed_v<T> ? "int" : "uint";
    return std::is_signed_v<T> ? "int64" : "uint64";
  } else if constexpr (sizeof(T) == 4) {
    return std::is_signed_v<T> ? "int32" : "uint32";
  } else if constexpr (sizeof(T) == 2) {
    return std::is_signed_v<T> ? "int16" : "uint16";
  } else {
    return std::is_signed_v<T> ? "int8" : "uint8";
  }
}

// Reads an integer token that fits T exactly; records the error and returns false otherwise.
template <class T>
bool ReadJSONInt(const nlohmann::json& g, T& out, Error& err, FieldOpt opt) {
  if (!g.is_number()) {
    err = common::Errorf("Expected numeric but got type %s", JSONKind(g).c_str());
    return false;
  }
  if constexpr (std::is_unsigned_v<T>) {
    if (g.is_number_integer() && !g.is_number_unsigned() && g.get<int64_t>() < 0) {
      err = common::Errorf("Expected unsigned numeric but got %lld",
                           static_cast<long long>(g.get<int64_t>()));
      return false;
    }
    if (g.is_number_float() && g.get<double>() < 0) {
      err = common::Errorf("Expected unsigned numeric but got %s", g.dump().c_str());
      return false;
    }
  }
  bool ok = false;
  if (g.is_number_unsigned()) {
    uint64_t u = g.get<uint64_t>();
    ok = u <= static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (ok) out = static_cast<T>(u);
  } else if (g.is_number_integer()) {
    int64_t i = g.get<int64_t>();
    if constexpr (std::is_signed_v<T>) {
      ok = i >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
           i <= static_cast<int64_t>(std::numeric_limits<T>::max());
    } else {
      ok = i >= 0 &&
           static_cast<uint64_t>(i) <= static_cast<uint64_t>(std::numeric_limits<T>::max());
    }
    if (ok) out = static_cast<T>(i);
  }
  if (!ok) {
    err = common::Errorf("Invalid number for %s", IntTypeName<T>(opt));
    return false;
  }
  return true;
}

// Splits [B,value]: the type byte and the value. Records the error and returns false when g
// has another shape.
bool ReadByteJSON(const nlohmann::json& g, uint8_t& b, const nlohmann::json*& rest, Error& err);

template <class T>
void ReadJSONValue(T& v, const nlohmann::json& g, Error& err, FieldOpt opt);
template <class T>
void ReadJSONBody(T& v, const nlohmann::json& g, Error& err, FieldOpt opt);

template <class T>
void ReadJSONValue(T& v, const nlohmann::json& g, Error& err, FieldOpt opt) {
  if constexpr (IsSharedPtr<T>::value || IsOptional<T>::value) {
    using E =
        typename std::conditional_t<IsSharedPtr<T>::value, IsSharedPtr<T>, IsOptional<T>>::Elem;
    if constexpr (Interface<E>) {
      const auto& info = GetInterfaceInfo<E>();
      if (!info.IsRegisteredInterface) {
        err = common::Errorf("Cannot read unregistered interface type %s", TypeName<E>().c_str());
        return;
      }
      if (g.is_null()) return;
      uint8_t b;
      const nlohmann::json* rest;
      if (!ReadByteJSON(g, b, rest, err)) return;
      const auto* entry = info.ByByte(b);
      if (entry == nullptr) {
        err = common::Errorf("Byte %X not registered for interface %s", b, TypeName<E>().c_str());
        return;
      }
      v = entry->read_json(g, err, opt);
    } else {
      if (g.is_null()) return;
      if (!v) {
        if constexpr (IsSharedPtr<T>::value) {
          v = std::make_shared<E>();
        } else {
          v.emplace();
        }
      }
      ReadJSONValue(*v, g, err, opt);
    }
  } else {
    if (uint8_t want = TypeByteOf<T>()) {
      uint8_t b;
      const nlohmann::json* rest;
      if (!ReadByteJSON(g, b, rest, err)) return;
      if (b != want) {
        err = common::Errorf("Expected Byte of %X but got %X", want, b);
        return;
      }
      ReadJSONBody(v, *rest, err, opt);
    } else {
      ReadJSONBody(v, g, err, opt);
    }
  }
}

template <class T>
void ReadJSONBody(T& v, const nlohmann::json& g, Error& err, FieldOpt opt) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!g.is_boolean()) {
      err = common::Errorf("Expected boolean but got type %s", JSONKind(g).c_str());
      return;
    }
    v = g.get<bool>();
  } else if constexpr (kIsInt<T>) {
    T out{};
    if (ReadJSONInt(g, out, err, opt)) v = out;
  } else if constexpr (std::is_floating_point_v<T>) {
    common::Panicf("Unknown field type %s", sizeof(T) == 4 ? "float32" : "float64");
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!g.is_string()) {
      err = common::Errorf("Expected string but got type %s", JSONKind(g).c_str());
      return;
    }
    v = g.get_ref<const std::string&>();
  } else if constexpr (kIsBytes<T> || NamedByteString<T>) {
    if (!g.is_string()) {
      err = common::Errorf("Expected string but got type %s", JSONKind(g).c_str());
      return;
    }
    Error herr;
    common::Bytes b = common::HexDecode(g.get_ref<const std::string&>(), herr);
    if (herr) {
      err = herr;
      return;
    }
    if constexpr (kIsBytes<T>) {
      v = std::move(b);
    } else {
      v.bytes = std::move(b);
    }
  } else if constexpr (std::is_same_v<T, common::Time>) {
    if (!g.is_string()) {
      err = common::Errorf("Expected string but got type %s", JSONKind(g).c_str());
      return;
    }
    Error terr;
    common::Time t = ParseTime(g.get_ref<const std::string&>(), terr);
    if (terr) {
      err = terr;
      return;
    }
    v = t;
  } else if constexpr (IsVector<T>::value) {
    if (!g.is_array()) {
      err = common::Errorf("Expected array of []%s but got type %s",
                           TypeName<typename IsVector<T>::Elem>().c_str(), JSONKind(g).c_str());
      return;
    }
    T out(g.size());
    for (size_t i = 0; i < g.size(); ++i) ReadJSONValue(out[i], g[i], err, opt);
    v = std::move(out);
  } else if constexpr (Record<T>) {
    if (!g.is_object()) {
      err = common::Errorf("Expected map but got type %s", JSONKind(g).c_str());
      return;
    }
    Error mine;
    std::apply(
        [&](const auto&... f) {
          (([&] {
             auto it = g.find(std::string(f.json_name));
             if (it != g.end()) ReadJSONValue(v.*(f.ptr), *it, mine, f.opt);
           }()),
           ...);
        },
        FieldsOf<T>());
    if (mine) {
      err = mine;
    } else if constexpr (requires { v.AfterDecode(); }) {
      if (Error e = v.AfterDecode()) err = e;
    }
  } else {
    static_assert(kAlwaysFalse<T>, "Unknown field type: this C++ type has no JSON form");
  }
}

}  // namespace detail

// Appends o's JSON form to w.out (a top-level reference writes the value it refers to).
template <class T>
void WriteJSONTo(const T& o, JSONWriter& w) {
  detail::WriteJSONValue(o, w, kNone);
}

// Writes o's JSON form to the sink under the count-and-error convention.
template <class T>
void WriteJSON(const T& o, Writer& sink, int64_t& n, Error& err) {
  if (err) return;
  JSONWriter w;
  WriteJSONTo(o, w);
  if (w.err) {
    err = w.err;
    return;
  }
  WriteTo(reinterpret_cast<const uint8_t*>(w.out.data()), w.out.size(), sink, n, err);
}

// Reads a parsed value into o (a reference is filled in place or made).
template <class T>
void ReadJSONObject(T& o, const nlohmann::json& g, Error& err) {
  if constexpr (detail::IsSharedPtr<T>::value) {
    using E = typename detail::IsSharedPtr<T>::Elem;
    if constexpr (!Interface<E>) {
      if (g.is_null()) return;
      if (!o) o = std::make_shared<E>();
      detail::ReadJSONValue(*o, g, err, kNone);
      return;
    }
  }
  detail::ReadJSONValue(o, g, err, kNone);
}

// Parses text; a parse failure replaces err and leaves o unchanged.
bool ParseJSON(std::string_view text, nlohmann::json& out, Error& err);

template <class T>
void ReadJSONInto(T& o, std::string_view text, Error& err) {
  nlohmann::json g;
  if (!ParseJSON(text, g, err)) return;
  ReadJSONObject(o, g, err);
}

template <class T>
T ReadJSON(std::string_view text, Error& err) {
  T o{};
  ReadJSONInto(o, text, err);
  return o;
}

}  // namespace binary
