// The codec's field table for common::BitArray, which sits below the codec and so cannot
// declare its own. Its wire form is part of the peer protocol: Bits as a Uvarint, then the
// word count and each 64-bit word big-endian; in JSON {"bits":N,"elems":[...]}. The decoders
// run BitArray::AfterDecode, which refuses shapes no local array has.
#pragma once

#include <string_view>
#include <tuple>

#include "engine/binary/field.h"
#include "engine/common/bit_array.h"

namespace binary {

template <>
struct RecordFields<common::BitArray> {
  static constexpr std::string_view kTypeName = "common.BitArray";
  static constexpr auto Fields() {
    return std::make_tuple(Field("bits", &common::BitArray::Bits, kVarint),
                           Field("elems", &common::BitArray::Elems));
  }
};

}  // namespace binary
