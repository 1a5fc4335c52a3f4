/*
 * Pins down the binary and JSON forms of a bit array, alone and behind a reference field, and
 * checks that decoding refuses arrays whose word count does not fit their bit count.
 */
#include "engine/binary/bit_array_fields.h"

#include <gtest/gtest.h>

#include "engine/binary/binary.h"

namespace binary {
namespace {

using common::BitArray;
using common::Bytes;
using common::Error;

TEST(BitArrayFields, WireFormsAndRefusedShapes) {
  auto b3 = common::NewBitArray(3);
  b3->SetIndex(0, true);
  // 0103 is the bit count 3, 0101 the word count 1, and the last eight bytes are the word, whose
  // lowest bit is index 0.
  EXPECT_EQ(common::HexUpper(BinaryBytes(*b3)), "010301010000000000000001");
  EXPECT_EQ(JSONString(*b3), "{\"bits\":3,\"elems\":[1]}");
  Error err;
  auto back = ReadBinaryBytes<BitArray>(BinaryBytes(*b3), err);
  ASSERT_FALSE(err);
  EXPECT_EQ(back.Bits, 3u);
  EXPECT_TRUE(back.GetIndex(0));
  EXPECT_FALSE(back.GetIndex(1));
  // 5 is binary 101, so indexes 0 and 2 are set.
  auto fromJSON = ReadJSON<BitArray>("{\"bits\":3,\"elems\":[5]}", err);
  ASSERT_FALSE(err);
  EXPECT_TRUE(fromJSON.GetIndex(2));
  EXPECT_EQ(TypeName<BitArray>(), "common.BitArray");

  // A reference field to an array: 0x01 marks it present, 0x00 absent.
  struct Holder {
    std::shared_ptr<BitArray> BA;
    static constexpr auto Fields() { return std::make_tuple(Field("ba", &Holder::BA)); }
  };
  Holder h{b3};
  EXPECT_EQ(common::HexUpper(BinaryBytes(h)), "01010301010000000000000001");
  EXPECT_EQ(common::HexUpper(BinaryBytes(Holder{})), "00");

  const char* bad[] = {
      "0103"
      "00",  // 3 bits, no words
      "0103"
      "02"
      "0000000000000000"
      "0000000000000000",  // 3 bits, two words
      "0441000000"
      "00",  // 2^32 + ... bits, beyond the bound
  };
  // A fresh error for each input, so one refusal cannot stand in for the next.
  for (const char* hex : bad) {
    Error e;
    Bytes b = common::HexDecode(hex, e);
    ASSERT_FALSE(e);
    ReadBinaryBytes<BitArray>(b, e);
    EXPECT_TRUE(e) << hex;
  }
  Error je;
  // 65 bits need two 64-bit words; one is given.
  ReadJSON<BitArray>("{\"bits\":65,\"elems\":[1]}", je);
  EXPECT_TRUE(je);
}

}  // namespace
}  // namespace binary
