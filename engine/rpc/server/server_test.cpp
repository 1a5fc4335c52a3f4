// The engine RPC server over a small table of its own: both endpoints on one wire, the
// headers, recovery and request log of every answer, parameters from query and form, and the
// listener.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/binary/field.h"
#include "engine/events/event_switch.h"
#include "engine/rpc/server/handlers.h"
#include "engine/rpc/server/http_server.h"
#include "engine/rpc/server/rpc_test_util.h"
#include "engine/rpc/server/websocket.h"
#include "server/test_http_client.h"

namespace rpc::server {
namespace {

using ::server::testing::HttpAnswer;
using ::server::testing::RawClient;
using testing::LogLines;

struct Echo {
  uint64_t Height = 0;
  std::string Name;

  static constexpr std::string_view kTypeName = "test.Echo";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("height", &Echo::Height, binary::kVarint),
                           binary::Field("name", &Echo::Name));
  }
};

// The empty Error next to the value is what becomes "error":"" in the answer.
types::Result<std::shared_ptr<Echo>> echo(uint64_t height, std::string name) {
  return {std::make_shared<Echo>(Echo{height, std::move(name)}), common::Error()};
}
types::Result<common::Bytes> hexEcho(common::Bytes b) { return {std::move(b), common::Error()}; }
// A null result with an error; the answer then carries {} as its result, not null, which is the
// shape errBody builds.
types::Result<std::shared_ptr<Echo>> fails() { return {nullptr, common::Error("it failed")}; }
// Leaves by an exception that is not a ready answer, so the server has to make up the answer
// itself, with status 500.
types::Result<std::shared_ptr<Echo>> panics() { throw common::Panic("boom"); }
// Throws a complete answer. It is sent with status 200 and has both a result and an error, a mix
// that neither okBody nor errBody can build.
types::Result<std::shared_ptr<Echo>> carries() {
  throw types::NewRPCResponse(types::MakeValue(Echo{1, "x"}), "carried");
}

// The names beside each function must match its parameters in number and order: URL arguments are
// looked up by them, and the count error prints them, as in ([height name]).
FuncMap table() {
  FuncMap m;
  m["echo"] = NewRPCFunc(echo, {"height", "name"});
  m["hex"] = NewRPCFunc(hexEcho, {"b"});
  m["fails"] = NewRPCFunc(fails, {});
  m["panics"] = NewRPCFunc(panics, {});
  m["carries"] = NewRPCFunc(carries, {});
  // The same function as "hex", under a path starting with "unsafe/", so a difference in the
  // request log can only come from the path.
  m["unsafe/secret"] = NewRPCFunc(hexEcho, {"key"});
  return m;
}

// result is pasted in as raw JSON, so a string must bring its own quotes: okBody("\"ABCD\"") gives
// "result":"ABCD" in the body.
std::string okBody(const std::string& result) {
  return "{\"result\":" + result + ",\"error\":\"\",\"id\":\"\",\"jsonrpc\":\"2.0\"}";
}
std::string errBody(const std::string& error) {
  return "{\"result\":{},\"error\":\"" + error + "\",\"id\":\"\",\"jsonrpc\":\"2.0\"}";
}

// Gives each test a fresh event switch, route table and listener, and talks to them over real
// loopback connections. The log capture is shared by the tests, so it is emptied before the server
// starts.
class EngineServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogLines::Get().Install();
    LogLines::Get().Clear();
    evsw_ = std::make_shared<events::EventSwitch>();
    evsw_->Start();
    auto mux = std::make_shared<ServeMux>();
    RegisterEventsHandler(*mux, evsw_);
    RegisterRPCFuncs(*mux, table());
    // Port 0 lets the system pick a free port, which the helpers read back with Port(). The
    // handler holds its own copy of mux, which keeps the routes alive after SetUp has returned.
    auto started = StartHTTPServer(
        "127.0.0.1:0",
        [mux](ResponseWriter& w, const ::server::Request& r) { mux->ServeHTTP(w, r); });
    // A failed start returns here with listener_ still null, which is why TearDown tests it before
    // closing.
    ASSERT_FALSE(started.Err) << started.Err.String();
    listener_ = started.Value;
  }
  void TearDown() override {
    // A test may already have closed the listener itself, so Close has to bear a second call.
    if (listener_) listener_->Close();
  }
  // Opens a new connection for each request, so no answer depends on what an earlier one left on
  // the wire.
  HttpAnswer get(const std::string& target, const std::string& headers = "") {
    RawClient c(listener_->Port());
    return c.Get(target, headers);
  }
  HttpAnswer rpc(const std::string& body, const std::string& path = "/") {
    RawClient c(listener_->Port());
    return c.Post(path, body, "Content-Type: application/json\r\n");
  }

  std::shared_ptr<events::EventSwitch> evsw_;
  std::shared_ptr<HTTPListener> listener_;
};

TEST_F(EngineServerTest, BothEndpointsAnswerOneRecordWithStatus200) {
  struct Case {
    const char* name;
    bool jsonrpc;      // body posted to "/" (target ignored) or a URL request
    std::string text;  // target or body
    std::string want;
  };
  // Shared by the URL and the JSON-RPC case: both ways in must give the same bytes, even though
  // the second request has an id of 7.
  const std::string fiveAbc = okBody(R"({"height":5,"name":"abc"})");
  const Case cases[] = {
      {"url", false, "/echo?height=5&name=%22abc%22", fiveAbc},
      {"jsonrpc, id never echoed", true,
       R"({"jsonrpc":"2.0","method":"echo","params":[5,"abc"],"id":7})", fiveAbc},
      {"largest height read exactly", false, "/echo?height=18446744073709551615&name=%22%22",
       okBody(R"({"height":18446744073709551615,"name":""})")},
      {"one past it refused by the codec", false, "/echo?height=18446744073709551616&name=%22%22",
       errBody("Invalid number for uint64")},
      {"negative", true, R"({"method":"echo","params":[-1,"a"]})",
       errBody("Expected unsigned numeric but got -1")},
      {"hex bytes in quotes", false, "/hex?b=%22abcd%22", okBody("\"ABCD\"")},
      {"failure result is an empty object", false, "/fails", errBody("it failed")},
      {"aborting with a record sends it", false, "/carries",
       R"({"result":{"height":1,"name":"x"},"error":"carried","id":"","jsonrpc":"2.0"})"},
      {"string id", true, R"({"method":"echo","params":[5,"abc"],"id":"7"})",
       errBody("json: cannot unmarshal string into field RPCRequest.id of type int64")},
      {"fractional id", true, R"({"method":"fails","id":1.5})",
       errBody("json: cannot unmarshal number 1.5 into field RPCRequest.id of type int64")},
      {"params object", true, R"({"method":"echo","params":{"height":5}})",
       errBody(
           "json: cannot unmarshal object into field RPCRequest.params of type []interface {}")},
      {"params null counts as none", true, R"({"method":"fails","params":null})",
       errBody("it failed")},
      {"unknown method", true, R"({"method":"nope","params":[]})",
       errBody("RPC method unknown: nope")},
      {"param count", true, R"({"method":"echo","params":[5]})",
       errBody("Expected 2 parameters ([height name]), got 1 ([5])")},
      {"param count shows values", true, R"({"method":"fails","params":["a",null,{"k":[1,2]}]})",
       errBody(R"(Expected 0 parameters ([]), got 3 ([a \u003cnil\u003e map[k:[1 2]]]))")},
      {"param of the wrong kind", true, R"({"method":"echo","params":["5","abc"]})",
       errBody("Expected numeric but got type string")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpAnswer a = tc.jsonrpc ? rpc(tc.text) : get(tc.text);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("content-type"), "application/json");
    EXPECT_EQ(a.body, tc.want);
  }

  // Texts of the JSON reader are its own; what matters is that they come back, with 200.
  const std::pair<const char*, std::string> readerErrors[] = {
      {"absent URL argument is empty text", "/echo?height=5"},
      {"hex without quotes", "/hex?b=abcd"},
  };
  for (const auto& [name, target] : readerErrors) {
    SCOPED_TRACE(name);
    HttpAnswer a = get(target);
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("\"error\":\"[json.exception.parse_error.101]"), std::string::npos)
        << a.body;
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test:
    // the result is {} here as well.
    EXPECT_EQ(a.body.rfind("{\"result\":{},", 0), 0u) << a.body;
  }
  HttpAnswer notJSON = rpc("{nope");
  EXPECT_EQ(notJSON.status, 200);
  EXPECT_NE(notJSON.body.find("parse_error"), std::string::npos) << notJSON.body;

  // A route's path with a trailing slash (or any unknown path) lands on the JSON-RPC endpoint.
  EXPECT_EQ(get("/echo/?height=5").body, errBody("Invalid JSONRPC endpoint /echo/"));
  // "fails" is a known method, yet its own error is not what comes back: the path is refused
  // before the method is run.
  EXPECT_EQ(rpc(R"({"method":"fails"})", "/elsewhere").body,
            errBody("Invalid JSONRPC endpoint /elsewhere"));
}

TEST_F(EngineServerTest, FourHeadersOnEveryAnswer) {
  const std::string origin = "Origin: https://page.example\r\n";
  struct Case {
    const char* target;
    int status;
  };
  // One target for each way an answer arises: a result, a returned error, an abort, an unknown
  // path that ends as a JSON-RPC error record with 200, and a plain GET that cannot be upgraded.
  for (const Case& tc : {Case{"/echo?height=1&name=%22a%22", 200}, Case{"/fails", 200},
                         Case{"/panics", 500}, Case{"/nowhere/", 200}, Case{"/events", 400}}) {
    SCOPED_TRACE(tc.target);
    // Whole seconds, rounded down and taken before the request, so the server's later stamp cannot
    // be smaller. With before = 1000, stamps from 1000 to 1005 pass; the slack is for a slow
    // machine.
    const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    HttpAnswer a = get(tc.target, origin);
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.Header("access-control-allow-origin"), "https://page.example");
    EXPECT_EQ(a.Header("access-control-allow-credentials"), "true");
    EXPECT_EQ(a.Header("access-control-expose-headers"), "X-Server-Time");
    const int64_t t = std::stoll(a.Header("x-server-time"));
    EXPECT_GE(t, before);
    EXPECT_LE(t, before + 5);
  }
  // Without an Origin the header is there, empty.
  HttpAnswer plain = get("/fails");
  // Presence and value are checked apart, so that an empty header is not mistaken for a missing
  // one.
  EXPECT_TRUE(plain.HasHeader("access-control-allow-origin"));
  EXPECT_EQ(plain.Header("access-control-allow-origin"), "");
}

TEST_F(EngineServerTest, AnAbortIsAnswered500AndLogged) {
  HttpAnswer a = get("/panics");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Header("content-type"), "application/json");
  EXPECT_EQ(a.body, errBody("Internal Server Error: boom"));
  auto panics = LogLines::Get().Matching({"lvl=eror", "msg=\"Panic in RPC HTTP handler\""});
  // Has to be an ASSERT: the lines below index panics[0], which does not exist if nothing was
  // logged.
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_NE(panics[0].find("error=boom"), std::string::npos) << panics[0];
  EXPECT_NE(panics[0].find("stack="), std::string::npos) << panics[0];
  EXPECT_TRUE(LogLines::Get().Has(
      {"msg=\"Served RPC HTTP response\"", "url=/panics", "status=500", "method=GET"}));
  // The next request is served as usual.
  EXPECT_EQ(get("/fails").status, 200);
}

// Sends four requests, a URL and a JSON-RPC call for each of two methods, then reads the log. The
// names "abc" and "def" tell the two echo calls apart.
TEST_F(EngineServerTest, RequestLogShowsTypesNotValuesAndNoQueryUnderUnsafe) {
  get("/echo?height=5&name=%22abc%22");
  rpc(R"({"method":"echo","params":[6,"def"]})");
  get("/unsafe/secret?key=%22C0FFEE%22");
  rpc(R"({"method":"unsafe/secret","params":["C0FFEE"]})");

  auto rest = LogLines::Get().Matching({"lvl=dbug", "msg=HTTPRestRPC", "method=/echo"});
  ASSERT_EQ(rest.size(), 1u);
  // The number appears only as its type, while the string argument is printed as it is.
  EXPECT_NE(rest[0].find("args=\"[<uint64 Value> abc]\""), std::string::npos) << rest[0];
  EXPECT_NE(rest[0].find("returns=\"[<*test.Echo Value> <error Value>]\""), std::string::npos)
      << rest[0];
  EXPECT_TRUE(LogLines::Get().Has({"msg=HTTPJSONRPC", "method=echo", "[<uint64 Value> def]"}));

  auto served = LogLines::Get().Matching({"msg=\"Served RPC HTTP response\""});
  // One line per request, however it came in and whatever it called.
  ASSERT_EQ(served.size(), 4u);
  EXPECT_TRUE(LogLines::Get().Has({"msg=\"Served RPC HTTP response\"",
                                   "url=\"/echo?height=5&name=%22abc%22\"",
                                   "duration=", "remoteAddr=127.0.0.1:"}));
  // The blank after the path is part of the check: a line with url=/unsafe/secret?key=... would
  // not match, so this proves that the query was cut off.
  EXPECT_TRUE(LogLines::Get().Has({"msg=\"Served RPC HTTP response\"", "url=/unsafe/secret "}));
  // The key travelled once in a query and once in a JSON body, so every captured line is searched,
  // not just the served ones.
  for (const std::string& line : LogLines::Get().Lines()) {
    EXPECT_EQ(line.find("C0FFEE"), std::string::npos) << line;
  }
}

TEST_F(EngineServerTest, ParametersComeFromTheQueryThenAFormBody) {
  // The charset parameter is there on purpose: the form type must be recognised with something
  // following it.
  const std::string form = "Content-Type: application/x-www-form-urlencoded; charset=utf-8\r\n";
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string headers;
    std::string body;
    std::string want;  // the echoed name, or "" for the empty-text parse failure
  };
  // name is the parameter under test, while height stays in the query. A non-empty query value
  // wins over the form, an empty one lets the form's "b" through, and the body counts only with
  // the form type and not on a GET.
  const Case cases[] = {
      {"query", "GET", "/echo?height=1&name=%22q%22", "", "", "q"},
      {"form body", "POST", "/echo?height=1", form, "name=%22b%22", "b"},
      {"query first", "POST", "/echo?height=1&name=%22q%22", form, "name=%22b%22", "q"},
      {"empty query value gives way", "POST", "/echo?height=1&name=", form, "name=%22b%22", "b"},
      {"plus is a blank", "POST", "/echo?height=1", form, "name=%22a+b%22", "a b"},
      {"body of another type", "POST", "/echo?height=1", "Content-Type: text/plain\r\n",
       "name=%22b%22", ""},
      {"form body of a GET", "GET", "/echo?height=1", form, "name=%22b%22", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(listener_->Port());
    // Written out by hand because a GET with a body is among the cases. Each headers value ends in
    // its own line break, so the next one forms the blank line that ends the head.
    c.Send(tc.method + " " + tc.target + " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
           std::to_string(tc.body.size()) + "\r\n" + tc.headers + "\r\n" + tc.body);
    HttpAnswer a = c.Read();
    EXPECT_EQ(a.status, 200);
    // A name found nowhere is read as empty text, which is not valid JSON, so the call fails in
    // the parser and still answers 200.
    if (tc.want.empty()) {
      EXPECT_NE(a.body.find("parse_error"), std::string::npos) << a.body;
    } else {
      EXPECT_EQ(a.body, okBody("{\"height\":1,\"name\":\"" + tc.want + "\"}"));
    }
  }
}

TEST_F(EngineServerTest, BodiesOverOneMebibyteAreRefused) {
  RawClient c(listener_->Port());
  // 1 << 20 is 1048576, so this body is 1048577 bytes, the smallest size that must be refused.
  HttpAnswer a = c.Post("/", std::string((1 << 20) + 1, ' '));
  EXPECT_EQ(a.status, 413);
  RawClient d(listener_->Port());
  // Exactly 1 MiB is read (and is no request).
  HttpAnswer b = d.Post("/", std::string(1 << 20, ' '));
  // The 200 shows that the size limit let the body through.
  EXPECT_EQ(b.status, 200);
}

TEST_F(EngineServerTest, AFailedUpgradeIsAnswered400AndLogged) {
  // A plain GET carries no WebSocket handshake, so the upgrade fails.
  HttpAnswer a = get("/events");
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(
      LogLines::Get().Has({"lvl=eror", "msg=\"Failed to upgrade to websocket connection\""}));
  EXPECT_TRUE(
      LogLines::Get().Has({"msg=\"Served RPC HTTP response\"", "url=/events", "status=400"}));
}

// Counts this process's threads by the entries of its Linux task directory, one for each thread.
size_t threadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

TEST_F(EngineServerTest, ABoundAddressFailsToListenAndStartsNothing) {
  const std::string addr = "127.0.0.1:" + std::to_string(listener_->Port());
  // Counted with the fixture's listener already running, so a difference later can only come from
  // the second start.
  const size_t threads = threadCount();
  // Drops the fixture's own start line, leaving only what the second start logs.
  LogLines::Get().Clear();
  auto second = StartHTTPServer(addr, [](ResponseWriter&, const ::server::Request&) {});
  EXPECT_EQ(second.Err.String(), "Failed to listen to " + addr);
  EXPECT_EQ(second.Value, nullptr);
  EXPECT_EQ(threadCount(), threads);
  EXPECT_TRUE(
      LogLines::Get().Has({"lvl=info", "msg=\"Starting RPC HTTP server on " + addr + "\""}));
  // Serving never began, so no stop may be reported either.
  EXPECT_FALSE(LogLines::Get().Has({"RPC HTTP server stopped"}));
  // No port, a port that is no number, and 65536, one past the largest port. The null handler does
  // no harm because the address is refused before a request could reach it.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:x", "127.0.0.1:65536"}) {
    EXPECT_EQ(StartHTTPServer(bad, nullptr).Err.String(),
              std::string("Failed to listen to ") + bad);
  }
}

TEST_F(EngineServerTest, ClosingTheListenerEndsServing) {
  // Read before Close, while the listener is certain to know its port.
  const uint16_t port = listener_->Port();
  listener_->Close();
  // Checked without polling, so the stop must be logged by the time Close returns.
  EXPECT_TRUE(LogLines::Get().Has({"lvl=crit", "msg=\"RPC HTTP server stopped\"", "result="}));
  RawClient c;
  EXPECT_FALSE(c.Connect(port));
}

}  // namespace
}  // namespace rpc::server
