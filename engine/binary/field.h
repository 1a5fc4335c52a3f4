// Field tables: how a record tells the codec what it is made of.
//
// C++ has no reflection, so every record that the binary or JSON codec handles declares one
// table of its encoded fields, in declaration order, in a static member function:
//
//   struct Vote {
//     int64_t Height = 0;
//     ...
//     static constexpr std::string_view kTypeName = "types.Vote";
//     static constexpr auto Fields() {
//       return std::make_tuple(binary::Field("height", &Vote::Height, binary::kVarint),
//                              binary::Field("round", &Vote::Round, binary::kVarint), ...);
//     }
//   };
//
// The first argument is the field's JSON name, exactly as written in the JSON form. Both the
// binary codec and the JSON codec walk this one table, so the two forms cannot drift apart.
// Members left out of the table (memoised hashes, locks, caches) are not encoded.
//
// Wire kinds. The C++ type of a member decides its kind: bool, int8..int64, uint8..uint64,
// std::string (text), common::Bytes (byte string), common::Time, std::vector<E> (list),
// std::shared_ptr<E> / std::optional<E> (reference: 0x00 null, 0x01 present unless E has a type
// byte), std::shared_ptr<I> where I is an Interface base (below), or another
// record with Fields(). A 64-bit member is written in 8 bytes (amounts, fees) unless the field
// carries binary::kVarint, which writes it as Varint/Uvarint: that is the form of every
// native-width integer (heights, rounds, indices, counts, sequences). On x86-64 uint64_t and
// unsigned long are one type, so the kind must come from the table, never from overloading.
// kVarint on a list applies to its elements.
//
// A named byte-string type (keys, signatures) declares `static constexpr bool kIsByteString =
// true` and a member `common::Bytes bytes`; the codec writes it as a byte string.
//
// Optional hook: a record may define `common::Error AfterDecode()`; both readers call it after
// the record's fields were read without error and record the error it returns. It is how a
// record refuses shapes that decode but must not exist (a bit array whose word count does not
// match its bit count, a transaction with an absent input).
//
// A type of a module below the codec cannot name binary::Field. Its table is given instead
// by a specialization of binary::RecordFields next to the codec (bit_array_fields.h), with
// the same two members:
//
//   template <>
//   struct RecordFields<common::BitArray> {
//     static constexpr std::string_view kTypeName = "common.BitArray";
//     static constexpr auto Fields() { return std::make_tuple(...); }
//   };
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace binary {

enum FieldOpt : uint8_t { kNone = 0, kVarint = 1 };

template <class R, class M>
struct FieldDesc {
  using Record = R;
  using Member = M;
  std::string_view json_name;
  M R::*ptr;
  FieldOpt opt;
};

template <class R, class M>
constexpr FieldDesc<R, M> Field(std::string_view json_name, M R::*ptr, FieldOpt opt = kNone) {
  return FieldDesc<R, M>{json_name, ptr, opt};
}

// The field table of a type that cannot declare its own; see above.
template <class T>
struct RecordFields;

// True when T declares a field table, or one is given for it.
template <class T>
concept Record = requires {
  T::Fields();
}
|| requires { RecordFields<T>::Fields(); };

// The field table of a Record.
template <Record T>
constexpr auto FieldsOf() {
  if constexpr (requires { T::Fields(); }) {
    return T::Fields();
  } else {
    return RecordFields<T>::Fields();
  }
}

// True when T is a named byte-string type.
template <class T>
concept NamedByteString = requires(T t) {
  requires T::kIsByteString;
  t.bytes;
};

// True when T is the base of a polymorphic interface (its values travel as
// std::shared_ptr<T> with a registered type byte per concrete type). The base declares
//   static constexpr std::string_view kInterfaceName = "types.Tx";
//   using InterfaceType = Tx;
// The alias tells the base from its concrete types, which inherit both names.
template <class T>
concept Interface = requires {
  T::kInterfaceName;
  typename T::InterfaceType;
}
&&std::is_same_v<typename T::InterfaceType, T>;

}  // namespace binary
