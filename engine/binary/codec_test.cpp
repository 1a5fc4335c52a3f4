/*
 * Fixes the codec's exact output and error texts: type bytes, references, lists, JSON, the tagged
 * primitive codec and the digest writer. Small record types defined here stand for each kind of
 * field, and the CodecTest fixture registers the polymorphic ones before its tests run. Expected
 * bytes are written as hex literals, and many tests encode, compare and decode again. The
 * registration-error test uses interfaces of its own, because type bytes are kept per type for the
 * whole process. An Error that has been set is replaced by a new one before a check that depends
 * on it being clear.
 */
#include <gtest/gtest.h>

#include <limits>

#include "engine/binary/binary.h"
#include "engine/binary/register.h"

namespace binary {
namespace {

using common::Bytes;

// A malformed literal is reported as a test failure, but the test goes on with whatever was
// decoded.
Bytes H(std::string_view hex) {
  Error err;
  Bytes b = common::HexDecode(hex, err);
  EXPECT_FALSE(err) << hex;
  return b;
}

// A polymorphic interface with two registered records.
struct Shape {
  using InterfaceType = Shape;
  static constexpr std::string_view kInterfaceName = "test.Shape";
  virtual ~Shape() = default;
};
// Registered under 0x01. Radius has the variable-length form, so 300 is written as 02 01 2C: the
// byte count, then 0x012C.
struct Circle : Shape {
  int64_t Radius = 0;
  Bytes Tag;
  static constexpr std::string_view kTypeName = "test.Circle";
  static constexpr auto Fields() {
    return std::make_tuple(Field("radius", &Circle::Radius, kVarint), Field("tag", &Circle::Tag));
  }
};
// Registered under 0x11, which JSON shows in decimal as 17. Side has no varint option and takes
// four bytes.
struct Square : Shape {
  uint32_t Side = 0;
  static constexpr std::string_view kTypeName = "test.Square";
  static constexpr auto Fields() { return std::make_tuple(Field("side", &Square::Side)); }
};
struct Triangle : Shape {  // never registered
  static constexpr auto Fields() { return std::make_tuple(); }
};

// A named byte-string type registered as a concrete key type.
struct Key {
  using InterfaceType = Key;
  static constexpr std::string_view kInterfaceName = "test.Key";
  virtual ~Key() = default;
};
// Has no field table: with kIsByteString set, the codec treats bytes as the whole value, a
// length-prefixed string in binary and a hex string in JSON.
struct KeyEd : Key {
  static constexpr bool kIsByteString = true;
  static constexpr std::string_view kTypeName = "test.KeyEd";
  Bytes bytes;
};

// Not registered with any interface, so behind a reference it is preceded by a presence byte, not
// by a type byte of its own.
struct Inner {
  int8_t A = 0;
  std::string B;
  static constexpr auto Fields() {
    return std::make_tuple(Field("a", &Inner::A), Field("b", &Inner::B));
  }
};

// A dozen mixed fields, every wire kind.
struct Mixed {
  bool Flag = false;
  int16_t Small = 0;
  uint32_t Medium = 0;
  uint64_t Amount = 0;
  // Takes the varint option while Amount above does not, so both the variable-length and the fixed
  // eight-byte integer forms occur in one record.
  int64_t Height = 0;
  uint64_t Count = 0;
  std::string Name;
  Bytes Data;
  common::Time When;
  std::vector<int64_t> Rounds;
  std::shared_ptr<Inner> Ref;
  // The member has the same name as the type and hides it within Mixed, so the type is spelled
  // with its namespace here and in Shapes.
  std::shared_ptr<binary::Shape> Shape;
  KeyEd PubKey;
  std::vector<std::shared_ptr<::binary::Shape>> Shapes;
  static constexpr std::string_view kTypeName = "test.Mixed";
  static constexpr auto Fields() {
    return std::make_tuple(Field("flag", &Mixed::Flag), Field("small", &Mixed::Small),
                           Field("medium", &Mixed::Medium), Field("amount", &Mixed::Amount),
                           Field("height", &Mixed::Height, kVarint),
                           Field("count", &Mixed::Count, kVarint), Field("name", &Mixed::Name),
                           Field("data", &Mixed::Data), Field("when", &Mixed::When),
                           Field("rounds", &Mixed::Rounds, kVarint), Field("ref", &Mixed::Ref),
                           Field("shape", &Mixed::Shape), Field("pub_key", &Mixed::PubKey),
                           Field("shapes", &Mixed::Shapes));
  }
};

// Compiles as a record, but the binary writer refuses the double at run time.
struct WithFloat {
  double X = 0;
  static constexpr auto Fields() { return std::make_tuple(Field("x", &WithFloat::X)); }
};

// The list comes last, so a stream can be cut off inside it after the other two fields have been
// read in full.
struct Ints {
  bool B = false;
  int32_t I = 0;
  std::vector<Inner> L;
  static constexpr auto Fields() {
    return std::make_tuple(Field("b", &Ints::B), Field("i", &Ints::I), Field("l", &Ints::L));
  }
};

// Two plain fields, enough to show how JSON reading treats missing, misnamed and wrongly typed
// members.
struct AB {
  int64_t a = 0;
  uint8_t b = 0;
  static constexpr auto Fields() { return std::make_tuple(Field("a", &AB::a), Field("b", &AB::b)); }
};

// Tests that touch Shape or Key must use this fixture, since their type bytes exist only after
// SetUpTestSuite has run. It runs once, before the first test of the suite.
class CodecTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterInterface<Shape>(ConcreteType<Circle>(0x01), ConcreteType<Square>(0x11));
    RegisterInterface<Key>(ConcreteType<KeyEd>(0x01));
  }
};

template <class T>
Bytes Enc(const T& v) {
  return BinaryBytes(v);
}

// Decodes from the start of b and hands back the number of bytes consumed when n is given. Bytes
// left over are not an error here, so a test that cares must compare the count with the size
// itself.
template <class T>
T Dec(const Bytes& b, Error& err, int64_t* n = nullptr) {
  common::BytesReader r(b);
  int64_t count = 0;
  T v = ReadBinary<T>(r, count, err);
  if (n) *n = count;
  return v;
}

TEST_F(CodecTest, TypeByteAtEveryPlace) {
  auto c = std::make_shared<Circle>();
  c->Radius = 300;
  c->Tag = H("AB");
  std::shared_ptr<Shape> iface = c;
  // Type byte 01, then radius 300 as 02 01 2C, then the one-byte tag as 01 01 AB: its length in
  // two bytes, then AB.
  Bytes want =
      H("01"
        "02012C"
        "0101AB");
  // The same object gives the same bytes whether it is passed as an interface, a plain record or a
  // reference to the record.
  EXPECT_EQ(Enc(iface), want);
  EXPECT_EQ(Enc(*c), want);
  EXPECT_EQ(Enc(c), want);
  // Null is the single byte 00, which is why no type may be registered under that byte.
  EXPECT_EQ(Enc(std::shared_ptr<Shape>()), H("00"));
  EXPECT_EQ(Enc(std::shared_ptr<Circle>()), H("00"));

  // As a list element and as a field, the byte is written too.
  std::vector<std::shared_ptr<Shape>> list{iface, std::make_shared<Square>()};
  // 0102 is the element count 2. The Circle follows as above, then the Square as 11 and four zero
  // bytes for Side.
  EXPECT_EQ(Enc(list), H("0102"
                         "0102012C0101AB"
                         "1100000000"));
  Error err;
  auto back = Dec<std::vector<std::shared_ptr<Shape>>>(Enc(list), err);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(back.size(), 2u);
  // The interface pointer alone does not tell which type was built, so the cast is the check that
  // byte 01 chose Circle.
  auto* bc = dynamic_cast<Circle*>(back[0].get());
  ASSERT_NE(bc, nullptr);
  EXPECT_EQ(bc->Radius, 300);
  EXPECT_EQ(bc->Tag, H("AB"));
  EXPECT_NE(dynamic_cast<Square*>(back[1].get()), nullptr);

  // Reading the interface at top level, and the concrete type directly.
  auto s = Dec<std::shared_ptr<Shape>>(want, err);
  ASSERT_FALSE(err);
  EXPECT_EQ(dynamic_cast<Circle&>(*s).Radius, 300);
  // A concrete target does not make the type byte optional: the reader expects the leading 01 and
  // consumes it.
  auto direct = Dec<Circle>(want, err);
  EXPECT_FALSE(err);
  EXPECT_EQ(direct.Radius, 300);
  auto viaRef = Dec<std::shared_ptr<Circle>>(want, err);
  EXPECT_FALSE(err);
  EXPECT_EQ(viaRef->Radius, 300);
}

TEST_F(CodecTest, RegisteredByteStringCarriesItsByte) {
  KeyEd k;
  k.bytes = H("A1A2A3");
  EXPECT_EQ(Enc(k), H("010103A1A2A3"));
  std::shared_ptr<Key> ik = std::make_shared<KeyEd>(k);
  EXPECT_EQ(Enc(ik), H("010103A1A2A3"));
  // The hash covers the type byte and the length as well as the key bytes.
  EXPECT_EQ(BinaryRipemd160(k), Ripemd160(H("010103A1A2A3")));
  EXPECT_EQ(JSONString(k), "[1,\"A1A2A3\"]");
  EXPECT_EQ(JSONString(ik), "[1,\"A1A2A3\"]");
}

TEST_F(CodecTest, ReferenceToUnregisteredRecord) {
  // One element, and 00 marks it as null.
  EXPECT_EQ(Enc(std::vector<std::shared_ptr<Inner>>{nullptr}), H("010100"));
  auto in = std::make_shared<Inner>();
  in->A = -1;
  in->B = "x";
  // Count 1, presence byte 01, A as FF for -1, then B as length 1 and 78 for "x".
  EXPECT_EQ(Enc(std::vector<std::shared_ptr<Inner>>{in}), H("0101"
                                                            "01"
                                                            "FF"
                                                            "010178"));
  Error err;
  // The presence byte is 07 instead of 01 and the element still reads as present, so this reader
  // is looser than the one for registered types.
  auto back = Dec<std::vector<std::shared_ptr<Inner>>>(H("010107FF010178"), err);
  ASSERT_FALSE(err);
  ASSERT_TRUE(back[0]);
  EXPECT_EQ(back[0]->B, "x");
  auto null = Dec<std::vector<std::shared_ptr<Inner>>>(H("010100"), err);
  EXPECT_FALSE(null[0]);
}

TEST_F(CodecTest, ReadErrors) {
  struct C {
    const char* hex;
    const char* err;
    int64_t consumed;
  } ifaceCases[] = {
      {"15", "Unexpected type byte 15 for type test.Shape", 1},
      {"", "EOF", 0},
      {"0102", "EOF", 2},
      {"010201", "unexpected EOF", 3},
  };
  // The last two inputs declare a two-byte radius. With neither byte there the error is plain EOF
  // after 2 bytes; with one of them there it is "unexpected EOF" after 3.
  for (const auto& c : ifaceCases) {
    Error err;
    int64_t n = 0;
    Dec<std::shared_ptr<Shape>>(H(c.hex), err, &n);
    EXPECT_EQ(err.Message(), c.err) << c.hex;
    // The count includes bytes read before the failure, even the type byte that was refused.
    EXPECT_EQ(n, c.consumed) << c.hex;
  }
  Error err;
  // A concrete target accepts its own byte alone, so 02 is refused although the rest would be a
  // valid Circle.
  Dec<Circle>(H("020100"), err);
  EXPECT_EQ(err.Message(), "Expected Byte of 1 but got 2");
  // The codec keeps the first error and does nothing once one is set, so an old error would hide
  // the result of the next read.
  err = Error();
  Dec<std::shared_ptr<Circle>>(H("110100"), err);
  EXPECT_EQ(err.Message(), "Expected Byte of 1 but got 11");
  err = Error();
  Dec<Circle>(Bytes(), err);
  EXPECT_EQ(err.Message(), "EOF");

  // Writing a concrete type the interface does not know.
  common::BufferWriter w;
  int64_t n = 0;
  err = Error();
  // The failure comes back through err instead of a throw, and before anything reaches the writer.
  WriteBinary(std::shared_ptr<Shape>(std::make_shared<Triangle>()), w, n, err);
  // Triangle declares no kTypeName, so the message shows its qualified C++ name, with dots between
  // the parts.
  EXPECT_EQ(err.Message(), "Unexpected type binary.(anonymous namespace).Triangle.");
  EXPECT_TRUE(w.bytes().empty());
}

TEST_F(CodecTest, KindsAndChunkedLists) {
  Error err;
  // 02 reads as true for the bool, FFFFFFFF is -1 as a 32-bit integer, and 00 is an empty list.
  Ints v = Dec<Ints>(H("02FFFFFFFF00"), err);
  ASSERT_FALSE(err);
  EXPECT_TRUE(v.B);
  EXPECT_EQ(v.I, -1);

  // 3000 elements declared, the stream ends inside the second chunk: the list is unchanged.
  Bytes data =
      H("0100000001"
        "020BB8");
  // Each pair of bytes is one complete Inner: A is 7 and 00 is an empty B. 1500 pairs supply half
  // of the declared 3000 (0x0BB8), so the data ends exactly between two elements and the error is
  // plain EOF.
  for (int i = 0; i < 1500; ++i) {
    data.push_back(0x07);
    data.push_back(0x00);
  }
  // Starts with a recognisable element, so a list that was cleared or partly filled by the failed
  // read would show.
  Ints pre;
  pre.L = {Inner{5, "keep"}};
  common::BytesReader r(data);
  int64_t n = 0;
  ReadBinaryInto(pre, r, n, err);
  EXPECT_EQ(err.Message(), "EOF");
  ASSERT_EQ(pre.L.size(), 1u);
  EXPECT_EQ(pre.L[0].B, "keep");

  // The inner catch compares the text and throws again, so that EXPECT_THROW can also check the
  // exception's type.
  EXPECT_THROW(
      {
        try {
          Enc(WithFloat{});
        } catch (const common::Panic& p) {
          EXPECT_STREQ(p.what(), "Unknown field type float64");
          throw;
        }
      },
      common::Panic);
}

// Separate from Shape and Key, so the refused registrations below leave the types used by
// CodecTest alone.
struct RegIface {
  using InterfaceType = RegIface;
  static constexpr std::string_view kInterfaceName = "test.Iface";
  virtual ~RegIface() = default;
};
struct RegOther {
  using InterfaceType = RegOther;
  static constexpr std::string_view kInterfaceName = "test.Other";
  virtual ~RegOther() = default;
};
// Implements both interfaces, which lets the test ask for a second, different type byte for one
// type.
struct RegA : RegIface, RegOther {
  static constexpr std::string_view kTypeName = "test.A";
  static constexpr auto Fields() { return std::make_tuple(); }
};
struct RegB : RegIface {
  static constexpr std::string_view kTypeName = "test.B";
  static constexpr auto Fields() { return std::make_tuple(); }
};

// The steps build on each other and must stay in this order: the third expects RegA to hold the
// 0x05 it was given in the second.
TEST(Registry, RegistrationErrors) {
  // Returns the Panic text, or "no panic" when f finishes, so a registration that is wrongly
  // accepted shows up as a plain text mismatch.
  auto msg = [](auto&& f) {
    try {
      f();
    } catch (const common::Panic& p) {
      return std::string(p.what());
    }
    return std::string("no panic");
  };
  EXPECT_EQ(msg([] { RegisterInterface<RegIface>(ConcreteType<RegB>(0x00)); }),
            "Byte of 0x00 is reserved for nil (test.B)");
  // Puts RegB's type byte back to 0, so the first attempt cannot influence the next registration.
  TypeByteSlot<RegB>() = 0;
  EXPECT_EQ(
      msg([] { RegisterInterface<RegIface>(ConcreteType<RegA>(0x05), ConcreteType<RegB>(0x05)); }),
      "Duplicate Byte for type test.B and test.A");
  // A now holds 0x05: another interface may not give it a different byte.
  EXPECT_EQ(msg([] { RegisterInterface<RegOther>(ConcreteType<RegA>(0x06)); }),
            "Type test.A already registered with type byte 6");
  // Reading an interface that was never registered.
  Error err;
  Bytes one = {0x01};
  common::BytesReader r(one);
  int64_t n = 0;
  // RegOther is still unregistered, because its only registration was the one refused just above.
  ReadBinary<std::shared_ptr<RegOther>>(r, n, err);
  EXPECT_EQ(err.Message(), "Cannot read unregistered interface type test.Other");
}

// Values sit at the edges of their forms: the largest uint64, a negative varint, one of 2^40, text
// that JSON must escape, and a list with a null in it. The time is a whole number of seconds,
// since the JSON layout would drop a fraction.
Mixed SampleMixed() {
  Mixed m;
  m.Flag = true;
  m.Small = -2;
  m.Medium = 70000;
  m.Amount = std::numeric_limits<uint64_t>::max();
  m.Height = -300;
  m.Count = 1ull << 40;
  m.Name = "a<b&c\n";
  m.Data = H("0AFF");
  m.When = common::Time::FromUnixNano(1700000000000000000);
  m.When.offset = -7 * 3600;
  m.Rounds = {0, 1, -1};
  m.Ref = std::make_shared<Inner>(Inner{3, "in"});
  auto sq = std::make_shared<Square>();
  sq->Side = 9;
  m.Shape = sq;
  m.PubKey.bytes = H("0102");
  m.Shapes = {nullptr, sq};
  return m;
}

// Returns void because the ASSERT macros need that. A failed ASSERT leaves only this helper, and
// the calling test continues.
void ExpectSame(const Mixed& a, const Mixed& b) {
  EXPECT_EQ(a.Flag, b.Flag);
  EXPECT_EQ(a.Small, b.Small);
  EXPECT_EQ(a.Medium, b.Medium);
  EXPECT_EQ(a.Amount, b.Amount);
  EXPECT_EQ(a.Height, b.Height);
  EXPECT_EQ(a.Count, b.Count);
  EXPECT_EQ(a.Name, b.Name);
  EXPECT_EQ(a.Data, b.Data);
  EXPECT_EQ(a.When, b.When);
  EXPECT_EQ(a.Rounds, b.Rounds);
  // Must come before the next line, which would otherwise dereference a null pointer.
  ASSERT_TRUE(b.Ref);
  EXPECT_EQ(a.Ref->B, b.Ref->B);
  ASSERT_TRUE(b.Shape);
  EXPECT_EQ(dynamic_cast<Square&>(*b.Shape).Side, 9u);
  EXPECT_EQ(a.PubKey.bytes, b.PubKey.bytes);
  ASSERT_EQ(b.Shapes.size(), 2u);
  EXPECT_FALSE(b.Shapes[0]);
  EXPECT_TRUE(b.Shapes[1]);
}

TEST_F(CodecTest, MixedRecordRoundTrips) {
  Mixed m = SampleMixed();
  Bytes bin = Enc(m);
  Error err;
  int64_t n = 0;
  Mixed back = Dec<Mixed>(bin, err, &n);
  ASSERT_FALSE(err) << err.Message();
  // Equal counts show that the decoder consumed the whole encoding and left no bytes behind.
  EXPECT_EQ(n, static_cast<int64_t>(bin.size()));
  ExpectSame(m, back);
  // Encoding again also covers what ExpectSame does not compare, such as Ref->A.
  EXPECT_EQ(Enc(back), bin);

  std::string js = JSONString(m);
  // Members follow the order of Fields(). Polymorphic values are pairs of type byte and content,
  // so Square's 0x11 appears as 17, and the null list element is written as null. The time is
  // 22:13:20 UTC shown seven hours earlier.
  EXPECT_EQ(js,
            "{\"flag\":true,\"small\":-2,\"medium\":70000,\"amount\":18446744073709551615,"
            "\"height\":-300,\"count\":1099511627776,\"name\":\"a\\u003cb\\u0026c\\n\","
            "\"data\":\"0AFF\",\"when\":\"Tue Nov 14 15:13:20 -0700 2023\",\"rounds\":[0,1,-1],"
            "\"ref\":{\"a\":3,\"b\":\"in\"},\"shape\":[17,{\"side\":9}],\"pub_key\":[1,\"0102\"],"
            "\"shapes\":[null,[17,{\"side\":9}]]}");
  Mixed jback = ReadJSON<Mixed>(js, err);
  ASSERT_FALSE(err) << err.Message();
  ExpectSame(m, jback);
  // ExpectSame looks at When only through ==, so the offset carried by the text as -0700 gets a
  // check of its own.
  EXPECT_EQ(jback.When.offset, -7 * 3600);
  EXPECT_EQ(BinarySha256(m), Sha256(bin));
}

TEST(JSONText, Escaping) {
  struct C {
    std::string in;
    const char* out;
  } cases[] = {
      {"a<b&c", "\"a\\u003cb\\u0026c\""},
      {"x>y", "\"x\\u003ey\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"\xff"
       "a",
       "\"\\ufffda\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // an encoded surrogate is not UTF-8
      {"\xc3", "\"\\ufffd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JSONText, TimeLayout) {
  // 1.5 seconds after the Unix epoch. Seven hours back from 00:00:01 is 17:00:01 on the last day
  // of 1969.
  common::Time t = common::Time::FromUnixNano(1500000000);
  t.offset = -7 * 3600;
  EXPECT_EQ(FormatTime(t), "Wed Dec 31 17:00:01 -0700 1969");
  // A default Time is the start of year 1, not the Unix epoch.
  EXPECT_EQ(FormatTime(common::Time()), "Mon Jan 01 00:00:00 +0000 0001");
  Error err;
  common::Time back = ParseTime("Wed Dec 31 17:00:01 -0700 1969", err);
  ASSERT_FALSE(err);
  // sec counts from the epoch in UTC: the offset is taken out when parsing and kept only in the
  // offset field.
  EXPECT_EQ(back.sec, 1);
  EXPECT_EQ(back.nsec, 0);  // the layout has no fraction
  EXPECT_EQ(back.offset, -7 * 3600);
  // In turn: no year, an unknown month name, a day that February does not have, and an hour past
  // 23.
  for (const char* bad : {"Wed Dec 31 17:00:01 -0700", "Wed Dez 31 17:00:01 -0700 1969",
                          "Wed Feb 30 17:00:01 -0700 1969", "Wed Dec 31 25:00:01 -0700 1969"}) {
    Error e;
    ParseTime(bad, e);
    EXPECT_TRUE(e) << bad;
  }
}

TEST_F(CodecTest, JSONReadRules) {
  struct C {
    const char* text;
    const char* err;
  } shapeCases[] = {
      {"[9,{}]", "Byte 9 not registered for interface test.Shape"},
      {"[1]", "Expected [Byte,?] len 2 but got len 1"},
      {"{\"x\":1}", "Expected type [Byte,?] but got type map[string]interface {}"},
      {"[1.5,{}]", "Invalid number for uint8"},
      {"[256,{}]", "Invalid number for uint8"},
      {"[17,{\"side\":\"5\"}]", "Expected numeric but got type string"},
      {"[17,{\"side\":-5}]", "Expected unsigned numeric but got -5"},
      {"[17,{\"side\":1e3}]", "Invalid number for uint32"},
      {"[17,{\"side\":4294967296}]", "Invalid number for uint32"},
      {"[17,{\"side\":2.0}]", "Invalid number for uint32"},
      {"[1,{\"tag\":\"0AF\"}]", "encoding/hex: odd length hex string"},
      {"[1,{\"tag\":\"zz\"}]", "encoding/hex: invalid byte: U+007A"},
      {"[1,{\"radius\":1,\"tag\":5}]", "Expected string but got type float64"},
      {"[17,", nullptr},  // a parse error; its text is the parser's
  };
  // Integers must be written as plain digits, so 1e3 and 2.0 are refused although their values are
  // whole. 256 and 4294967296 are each one past the largest value of their type.
  for (const auto& c : shapeCases) {
    Error err;
    ReadJSON<std::shared_ptr<Shape>>(c.text, err);
    ASSERT_TRUE(err) << c.text;
    // A null err asks only that reading fails, whatever the text.
    if (c.err) {
      EXPECT_EQ(err.Message(), c.err) << c.text;
    }
  }

  Error err;
  // A member missing from the text is no error, and its field keeps the default.
  AB ab = ReadJSON<AB>("{\"a\":1}", err);
  EXPECT_FALSE(err);
  EXPECT_EQ(ab.a, 1);
  EXPECT_EQ(ab.b, 0);
  // Names match by exact case: "A" does not set a, and like the unknown "zzz" it is skipped
  // without an error.
  ab = ReadJSON<AB>("{\"A\":1,\"zzz\":[]}", err);
  EXPECT_FALSE(err);
  EXPECT_EQ(ab.a, 0);
  // Both fields bad: the later error is reported, and the reader went on past the first.
  ab = ReadJSON<AB>("{\"a\":true,\"b\":\"x\"}", err);
  EXPECT_EQ(err.Message(), "Expected numeric but got type string");

  // Exact 64-bit integers.
  struct U64 {
    uint64_t v = 0;
    int64_t s = 0;
    static constexpr auto Fields() {
      return std::make_tuple(Field("v", &U64::v), Field("s", &U64::s));
    }
  };
  err = Error();
  // Both limits lie beyond 2^53, so a reader that went through a double would return rounded
  // values.
  U64 u = ReadJSON<U64>("{\"v\":18446744073709551615,\"s\":-9223372036854775808}", err);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(u.v, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(u.s, std::numeric_limits<int64_t>::min());
  // One more than the largest uint64, refused instead of wrapping to 0.
  ReadJSON<U64>("{\"v\":18446744073709551616}", err);
  EXPECT_EQ(err.Message(), "Invalid number for uint64");

  // Null leaves interfaces and references unchanged; bytes read in either case.
  err = Error();
  Mixed m = ReadJSON<Mixed>("{\"ref\":null,\"shape\":null,\"data\":\"0aff\",\"rounds\":[]}", err);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(m.Ref);
  EXPECT_FALSE(m.Shape);
  EXPECT_EQ(m.Data, H("0AFF"));
  // Empty bytes and empty lists have visible forms of their own and are not written as null.
  EXPECT_EQ(JSONString(Bytes()), "\"\"");
  EXPECT_EQ(JSONString(std::vector<int64_t>()), "[]");
}

TEST(BasicCodecTest, EncodeDecodeCompare) {
  struct C {
    BasicValue v;
    const char* hex;
  } cases[] = {
      {BasicValue(H("6162")), "1101026162"},
      {BasicValue(std::string("ab")), "1001026162"},
      {BasicValue(NativeUint{300}), "0B02012C"},
      {BasicValue(NativeInt{-1}), "0AF101"},
      {BasicValue(uint64_t{1}), "090000000000000001"},
      {BasicValue(uint8_t{7}), "0107"},
      {BasicValue(int16_t{-2}), "04FFFE"},
      {BasicValue(common::Time::FromUnixNano(1000000000)), "20000000003B9ACA00"},
  };
  // Bytes and text of the same content differ only in the tag, 11 against 10. For NativeInt -1,
  // the F in F1 marks the sign and the 1 says one byte follows. The time is 1000000000
  // nanoseconds, 0x3B9ACA00, in eight bytes.
  for (const auto& c : cases) {
    common::BufferWriter w;
    int64_t n = 0;
    Error err;
    BasicCodec.Encode(c.v, w, n, err);
    EXPECT_EQ(w.bytes(), H(c.hex)) << c.hex;
    common::BytesReader r(w.bytes());
    int64_t m = 0;
    BasicValue back = BasicCodec.Decode(r, m, err);
    EXPECT_FALSE(err);
    // Compare throws when the types differ, so a decoder that picked the wrong alternative fails
    // here first.
    EXPECT_EQ(BasicCodec.Compare(back, c.v), 0) << c.hex;
    EXPECT_EQ(back.index(), c.v.index()) << c.hex;
  }
  EXPECT_LT(BasicCodecComparator(BasicValue(H("0102")), BasicValue(H("010203"))), 0);
  EXPECT_GT(BasicCodecComparator(BasicValue(std::string("b")), BasicValue(std::string("a"))), 0);
  EXPECT_LT(BasicCodecComparator(BasicValue(uint8_t{1}), BasicValue(uint8_t{2})), 0);
  // Would come out the other way round if the values were compared as signed 32-bit integers,
  // where 4294967295 is -1.
  EXPECT_LT(BasicCodecComparator(BasicValue(uint32_t{0}), BasicValue(uint32_t{4294967295u})), 0);
  EXPECT_LT(BasicCodecComparator(BasicValue(NativeInt{-5}), BasicValue(NativeInt{3})), 0);
  // Bytewise, not on the encoded form: a shorter string with a larger first byte sorts after.
  EXPECT_GT(BasicCodecComparator(BasicValue(H("FF")), BasicValue(H("0000"))), 0);

  auto panicText = [](auto&& f) {
    try {
      f();
    } catch (const common::Panic& p) {
      return std::string(p.what());
    }
    return std::string("no panic");
  };
  EXPECT_EQ(panicText([] {
              // 03 is not an assigned tag. The message prints it in hex without a leading zero.
              Bytes b = H("0300");
              common::BytesReader r(b);
              int64_t n = 0;
              Error err;
              BasicCodecDecoder(r, n, err);
            }),
            "Unsupported type byte: 3");
  // An empty stream makes the decoder throw, where the record readers tested above return "EOF" in
  // err.
  EXPECT_EQ(panicText([] {
              Bytes b;
              common::BytesReader r(b);
              int64_t n = 0;
              Error err;
              BasicCodecDecoder(r, n, err);
            }),
            "EOF");
  EXPECT_EQ(panicText([] {
              common::BufferWriter w;
              int64_t n = 0;
              Error err;
              BasicCodecEncoder(BasicValue(), w, n, err);
            }),
            "nil type unsupported");
  // The text names the type of the second argument, the one that does not match the first.
  EXPECT_EQ(
      panicText([] { BasicCodecComparator(BasicValue(H("01")), BasicValue(std::string("a"))); }),
      "Unsupported type: string");
}

}  // namespace
}  // namespace binary

namespace binary {
namespace {

TEST(DigestWriter, GatheredWritesHashLikeOneShot) {
  // Many small writes, one that overflows the gathering buffer, and one larger than it.
  Bytes data(5000);
  // Multiplying by 7 and cutting to a byte runs through 256 different values before repeating, so
  // neighbouring bytes differ and a shifted or lost piece changes the hash.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  // The pieces between cuts are 1, 2, 497, 11, 1, 1, 787, 2700 and 1000 bytes long, with
  // boundaries falling just before, on and just after 512.
  const size_t cuts[] = {0, 1, 3, 500, 511, 512, 513, 1300, 4000, 5000};
  DigestWriter w(DigestWriter::kSha256);
  DigestWriter r(DigestWriter::kRipemd160);
  Error err;
  for (size_t k = 0; k + 1 < std::size(cuts); ++k) {
    w.Write(data.data() + cuts[k], cuts[k + 1] - cuts[k], err);
    r.Write(data.data() + cuts[k], cuts[k + 1] - cuts[k], err);
  }
  EXPECT_EQ(w.Sum(), Sha256(data));
  EXPECT_EQ(r.Sum(), Ripemd160(data));
  // The known SHA-256 of empty input ties the one-shot function to a fixed value. The comparisons
  // above would also pass if both sides shared the same mistake.
  EXPECT_EQ(common::HexLower(Sha256(Bytes())),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace binary
