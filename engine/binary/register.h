// Registration of interfaces and their concrete types.
//
//   binary::RegisterInterface<types::Tx>({
//       binary::ConcreteType<types::SendTx>(0x01),
//       binary::ConcreteType<types::CallTx>(0x02), ...});
//
// Called only from the start-up function, before any thread reads or writes a value. The same
// concrete type may serve several interfaces, always with one byte; distinct interfaces
// number their types independently.
#pragma once

#include <initializer_list>
#include <memory>

#include "engine/binary/json.h"
#include "engine/binary/reflect.h"
#include "engine/binary/registry.h"

namespace binary {

// A registration entry: concrete type C under byte b, with the functions that move it.
template <class C>
struct ConcreteTypeEntry {
  uint8_t Byte;
};
template <class C>
constexpr ConcreteTypeEntry<C> ConcreteType(uint8_t b) {
  return ConcreteTypeEntry<C>{b};
}

namespace detail {
template <class I, class C>
InterfaceEntry<I> MakeEntry(uint8_t b) {
  InterfaceEntry<I> e;
  e.byte = b;
  e.type = typeid(C);
  e.type_name = TypeName<C>();
  e.write_binary = [](const I& v, Writer& w, int64_t& n, Error& err, FieldOpt opt) {
    WriteValue(static_cast<const C&>(v), w, n, err, opt);
  };
  e.read_binary = [](Reader& r, int64_t& n, Error& err, FieldOpt opt) -> std::shared_ptr<I> {
    auto c = std::make_shared<C>();
    ReadBody(*c, r, n, err, opt);
    return c;
  };
  e.write_json = [](const I& v, JSONWriter& w, FieldOpt opt) {
    WriteJSONValue(static_cast<const C&>(v), w, opt);
  };
  e.read_json = [](const nlohmann::json& g, Error& err, FieldOpt opt) -> std::shared_ptr<I> {
    auto c = std::make_shared<C>();
    ReadJSONValue(*c, g, err, opt);
    return c;
  };
  return e;
}

template <class I, class C>
void RegisterOne(InterfaceInfo<I>& info, uint8_t b) {
  SetByteForType<C>(b);
  if (b == 0x00) common::Panicf("Byte of 0x00 is reserved for nil (%s)", TypeName<C>().c_str());
  if (const auto* prev = info.ByByte(b))
    common::Panicf("Duplicate Byte for type %s and %s", TypeName<C>().c_str(),
                   prev->type_name.c_str());
  info.entries.push_back(MakeEntry<I, C>(b));
}
}  // namespace detail

// Registers interface I with its concrete types, replacing an earlier registration of I.
// Aborts on a reused, reserved or conflicting byte.
template <class I, class... Cs>
InterfaceInfo<I>& RegisterInterface(ConcreteTypeEntry<Cs>... entries) {
  static_assert((std::is_base_of_v<I, Cs> && ...), "a concrete type must derive from I");
  InterfaceInfo<I> info;
  info.IsRegisteredInterface = true;
  (detail::RegisterOne<I, Cs>(info, entries.Byte), ...);
  auto& slot = GetInterfaceInfo<I>();
  slot = std::move(info);
  return slot;
}

}  // namespace binary
