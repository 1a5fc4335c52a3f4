/*
 * Drives the WebSocket endpoint through a real HTTP server on the loopback address and checks what
 * clients receive, what is logged and how many sessions remain. Each fixture registers the route
 * on its own router and captures the root logger; its server starts separately, so a test can add
 * middleware first. Session changes happen on server threads, so the helpers poll for them instead
 * of checking once. The deadline test replaces the clock and steps it by hand, while socket waits
 * still use real time.
 */
#include "server/websocket_server.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "engine/common/clock.h"
#include "engine/logger/format.h"
#include "engine/logger/logger.h"
#include "server/websocket_test_client.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using testing::HttpAnswer;
using testing::WsClient;
using testing::WsFrame;

// Stores each record as its message followed by " key=value" pairs, so tests compare whole lines
// such as "New websocket connection. sessionId=3". The mutex is needed because server threads log
// while the test searches.
class Capture : public logger::Handler {
 public:
  void Log(const logger::Record& r) override {
    std::string line(r.msg);
    for (const auto& f : r.call) {
      line += ' ';
      line.append(f.key);
      line += '=';
      logger::AppendLogfmtValue(f.value, line);
    }
    std::scoped_lock lock(mu);
    lines.push_back({r.lvl, std::move(line)});
  }
  bool Has(logger::Lvl lvl, const std::string& line, int waitMs = 5000) {
    // Looks once and then every 2 ms, so waitMs = 0 still makes one pass and 5000 makes 2501.
    for (int i = 0; i <= waitMs / 2; ++i) {
      {
        std::scoped_lock lock(mu);
        for (const auto& l : lines) {
          if (l.first == lvl && l.second == line) return true;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  std::mutex mu;
  std::vector<std::pair<logger::Lvl, std::string>> lines;
};

// Puts the previous root handler back on destruction, so one test's capture does not receive the
// next test's log.
class RootSwap {
 public:
  explicit RootSwap(logger::HandlerPtr h) : saved_(logger::CurrentRootHandler()) {
    logger::Root().SetHandler(std::move(h));
  }
  ~RootSwap() { logger::Root().SetHandler(saved_); }

 private:
  logger::HandlerPtr saved_;
};

// Answers "id" with the session's id and anything else with "len:" and its length.
class IdService final : public WebSocketService {
 public:
  void Process(std::string_view m, const std::shared_ptr<WSSession>& s) override {
    s->Write(m == "id" ? std::to_string(s->Id()) : "len:" + std::to_string(m.size()));
  }
};

// Member order matters: members are destroyed in reverse, so the HTTP server goes first and what
// it logs while ending still reaches cap, before swap restores the old handler.
struct Fixture {
  std::shared_ptr<Capture> cap = std::make_shared<Capture>();
  RootSwap swap{cap};
  std::shared_ptr<Router> router = std::make_shared<Router>();
  std::shared_ptr<WebSocketServer> ws;
  std::unique_ptr<HttpServer> srv;
  uint16_t port = 0;

  explicit Fixture(uint64_t maxSessions, OptionalList origins = std::nullopt) {
    ws = NewWebSocketServer(maxSessions, std::make_shared<IdService>());
    ServerConfig config = DefaultServerConfig();
    config.CORS.AllowOrigins = std::move(origins);
    ws->Start(config, *router);
  }
  void Start() {
    HttpServerOptions o;
    o.address = "127.0.0.1";
    srv = std::make_unique<HttpServer>(router, o);
    ASSERT_FALSE(srv->Listen());
    srv->Serve();
    // No port is set in the options, so the one in use is read back after listening.
    port = srv->Port();
  }
  // Opens a session and asks for its id.
  uint64_t Open(WsClient& c) {
    HttpAnswer a = c.Open(port, "/socketrpc");
    // Ids start at 1, so 0 can stand for a failed open.
    if (a.status != 101) return 0;
    c.SendText("id");
    WsFrame f = c.ReadFrame();
    return f.opcode == 1 ? std::stoull(f.payload) : 0;
  }
  // Polls for about five seconds, because a session leaves the table on a server thread some time
  // after the client closes.
  bool Active(size_t n) {
    for (int i = 0; i < 5000; ++i) {
      if (ws->SessionManager()->ActiveSessions() == n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

TEST(WebSocketServerTest, CapacityRefusalAndIdReuse) {
  Fixture f(3);
  f.Start();
  WsClient a, b, c, d, e;
  EXPECT_EQ(f.Open(a), 1u);
  EXPECT_EQ(f.Open(b), 2u);
  a.Close();
  // Waits until id 1 is back in the pool; otherwise the next open would not show that unused id 3
  // is preferred to it.
  ASSERT_TRUE(f.Active(1));
  EXPECT_EQ(f.Open(c), 3u) << "an id never used comes before a freed one";
  EXPECT_EQ(f.Open(d), 1u);
  // Sessions 2, 3 and 1 now fill all three places, so this request is refused before any upgrade.
  HttpAnswer refused = e.Open(f.port, "/socketrpc");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Failed to establish websocket connection: Already at capacity");
  EXPECT_TRUE(f.cap->Has(logger::Lvl::Info,
                         "Failed to establish websocket connection: Already at capacity"));
  EXPECT_TRUE(f.cap->Has(logger::Lvl::Info, "New websocket connection. sessionId=3"));
  b.Close();
  ASSERT_TRUE(f.Active(2));
  EXPECT_EQ(f.Open(e), 2u);
}

// With a limit of 0 the check 0 >= 0 holds from the start, so even the first client gets a 503.
TEST(WebSocketServerTest, NoSessionsAllowedRefusesEveryUpgrade) {
  Fixture f(0);
  f.Start();
  WsClient c;
  HttpAnswer a = c.Open(f.port, "/socketrpc");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "Failed to establish websocket connection: Already at capacity");
}

TEST(WebSocketServerTest, BadUpgradesAndOrigins) {
  struct Case {
    OptionalList origins;
    std::string headers;  // extra request headers
    int status;
    std::string body;
  };
  const std::string refused =
      "Failed to upgrade to websocket connection: websocket: request origin not allowed by "
      "Upgrader.CheckOrigin";
  // Covers no list, a missing header, an exact match, a match in another case, a mismatch, the
  // second entry of a list, and an empty list, which differs from none by refusing the origin.
  const std::vector<Case> cases = {
      {std::nullopt, "Origin: http://anything.example\r\n", 101, ""},
      {std::vector<std::string>{"http://good.example"}, "", 101, ""},
      {std::vector<std::string>{"http://good.example"}, "Origin: http://good.example\r\n", 101, ""},
      {std::vector<std::string>{"http://good.example"}, "Origin: HTTP://GOOD.example\r\n", 101, ""},
      {std::vector<std::string>{"http://good.example"}, "Origin: http://evil.example\r\n", 400,
       refused},
      {std::vector<std::string>{"http://a.example", "http://b.example"},
       "Origin: http://b.example\r\n", 101, ""},
      {std::vector<std::string>{}, "Origin: http://good.example\r\n", 400, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    // A fresh fixture per case keeps a log line from an earlier refusal from satisfying this one.
    Fixture f(5, c.origins);
    f.Start();
    WsClient cl;
    HttpAnswer a = cl.Open(f.port, "/socketrpc", c.headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    if (c.status == 400) {
      EXPECT_TRUE(f.cap->Has(logger::Lvl::Info, c.body));
    }
  }
  // A plain GET is not an upgrade.
  Fixture f(5);
  f.Start();
  testing::RawClient plain(f.port);
  HttpAnswer a = plain.Get("/socketrpc");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body,
            "Failed to upgrade to websocket connection: websocket: 'upgrade' token not found in "
            "'Connection' header");
  EXPECT_EQ(f.ws->SessionManager()->ActiveSessions(), 0u);
}

TEST(WebSocketServerTest, TheManagerFillingUpAfterTheCheckClosesTheUpgradedConnection) {
  Fixture f(1);
  // Runs after the route's capacity check, before the connection is taken over: the last
  // place is taken in between.
  f.router->Use([&](Context& c) {
    // Next runs the route first, which sees 0 of 1 places taken and accepts the upgrade. The
    // session made afterwards takes that place, so the upgrade callback's own createSession fails
    // although the client was already promised a 101.
    c.Next();
    if (c.Upgrading()) {
      std::shared_ptr<WSSession> s;
      ASSERT_FALSE(f.ws->SessionManager()->createSession(std::make_shared<testing::NullConn>(), s));
    }
  });
  f.Start();
  WsClient c;
  EXPECT_EQ(c.Open(f.port, "/socketrpc").status, 101);
  EXPECT_TRUE(c.ClosedWithin(5000));
  EXPECT_TRUE(f.cap->Has(logger::Lvl::Info,
                         "Failed to establish websocket connection: Already at capacity"));
  EXPECT_EQ(f.ws->SessionManager()->ActiveSessions(), 1u) << "only the one made in between";
  // The session made by hand was never started, so nothing else lets the manager drop it.
  f.ws->ShutDown();
}

TEST(WebSocketServerTest, SizeLimitAndNonTextMessages) {
  Fixture f(5);
  f.Start();
  WsClient c;
  ASSERT_NE(f.Open(c), 0u);
  // The limit is inclusive: 2048 bytes are answered, while one byte more makes the read fail and
  // ends the session.
  ASSERT_TRUE(c.SendText(std::string(2048, 'a')));
  WsFrame got = c.ReadFrame();
  EXPECT_EQ(got.payload, "len:2048");
  ASSERT_TRUE(c.SendText(std::string(2049, 'a')));
  EXPECT_TRUE(c.ClosedWithin(5000));
  EXPECT_TRUE(f.cap->Has(logger::Lvl::Debug,
                         "Socket closed. Removing. error=\"websocket: read limit exceeded\""));
  EXPECT_TRUE(f.Active(0));

  WsClient b;
  ASSERT_NE(f.Open(b), 0u);
  // Opcode 0x2 is a binary frame. It is read without error, and the session then ends because of
  // its type.
  ASSERT_TRUE(b.SendFrame(0x2, "bin"));
  EXPECT_TRUE(b.ClosedWithin(5000));
  EXPECT_TRUE(f.cap->Has(logger::Lvl::Info,
                         "Receiving non text-message from client, closing. type=Binary"));
  EXPECT_TRUE(f.Active(0));
}

// Pings fall due every 9 s from the start, and a pong moves the read deadline to 10 s after it.
// Both clients are pinged at 9 s; the silent one is dropped at 10 s, while the other's pong moves
// its deadline to 19 s.
TEST(WebSocketServerTest, PingsAndTheReadDeadlineOnTheFakeClock) {
  common::FakeClock clock;
  // Declared before the fixture, so the fake clock stays in place until the fixture and its server
  // are gone.
  common::ScopedClock scoped(&clock);
  Fixture f(5);
  f.Start();
  WsClient silent, answering;
  ASSERT_EQ(silent.Open(f.port, "/socketrpc").status, 101);
  ASSERT_EQ(answering.Open(f.port, "/socketrpc").status, 101);
  // An answer shows the session's read loop and writer are both running, so their deadlines
  // and ping schedule are counted from now.
  for (WsClient* c : {&silent, &answering}) {
    c->SendText("up");
    ASSERT_EQ(c->ReadFrame().payload, "len:2");
  }
  // Requests do not keep a session: only pongs move the read deadline.
  clock.Advance(5s);
  silent.SendText("x");
  EXPECT_EQ(silent.ReadFrame().payload, "len:1");
  answering.SendText("x");
  EXPECT_EQ(answering.ReadFrame().payload, "len:1");
  clock.Advance(4s);
  for (WsClient* c : {&silent, &answering}) {
    WsFrame ping = c->ReadFrame();
    EXPECT_EQ(ping.opcode, 0x9);
    EXPECT_EQ(ping.payload, "");
  }
  answering.SendFrame(0xA, "");
  std::this_thread::sleep_for(50ms);  // the pong reaches the server on its own threads
  clock.Advance(1s - 1ms);
  EXPECT_FALSE(silent.ClosedWithin(100)) << "just before 10 s";
  clock.Advance(1ms);
  EXPECT_TRUE(silent.ClosedWithin(5000)) << "10 s after the start";
  ASSERT_TRUE(f.Active(1));
  // The answering client keeps its session for as long as it answers.
  // Pings at 18 s, 27 s, ...; each pong moves the deadline to 10 s after it.
  for (int i = 0; i < 5; ++i) {
    // The clock stands at 10 s, so 8 s reaches the ping at 18 s; steps of 9 s then give 27, 36, 45
    // and 54 s.
    clock.Advance(i == 0 ? 8s : 9s);
    WsFrame ping = answering.ReadFrame();
    ASSERT_EQ(ping.opcode, 0x9) << i;
    answering.SendFrame(0xA, "");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(answering.ClosedWithin(50));
  EXPECT_EQ(f.ws->SessionManager()->ActiveSessions(), 1u);
  // And loses it 10 s after its last pong.
  clock.Advance(9s);
  EXPECT_EQ(answering.ReadFrame().opcode, 0x9);
  // The last pong came at 54 s and the ping at 63 s goes unanswered, so the deadline is 64 s:
  // still open at 63.999 s, closed 1 ms later.
  clock.Advance(1s - 1ms);
  EXPECT_FALSE(answering.ClosedWithin(100));
  clock.Advance(1ms);
  EXPECT_TRUE(answering.ClosedWithin(5000));
  EXPECT_TRUE(f.Active(0));
}

TEST(WebSocketServerTest, ShutDownLeavesSessionsOpenAndTheServerStopsWithThem) {
  Fixture f(5);
  f.Start();
  WsClient c;
  ASSERT_EQ(f.Open(c), 1u);
  f.ws->ShutDown();
  EXPECT_FALSE(f.ws->Running());
  EXPECT_EQ(f.ws->SessionManager()->ActiveSessions(), 0u);
  // The table is empty by now, yet the session still answers: ShutDown drops the manager's
  // reference, and the running threads keep the session alive.
  c.SendText("still");
  EXPECT_EQ(c.ReadFrame().payload, "len:5");
  // The HTTP server's stop does not wait for taken-over connections.
  f.srv->Stop(0s);
  // Run on another thread so that the test can put a time limit on Wait while the client's
  // connection is still open.
  auto done = std::async(std::launch::async, [&] { f.srv->Wait(); });
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  c.SendText("after stop");
  EXPECT_EQ(c.ReadFrame().payload, "len:10");
  // Destroying the server ends the session's threads.
  auto gone = std::async(std::launch::async, [&] { f.srv.reset(); });
  EXPECT_EQ(gone.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(c.ClosedWithin(5000));
}

}  // namespace
}  // namespace server
