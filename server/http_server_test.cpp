/*
 * Tests the server from the outside: every test but the one for load errors starts a real server
 * on a loopback port and talks to it through raw client sockets, so the bytes on the wire are what
 * gets checked. Routes and layers go into the shared router first, then Start opens the port, then
 * clients connect. Handlers run on the server's threads while the test body runs on its own, so
 * the two meet through gates, atomics and promises. Tests of time limits put a fake clock in place
 * before the server exists and move it by hand.
 */
#include "server/http_server.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "engine/common/temp_dir.h"
#include "server/test_http_client.h"

namespace server {
namespace {

using testing::HttpAnswer;
using testing::RawClient;
using namespace std::chrono_literals;

// Blocks handlers until Open; counts who waits.
class Gate {
 public:
  // The count goes up before the wait and never comes down, so AwaitWaiters also sees callers that
  // have already passed. One condition variable serves two conditions (waiting_ and open_), which
  // is why both notifications wake all waiters.
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::scoped_lock lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns once n callers in total have reached Wait. A test calls it before Stop, to be sure
  // that the request is inside its handler and not still on its way.
  void AwaitWaiters(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// A router with the common routes and the server that runs it. A test adds its own routes and
// layers between construction and Start, because registration has to be over before serving
// begins. srv is declared after router and so is destroyed before it.
struct Fixture {
  std::shared_ptr<Router> router = std::make_shared<Router>();
  std::unique_ptr<HttpServer> srv;
  uint16_t port = 0;

  Fixture() {
    router->GET("/fixed", {[](Context& c) { c.response.body = "fixed body"; }});
    router->POST("/echo", {[](Context& c) {
                   // The answer carries at most 64 bytes of the body, and X-Len tells how much
                   // arrived, so a test can post a megabyte without getting it back.
                   c.response.headers.Set("X-Len", std::to_string(c.request.body.size()));
                   c.response.body = c.request.body.substr(0, 64);
                 }});
    router->GET("/throw", {[](Context&) -> void { throw common::Panic("boom"); }});
    // The value holds a line break followed by what would be a second header field if it were sent
    // as it stands.
    router->GET("/inject", {[](Context& c) {
                  c.response.headers.Set("X-Evil", "a\r\nSet-Cookie: x=1");
                  c.response.body = "ok";
                }});
  }

  // Address and port in o are overwritten, the other options are kept. Port 0 lets the system pick
  // a free port, so it has to be read back after Listen.
  void Start(HttpServerOptions o = {}) {
    o.address = "127.0.0.1";
    o.port = 0;
    srv = std::make_unique<HttpServer>(router, o);
    common::Error err = srv->Listen();
    ASSERT_FALSE(err) << err.String();
    srv->Serve();
    port = srv->Port();
  }

  // Polls until the server holds n connections (they are registered on its I/O threads).
  bool AwaitConnections(size_t n, int timeoutMs = 10000) {
    // One round per 5 ms of the timeout: 10000 ms gives 2000 rounds. The check after the loop
    // covers a change during the last sleep.
    for (int i = 0; i < timeoutMs / 5; ++i) {
      if (srv->OpenConnections() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return srv->OpenConnections() == n;
  }
};

TEST(HttpServerTest, KeepAliveCarriesManyRequestsAndHttp10Closes) {
  Fixture f;
  f.Start();
  RawClient c(f.port);
  for (int i = 0; i < 3; ++i) {
    HttpAnswer a = c.Get("/fixed");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "fixed body");
    EXPECT_EQ(a.Header("content-length"), "10");
    EXPECT_FALSE(a.HasHeader("connection"));
  }
  HttpAnswer nf = c.Get("/nothing");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found");
  // Four requests have been answered by now and one connection is open, so they shared it.
  EXPECT_EQ(f.srv->OpenConnections(), 1u);

  RawClient old(f.port);
  // The request does not ask for closing; version 1.0 alone has to bring about the close header
  // and the close itself.
  old.Send("GET /fixed HTTP/1.0\r\n\r\n");
  HttpAnswer a = old.Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("connection"), "close");
  EXPECT_TRUE(old.ClosedWithin(5000));
}

TEST(HttpServerTest, HandlerHeadersCannotSplitTheAnswer) {
  Fixture f;
  f.Start();
  RawClient c(f.port);
  HttpAnswer a = c.Get("/inject");
  ASSERT_EQ(a.status, 200);
  EXPECT_FALSE(a.HasHeader("set-cookie"));
  // CR and LF each turn into one blank, hence the two blanks after "a": the text stays inside its
  // own field.
  EXPECT_EQ(a.Header("x-evil"), "a  Set-Cookie: x=1");
}

TEST(HttpServerTest, BodiesOverTheLimitGet413AndTheConnectionCloses) {
  Fixture f;
  std::atomic<int> layered{0};
  // Next returns when the rest of the chain has run, so the layer sees the final status. A 413
  // counted here shows that requests refused before routing still pass through the layers.
  f.router->Use([&](Context& c) {
    c.Next();
    if (c.response.status == 413) ++layered;
  });
  f.Start();
  {
    // Exactly at the limit is fine.
    RawClient c(f.port);
    // 1 << 20 is the default maxBodyBytes; the limit itself is still allowed.
    HttpAnswer a = c.Post("/echo", std::string(1 << 20, 'a'));
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("x-len"), std::to_string(1 << 20));
  }
  {
    // Declared too large: refused before the body is read, while the client still sends.
    RawClient c(f.port);
    std::string body(2 << 20, 'b');
    c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n");
    // Sending 2 MiB may block while the server does not read, so it has a thread of its own and
    // the answer can be read meanwhile. Until the join the checks are EXPECT: a failing ASSERT
    // would return and destroy a joinable thread, which terminates the process.
    std::thread sender([&] { c.Send(body); });
    HttpAnswer a = c.Read();
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(a.Header("connection"), "close");
    EXPECT_TRUE(c.ClosedWithin(10000));
    sender.join();
  }
  {
    // Chunked, so the size shows only while reading.
    RawClient c(f.port);
    c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Eight chunks of 256 KiB make 2 MiB. Four of them reach the limit of 1 MiB exactly and the
    // fifth goes over it. The closing empty chunk is never sent, so the refusal cannot depend on
    // seeing the end of the body.
    std::string chunk(256 << 10, 'c');
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    std::thread sender([&] {
      for (int i = 0; i < 8; ++i) {
        // Send reports failure once the server has closed the connection, which is expected here
        // and ends the loop early.
        if (!c.Send(std::string(size) + chunk + "\r\n")) break;
      }
    });
    HttpAnswer a = c.Read();
    EXPECT_EQ(a.status, 413);
    EXPECT_TRUE(c.ClosedWithin(10000));
    sender.join();
  }
  // Both refused requests count and the accepted one does not. Reading the counter now is sound
  // because the chain ends before the first byte of an answer is sent.
  EXPECT_EQ(layered.load(), 2);
}

TEST(HttpServerTest, MalformedRequestsGet400) {
  Fixture f;
  f.Start();
  // In turn: a request line without target and version, a length that is not a number, and a
  // header line without a colon.
  const char* bad[] = {
      "GARBAGE\r\n\r\n",
      "GET /fixed HTTP/1.1\r\nContent-Length: x\r\n\r\n",
      "GET /fixed HTTP/1.1\r\nBad Header\r\n\r\n",
  };
  for (const char* req : bad) {
    SCOPED_TRACE(req);
    RawClient c(f.port);
    c.Send(req);
    EXPECT_EQ(c.Read().status, 400);
    EXPECT_TRUE(c.ClosedWithin(5000));
  }
  RawClient big(f.port);
  // 100 KiB in one field goes over the default maxHeaderBytes of 64 KiB, which has its own status
  // instead of 400.
  big.Send("GET /fixed HTTP/1.1\r\nX-Big: " + std::string(100 << 10, 'h') + "\r\n\r\n");
  EXPECT_EQ(big.Read().status, 431);
}

TEST(HttpServerTest, AThrowingHandlerGets500AndTheServerGoesOn) {
  Fixture f;
  f.Start();
  RawClient c(f.port);
  EXPECT_EQ(c.Get("/throw").status, 500);
  // A new connection is used, so the test does not settle whether the first one stays open after
  // the 500.
  RawClient d(f.port);
  EXPECT_EQ(d.Get("/fixed").status, 200);
}

TEST(HttpServerTest, ExpectContinueGetsTheInterimAnswer) {
  Fixture f;
  f.Start();
  RawClient c(f.port);
  c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The body goes only after the interim answer, as a client waiting for it would do.
  pollfd p{c.Fd(), POLLIN, 0};
  // poll only tells that something can be read and takes nothing out of the socket. The interim
  // answer is still there for Read below, which has to come back with the final 200.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  c.Send("hello");
  HttpAnswer a = c.Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "hello");
}

// The time limits run on the process's clock, so a fake one shows the cut without waiting.
TEST(HttpServerTest, ARequestMustArriveWholeWithinTheTimeLimit) {
  // The clock is declared before the fixture, so it outlives the server and its timers.
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Fixture f;
  f.Start();
  // Waits in real time until some timer is set on the fake clock. If the clock were advanced
  // before that, the limit would count from the later time and the steps below would no longer add
  // up to 30 s.
  auto awaitArmed = [&] {
    for (int i = 0; i < 2000 && clock.Waiters() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GT(clock.Waiters(), 0u);
  };

  RawClient trickle(f.port);
  trickle.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789");
  awaitArmed();
  clock.Advance(29s);
  // More bytes do not move the limit: it covers the whole request.
  ASSERT_TRUE(trickle.Send("0123456789"));
  EXPECT_FALSE(trickle.ClosedWithin(200));
  // 29 s + 1 s reaches the default requestTimeout of 30 s, counted from the start of the request
  // and not from its latest bytes.
  clock.Advance(1s);
  EXPECT_TRUE(trickle.ClosedWithin(5000));

  // A request that arrives whole in time is answered; then the idle connection gets the
  // same limit for its next request.
  RawClient prompt(f.port);
  ASSERT_TRUE(f.AwaitConnections(1));
  awaitArmed();
  // Uses up 20 of the first 30 s, so the request below is still in time.
  clock.Advance(20s);
  EXPECT_EQ(prompt.Get("/fixed").status, 200);
  // The limit for the next request starts once the answer is written, just after the
  // client has it.
  std::this_thread::sleep_for(100ms);
  // Now 49 s after the connection began, well past its first limit, but only 29 s into the new
  // one. Staying open shows that the limit started afresh; one more second ends it.
  clock.Advance(29s);
  EXPECT_FALSE(prompt.ClosedWithin(200));
  clock.Advance(1s);
  EXPECT_TRUE(prompt.ClosedWithin(5000));
  f.srv.reset();
}

TEST(HttpServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  Fixture f;
  f.Start();  // the default cap, 1000
  // Client and server live in one process, so a thousand connections need about two thousand
  // descriptors. The process limit on open files has to allow that.
  std::vector<RawClient> held(1000);
  for (auto& c : held) ASSERT_TRUE(c.Connect(f.port));
  ASSERT_TRUE(f.AwaitConnections(1000)) << f.srv->OpenConnections();
  RawClient extra(f.port);
  EXPECT_TRUE(extra.ClosedWithin(5000));
  // The refused connection leaves the count as it was.
  EXPECT_EQ(f.srv->OpenConnections(), 1000u);
  // The held ones are served, and a freed place takes a new connection.
  EXPECT_EQ(held[0].Get("/fixed").status, 200);
  held[999].Close();
  // The server notices the client's close on its own threads, so the place has to be seen free
  // before the next client connects.
  ASSERT_TRUE(f.AwaitConnections(999));
  RawClient next(f.port);
  EXPECT_EQ(next.Get("/fixed").status, 200);
}

TEST(HttpServerTest, StopLetsARequestInFlightFinishAndClosesIdleOnes) {
  Fixture f;
  Gate gate;
  f.router->GET("/slow", {[&](Context& c) {
                  gate.Wait();
                  c.response.body = "done";
                }});
  f.Start();
  RawClient idle(f.port);
  RawClient busy(f.port);
  busy.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  gate.AwaitWaiters(1);
  ASSERT_TRUE(f.AwaitConnections(2));
  // A grace of 0 sets no time limit for requests in progress; it does not cut them at once.
  f.srv->Stop(0s);
  EXPECT_TRUE(idle.ClosedWithin(5000));
  EXPECT_FALSE(f.srv->Done().Closed());
  // How a refused connection shows up at the client does not matter, so only a 200 counts as
  // wrong.
  EXPECT_FALSE(RawClient(f.port).Get("/fixed").status == 200);
  gate.Open();
  HttpAnswer a = busy.Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "done");
  EXPECT_EQ(a.Header("connection"), "close");
  // Once this returns no handler is running. The gate is declared after the fixture and destroyed
  // before it, so a handler must not still be using it when the test ends.
  f.srv->Wait();
  EXPECT_TRUE(f.srv->Done().Closed());
}

TEST(HttpServerTest, StopGraceCutsConnectionsButWaitsForTheirHandlers) {
  Fixture f;
  Gate gate;
  f.router->GET("/slow", {[&](Context& c) {
                  gate.Wait();
                  c.response.body = "late";
                }});
  f.Start();
  RawClient busy(f.port);
  busy.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  gate.AwaitWaiters(1);
  // This time the grace runs out while the handler is held at the gate: the client loses its
  // connection, but Done stays open until the handler returns.
  f.srv->Stop(100ms);
  EXPECT_TRUE(busy.ClosedWithin(5000));
  // The handler may still use what the process owns; serving has not ended before it returns.
  EXPECT_FALSE(f.srv->Done().Closed());
  gate.Open();
  f.srv->Wait();
}

// A self-signed certificate for 127.0.0.1, made with the openssl command.
struct Certificate {
  // Members are initialised in the order of declaration, and both paths below are built from dir,
  // so it has to come first.
  common::TempDir dir{"kelvodb-tls"};
  std::string cert = dir.Join("cert.pem");
  std::string key = dir.Join("key.pem");
  bool ok = false;
  Certificate() {
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    // Zero means that the shell ran and the command succeeded. Where openssl is not installed ok
    // stays false, and the tests stop at their first assertion.
    ok = std::system(cmd.c_str()) == 0;
  }
};

// One TLS exchange with the server: offers alpn, sends request, returns what came back and
// the protocol the server chose.
std::string tlsExchange(uint16_t port, const std::vector<std::string>& alpn,
                        const std::string& request, std::string& chosen) {
  RawClient raw(port);
  // A client context does not verify the peer by default, so the self-signed certificate is
  // accepted.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, raw.Fd());
  std::string wire;
  // The protocol list is sent as names with a length byte before each: {"h2", "http/1.1"} becomes
  // 2, "h2", 8, "http/1.1", 12 bytes in all. A name can therefore have at most 255 bytes.
  for (const std::string& p : alpn) {
    wire += static_cast<char>(p.size());
    wire += p;
  }
  SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                      static_cast<unsigned>(wire.size()));
  std::string out;
  // When the handshake fails, chosen keeps its old value and the result is empty. When it succeeds
  // without an agreed protocol, len is 0 and chosen becomes empty.
  if (SSL_connect(ssl) == 1) {
    const unsigned char* sel = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &sel, &len);
    chosen.assign(reinterpret_cast<const char*>(sel), len);
    // The loop below reads until the server ends the connection, so the request has to ask for
    // "Connection: close"; with keep-alive it would go on waiting.
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  // SSL_set_fd does not hand over the descriptor: freeing ssl leaves it open, and it remains with
  // raw.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

TEST(HttpServerTest, TlsOffersOnlyHttp11) {
  Certificate certs;
  ASSERT_TRUE(certs.ok);
  Fixture f;
  HttpServerOptions o;
  o.tls = true;
  o.certPath = certs.cert;
  o.keyPath = certs.key;
  f.Start(o);
  const std::string req = "GET /fixed HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  std::string chosen;
  std::string out = tlsExchange(f.port, {"h2", "http/1.1"}, req, chosen);
  EXPECT_EQ(chosen, "http/1.1");
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("fixed body"), std::string::npos);
  // A value that the server cannot choose, so the empty string found afterwards proves that the
  // handshake was completed without a protocol.
  chosen = "unset";
  out = tlsExchange(f.port, {"h2"}, req, chosen);
  EXPECT_EQ(chosen, "");
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
  // Plain HTTP on the TLS port gets nothing.
  RawClient plain(f.port);
  plain.Send(req);
  // Status 0 stands for no answer within the 3 s.
  EXPECT_EQ(plain.Read(3000).status, 0);
}

TEST(HttpServerTest, TlsLoadErrorsAreReturnedByListen) {
  Certificate certs;
  ASSERT_TRUE(certs.ok);
  struct Case {
    std::string cert, key, inError;
  };
  std::string junk = certs.dir.Join("junk.pem");
  // The temporary stream is destroyed at the end of this statement, so the text is in the file
  // before a server loads it.
  std::ofstream(junk) << "not a pem file\n";
  // Each case spoils one of the two files and keeps the other good, so the text looked for can
  // only come from the file at fault.
  const Case cases[] = {
      {certs.dir.Join("absent.pem"), certs.key, "open " + certs.dir.Join("absent.pem")},
      {certs.cert, certs.dir.Join("nokey.pem"), "no such file"},
      {junk, certs.key, "certificate"},
      {certs.cert, junk, "private key"},
  };
  for (const Case& tc : cases) {
    HttpServerOptions o;
    o.address = "127.0.0.1";
    o.tls = true;
    o.certPath = tc.cert;
    o.keyPath = tc.key;
    HttpServer s(std::make_shared<Router>(), o);
    common::Error err = s.Listen();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(tc.inError), std::string::npos) << err.Message();
  }
}

TEST(HttpServerTest, ListenErrorsNameTheAddress) {
  Fixture f;
  f.Start();
  HttpServerOptions o;
  o.address = "127.0.0.1";
  // The first server still holds this port, so the second Listen has to fail, with a message that
  // gives address, port and reason.
  o.port = f.port;
  HttpServer again(std::make_shared<Router>(), o);
  common::Error err = again.Listen();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("127.0.0.1:" + std::to_string(f.port)), std::string::npos)
      << err.Message();
  EXPECT_NE(err.Message().find("in use"), std::string::npos) << err.Message();
}

// A masked client frame of one text message.
std::string clientFrame(uint8_t opcode, const std::string& payload) {
  std::string f;
  // The top bit marks the frame as the whole message, and the low bits are the opcode. "hi" as
  // text becomes 81 82, the mask 01 02 03 04, then 69 6B.
  f += static_cast<char>(0x80 | opcode);
  const unsigned char mask[4] = {1, 2, 3, 4};
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    // 126 announces a length in two bytes, high byte first: 2049 is sent as 08 01. The eight-byte
    // form is not built, so a payload has to stay below 65536 bytes.
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
  }
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

TEST(HttpServerTest, UpgradedConnectionsCarryWebSocketMessages) {
  Fixture f;
  std::promise<std::string> closedWith;
  f.router->GET("/ws", {[&](Context& c) {
                  common::Error err =
                      c.Upgrade(UpgradeOptions{}, [&](std::shared_ptr<WebSocketConn> conn) {
                        // This function runs on a thread of its own after the route's handler has
                        // returned, so it must not touch the handler's Context c. It may use
                        // closedWith, which belongs to the test body.
                        conn->SetReadLimit(2048);
                        for (;;) {
                          MessageType t;
                          std::string msg;
                          if (common::Error e = conn->ReadMessage(t, msg)) {
                            // Set at most once, as the loop ends with the first failed read; a
                            // second set_value would throw.
                            closedWith.set_value(e.Message());
                            return;
                          }
                          conn->WriteMessage(MessageType::Text, "echo:" + msg);
                        }
                      });
                  if (err) {
                    c.response.status = 400;
                    c.response.body = err.Message();
                  }
                }});
  f.Start();
  RawClient plain(f.port);
  // An ordinary GET lacks the upgrade headers, so Upgrade returns an error and the handler answers
  // by itself.
  EXPECT_EQ(plain.Get("/ws").status, 400);

  RawClient c(f.port);
  c.Send(
      "GET /ws HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  HttpAnswer a = c.Read();
  ASSERT_EQ(a.status, 101);
  // The accept value depends only on the key that was sent, so a fixed key allows a fixed
  // expectation.
  EXPECT_EQ(a.Header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Taken over: no longer one of the server's connections.
  ASSERT_TRUE(f.AwaitConnections(1));  // just the plain client
  c.Send(clientFrame(0x1, "hi"));
  pollfd p{c.Fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char buf[64];
  ssize_t n = ::recv(c.Fd(), buf, sizeof buf, 0);
  // Two header bytes and the 7 bytes of "echo:hi". Server frames carry no mask, so the payload
  // starts at offset 2.
  ASSERT_EQ(n, 9);
  EXPECT_EQ(static_cast<uint8_t>(buf[0]), 0x81);
  EXPECT_EQ(std::string(buf + 2, 7), "echo:hi");
  // Past the read limit the read fails and the session ends.
  c.Send(clientFrame(0x1, std::string(2049, 'x')));
  // The promise keeps its value, so it does not matter whether the session ended before or after
  // this call.
  auto fut = closedWith.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_NE(fut.get().find("limit"), std::string::npos);
  EXPECT_TRUE(c.ClosedWithin(5000));
}

}  // namespace
}  // namespace server

namespace server {
namespace {

// Reads one unmasked server frame: (opcode, payload).
std::pair<int, std::string> serverFrame(RawClient& c) {
  pollfd p{c.Fd(), POLLIN, 0};
  std::string got;
  // Reads on until the header and the announced payload are there. Only lengths up to 125 are
  // understood, and bytes after the first frame are dropped, so a test has to read each frame
  // before it causes the next.
  while (got.size() < 2 || got.size() < 2 + static_cast<size_t>(got[1] & 0x7F)) {
    // No opcode is -1, so a timeout or a close fails the caller's comparison.
    if (::poll(&p, 1, 5000) != 1) return {-1, ""};
    char buf[256];
    ssize_t n = ::recv(c.Fd(), buf, sizeof buf, 0);
    if (n <= 0) return {-1, ""};
    got.append(buf, static_cast<size_t>(n));
  }
  return {got[0] & 0x0F, got.substr(2, got[1] & 0x7F)};
}

TEST(HttpServerTest, WebSocketPingsPongsAndReadDeadlineOnTheProcessClock) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Fixture f;
  std::atomic<int> pongs{0};
  std::promise<std::string> ended;
  f.router->GET("/ws", {[&](Context& c) {
                  c.Upgrade(UpgradeOptions{}, [&](std::shared_ptr<WebSocketConn> conn) {
                    // Puts the deadline 10 s after the present fake time. The lambda has its own
                    // shared pointer to the connection, because the pong handler keeps a copy of
                    // it.
                    auto extend = [conn] { conn->SetReadDeadline(common::GetClock().Now() + 10s); };
                    extend();
                    conn->SetPongHandler([&, extend] {
                      // The deadline moves before the count goes up: the test advances the clock
                      // as soon as it sees the count, and by then the new deadline has to be in
                      // force.
                      extend();
                      ++pongs;
                    });
                    // Sent after the deadline and the pong handler are set, so a client that has
                    // received this ping knows both are in place.
                    conn->WriteMessage(MessageType::Ping, "");
                    MessageType t;
                    std::string msg;
                    for (;;) {
                      // The client sends no data messages, only a ping and pongs, which do not
                      // surface here. So this call returns once, with the error that ends the
                      // session.
                      if (common::Error e = conn->ReadMessage(t, msg)) {
                        ended.set_value(e.Message());
                        return;
                      }
                    }
                  });
                }});
  f.Start();
  RawClient c(f.port);
  c.Send(
      "GET /ws HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  ASSERT_EQ(c.Read().status, 101);
  EXPECT_EQ(serverFrame(c), std::make_pair(0x9, std::string()));
  // A client's ping is answered with its payload.
  c.Send(clientFrame(0x9, "p"));
  EXPECT_EQ(serverFrame(c), std::make_pair(0xA, std::string("p")));
  auto pongSeen = [&](int n) {
    for (int i = 0; i < 2000 && pongs.load() < n; ++i) std::this_thread::sleep_for(1ms);
    return pongs.load() >= n;
  };
  c.Send(clientFrame(0xA, ""));
  ASSERT_TRUE(pongSeen(1));
  // The first pong came at 0 s and set the deadline to 10 s. The second comes at 9 s and moves it
  // to 19 s, so the connection survives 18 s.
  clock.Advance(9s);
  c.Send(clientFrame(0xA, ""));
  ASSERT_TRUE(pongSeen(2));
  clock.Advance(9s);  // 18 s since the start, 9 s since the last pong
  EXPECT_FALSE(c.ClosedWithin(200));
  // 20 s is past the deadline of 19 s, and no further pong has moved it.
  clock.Advance(2s);
  auto fut = ended.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "i/o timeout");
  EXPECT_TRUE(c.ClosedWithin(5000));
  // Joins the server's threads, the WebSocket handler's included, while pongs and ended still
  // exist. Both are declared after the fixture and would otherwise be destroyed before it.
  f.srv.reset();
}

}  // namespace
}  // namespace server
