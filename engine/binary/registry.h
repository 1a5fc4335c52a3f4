// The type registry: type bytes of concrete types and the concrete types of each interface.
//
// Registration runs once, from the explicit start-up function, before any thread encodes or
// decodes; afterwards the registry is only read. Type bytes live in one slot per C++ type
// (TypeByteSlot<T>), so the codec finds a record's byte without a lookup.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "engine/binary/field.h"
#include "engine/common/error.h"
#include "engine/common/io.h"

namespace binary {

using common::Error;
using common::Reader;
using common::Writer;

// The type byte of T; 0x00 means none.
template <class T>
uint8_t& TypeByteSlot() {
  static uint8_t b = 0;
  return b;
}

// The module and name of T as messages show it (types.SendTx): T::kTypeName (or that of its
// RecordFields) when declared, otherwise the demangled C++ name.
std::string DemangledName(const std::type_info& ti);
template <class T>
std::string TypeName() {
  if constexpr (requires { T::kTypeName; }) {
    return std::string(T::kTypeName);
  } else if constexpr (requires { RecordFields<T>::kTypeName; }) {
    return std::string(RecordFields<T>::kTypeName);
  } else if constexpr (Interface<T>) {
    return std::string(T::kInterfaceName);
  } else {
    return DemangledName(typeid(T));
  }
}

class JSONWriter;  // json.h

// One concrete type of an interface I, with the functions that write and read it. The
// functions are filled by ConcreteType<C> in register.h.
template <class I>
struct InterfaceEntry {
  uint8_t byte = 0;
  std::type_index type = typeid(void);
  std::string type_name;
  // Writes the type byte and the content of a value whose dynamic type is this entry's.
  void (*write_binary)(const I& v, Writer& w, int64_t& n, Error& err, FieldOpt opt) = nullptr;
  // Reads the content after the type byte (already consumed).
  std::shared_ptr<I> (*read_binary)(Reader& r, int64_t& n, Error& err, FieldOpt opt) = nullptr;
  void (*write_json)(const I& v, JSONWriter& w, FieldOpt opt) = nullptr;
  // Reads the whole [B,value] form.
  std::shared_ptr<I> (*read_json)(const nlohmann::json& g, Error& err, FieldOpt opt) = nullptr;
};

template <class I>
struct InterfaceInfo {
  bool IsRegisteredInterface = false;
  std::vector<InterfaceEntry<I>> entries;

  const InterfaceEntry<I>* ByByte(uint8_t b) const {
    for (const auto& e : entries)
      if (e.byte == b) return &e;
    return nullptr;
  }
  const InterfaceEntry<I>* ByType(const std::type_info& ti) const {
    std::type_index t(ti);
    for (const auto& e : entries)
      if (e.type == t) return &e;
    return nullptr;
  }
};

template <class I>
InterfaceInfo<I>& GetInterfaceInfo() {
  static InterfaceInfo<I> info;
  return info;
}

// Gives T the byte b. Throws Panic "Type %v already registered with type byte %X" when T has
// another non-zero byte.
template <class T>
void SetByteForType(uint8_t b) {
  uint8_t& slot = TypeByteSlot<T>();
  if (slot != 0 && slot != b)
    common::Panicf("Type %s already registered with type byte %X", TypeName<T>().c_str(), b);
  slot = b;
}

}  // namespace binary
