/*
 * Checks the exact text of responses, how ids and members are read from requests, and that private
 * keys stay out of trace text. Expected JSON is compared as whole strings, so a change in member
 * order, escaping or hex case fails a test. Request ids are read and then written again, to cover
 * both directions.
 */
#include "rpc/rpc.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/account/init.h"
#include "engine/account/priv_account.h"
#include "engine/common/bytes.h"

namespace rpc {
namespace {

// The check on w.err is not fatal, so the text written so far is still returned and compared by
// the caller.
std::string encode(const Encodable& v) {
  binary::JSONWriter w;
  v.WriteJSON(w);
  EXPECT_FALSE(w.err) << w.err.String();
  return w.out;
}

TEST(RPCResponseTest, ErrorAndSuccessRecordsKeepMemberOrder) {
  EXPECT_EQ(encode(NewRPCErrorResponse(RPCId::String("7"), -32601, "Method not found: x")),
            R"({"result":null,"error":{"code":-32601,"message":"Method not found: x"},)"
            R"("id":"7","jsonrpc":"2.0"})");

  struct Rec {
    common::Bytes Hash;
    common::Bytes Empty;
    static constexpr auto Fields() {
      return std::make_tuple(binary::Field("hash", &Rec::Hash),
                             binary::Field("empty", &Rec::Empty));
    }
  };
  // The two bytes must come out as the hex text AB01, and the empty byte string as "" and not
  // null.
  Rec r{{0xab, 0x01}, {}};
  // The id is marked as a number, so it is written without quotes and keeps its final zero.
  EXPECT_EQ(encode(NewRPCResponse(RPCId{"12.50", true}, Value::Of(r))),
            R"({"result":{"hash":"AB01","empty":""},"error":null,"id":12.50,"jsonrpc":"2.0"})");
  // Texts are escaped the way the engine writes them.
  EXPECT_EQ(
      encode(NewRPCErrorResponse(RPCId::String("a\"<"), 1, "line\n")),
      R"({"result":null,"error":{"code":1,"message":"line\n"},"id":"a\"\u003c","jsonrpc":"2.0"})");
}

TEST(ReadRequestTest, IdsAreEchoedAsReceived) {
  struct Case {
    std::string body;
    RPCId want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"m","id":"abc"})", RPCId{"abc", false}},
      {R"({"jsonrpc":"2.0","method":"m","id":"4"})", RPCId{"4", false}},
      {R"({"jsonrpc":"2.0","method":"m","id":4})", RPCId{"4", true}},
      {R"({"jsonrpc":"2.0","method":"m","id":-1.5e3})", RPCId{"-1.5e3", true}},
      {R"({"jsonrpc":"2.0","method":"m","id":12345678901234567890123})",
       RPCId{"12345678901234567890123", true}},
      {R"({"jsonrpc":"2.0","method":"m","id":null})", RPCId{}},
      {R"({"jsonrpc":"2.0","method":"m"})", RPCId{}},
      {R"({"id":"\u0041\"b"})", RPCId{"A\"b", false}},
      // The last of duplicated members counts, as for the other members.
      {R"({"id":1,"id":"two"})", RPCId{"two", false}},
  };
  for (const auto& c : cases) {
    RPCRequest req;
    common::Error err = ReadRequest(c.body, false, req);
    ASSERT_FALSE(err) << c.body << ": " << err.String();
    EXPECT_EQ(req.Id, c.want) << c.body;
    binary::JSONWriter w;
    req.Id.WriteJSON(w);
    // Only number ids are compared with their written form here, since a string id gains quotes
    // and escapes and no longer equals its text.
    if (c.want.number) {
      EXPECT_EQ(w.out, c.want.text);
    }
  }
}

TEST(ReadRequestTest, MembersAndRefusals) {
  RPCRequest req;
  // The closing brace inside the string "}" must not end params early, and the spacing within
  // params must survive. The unknown member with nested arrays is skipped, and the text after the
  // record is ignored because trailing is false.
  ASSERT_FALSE(
      ReadRequest(R"( {"method":"kelvodb.getAccount","params":{"address":"AB", "x":[1,{"y":"}"}]},)"
                  R"("jsonrpc":"2.0","other":{"deep":[[[]]]}} trailing garbage)",
                  false, req));
  EXPECT_EQ(req.JSONRPC, "2.0");
  EXPECT_EQ(req.Method, "kelvodb.getAccount");
  EXPECT_EQ(req.Params, R"({"address":"AB", "x":[1,{"y":"}"}]})");

  // The same record is reused, so the version read above must be gone afterwards. Params holds the
  // four letters of null, not an empty string.
  ASSERT_FALSE(ReadRequest(R"({"jsonrpc":null,"method":null,"params":null})", false, req));
  EXPECT_EQ(req.JSONRPC, "");
  EXPECT_EQ(req.Params, "null");
  ASSERT_FALSE(ReadRequest("null", false, req));
  EXPECT_EQ(req.Method, "");

  struct Bad {
    std::string body;
    bool trailing;
  } bad[] = {
      {"", false},
      {"   ", false},
      {"{", false},
      {R"({"id":"1",})", false},
      {R"({"id":true})", false},
      {R"({"id":{}})", false},
      {R"({"id":["1"]})", false},
      {R"({"jsonrpc":2.0})", false},
      {R"({"method":["x"]})", false},
      {R"(["jsonrpc"])", false},
      {R"("text")", false},
      {R"({"id":"1"} {"id":"2"})", true},
      {"{\"id\":\"\xff\"}", false},
  };
  for (const auto& b : bad) {
    RPCRequest got;
    // The preset value shows whether a refused request changed the caller's record, even when the
    // error comes after some members were read.
    got.Method = "untouched";
    common::Error err = ReadRequest(b.body, b.trailing, got);
    EXPECT_TRUE(err) << b.body;
    EXPECT_EQ(got.Method, "untouched") << b.body;
  }
  // With trailing true, white space after the record is still accepted.
  EXPECT_FALSE(ReadRequest(R"({"id":"1"}   )", true, req));
  EXPECT_NE(ReadRequest("", false, req).Message().find("unexpected end of input"),
            std::string::npos);
}

TEST(ValueTest, TracesLeaveOutPrivateKeys) {
  account::Init();
  std::shared_ptr<account::PrivAccount> pa = account::GenPrivAccount();
  Value v = Value::Of(pa);
  std::string full = encode(v);
  auto* key = dynamic_cast<const account::PrivKeyEd25519*>(pa->PrivKey.get());
  ASSERT_NE(key, nullptr);
  std::string privHex = common::HexUpper(key->bytes);
  // Proves that the search text does occur in the full JSON form; otherwise its absence from the
  // trace below would show nothing.
  ASSERT_NE(full.find(privHex), std::string::npos);
  // Wrapping the value in a response also checks that the trace form is passed on to the result
  // inside it.
  std::string trace = TraceText(NewRPCResponse(RPCId::String("1"), v));
  EXPECT_EQ(trace.find(privHex), std::string::npos);
  // 64 hex digits cover the first 32 bytes, so a key written only in part is caught as well.
  EXPECT_EQ(trace.find(privHex.substr(0, 64)), std::string::npos);  // not even the seed
  EXPECT_NE(trace.find(common::HexUpper(pa->Address)), std::string::npos);
  // The value shares the object instead of copying it, so the same address comes back; asking for
  // another type gives null.
  EXPECT_EQ(v.As<account::PrivAccount>(), pa.get());
  EXPECT_EQ(v.As<int>(), nullptr);
  EXPECT_EQ(encode(Value()), "null");
}

}  // namespace
}  // namespace rpc
