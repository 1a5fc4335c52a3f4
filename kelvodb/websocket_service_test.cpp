/*
 * Drives the WebSocket service from end to end: a fixture builds a test node, wraps its pipe,
 * serves on a loopback port, and real clients exchange frames with it. Events are fired straight
 * on the node's event switch, so each test decides when a push is made. Frames of one session
 * arrive in the order they were queued, and several tests use this: if the next frame is the
 * expected answer, no push came before it. Listener counts on the switch show whether
 * subscriptions were really released.
 */
#include "kelvodb/websocket_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "engine/logger/format.h"
#include "engine/logger/logger.h"
#include "kelvodb/api_test_util.h"
#include "server/websocket_server.h"
#include "server/websocket_test_client.h"

namespace kelvodb {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using server::testing::WsClient;
using server::testing::WsFrame;

// The pipe with an event part that can fire an event inside Subscribe, before the subscriber
// has its answer: the push would then overtake it.
class SubscribeFiresPipe final : public pipe::Pipe, public pipe::EventEmitter {
 public:
  SubscribeFiresPipe(std::shared_ptr<pipe::Pipe> inner, std::shared_ptr<events::EventSwitch> sw)
      : inner_(std::move(inner)), sw_(std::move(sw)) {}
  pipe::AccountsPart& Accounts() override { return inner_->Accounts(); }
  pipe::Blockchain& Blockchain() override { return inner_->Blockchain(); }
  pipe::Consensus& Consensus() override { return inner_->Consensus(); }
  // The one part not forwarded: returning this object routes the service's Subscribe calls through
  // the override below.
  pipe::EventEmitter& Events() override { return *this; }
  pipe::Net& Net() override { return inner_->Net(); }
  pipe::Transactor& Transactor() override { return inner_->Transactor(); }

  pipe::Result<bool> Subscribe(const std::string& subId, const std::string& event,
                               pipe::EventCallback cb) override {
    auto r = inner_->Events().Subscribe(subId, event, std::move(cb));
    // At this point the callback is registered but EventSubscribe has not returned, so the push
    // meets a gate that is still shut.
    if (fire.load()) sw_->FireEvent(event, data);
    return r;
  }
  pipe::Result<bool> Unsubscribe(const std::string& subId) override {
    return inner_->Events().Unsubscribe(subId);
  }

  // Set data before storing true here, since Subscribe reads data as soon as it sees the flag.
  std::atomic<bool> fire{false};
  events::EventData data;

 private:
  std::shared_ptr<pipe::Pipe> inner_;
  std::shared_ptr<events::EventSwitch> sw_;
};

class Capture : public logger::Handler {
 public:
  void Log(const logger::Record& r) override {
    std::scoped_lock lock(mu);
    // Copies the text, so it can be compared after the record itself is gone.
    msgs.emplace_back(r.msg);
  }
  // Polls up to 2000 times with a 1 ms sleep, so a missing message costs at least two seconds
  // before the answer is false. The lock is released during each sleep to let Log add entries.
  bool Has(const std::string& m) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::scoped_lock lock(mu);
        for (const auto& x : msgs) {
          if (x == m) return true;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  std::mutex mu;
  std::vector<std::string> msgs;
};

// The WebSocket API over a test node, served on loopback.
struct WsApi {
  // Member order matters: the node and the codec are built before the service that uses them, and
  // destruction runs in reverse, so the HTTP server goes first and the node last.
  pipe::testing::TestNode node;
  std::shared_ptr<SubscribeFiresPipe> pipe;
  std::shared_ptr<rpc::Codec> codec = NewTCodec();
  std::shared_ptr<KelvoDbWsService> service;
  std::shared_ptr<server::Router> router = std::make_shared<server::Router>();
  std::shared_ptr<server::WebSocketServer> ws;
  std::unique_ptr<server::HttpServer> srv;
  uint16_t port = 0;

  explicit WsApi(uint64_t maxSessions = 50)
      : pipe(std::make_shared<SubscribeFiresPipe>(pipe::NewPipe(node.Parts()), node.evsw)),
        service(NewKelvoDbWsService(codec, pipe)) {
    ws = server::NewWebSocketServer(maxSessions, service);
    // Start is given the router before the HTTP server begins to serve from it, so a client cannot
    // connect ahead of the socket path.
    ws->Start(server::DefaultServerConfig(), *router);
    server::HttpServerOptions o;
    o.address = "127.0.0.1";
    srv = std::make_unique<server::HttpServer>(router, o);
    EXPECT_FALSE(srv->Listen());
    srv->Serve();
    // Read back after listening, so clients use the port the server really has.
    port = srv->Port();
  }

  void Open(WsClient& c, int receiveBuffer = 0) {
    // 101 is the HTTP status for switching protocols. A failed ASSERT leaves only this helper; the
    // calling test goes on.
    ASSERT_EQ(c.Open(port, "/socketrpc", "", receiveBuffer).status, 101);
  }
  static json Read(WsClient& c) {
    WsFrame f = c.ReadFrame();
    // Opcode 1 is a text frame. The parse below does not throw, so a bad payload shows up as a
    // failed check in the test.
    EXPECT_EQ(f.opcode, 1);
    return json::parse(f.payload, nullptr, false);
  }
  // Takes the next frame as the answer, so no push may be outstanding on this client when it is
  // called.
  static json Ask(WsClient& c, const std::string& msg) {
    EXPECT_TRUE(c.SendText(msg));
    return Read(c);
  }
  static std::string Request(const std::string& method, const std::string& params = "",
                             const std::string& id = "\"1\"") {
    // The id and the params are inserted as raw JSON, so the caller chooses their type:
    // Request("m", "{}", "5") gives {"jsonrpc":"2.0","id":5,"method":"m","params":{}}, while the
    // default id is the string "1".
    std::string r = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + "\"";
    if (!params.empty()) r += R"(,"params":)" + params;
    return r + "}";
  }
  std::string Subscribe(WsClient& c, const std::string& event) {
    json a = Ask(c, Request("kelvodb.eventSubscribe", R"({"event_id":")" + event + "\"}"));
    EXPECT_TRUE(a["error"].is_null()) << a.dump();
    return a["result"]["sub_id"].get<std::string>();
  }
  std::shared_ptr<types::Block> Block(uint64_t h) {
    // Commits just the missing blocks: at height 0, Block(1) commits one; at height 3 it only
    // loads. The comparison also keeps the unsigned subtraction from wrapping.
    if (node.store->Height() < h) node.Commit(static_cast<int>(h - node.store->Height()));
    return node.store->LoadBlock(h);
  }
};

// Names Addr(2), the same address from which the slow-client test builds its event name.
std::shared_ptr<types::Tx> AnInput() {
  return state::testing::Send({{1, 10, 1}}, {{state::testing::Addr(2), 10}});
}

// The shared method names plus the two that exist only here. Its size is compared with
// NumMethods(), so a handler added without a name in this list fails the test.
const std::vector<std::string> kMethods = [] {
  std::vector<std::string> v = testing::kMethodNames;
  v.push_back("kelvodb.eventSubscribe");
  v.push_back("kelvodb.eventUnsubscribe");
  return v;
}();

TEST(WsServiceTest, ThirtyMethodsAnswerWithTheIdAsSent) {
  testing::TraceCapture trace;
  WsApi api;
  EXPECT_EQ(api.service->NumMethods(), kMethods.size());
  WsClient c;
  api.Open(c);
  int n = 0;
  for (const std::string& m : kMethods) {
    // Each method is asked twice, once with a string id and once with a number: the first round
    // uses "s0" and 1000, the next "s1" and 1001. The answer must keep the JSON type as well as
    // the value.
    for (const std::string& id :
         {std::string("\"s") + std::to_string(n) + "\"", std::to_string(1000 + n)}) {
      SCOPED_TRACE(m + " id " + id);
      json a = WsApi::Ask(c, WsApi::Request(m, "{}", id));
      ASSERT_TRUE(a.is_object());
      EXPECT_EQ(a["id"], json::parse(id));
      EXPECT_EQ(a["jsonrpc"], "2.0");
      // Empty params are wrong for many methods, so an error is acceptable as long as it is not
      // "method not found", which would mean the name has no handler.
      if (!a["error"].is_null()) {
        EXPECT_NE(a["error"]["code"], -32601);
      }
    }
    ++n;
  }
  json chain = WsApi::Ask(c, WsApi::Request("kelvodb.getChainId"));
  EXPECT_EQ(chain["result"]["chain_id"], pipe::testing::kChain);
  // A name outside the table is refused, and the message repeats it.
  json poll = WsApi::Ask(c, WsApi::Request("kelvodb.eventPoll", R"({"sub_id":"x"})"));
  EXPECT_EQ(poll["error"]["code"], -32601);
  EXPECT_EQ(poll["error"]["message"], "Method not found: kelvodb.eventPoll");
}

TEST(WsServiceTest, ErrorsAreAnsweredOnTheSessionWhichStaysOpen) {
  testing::TraceCapture trace;
  WsApi api;
  WsClient c;
  api.Open(c);
  const std::string valid = WsApi::Request("kelvodb.getChainId");
  struct Case {
    std::string msg;
    int64_t code;
    std::string message;  // exact, or the prefix when prefixOnly
    bool prefixOnly;
    json id;
  };
  // Records that fail to parse expect an empty id, even the one whose id is true. Later failures
  // echo the id in its own type, "7" as a string and 8 as a number. Method names are
  // case-sensitive, which getChainID shows.
  const std::vector<Case> cases = {
      {"not json", -32700, "Failed to parse request: ", true, ""},
      {valid + " trailing", -32700, "Failed to parse request: ", true, ""},
      {R"({"jsonrpc":"2.0","id":true,"method":"kelvodb.getChainId"})", -32700,
       "Failed to parse request: ", true, ""},
      {R"({"jsonrpc":"1.0","id":"7","method":"kelvodb.getChainId"})", -32600,
       "Wrong protocol version: 1.0", false, "7"},
      {R"({"id":8,"method":"kelvodb.getChainId"})", -32600, "Wrong protocol version: ", false, 8},
      {WsApi::Request("kelvodb.getChainID"), -32601, "Method not found: kelvodb.getChainID", false,
       "1"},
      {WsApi::Request("kelvodb.getAccount"), -32602, "", true, "1"},
      {WsApi::Request("kelvodb.eventSubscribe", "[1]"), -32602, "", true, "1"},
      {WsApi::Request("kelvodb.eventUnsubscribe"), -32602, "", true, "1"},
      {WsApi::Request("kelvodb.getBlock", R"({"height":0})"), -32603,
       "height must be greater than 0", false, "1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.msg);
    json a = WsApi::Ask(c, k.msg);
    ASSERT_TRUE(a.is_object());
    EXPECT_TRUE(a["result"].is_null());
    EXPECT_EQ(a["error"]["code"], k.code);
    std::string m = a["error"]["message"];
    if (k.prefixOnly) {
      EXPECT_EQ(m.substr(0, k.message.size()), k.message);
      // Something must follow the prefix. Where the prefix is empty this just requires a message
      // that is not empty.
      EXPECT_GT(m.size(), k.message.size());
    } else {
      EXPECT_EQ(m, k.message);
    }
    if (k.code == -32700) {
      std::string raw = " . Raw: " + k.msg;
      ASSERT_GE(m.size(), raw.size());
      EXPECT_EQ(m.substr(m.size() - raw.size()), raw) << "ends with the whole message";
    }
    EXPECT_EQ(a["id"], k.id);
  }
  // The same connection still answers after all the failures above.
  EXPECT_EQ(WsApi::Ask(c, valid)["result"]["chain_id"], pipe::testing::kChain);
}

TEST(WsServiceTest, PushesComeOncePerSubscriptionUntilUnsubscribed) {
  testing::TraceCapture trace;
  WsApi api;
  auto block = api.Block(1);
  WsClient c, other;
  api.Open(c);
  api.Open(other);
  std::string a = api.Subscribe(c, "NewBlock");
  std::string b = api.Subscribe(c, "NewBlock");
  ASSERT_NE(a, b);
  EXPECT_EQ(a.size(), 64u);

  api.node.evsw->FireEvent("NewBlock", block);
  // A set, because the order of the two pushes for one event is not part of what is tested.
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    json push = WsApi::Read(c);
    ids.insert(push["id"].get<std::string>());
    EXPECT_TRUE(push["error"].is_null());
    EXPECT_EQ(push["jsonrpc"], "2.0");
    EXPECT_EQ(push["result"]["header"]["height"], 1);
  }
  EXPECT_EQ(ids, (std::set<std::string>{a, b}));

  json un = WsApi::Ask(c, WsApi::Request("kelvodb.eventUnsubscribe", R"({"sub_id":")" + a + "\"}"));
  EXPECT_EQ(un["result"]["result"], true);
  api.node.evsw->FireEvent("NewBlock", block);
  // If the subscription a were still alive, its extra push would turn up here or at the read for
  // "after" below.
  EXPECT_EQ(WsApi::Read(c)["id"], b);
  // Any session may end any subscription; an id never issued is ended too.
  EXPECT_EQ(WsApi::Ask(other, WsApi::Request("kelvodb.eventUnsubscribe",
                                             R"({"sub_id":")" + b + "\"}"))["result"]["result"],
            true);
  EXPECT_EQ(WsApi::Ask(other, WsApi::Request("kelvodb.eventUnsubscribe",
                                             R"({"sub_id":"never"})"))["result"]["result"],
            true);
  api.node.evsw->FireEvent("NewBlock", block);
  // The next message is the answer to a request sent after the firing: no push came.
  EXPECT_EQ(WsApi::Ask(c, WsApi::Request("kelvodb.getChainId", "", "\"after\""))["id"], "after");
  // Both ids were ended, one by its own session and one by the other, and neither left a listener
  // behind.
  EXPECT_EQ(api.node.evsw->NumListeners("NewBlock"), 0u);
}

TEST(WsServiceTest, TheSubscribeAnswerComesBeforeAnyPushForItsId) {
  testing::TraceCapture trace;
  WsApi api;
  // The event data is stored first and the flag second, in the order Subscribe reads them.
  api.pipe->data = api.Block(1);
  api.pipe->fire.store(true);
  WsClient c;
  api.Open(c);
  ASSERT_TRUE(c.SendText(WsApi::Request("kelvodb.eventSubscribe", R"({"event_id":"NewBlock"})")));
  // The push was produced before this answer existed, so receiving the answer first shows that the
  // gate held it back.
  json answer = WsApi::Read(c);
  ASSERT_EQ(answer["id"], "1") << answer.dump(-1).substr(0, 200);
  std::string sub = answer["result"]["sub_id"];
  // The held push is delivered, not lost, once the answer is queued.
  json push = WsApi::Read(c);
  EXPECT_EQ(push["id"], sub);
  EXPECT_EQ(push["result"]["header"]["height"], 1);
}

TEST(WsServiceTest, SubscriptionsEndWithTheirSessionAndAreBoundedPerSession) {
  testing::TraceCapture trace;
  WsApi api;
  WsClient c;
  api.Open(c);
  std::vector<std::string> subs;
  // Fills the session exactly to its limit; the next request is the first one refused.
  for (size_t i = 0; i < kMaxSessionSubscriptions; ++i)
    subs.push_back(api.Subscribe(c, "NewBlock"));
  json refused =
      WsApi::Ask(c, WsApi::Request("kelvodb.eventSubscribe", R"({"event_id":"NewBlock"})"));
  EXPECT_EQ(refused["error"]["code"], -32603);
  EXPECT_EQ(refused["error"]["message"], "Too many subscriptions on this session: at most 100");
  // The refusal happens before the pipe is asked, so the count stays at the limit and not one
  // above it.
  EXPECT_EQ(api.node.evsw->NumListeners("NewBlock"), kMaxSessionSubscriptions);
  // An ended one makes room again.
  WsApi::Ask(c, WsApi::Request("kelvodb.eventUnsubscribe", R"({"sub_id":")" + subs[0] + "\"}"));
  api.Subscribe(c, "NewBlock");
  EXPECT_EQ(api.node.evsw->NumListeners("NewBlock"), kMaxSessionSubscriptions);

  c.Close();
  // The server notices the close on its own threads, so the test polls, for 5000 rounds of 1 ms at
  // most.
  for (int i = 0; i < 5000 && api.node.evsw->NumListeners("NewBlock") > 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(api.node.evsw->NumListeners("NewBlock"), 0u);
  EXPECT_EQ(api.node.evsw->NumCells(), 0u);
}

// Calls the handler directly, without a client. The empty any and the int fail the cast; the null
// session pointer passes the cast and is caught by the null check after it.
TEST(WsServiceTest, SubscribingNeedsASession) {
  WsApi api;
  rpc::RPCRequest req;
  req.JSONRPC = "2.0";
  req.Method = "kelvodb.eventSubscribe";
  req.Params = R"({"event_id":"NewBlock"})";
  for (const std::any& requester :
       {std::any(), std::any(42), std::any(std::shared_ptr<server::WSSession>())}) {
    HandlerResult r = api.service->EventSubscribe(req, requester);
    EXPECT_EQ(r.code, -32603);
    EXPECT_EQ(r.err.String(), "Passing wrong object to websocket events");
  }
  // The requester is checked before anything is registered, so the switch must still be empty.
  EXPECT_EQ(api.node.evsw->NumCells(), 0u);
}

TEST(WsServiceTest, TracesNeverShowAPrivateKey) {
  testing::TraceCapture trace;
  WsApi api;
  WsClient c;
  api.Open(c);
  // The cast gives null for any other key type, and the assertion stops the test before the bytes
  // are used.
  auto key = std::dynamic_pointer_cast<account::PrivKeyEd25519>(state::testing::Key(1)->PrivKey);
  ASSERT_TRUE(key);
  std::string hex = common::HexUpper(key->bytes);
  std::string pa = R"({"address":")" + common::HexUpper(state::testing::Addr(1)) +
                   R"(","pub_key":[1,")" + common::HexUpper(state::testing::EdKey(1).bytes) +
                   R"("],"priv_key":[1,")" + hex + R"("]})";
  // Three well-formed requests carry the key under "priv_key" or inside "priv_accounts"; the last
  // lacks its closing braces, so there is no JSON tree in which to replace a value.
  const std::vector<std::string> msgs = {
      WsApi::Request("kelvodb.transact", R"({"priv_key":")" + hex +
                                             R"(","data":"","address":"","fee":1,"gas_limit":10})"),
      WsApi::Request("kelvodb.genPrivAccountFromKey", R"({"priv_key":")" + hex + "\"}"),
      WsApi::Request("kelvodb.signTx", R"({"tx":null,"priv_accounts":[)" + pa + "]}"),
      // Not JSON at all: only its length is traced.
      R"({"method":"kelvodb.transact","params":{"priv_key":")" + hex + "\"",
  };
  std::string generated;
  for (const std::string& m : msgs) {
    // Whether the request succeeds does not matter here; it only has to be traced and answered,
    // including the one that is not JSON.
    json a = WsApi::Ask(c, m);
    ASSERT_TRUE(a.is_object()) << m;
  }
  // A key made by the server appears in no request, so this covers the trace of responses.
  json gen = WsApi::Ask(c, WsApi::Request("kelvodb.genPrivAccount"));
  ASSERT_TRUE(gen["result"]["priv_key"].is_array()) << gen.dump();
  generated = gen["result"]["priv_key"][1];
  // Proves that a key really passes through the response path; otherwise its absence from the
  // trace would show nothing.
  json from = WsApi::Ask(c, msgs[1]);
  EXPECT_EQ(from["result"]["priv_key"][1], hex) << "the answer itself carries the key";

  std::string text = trace.Text();
  auto lower = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  // The first 64 hex digits are 32 bytes, so a trace that shows only the front part of a key is
  // caught too.
  for (const std::string& secret : {hex, generated, hex.substr(0, 64), generated.substr(0, 64)}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    // Repeated in lower case, because the key could be printed in either case.
    EXPECT_EQ(lower(text).find(lower(secret)), std::string::npos) << secret;
  }
  // The request was sent with "jsonrpc" first. The trace shows "id" first because the JSON library
  // keeps object keys sorted, so this text comes from the parsed and rewritten message.
  EXPECT_NE(text.find(R"(REQUEST: {"id":"1","jsonrpc":"2.0","method":"kelvodb.transact")"),
            std::string::npos)
      << text;
  // Shows that the values were replaced, and not that the requests went untraced.
  EXPECT_NE(text.find(R"("priv_key":"<hidden>")"), std::string::npos);
  EXPECT_NE(text.find(R"("priv_accounts":"<hidden>")"), std::string::npos);
  EXPECT_NE(text.find("REQUEST: (a message that is not JSON, " + std::to_string(msgs[3].size()) +
                      " bytes)"),
            std::string::npos);
  EXPECT_NE(text.find("Response: "), std::string::npos);
}

TEST(WsServiceTest, APushThatCannotBeEncodedIsDroppedAndTheSessionGoesOn) {
  testing::TraceCapture trace;
  auto cap = std::make_shared<Capture>();
  // Kept so the root handler can be put back at the end; it is global, and later tests in this
  // process would otherwise log into cap.
  logger::HandlerPtr saved = logger::CurrentRootHandler();
  {
    WsApi api;
    WsClient c;
    api.Open(c);
    std::string sub = api.Subscribe(c, "Odd");
    // Installed once the service is up: setting up its logging replaces the root handler.
    logger::Root().SetHandler(cap);
    // An int has no event encoding. The failure must stay inside the callback and not reach the
    // code that fires.
    EXPECT_NO_THROW(api.node.evsw->FireEvent("Odd", std::any(42)));
    EXPECT_TRUE(cap->Has("Dropped an event push that could not be encoded"));
    // The subscription survived the dropped push: the next event, one that can be encoded, arrives
    // under the same id.
    api.node.evsw->FireEvent("Odd", AnInput());
    json push = WsApi::Read(c);
    EXPECT_EQ(push["id"], sub);
    EXPECT_TRUE(push["result"].is_array()) << "a transaction in its tagged form";
  }
  // Restored after the inner block has torn down the service, so messages logged during the
  // teardown still go to cap.
  logger::Root().SetHandler(saved);
}

// A client that stops reading, subscribed to new blocks and to an account receiving 200
// transactions a block, loses its session; the one that reads gets every event, and the
// firing thread never waits for either.
TEST(WsServiceTest, AClientThatStopsReadingLosesItsSessionAndNoOneElseWaits) {
  testing::TraceCapture trace;
  WsApi api;
  auto block = api.Block(1);
  auto tx = AnInput();
  const std::string input = "Acc/" + common::HexUpper(state::testing::Addr(2)) + "/Input";
  WsClient slow, fast;
  // A small receive buffer fills quickly once the client stops reading, so the server's queue for
  // it starts to grow early.
  api.Open(slow, 4096);
  api.Open(fast);
  api.Subscribe(slow, "NewBlock");
  api.Subscribe(slow, input);
  std::string fastBlock = api.Subscribe(fast, "NewBlock");
  std::string fastInput = api.Subscribe(fast, input);

  std::atomic<int> gotBlocks{0}, gotInputs{0}, other{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      // The 200 limit makes the read return now and then, so the loop sees stop even when no frame
      // comes.
      WsFrame f = fast.ReadFrame(200);
      if (f.opcode != 1) continue;
      // Pushes are told apart by the subscription id in the payload; anything else counts as
      // other, which must stay at zero.
      if (f.payload.find(fastBlock) != std::string::npos) {
        ++gotBlocks;
      } else if (f.payload.find(fastInput) != std::string::npos) {
        ++gotInputs;
      } else {
        ++other;
      }
    }
  });
  // Joins the reader if the test leaves early, since destroying a std::thread that is still
  // joinable ends the process. After the explicit join below it has nothing to do.
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop.store(true);
      if (t.joinable()) t.join();
    }
  } join{stop, reader};
  const int kPerBlock = 200;
  int blocks = 0;
  auto worst = std::chrono::steady_clock::duration::zero();
  auto fireBlock = [&] {
    auto start = std::chrono::steady_clock::now();
    api.node.evsw->FireEvent("NewBlock", block);
    for (int i = 0; i < kPerBlock; ++i) api.node.evsw->FireEvent(input, tx);
    // Measured before the sleep, so it covers the firing of one block's 201 events and nothing
    // else.
    worst = std::max(worst, std::chrono::steady_clock::now() - start);
    ++blocks;
    // Blocks come one after the other, never back to back.
    std::this_thread::sleep_for(20ms);
  };
  while (api.ws->SessionManager()->ActiveSessions() == 2 && blocks < 1000) fireBlock();
  // The loop ends when a session is lost or after 1000 blocks; this check tells the two apart.
  EXPECT_EQ(api.ws->SessionManager()->ActiveSessions(), 1u) << "after " << blocks << " blocks";
  // Five more blocks show that the remaining client is still served after the other was dropped.
  for (int i = 0; i < 5; ++i) fireBlock();
  EXPECT_TRUE(slow.ClosedWithin(5000));
  // Waiting for the inputs is enough: each block event is fired before its 200 inputs, so it has
  // been read by the time the last input is counted.
  for (int i = 0; i < 10000 && gotInputs.load() < blocks * kPerBlock; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  stop.store(true);
  reader.join();
  // The counts are exact, so a lost or doubled push fails: if the session went after 3 blocks, 8
  // were fired in all, giving 8 block pushes and 1600 inputs.
  EXPECT_EQ(gotBlocks.load(), blocks);
  EXPECT_EQ(gotInputs.load(), blocks * kPerBlock);
  EXPECT_EQ(other.load(), 0);
  EXPECT_LT(worst, 2s) << "a block's events never wait for a client";
  // The slow session's listeners are gone; the fast one's remain.
  EXPECT_EQ(api.node.evsw->NumListeners("NewBlock"), 1u);
  EXPECT_EQ(api.node.evsw->NumListeners(input), 1u);
}

}  // namespace
}  // namespace kelvodb
