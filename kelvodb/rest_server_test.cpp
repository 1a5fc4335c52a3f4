/*
 * Drives the REST routes in memory: a request context is filled by hand, passed to the router and
 * read back as status, body, attached errors and parsed JSON. One fixture stacks the pipe, codec,
 * subscriptions and server on a test node, and each test builds its own, so blocks and pooled
 * transactions do not carry over between tests. Independent requests are checked through tables;
 * flows in which one answer feeds the next request are written out step by step, and there the
 * order of the steps matters.
 */
#include "kelvodb/rest_server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/binary/codec.h"
#include "kelvodb/api_test_util.h"

namespace kelvodb {
namespace {

using nlohmann::json;
using pipe::testing::Addr;
using pipe::testing::Key;

// Upper case, to match the way the answers print bytes when a body is compared exactly.
std::string hex(const common::Bytes& b) { return common::HexUpper(b); }

// Expects Key(i) to hold an Ed25519 key, as the result of the cast is used directly.
std::string privKeyHex(uint8_t i) {
  auto* k = dynamic_cast<const account::PrivKeyEd25519*>(Key(i)->PrivKey.get());
  return hex(k->bytes);
}

// The REST resources over a test node, served without sockets.
struct Rest {
  // Members are initialized in the order declared, and that order is needed: the pipe is built
  // from the node, the subscriptions from the pipe, and the server from all of them. Destruction
  // runs the other way, so the node outlives what uses it.
  pipe::testing::TestNode node;
  std::shared_ptr<pipe::Pipe> pipe = pipe::NewPipe(node.Parts());
  std::shared_ptr<rpc::Codec> codec = NewTCodec();
  std::shared_ptr<EventSubscriptions> subs = NewEventSubscriptions(pipe);
  std::shared_ptr<RestServer> rest = NewRestServer(codec, pipe, subs);
  server::Router router;

  Rest() {
    // Registers the routes on the fixture's own router; without this call there would be nothing
    // for Do to reach.
    rest->Start(server::DefaultServerConfig(), router);
    EXPECT_TRUE(rest->Running());
  }

  struct Answer {
    int status = 0;
    std::string body;
    std::vector<std::string> errors;
    // The body parsed as JSON, or a discarded value when it is not JSON, as with empty and plain
    // text bodies.
    json j;
  };
  // Plays the part of the HTTP layer by filling the request fields itself. The query is passed on
  // raw, so percent signs and "+" are decoded by the code under test and not here.
  Answer Do(const std::string& method, const std::string& target, const std::string& body = "") {
    server::Context c;
    c.request.method = method;
    c.request.target = target;
    size_t q = target.find('?');
    // Without a "?" q is npos and substr takes the whole target. "/accounts?q=bad" gives the path
    // "/accounts" and the raw query "q=bad".
    c.request.path = target.substr(0, q);
    if (q != std::string::npos) c.request.rawQuery = target.substr(q + 1);
    c.request.body = body;
    c.request.remoteAddr = "127.0.0.1:1";
    router.Serve(c);
    Answer a{c.response.status, c.response.body, c.Errors(), json()};
    // The last argument turns exceptions off: text that is not JSON gives a discarded value
    // instead of ending the test.
    a.j = json::parse(a.body, nullptr, false);
    return a;
  }
};

// One request with its expected answer. The "*" wildcards are for answers whose exact content is
// not the point of the row.
struct Case {
  std::string method, target, body;
  int status;
  std::string wantBody;   // exact body, when not "*" (any JSON)
  std::string wantError;  // the error attached to the request ("" for none, "*" for any)
};

// Runs the cases in order against the same fixture, so a request that changes the node is seen by
// the rows after it.
void check(Rest& r, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    Rest::Answer a = r.Do(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status);
    if (c.wantBody == "*") {
      EXPECT_FALSE(a.j.is_discarded()) << a.body;
    } else {
      EXPECT_EQ(a.body, c.wantBody);
    }
    if (c.wantError.empty()) {
      // The message is evaluated only on failure, when errors has at least one element to show.
      EXPECT_TRUE(a.errors.empty()) << a.errors[0];
    } else if (c.wantError == "*") {
      EXPECT_EQ(a.errors.size(), 1u);
    } else {
      // Guards the index below. A failed ASSERT leaves this helper, skipping the remaining cases,
      // but the calling test goes on.
      ASSERT_EQ(a.errors.size(), 1u);
      EXPECT_EQ(a.errors[0], c.wantError);
    }
  }
}

// Each refusal is paired with accepted neighbours where there are any: 39 and 41 digits fail while
// 40 pass in upper, lower and mixed case. Rows that expect 500 show the opposite border, where a
// middleware let the value through and the pipe refused it.
TEST(RestServerTest, MiddlewaresRefuseMalformedInputs) {
  Rest r;
  std::string a = hex(Addr(1));
  std::string lower = a;
  // The cast to unsigned char is required, as tolower is undefined for negative char values.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The first 20 digits in lower case and the other 20 in upper case.
  std::string mixed = lower.substr(0, 20) + a.substr(20);
  check(
      r,
      {
          // parseQuery: the parser's text is the whole body; nothing is attached.
          {"GET", "/accounts?q=bad", "", 400, "Malformed query. Missing ':' separator: bad", ""},
          {"GET", "/accounts?q=a:1++b:2", "", 400, "Malformed query. Missing ':' separator: ", ""},
          {"GET", "/accounts?q=+", "", 400, "Malformed query. Missing ':' separator: ", ""},
          {"GET", "/accounts?q=:5", "", 400, "Malformed query. Field name missing: :5", ""},
          {"GET", "/blockchain/blocks?q=height:..20", "", 400, "Malformed query statement: ..20",
           ""},
          {"GET", "/blockchain/blocks?q=x%25:1..2..3", "", 400,
           "Malformed query statement: 1..2..3", ""},
          // addressParam
          {"GET", "/accounts/" + a.substr(0, 39), "", 400, "",
           "Malformed address param: " + a.substr(0, 39)},
          {"GET", "/accounts/" + a + "0", "", 400, "", "Malformed address param: " + a + "0"},
          {"GET", "/accounts/" + a.substr(0, 39) + "G", "", 400, "",
           "Malformed address param: " + a.substr(0, 39) + "G"},
          {"GET", "/accounts/" + a, "", 200, "*", ""},
          {"GET", "/accounts/" + lower, "", 200, "*", ""},
          {"GET", "/accounts/" + mixed + "/storage", "", 200, "*", ""},
          // keyParam, after the address
          {"GET", "/accounts/" + a + "/storage/ABC", "", 400, "",
           "encoding/hex: odd length hex string"},
          {"GET", "/accounts/" + a + "/storage/0a", "", 200, "*", ""},
          {"GET", "/accounts/XYZ/storage/ABC", "", 400, "", "Malformed address param: XYZ"},
          // heightParam
          {"GET", "/blockchain/block/-1", "", 400, "", "Negative number used as height."},
          {"GET", "/blockchain/block/abc", "", 400, "",
           "strconv.ParseInt: parsing \"abc\": invalid syntax"},
          {"GET", "/blockchain/block/1.5", "", 400, "",
           "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
          {"GET", "/blockchain/block/99999999999999999999", "", 400, "",
           "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
          {"GET", "/blockchain/block/-9223372036854775808", "", 400, "",
           "Negative number used as height."},
          // 0 passes the middleware; the pipe refuses it.
          {"GET", "/blockchain/block/0", "", 500, "", "height must be greater than 0"},
          {"GET", "/blockchain/block/-0", "", 500, "", "height must be greater than 0"},
          {"GET", "/blockchain/block/+1", "", 500, "",
           "height must be less than the current blockchain height"},
          // peerAddressParam takes anything.
          {"GET", "/network/peers/not-an-ip", "", 200, "null", ""},
      });
}

// Shows that filters parsed from the URL change what the pipe returns, and that fields, operators
// or values it does not support come back as a 500 rather than the parser's 400.
TEST(RestServerTest, QueryFiltersReachThePipe) {
  Rest r;
  // Fetches the accounts and reduces them to their balances, sorted so that the comparisons do not
  // depend on the order in which accounts are listed.
  auto balances = [&](const std::string& target) {
    Rest::Answer a = r.Do("GET", target);
    EXPECT_EQ(a.status, 200) << target << " " << a.body;
    std::vector<uint64_t> out;
    for (const auto& acc : a.j["accounts"]) out.push_back(acc["balance"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  // The unfiltered list is the reference for the queries below that must not drop anything.
  std::vector<uint64_t> all = balances("/accounts");
  EXPECT_EQ(all, (std::vector<uint64_t>{500, 1000000}));
  EXPECT_EQ(balances("/accounts?q="), all);
  EXPECT_EQ(balances("/accounts?q=balance:>=1000"), (std::vector<uint64_t>{1000000}));
  // The same filter as above with ">=" percent-encoded, which must be decoded before parsing.
  EXPECT_EQ(balances("/accounts?q=balance:%3E%3D1000"), (std::vector<uint64_t>{1000000}));
  // "+" is a blank: two terms.
  EXPECT_EQ(balances("/accounts?q=balance:<1000+code:"), (std::vector<uint64_t>{500}));
  EXPECT_EQ(balances("/accounts?q=balance:400..600"), (std::vector<uint64_t>{500}));
  // An open range on both sides becomes "min" to "max" and has to keep every account.
  EXPECT_EQ(balances("/accounts?q=balance:*..*"), all);
  // What the filters refuse ends with 500 and the pipe's text.
  check(r,
        {
            {"GET", "/accounts?q=balance:=5", "", 500, "",
             "Error in query: Op: = is not supported for 'balance' filtering"},
            {"GET", "/accounts?q=balance:>=1..2", "", 500, "", "Error in query: Wrong value type."},
            {"GET", "/accounts?q=bal%25:1", "", 500, "",
             "Error in query: Field is not supported: bal%"},
        });
  // Gives the chain heights 1 to 3, so the range 2..3 below selects two blocks and 99 lies past
  // the end.
  r.node.Commit(3);
  Rest::Answer blocks = r.Do("GET", "/blockchain/blocks?q=height:2..3");
  ASSERT_EQ(blocks.status, 200) << blocks.body;
  ASSERT_EQ(blocks.j["block_metas"].size(), 2u);
  // Blocks come newest first, so height 3 is at index 0.
  EXPECT_EQ(blocks.j["block_metas"][0]["header"]["height"], 3);
  EXPECT_EQ(blocks.j["min_height"], 2);
  Rest::Answer none = r.Do("GET", "/blockchain/blocks?q=height:99");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.errors.at(0), "Error in query: No such block: 99 (chain height: 3\n");
}

// Starts on an empty chain, commits blocks, then asks the reading routes, and at last sends
// transactions. The parts build on each other: the counters checked in the middle must still be
// zero, so nothing may be broadcast before them.
TEST(RestServerTest, EveryRouteAnswers) {
  Rest r;
  std::string a = hex(Addr(1));
  std::string b = hex(Addr(2));
  // Must run before the first commit: with no block yet the height is 0, and asking for the latest
  // block fails.
  check(r, {
               {"GET", "/blockchain/latest_block", "", 500, "", "height must be greater than 0"},
               {"GET", "/blockchain/latest_block_height", "", 200, R"({"height":0})", ""},
           });
  r.node.Commit(2);
  std::string chain = pipe::testing::kChain;
  // The storage rows show two outcomes for keys: "01" is not stored and gives an empty value with
  // status 200, while 66 digits, or 33 bytes, pass the hex middleware and are refused further on.
  check(r, {
               {"GET", "/accounts/" + b, "", 200, "*", ""},
               {"GET", "/accounts/" + b + "/storage", "", 200,
                R"({"storage_root":"","storage_items":[]})", ""},
               {"GET", "/accounts/" + b + "/storage/01", "", 200, R"({"key":"01","value":""})", ""},
               {"GET", "/accounts/" + b + "/storage/" + std::string(66, '0'), "", 500, "", "*"},
               {"GET", "/blockchain", "", 200, "*", ""},
               {"GET", "/blockchain/chain_id", "", 200, R"({"chain_id":")" + chain + "\"}", ""},
               {"GET", "/blockchain/genesis_hash", "", 200,
                R"({"hash":")" + hex(r.node.genesisHash) + "\"}", ""},
               {"GET", "/blockchain/latest_block_height", "", 200, R"({"height":2})", ""},
               {"GET", "/blockchain/latest_block", "", 200, "*", ""},
               {"GET", "/blockchain/blocks", "", 200, "*", ""},
               {"GET", "/blockchain/block/2", "", 200, "*", ""},
               {"GET", "/consensus", "", 200, "*", ""},
               {"GET", "/consensus/validators", "", 200, "*", ""},
               {"GET", "/network", "", 200, "*", ""},
               {"GET", "/network/client_version", "", 200, R"({"client_version":"0.3.0"})", ""},
               {"GET", "/network/moniker", "", 200, R"({"moniker":"test-moniker"})", ""},
               {"GET", "/network/listening", "", 200, R"({"listening":false})", ""},
               {"GET", "/network/listeners", "", 200, R"({"listeners":[]})", ""},
               {"GET", "/network/peers", "", 200, "[]", ""},
               {"GET", "/txpool", "", 200, R"({"txs":[]})", ""},
               {"POST", "/calls", R"({"address":")" + b + R"(","data":""})", 200, "*", ""},
               {"POST", "/codecalls", R"({"code":"602A60005260206000F3","data":""})", 200, "*", ""},
               {"GET", "/unsafe/pa_generator", "", 200, "*", ""},
           });
  // Bodies that do not decode end with 500 and call nothing.
  for (const char* route :
       {"/event_subs", "/txpool", "/calls", "/codecalls", "/unsafe/txpool", "/unsafe/tx_signer"}) {
    // The empty body is tried too, since it has to count as undecodable and not as a record of
    // defaults.
    for (const std::string& body : {std::string("not json"), std::string("")}) {
      SCOPED_TRACE(std::string(route) + " " + body);
      Rest::Answer ans = r.Do("POST", route, body);
      EXPECT_EQ(ans.status, 500);
      EXPECT_EQ(ans.body, "");
      // Exactly one error, as the handler returns once decoding has failed and does not go on to
      // the pipe.
      EXPECT_EQ(ans.errors.size(), 1u);
    }
  }
  // Status alone would not prove that nothing ran, so the pool, the subscriptions and the event
  // switch are inspected directly.
  EXPECT_EQ(r.node.pool->broadcasts, 0);
  EXPECT_EQ(r.subs->Size(), 0u);
  EXPECT_EQ(r.node.evsw->NumCells(), 0u);

  // A transaction made and sent by the node; then one signed here and broadcast. GET and POST
  // "/txpool" are different resources.
  Rest::Answer sent = r.Do("POST", "/unsafe/txpool",
                           R"({"priv_key":")" + privKeyHex(1) + R"(","data":"","address":")" + b +
                               R"(","fee":1,"gas_limit":100})");
  ASSERT_EQ(sent.status, 200) << sent.errors.size();
  // The hash is 20 bytes, printed as 40 hex digits.
  EXPECT_EQ(sent.j["tx_hash"].get<std::string>().size(), 40u);
  auto tx = std::make_shared<types::CallTx>();
  tx->Input = std::make_shared<types::TxInput>();
  tx->Input->Address = Addr(1);
  tx->Input->Amount = 100;
  // The transaction sent above came from the same account, so this one has to carry the next
  // sequence.
  tx->Input->Sequence = 2;
  tx->Address = Addr(2);
  tx->GasLimit = 10;
  tx->Fee = 1;
  std::string account =
      R"({"address":")" + a + R"(","pub_key":null,"priv_key":[1,")" + privKeyHex(1) + "\"]}";
  Rest::Answer signedTx =
      r.Do("POST", "/unsafe/tx_signer",
           R"({"tx":)" + binary::JSONString(tx) + R"(,"priv_accounts":[)" + account + "]}");
  ASSERT_EQ(signedTx.status, 200) << (signedTx.errors.empty() ? "" : signedTx.errors[0]);
  Rest::Answer broadcast = r.Do("POST", "/txpool", signedTx.j[1].dump());
  ASSERT_EQ(broadcast.status, 200) << (broadcast.errors.empty() ? "" : broadcast.errors[0]);
  Rest::Answer again = r.Do("POST", "/txpool", signedTx.j.dump());
  EXPECT_EQ(again.status, 500) << "the repeated sequence is refused";
  EXPECT_EQ(again.body, "");
  Rest::Answer pooled = r.Do("GET", "/txpool");
  // Two remain: the one the node made and the one signed first and then broadcast. The refused
  // request added nothing.
  EXPECT_EQ(pooled.j["txs"].size(), 2u);
}

// Follows one subscription from creation through polling to removal. The id from the first answer
// is used in the later paths.
TEST(RestServerTest, PolledSubscriptionFlow) {
  Rest r;
  Rest::Answer sub = r.Do("POST", "/event_subs", R"({"event_id":"NewBlock"})");
  ASSERT_EQ(sub.status, 200);
  std::string id = sub.j["sub_id"];
  EXPECT_EQ(r.Do("GET", "/event_subs/" + id).body, R"({"events":[]})");
  // The block has to be in the store before the next line can load it; the event itself is fired
  // by hand.
  r.node.Commit(1);
  r.node.evsw->FireEvent("NewBlock", r.node.store->LoadBlock(1));
  Rest::Answer polled = r.Do("GET", "/event_subs/" + id);
  ASSERT_EQ(polled.j["events"].size(), 1u);
  EXPECT_EQ(polled.j["events"][0]["header"]["height"], 1);
  // The previous poll took the event away, so a second one finds nothing.
  EXPECT_EQ(r.Do("GET", "/event_subs/" + id).body, R"({"events":[]})");
  EXPECT_EQ(r.Do("DELETE", "/event_subs/" + id).body, R"({"result":true})");
  EXPECT_EQ(r.node.evsw->NumListeners("NewBlock"), 0u) << "the listener ends with it";
  // Polling and deleting an ended subscription give the same text. An id with a percent sign is
  // quoted back unchanged.
  std::string gone = "Subscription not active. ID: " + id;
  check(r, {
               {"DELETE", "/event_subs/" + id, "", 500, "", gone},
               {"GET", "/event_subs/" + id, "", 500, "", gone},
               {"GET", "/event_subs/A%dB", "", 500, "", "Subscription not active. ID: A%dB"},
           });
}

// A stopped server still answers, because its routes stay on the router; whoever serves requests
// has to look at Running() or stop serving.
TEST(RestServerTest, ShutDownClearsOnlyTheFlag) {
  Rest r;
  r.rest->ShutDown();
  EXPECT_FALSE(r.rest->Running());
  EXPECT_EQ(r.Do("GET", "/network/moniker").status, 200);
}

}  // namespace
}  // namespace kelvodb
