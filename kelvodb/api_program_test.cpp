// The program as a process on 127.0.0.1, driven by clients it did not write: a WebSocket
// client on python3-websockets and curl for the REST resources.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <nlohmann/json.hpp>
#include <regex>

#include "engine/common/temp_dir.h"
#include "engine/node/node_test_util.h"
#include "server/server_config.h"
#include "server/websocket_test_client.h"

namespace kelvodb {
namespace {

using namespace std::chrono_literals;
using node::testing::ChildProcess;

// A path without a slash comes back whole, since rfind gives npos; "/a/b/c" gives "/a/b".
std::string dirOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The program is found from the running test's own location, two directories up: a test at
// /out/kelvodb/api_program_test leads to /out/cmd/kelvodb/kelvodb. A failed readlink gives an
// empty path, which SetUp's access check turns into a skip.
std::string programPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = 0;
  return dirOf(dirOf(buf)) + "/cmd/kelvodb/kelvodb";
}

const std::string kPython = "/usr/bin/python3";
// Taken from the source path known at compile time, so the source tree must still be there when
// the test runs.
const std::string kScript = dirOf(__FILE__) + "/testdata/ws_client.py";

// The cast gives null for another key type, so i must name an Ed25519 test key. Its 64 bytes
// become 128 hex digits.
std::string privHex(uint8_t i) {
  auto* k = dynamic_cast<const account::PrivKeyEd25519*>(state::testing::Key(i)->PrivKey.get());
  return common::HexUpper(k->bytes);
}
std::string addrHex(uint8_t i) { return common::HexUpper(state::testing::Addr(i)); }

// Protocol time runs this much faster than real time in the program.
constexpr int kScale = 10;

// One running program with its own base directory and port, so that tests share no state. dir is
// declared before proc and so is destroyed after it: the directory outlives the process that uses
// it.
struct Program {
  common::TempDir dir;
  int port = node::testing::FreeLoopbackPort();
  std::unique_ptr<ChildProcess> proc;

  explicit Program(uint64_t maxSessions = 50) {
    node::testing::BaseDirOptions o;
    o.accounts = {{10, 1'000'000'000}, {11, 1'000'000}};
    node::testing::WriteBaseDir(dir.Path(), o);
    server::ServerConfig c = server::DefaultServerConfig();
    c.Bind.Address = "127.0.0.1";
    c.Bind.Port = static_cast<uint16_t>(port);
    c.WebSocket.MaxWebSocketSessions = maxSessions;
    EXPECT_FALSE(server::WriteServerConfig(dir.Path() + "/server_conf.toml", c));
    proc = std::make_unique<ChildProcess>(
        programPath(), std::vector<std::string>{dir.Path()},
        std::map<std::string, std::string>{{"KELVODB_CLOCK_SCALE", std::to_string(kScale)}});
    // Holds clients back until this exact line appears. The check below is an EXPECT because
    // gtest's ASSERT macros cannot be used in a constructor.
    auto up = proc->WaitForLine([](const std::string& l) { return l == "DONTMINDME55891"; }, 60s);
    EXPECT_TRUE(up.has_value()) << Output();
  }
  // Waiting lets the child finish with dir before that is removed. A test that ended the process
  // itself still comes through here, so both calls must bear being repeated.
  ~Program() {
    proc->Kill(SIGTERM);
    proc->Wait();
  }

  std::string Output() const {
    std::string out;
    for (const auto& l : proc->Lines()) out += l + "\n";
    return out;
  }
  size_t Count(const std::string& what) const {
    size_t n = 0;
    for (const auto& l : proc->Lines()) n += l.find(what) != std::string::npos;
    return n;
  }

  // Runs a command of the WebSocket client; its output, after checking it passed.
  std::string Client(const std::vector<std::string>& args) {
    // The command goes before host and port, the other arguments after them: {"capacity", "3"}
    // becomes script, capacity, host, port, 3. args must hold at least the command.
    std::vector<std::string> argv = {kScript, args[0], "127.0.0.1", std::to_string(port)};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    ChildProcess py(kPython, argv);
    int status = py.Wait();
    std::string out;
    for (const auto& l : py.Lines()) out += l + "\n";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    return out;
  }

  struct Http {
    int status = 0;
    std::string body;
  };
  // The -w option puts the status on its own line after the body, so the last newline parts the
  // two: "[]" and "200" join to "[]\n200". With an empty body the join leaves just "500" and no
  // newline, which is why npos means an empty body with the status at position 0.
  Http Curl(const std::string& method, const std::string& target, const std::string& body = "") {
    std::vector<std::string> argv = {"-s",
                                     "-X",
                                     method,
                                     "-w",
                                     "\n%{http_code}\n",
                                     "http://127.0.0.1:" + std::to_string(port) + target};
    if (!body.empty()) {
      argv.push_back("--data-binary");
      argv.push_back(body);
    }
    ChildProcess curl("/usr/bin/curl", argv);
    curl.Wait();
    std::string out;
    for (const auto& l : curl.Lines()) out += (out.empty() ? "" : "\n") + l;
    Http h;
    size_t nl = out.rfind('\n');
    h.status = std::atoi(out.c_str() + (nl == std::string::npos ? 0 : nl + 1));
    h.body = nl == std::string::npos ? "" : out.substr(0, nl);
    return h;
  }

  // Tries 600 times with 100 ms between, so at least 60 s of real time pass before it fails. FAIL
  // returns from this method only; the calling test goes on.
  void WaitHeight(uint64_t h) {
    for (int i = 0; i < 600; ++i) {
      // Parsing without exceptions makes an empty or broken body a discarded value, which is not
      // an object and so just leads to another try.
      auto j = nlohmann::json::parse(Curl("GET", "/blockchain/latest_block_height").body, nullptr,
                                     false);
      if (j.is_object() && j["height"].get<uint64_t>() >= h) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "no height " << h << ": " << Curl("GET", "/blockchain/latest_block_height").body
           << "\n"
           << Output();
  }
};

// Skips, instead of failing, where the program or the Python client's module is missing. This
// holds for each test of the fixture, also for those that use only curl or the C++ client.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(programPath().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no program at " << programPath();
    if (::access(kPython.c_str(), X_OK) != 0 ||
        std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0) {
      GTEST_SKIP() << "python3-websockets is not installed";
    }
  }
};

TEST_F(ProgramTest, WebSocketMethodsErrorsLimitsAndPings) {
  Program p;
  p.WaitHeight(1);
  p.Client({"methods", addrHex(10), privHex(10)});
  p.Client({"limits"});
  // 10 s of protocol time without a pong, with some real time to spare.
  p.Client({"silent", std::to_string(10.0 / kScale + 3)});
  EXPECT_GE(p.Count("Receiving non text-message from client, closing."), 1u);
}

// With room for three sessions, the log must show one refusal and four accepted connections, the
// fourth after a session has ended.
TEST_F(ProgramTest, CapacityRefusalAndIdReuse) {
  Program p(3);
  p.Client({"capacity", "3"});
  EXPECT_EQ(p.Count("Failed to establish websocket connection: Already at capacity"), 1u);
  std::vector<std::string> ids;
  std::regex re("New websocket connection\\..*sessionId\\S*=(\\d+)");
  for (const auto& l : p.proc->Lines()) {
    std::smatch m;
    if (std::regex_search(l, m, re)) ids.push_back(m[1]);
  }
  // 1, 2, 3, then the freed 1 (no id was left unused).
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "1"})) << p.Output();
}

TEST_F(ProgramTest, PushesAndPrivateKeys) {
  Program p;
  p.WaitHeight(1);
  p.Client({"pushes"});
  std::string out = p.Client({"keys", privHex(11), addrHex(11)});
  size_t at = out.find("GENERATED ");
  // Without a match, at + 10 would wrap round to 9 and cut a false key out of the output. The 10
  // is the length of "GENERATED ".
  ASSERT_NE(at, std::string::npos);
  std::string generated = out.substr(at + 10, 128);
  std::string stdoutText = p.Output();
  // Shows that requests are logged at all; otherwise the searches below would pass on output that
  // holds nothing.
  EXPECT_NE(stdoutText.find("REQUEST: "), std::string::npos);
  // The first 64 digits are searched for as well: they are the 32-byte seed, from which the full
  // Ed25519 key can be computed.
  for (const std::string& key :
       {privHex(11), generated, privHex(11).substr(0, 64), generated.substr(0, 64)}) {
    EXPECT_EQ(stdoutText.find(key), std::string::npos) << key;
  }
}

TEST_F(ProgramTest, AClientThatStopsReadingLosesItsSession) {
  Program p;
  p.WaitHeight(1);
  std::string out = p.Client({"slow", privHex(10), "200", "3"});
  std::printf("%s", out.c_str());
  // Once the slow session is gone, later events do not try to reach it: its listeners left
  // the event switch with it.
  EXPECT_LT(p.Count("Attempting to write to closed session."), 200u) << out;
}

// Sessions are no part of the HTTP server's stop: the program ends on SIGTERM with sessions
// open and pushing, and their threads end before anything they use goes away.
TEST_F(ProgramTest, SigtermWithSessionsOpenEndsTheProgram) {
  Program p;
  p.WaitHeight(1);
  // Clients inside the test keep both sessions open while the signal is sent; Program::Client
  // waits for its script to end and could not.
  server::testing::WsClient a, b;
  ASSERT_EQ(a.Open(p.port, "/socketrpc").status, 101);
  ASSERT_EQ(b.Open(p.port, "/socketrpc").status, 101);
  a.SendText(R"({"jsonrpc":"2.0","id":"1","method":"kelvodb.eventSubscribe",)"
             R"("params":{"event_id":"NewBlock"}})");
  // Opcode 1 is a text frame. Reading one before the signal proves that this session is already
  // being served.
  EXPECT_EQ(a.ReadFrame().opcode, 1);
  p.proc->Kill(SIGTERM);
  int status = p.proc->Wait();
  // WIFEXITED is false for a process killed by the signal, so this demands that the program
  // handled SIGTERM and exited by itself.
  EXPECT_TRUE(WIFEXITED(status)) << p.Output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << p.Output();
  EXPECT_TRUE(a.ClosedWithin(5000));
  EXPECT_TRUE(b.ClosedWithin(5000));
}

TEST_F(ProgramTest, RestThroughCurl) {
  Program p;
  p.WaitHeight(1);
  std::string a = addrHex(10);
  struct Case {
    std::string method, target, body;
    int status;
    std::string wantBody;  // "*": any non-empty body
  };
  // Heights and hex values that cannot be read give 400: an address of 39 or 41 digits, the
  // odd-length key ABC, -1 or abc. Well-formed values with nothing behind them, such as block
  // 999999 or an unknown account in /calls, give 500, but an unknown peer gives 200 with null. In
  // the query, %3E%3D decodes to >= and + to a space, so it holds two statements.
  const std::vector<Case> cases = {
      {"GET", "/accounts", "", 200, "*"},
      {"GET", "/accounts?q=", "", 200, "*"},
      {"GET", "/accounts?q=balance:%3E%3D1000+code:", "", 200, "*"},
      {"GET", "/accounts?q=bad", "", 400, "Malformed query. Missing ':' separator: bad"},
      {"GET", "/accounts?q=balance:=5", "", 500, ""},
      {"GET", "/accounts/" + a, "", 200, "*"},
      {"GET", "/accounts/" + a.substr(1), "", 400, ""},
      {"GET", "/accounts/" + a + "1", "", 400, ""},
      {"GET", "/accounts/" + a + "/storage", "", 200, "*"},
      {"GET", "/accounts/" + a + "/storage/0A", "", 200, "*"},
      {"GET", "/accounts/" + a + "/storage/ABC", "", 400, ""},
      {"GET", "/blockchain", "", 200, "*"},
      {"GET", "/blockchain/chain_id", "", 200, "*"},
      {"GET", "/blockchain/genesis_hash", "", 200, "*"},
      {"GET", "/blockchain/latest_block_height", "", 200, "*"},
      {"GET", "/blockchain/latest_block", "", 200, "*"},
      {"GET", "/blockchain/blocks", "", 200, "*"},
      {"GET", "/blockchain/blocks?q=height:1..*", "", 200, "*"},
      {"GET", "/blockchain/blocks?q=height:..2", "", 400, "Malformed query statement: ..2"},
      {"GET", "/blockchain/block/1", "", 200, "*"},
      {"GET", "/blockchain/block/0", "", 500, ""},
      {"GET", "/blockchain/block/-1", "", 400, ""},
      {"GET", "/blockchain/block/abc", "", 400, ""},
      {"GET", "/blockchain/block/999999", "", 500, ""},
      {"GET", "/consensus", "", 200, "*"},
      {"GET", "/consensus/validators", "", 200, "*"},
      {"GET", "/network", "", 200, "*"},
      {"GET", "/network/client_version", "", 200, R"({"client_version":"0.3.0"})"},
      {"GET", "/network/moniker", "", 200, R"({"moniker":"test-node"})"},
      {"GET", "/network/listening", "", 200, R"({"listening":true})"},
      {"GET", "/network/listeners", "", 200, "*"},
      {"GET", "/network/peers", "", 200, "[]"},
      {"GET", "/network/peers/10.1.2.3", "", 200, "null"},
      {"GET", "/txpool", "", 200, "*"},
      {"POST", "/txpool", "not json", 500, ""},
      {"POST", "/calls", R"({"address":")" + a + R"(","data":""})", 200, "*"},
      {"POST", "/calls", R"({"address":")" + std::string(40, '7') + R"(","data":""})", 500, ""},
      {"POST", "/calls", "not json", 500, ""},
      {"POST", "/codecalls", R"({"code":"602A60005260206000F3","data":""})", 200, "*"},
      {"GET", "/unsafe/pa_generator", "", 200, "*"},
      {"POST", "/unsafe/txpool",
       R"({"priv_key":")" + privHex(10) + R"(","data":"","address":")" + addrHex(11) +
           R"(","fee":1,"gas_limit":100})",
       200, "*"},
      {"POST", "/unsafe/tx_signer", R"({"priv_accounts":[]})", 500, ""},
      {"POST", "/event_subs", "[", 500, ""},
      {"DELETE", "/event_subs/none", "", 500, ""},
      {"GET", "/event_subs/none", "", 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    Program::Http h = p.Curl(c.method, c.target, c.body);
    EXPECT_EQ(h.status, c.status) << h.body;
    if (c.wantBody == "*") {
      EXPECT_FALSE(h.body.empty());
    } else {
      EXPECT_EQ(h.body, c.wantBody);
    }
  }
  // A 400 from a middleware shows its error in the access log line.
  EXPECT_GE(p.Count("Negative number used as height."), 1u) << p.Output();

  // The subscription flow.
  auto sub = nlohmann::json::parse(p.Curl("POST", "/event_subs", R"({"event_id":"NewBlock"})").body,
                                   nullptr, false);
  // A discarded parse result must stop the test here, as the lookup by key throws on a value that
  // is not an object.
  ASSERT_TRUE(sub.is_object());
  std::string id = sub["sub_id"];
  auto first = nlohmann::json::parse(p.Curl("GET", "/event_subs/" + id).body, nullptr, false);
  ASSERT_TRUE(first["events"].is_array());
  size_t events = first["events"].size();
  // Each poll empties the buffer, so events counts that answer alone and the loop ends at the
  // first non-empty one. Polling also renews the subscription's idle time, which keeps the reaper
  // from dropping it. 200 tries with 50 ms between give at least 10 s.
  for (int i = 0; i < 200 && events == 0; ++i) {
    std::this_thread::sleep_for(50ms);
    auto j = nlohmann::json::parse(p.Curl("GET", "/event_subs/" + id).body, nullptr, false);
    events = j["events"].size();
    if (events > 0) {
      EXPECT_GE(j["events"][0]["header"]["height"].get<int>(), 1);
    }
  }
  EXPECT_GT(events, 0u) << "a block arrives";
  EXPECT_EQ(p.Curl("DELETE", "/event_subs/" + id).body, R"({"result":true})");
  Program::Http again = p.Curl("DELETE", "/event_subs/" + id);
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(p.Curl("GET", "/event_subs/" + id).status, 500);
}

}  // namespace
}  // namespace kelvodb
