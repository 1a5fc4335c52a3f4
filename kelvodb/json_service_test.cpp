/*
 * Drives the JSON-RPC service through whole request records and checks the answers, from protocol
 * errors and ids to params, traces and event polling. Each test builds its own Api, so accounts,
 * blocks and subscriptions start afresh and no test depends on another. Checks work on the parsed
 * JSON where only values matter and on the raw body where the exact text does. Tests that look at
 * the trace create a TraceCapture before their first call and read its text after the calls.
 */
#include "kelvodb/json_service.h"

#include <gtest/gtest.h>

#include <set>

#include "kelvodb/api_test_util.h"

namespace kelvodb {
namespace {

using nlohmann::json;
using testing::Api;
using testing::TraceCapture;

// Walks through the stages at which a request can fail: reading the record, version, method
// lookup, params, and the operation itself. Each has its own code, yet the HTTP status stays 200
// because the error travels in the record.
TEST(JsonServiceTest, ProtocolErrorsKeepStatus200) {
  Api api;
  struct Case {
    std::string body;
    int64_t code;
    std::string messagePrefix;
    // The id expected in the answer: the one sent, or "" when the record could not be read, as
    // with the ids true and {"a":1}, which are valid JSON but not valid ids.
    json id;
  } cases[] = {
      {"", kParseError, "Failed to parse request: ", ""},
      {"{\"jsonrpc\":", kParseError, "Failed to parse request: ", ""},
      {R"({"jsonrpc":"2.0","method":"kelvodb.getChainId","id":true})", kParseError,
       "Failed to parse request: ", ""},
      {R"({"jsonrpc":"2.0","method":"kelvodb.getChainId","id":{"a":1}})", kParseError,
       "Failed to parse request: ", ""},
      {R"({"jsonrpc":"1.0","method":"kelvodb.getChainId","id":"x"})", kInvalidRequest,
       "Wrong protocol version: 1.0", "x"},
      {R"({"method":"kelvodb.getChainId","id":3})", kInvalidRequest, "Wrong protocol version: ", 3},
      {R"({"jsonrpc":"2.0","method":"kelvodb.getChainID","id":"c"})", kMethodNotFound,
       "Method not found: kelvodb.getChainID", "c"},
      {R"({"jsonrpc":"2.0","method":"kelvodb.eventPoll","id":"p","params":{"sub_id":"A%dB"}})",
       kInternalError, "Subscription not active. ID: A%dB", "p"},
      {R"({"jsonrpc":"2.0","method":"kelvodb.getAccount","id":"q"})", kInvalidParams, "", "q"},
      {R"({"jsonrpc":"2.0","method":"kelvodb.getBlock","id":"h","params":{"height":0}})",
       kInternalError, "height must be greater than 0", "h"},
  };
  for (const auto& c : cases) {
    auto a = api.Post(c.body);
    EXPECT_EQ(a.status, 200) << c.body;
    // Stops the test here, since indexing a body that is not an object would make the checks below
    // meaningless.
    ASSERT_TRUE(a.json.is_object()) << a.body;
    EXPECT_TRUE(a.json["result"].is_null());
    EXPECT_EQ(a.json["error"]["code"], c.code) << c.body;
    // rfind with position 0 matches only at the start, so this is a prefix test; the empty prefix
    // of the getAccount case accepts any message. The A%dB case also shows that an id is not used
    // as a format string.
    EXPECT_EQ(a.json["error"]["message"].get<std::string>().rfind(c.messagePrefix, 0), 0u)
        << a.body;
    EXPECT_EQ(a.json["id"], c.id) << a.body;
    EXPECT_EQ(a.json["jsonrpc"], "2.0");
  }
  // The answer to an empty body names the end of the input.
  EXPECT_NE(api.Post("").json["error"]["message"].get<std::string>().find("end of input"),
            std::string::npos);
}

// Ids must return as the same text, not merely the same value: -0.5e2 must not become -50, and the
// 30-digit number must not be rounded to a double.
TEST(JsonServiceTest, IdsComeBackAsSent) {
  Api api;
  for (std::string id : {"\"7\"", "7", "-0.5e2", "123456789012345678901234567890", "null"}) {
    auto a = api.Post(R"({"jsonrpc":"2.0","method":"kelvodb.getChainId","params":null,"id":)" + id +
                      "}");
    // A null id is answered like a missing one, with an empty string.
    std::string want = id == "null" ? "\"\"" : id;
    // Searches the raw body, because parsing it would hide a number that had been written in
    // another form.
    EXPECT_NE(a.body.find(",\"id\":" + want + ",\"jsonrpc\":\"2.0\"}"), std::string::npos)
        << a.body;
    EXPECT_EQ(a.json["result"]["chain_id"], pipe::testing::kChain);
  }
  // Without an id, and with text after the record (ignored over HTTP).
  auto a = api.Post(R"({"jsonrpc":"2.0","method":"kelvodb.getChainId"} trailing)");
  // Compares the whole body, which pins the member order that writeResponse relies on when it cuts
  // the result out for the trace.
  EXPECT_EQ(a.body, std::string(R"({"result":{"chain_id":")") + pipe::testing::kChain +
                        R"("},"error":null,"id":"","jsonrpc":"2.0"})");
}

// Compares the names as sets, so both a missing and an additional method fail the test.
TEST(JsonServiceTest, MethodTable) {
  Api api;
  MethodTable m = KelvoDbMethods(api.codec, api.pipe).getMethods();
  const std::set<std::string> want(testing::kMethodNames.begin(), testing::kMethodNames.end());
  std::set<std::string> got;
  for (const auto& [name, h] : m) got.insert(name);
  EXPECT_EQ(got, want);
  // The service adds its three event methods to the shared table.
  EXPECT_EQ(api.service->NumMethods(), want.size() + 3);

  // Methods without params answer alike whatever "params" holds.
  for (const char* method :
       {"kelvodb.getChainId", "kelvodb.getLatestBlockHeight", "kelvodb.getPeers",
        "kelvodb.getMoniker", "kelvodb.getValidators", "kelvodb.isListening"}) {
    std::string first;
    for (std::string params : {"", "null", R"({"x":1})", "[1,2]", "\"text\""}) {
      auto a = api.Call(method, params);
      ASSERT_TRUE(a.json["error"].is_null()) << method << " " << a.body;
      // The answer to the first params text becomes the reference for the other four; even text of
      // the wrong type must not change it.
      if (first.empty()) first = a.body;
      EXPECT_EQ(a.body, first) << method << " params " << params;
    }
  }
  // An empty list must be written as [] and not as null.
  EXPECT_EQ(api.Call("kelvodb.getPeers").json["result"], json::array());
  EXPECT_EQ(api.Call("kelvodb.getLatestBlockHeight").json["result"]["height"], 0);
}

TEST(JsonServiceTest, ParamsDecodeAndPipeErrors) {
  Api api;
  TraceCapture trace;
  // Absent params cannot be decoded; the pipe is not reached.
  auto absent = api.Call("kelvodb.transact");
  EXPECT_EQ(absent.json["error"]["code"], kInvalidParams);
  // The pool's counter proves that the failed decoding stopped the call before anything was
  // broadcast.
  EXPECT_EQ(api.node.pool->broadcasts, 0);
  EXPECT_EQ(api.Call("kelvodb.getAccount", R"({"address":"XYZ"})").json["error"]["code"],
            kInvalidParams);
  // A negative height fails in decoding, because Height is unsigned. Height 0 decodes and is
  // refused by the pipe, hence kInternalError in the protocol test above.
  EXPECT_EQ(api.Call("kelvodb.getBlock", R"({"height":-1})").json["error"]["code"], kInvalidParams);

  auto all = api.Call("kelvodb.getAccounts", R"({"filters":[]})");
  ASSERT_TRUE(all.json["error"].is_null()) << all.body;
  // The node starts with two accounts, of which one has a balance above 1000.
  EXPECT_EQ(all.json["result"]["accounts"].size(), 2u);
  auto some = api.Call("kelvodb.getAccounts",
                       R"({"filters":[{"field":"balance","op":">","value":"1000"}]})");
  EXPECT_EQ(some.json["result"]["accounts"].size(), 1u);
  std::string t = trace.Text();
  EXPECT_NE(t.find("ACCOUNT LIST REQUEST: {\"jsonrpc\":\"2.0\",\"method\":\"kelvodb.getAccounts\","
                   "\"params\":{\"filters\":[]},\"id\":\"1\"}\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("PARAMS: {\"filters\":[]}\n"), std::string::npos);
  EXPECT_NE(t.find("PARAMS: {\"filters\":[{\"field\":\"balance\",\"op\":\"\\u003e\",\"value\":"),
            std::string::npos);
  auto bad =
      api.Call("kelvodb.getAccounts", R"({"filters":[{"field":"balance","op":"~","value":"1"}]})");
  // An unknown operator is still a well-formed string, so decoding accepts it and the error comes
  // from the query.
  EXPECT_EQ(bad.json["error"]["code"], kInternalError);
  EXPECT_EQ(bad.json["error"]["message"],
            "Error in query: Op: ~ is not supported for 'balance' filtering");
}

TEST(JsonServiceTest, TracesNeverShowPrivateKeys) {
  Api api;
  TraceCapture trace;
  auto gen = api.Call("kelvodb.genPrivAccount");
  std::string key = gen.json["result"]["priv_key"][1];
  // 128 hex digits are 64 bytes: the 32-byte seed followed by the 32-byte public key.
  ASSERT_EQ(key.size(), 128u);
  const std::string seedHex = std::string(64, 'A');  // 32 bytes 0xAA
  auto from = api.Call("kelvodb.genPrivAccountFromKey",
                       R"({"priv_key":")" + seedHex + std::string(64, '0') + "\"}");
  ASSERT_TRUE(from.json["error"].is_null()) << from.body;
  std::string fromKey = from.json["result"]["priv_key"][1];
  EXPECT_EQ(fromKey.substr(0, 64), seedHex);
  // The public half of the answer is derived from the seed, not taken from the request.
  EXPECT_NE(fromKey.substr(64), std::string(64, '0'));
  std::string t = trace.Text();
  // Shows that the result was traced at all; without this the absence checks below would also pass
  // on an empty trace.
  EXPECT_NE(t.find("Result: {\"address\":"), std::string::npos) << t;
  // Looks for the seed half alone, so that a trace with only part of the key fails too.
  EXPECT_EQ(t.find(key.substr(0, 64)), std::string::npos);
  EXPECT_EQ(t.find(seedHex), std::string::npos);
  EXPECT_EQ(t.find("priv_key"), std::string::npos);
}

TEST(JsonServiceTest, EventMethods) {
  Api api;
  auto sub = api.Call("kelvodb.eventSubscribe", R"({"event_id":"NewBlock"})");
  ASSERT_TRUE(sub.json["error"].is_null()) << sub.body;
  std::string id = sub.json["result"]["sub_id"];
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);

  // Commit only stores the blocks here; the events are fired by hand below, which gives exactly
  // three.
  api.node.Commit(3);
  for (uint64_t h = 1; h <= 3; ++h) {
    api.node.evsw->FireEvent("NewBlock", events::EventData(api.node.store->LoadBlock(h)));
  }
  auto poll = api.Call("kelvodb.eventPoll", R"({"sub_id":")" + id + "\"}");
  ASSERT_TRUE(poll.json["error"].is_null()) << poll.body;
  ASSERT_EQ(poll.json["result"]["events"].size(), 3u);
  // Events come back in the order in which they were fired, so index 0 holds height 1.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(poll.json["result"]["events"][i]["header"]["height"], i + 1);
  }
  // The first poll emptied the buffer, so the second gets an empty list, not an error.
  EXPECT_EQ(api.Call("kelvodb.eventPoll", R"({"sub_id":")" + id + "\"}").json["result"]["events"],
            json::array());

  // Unsubscribing detaches the listener and answers true for any id; the buffer stays
  // pollable until the reaper drops it.
  api.node.evsw->FireEvent("NewBlock", events::EventData(api.node.store->LoadBlock(1)));
  EXPECT_EQ(
      api.Call("kelvodb.eventUnsubscribe", R"({"sub_id":")" + id + "\"}").json["result"]["result"],
      true);
  EXPECT_EQ(api.Call("kelvodb.eventUnsubscribe", R"({"sub_id":"never"})").json["result"]["result"],
            true);
  api.node.evsw->FireEvent("NewBlock", events::EventData(api.node.store->LoadBlock(2)));
  auto after = api.Call("kelvodb.eventPoll", R"({"sub_id":")" + id + "\"}");
  // Block 1 was fired while the listener was attached and block 2 after it was detached, so only
  // block 1 is buffered.
  ASSERT_EQ(after.json["result"]["events"].size(), 1u);
  EXPECT_EQ(after.json["result"]["events"][0]["header"]["height"], 1);

  EXPECT_EQ(api.Call("kelvodb.eventSubscribe", R"({"event_id":5})").json["error"]["code"],
            kInvalidParams);
  // Absent params are an empty text that cannot be parsed, so the call fails before any
  // subscription is looked up.
  EXPECT_EQ(api.Call("kelvodb.eventPoll").json["error"]["code"], kInvalidParams);
}

}  // namespace
}  // namespace kelvodb
