/*
 * Checks the HTTP process from its single layers up to a whole running process. The layer tests
 * build a Router by hand, pass one request through serveOne without a socket and read the Context
 * that comes back; log lines are collected by a Capture that RootSwap puts on the root logger.
 * Code that ends the program runs in a child, whose exit code and output are compared. The process
 * tests listen on a real port with a TestServer and talk to it through RawClient, the test and the
 * handler threads meeting at TestServer's mutex and condition variable.
 */
#include "server/serve_process.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/common/temp_dir.h"
#include "engine/logger/format.h"
#include "engine/logger/subprocess_test_util.h"
#include "server/logging.h"
#include "server/test_http_client.h"

namespace server {

// Outside any anonymous namespace, so its name is in the dynamic symbol table and shows in
// a printed stack.
[[gnu::noinline, gnu::noclone]] void ThrowFromDeepInsideHandler(int depth) {
  // A call with depth 3 has four frames of this function on the stack (3, 2, 1, 0) when it throws.
  if (depth == 0) throw common::Panic("deep trouble");
  ThrowFromDeepInsideHandler(depth - 1);
  asm volatile("");  // keeps the recursion from becoming a jump
}

namespace {

using testing::HttpAnswer;
using testing::RawClient;
using namespace std::chrono_literals;

// Keeps each record's message and pairs as logfmt text.
class Capture : public logger::Handler {
 public:
  // The values in kv are already encoded: a text with blanks keeps its quotes, so a test has to
  // expect "\"first; second\"" and, for an empty error, "\"\"".
  struct Line {
    std::string msg;
    std::map<std::string, std::string> kv;
  };
  // The line is built from copies before the lock is taken, so the mutex covers only the append. A
  // key that occurs twice in a record keeps its last value.
  void Log(const logger::Record& r) override {
    Line l;
    l.msg = std::string(r.msg);
    for (const auto& f : r.call) {
      std::string v;
      logger::AppendLogfmtValue(f.value, v);
      l.kv[std::string(f.key)] = v;
    }
    std::scoped_lock lock(mu);
    lines.push_back(std::move(l));
  }
  // Guards lines; a test that reads or clears the list takes it too.
  std::mutex mu;
  std::vector<Line> lines;
};

// Installs a handler on the root logger for the test, then puts the previous one back.
class RootSwap {
 public:
  // The current handler is saved in the initializer list, before the body replaces it; the other
  // way round the new handler would be saved and put back.
  explicit RootSwap(logger::HandlerPtr h) : saved_(logger::CurrentRootHandler()) {
    logger::Root().SetHandler(std::move(h));
  }
  // Running in the destructor, this also restores the handler when an ASSERT leaves the test
  // early.
  ~RootSwap() { logger::Root().SetHandler(saved_); }

 private:
  logger::HandlerPtr saved_;
};

// Runs one request through the router's whole chain on the calling thread. The fixed remoteAddr
// stands for the connection's address, which the access-log test expects whenever no header names
// another one.
Context serveOne(const Router& r, const std::string& method, const std::string& path,
                 std::vector<Header> headers = {}) {
  Context c;
  c.request.method = method;
  c.request.path = path;
  c.request.remoteAddr = "127.0.0.1:5555";
  for (auto& h : headers) c.request.headers.Add(h.name, h.value);
  r.Serve(c);
  return c;
}

// Each case sends one request through a router that has only the cross-origin layer. In want, "-"
// demands that the header is missing, while "" demands that it is present with an empty value.
TEST(CorsTest, HeadersCaseByCase) {
  struct Case {
    const char* name;
    CORSConfig cors;
    std::string method;
    std::vector<Header> req;
    std::map<std::string, std::string> want;  // "-" means absent
    bool routeRuns;
  };
  // Makes a list that is set, even when it has no entries. That differs from the lists of a plain
  // CORSConfig, which are not set and make the layer use its defaults.
  auto list = [](std::vector<std::string> v) { return OptionalList(std::move(v)); };
  CORSConfig none;
  CORSConfig xy;
  xy.AllowOrigins = list({"x", "y"});
  CORSConfig creds;
  creds.AllowCredentials = true;
  creds.ExposeHeaders = list({"A", "B"});
  // Set but empty: the answer then repeats the method and headers the preflight asks for, and
  // leaves both headers out when it asks for none.
  CORSConfig emptyLists;
  emptyLists.AllowMethods = list({});
  emptyLists.AllowHeaders = list({});
  emptyLists.AllowOrigins = list({});
  CORSConfig hour;
  // MaxAge counts nanoseconds and the header whole seconds: 3600 * 1000000000 must come out as
  // "3600".
  hour.MaxAge = 3600ULL * 1000000000ULL;
  CORSConfig underSecond;
  // One nanosecond short of a second divides down to 0, and the header is still sent as "0"; the
  // preflight case without a configured age expects no such header.
  underSecond.MaxAge = 999999999ULL;
  CORSConfig oneAndHalf;
  oneAndHalf.MaxAge = 1500000000ULL;
  CORSConfig own;
  own.AllowMethods = list({"GET"});
  own.AllowHeaders = list({"X-One", "X-Two"});

  const Case cases[] = {
      {"origin echoed",
       none,
       "GET",
       {{"Origin", "http://a"}},
       {{"Access-Control-Allow-Origin", "http://a"},
        {"Access-Control-Allow-Credentials", "-"},
        {"Access-Control-Expose-Headers", "-"},
        {"Access-Control-Allow-Methods", "-"}},
       true},
      {"no origin, none configured", none, "GET", {}, {{"Access-Control-Allow-Origin", ""}}, true},
      {"configured origins joined by a blank",
       xy,
       "GET",
       {{"Origin", "http://a"}},
       {{"Access-Control-Allow-Origin", "x y"}},
       true},
      {"credentials and exposed headers",
       creds,
       "GET",
       {},
       {{"Access-Control-Allow-Credentials", "true"}, {"Access-Control-Expose-Headers", "A,B"}},
       true},
      {"preflight with the default lists",
       none,
       "OPTIONS",
       {{"Origin", "o"}},
       {{"Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,PATCH,HEAD"},
        {"Access-Control-Allow-Headers", "Origin,Accept,Content-Type,Authorization"},
        {"Access-Control-Max-Age", "-"}},
       false},
      {"preflight with own lists",
       own,
       "OPTIONS",
       {{"Access-Control-Request-Method", "PUT"}, {"Access-Control-Request-Headers", "X-Q"}},
       {{"Access-Control-Allow-Methods", "GET"}, {"Access-Control-Allow-Headers", "X-One,X-Two"}},
       false},
      {"empty lists take the request's values",
       emptyLists,
       "OPTIONS",
       {{"Origin", "o"},
        {"Access-Control-Request-Method", "PUT"},
        {"Access-Control-Request-Headers", "X-Q"}},
       {{"Access-Control-Allow-Origin", "o"},
        {"Access-Control-Allow-Methods", "PUT"},
        {"Access-Control-Allow-Headers", "X-Q"}},
       false},
      {"empty lists and nothing requested",
       emptyLists,
       "OPTIONS",
       {},
       {{"Access-Control-Allow-Methods", "-"}, {"Access-Control-Allow-Headers", "-"}},
       false},
      {"max age of an hour", hour, "OPTIONS", {}, {{"Access-Control-Max-Age", "3600"}}, false},
      {"max age just under a second",
       underSecond,
       "OPTIONS",
       {},
       {{"Access-Control-Max-Age", "0"}},
       false},
      {"fractions of a second dropped",
       oneAndHalf,
       "OPTIONS",
       {},
       {{"Access-Control-Max-Age", "1"}},
       false},
      {"max age only on preflights", hour, "GET", {}, {{"Access-Control-Max-Age", "-"}}, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Router r;
    r.Use(NewCORSMiddleware(tc.cors));
    bool ran = false;
    // The route is registered for the case's own method, OPTIONS included. A preflight whose route
    // does not run was therefore ended by the layer, not by the lack of a route.
    r.Handle(tc.method, "/x", {[&](Context& c) {
               ran = true;
               c.response.body = "route";
             }});
    Context c = serveOne(r, tc.method, "/x", tc.req);
    for (const auto& [k, v] : tc.want) {
      if (v == "-") {
        EXPECT_FALSE(c.response.headers.Has(k)) << k;
      } else {
        // Presence is checked apart from the value, because one case wants a header that is there
        // and empty.
        EXPECT_TRUE(c.response.headers.Has(k)) << k;
        EXPECT_EQ(c.response.headers.Get(k), v) << k;
      }
    }
    EXPECT_EQ(ran, tc.routeRuns);
    if (!tc.routeRuns) {
      EXPECT_EQ(c.response.status, 200);
      EXPECT_EQ(c.response.body, "");
    }
  }
}

// The layer runs for unrouted paths as well and ends the chain with 200, where a GET to an unknown
// path gets 404.
TEST(CorsTest, PreflightToAPathWithoutARouteIsAnswered) {
  Router r;
  r.Use(NewCORSMiddleware(CORSConfig{}));
  Context c = serveOne(r, "OPTIONS", "/no/such/route", {{"Origin", "o"}});
  EXPECT_EQ(c.response.status, 200);
  EXPECT_EQ(c.response.body, "");
  EXPECT_EQ(c.response.headers.Get("Access-Control-Allow-Origin"), "o");
}

TEST(AccessLogTest, OneLinePerRequestWithTheClientAddress) {
  auto cap = std::make_shared<Capture>();
  RootSwap swap(cap);
  Router r;
  // The log layer goes in first and so wraps the cross-origin layer; in the opposite order a
  // preflight would be answered before it reached the log, and the OPTIONS case would find no
  // line.
  r.Use(logHandler());
  r.Use(NewCORSMiddleware(CORSConfig{}));
  r.GET("/ok", {[](Context& c) {
          // Two errors show how they are joined: one "error" value with "; " between them.
          c.Error("first");
          c.Error("second");
          c.response.status = 201;
        }});
  struct Case {
    std::string method, path;
    std::vector<Header> headers;
    std::string address;
    std::string code;
    std::string error;
  };
  const Case cases[] = {
      {"GET",
       "/ok",
       {{"X-Real-Ip", "1.2.3.4"}, {"X-Forwarded-For", "5.6.7.8"}},
       "1.2.3.4",
       "201",
       "\"first; second\""},
      {"GET",
       "/ok",
       {{"X-Forwarded-For", "5.6.7.8, 9.9.9.9"}},
       "5.6.7.8",
       "201",
       "\"first; second\""},
      {"GET", "/ok", {{"X-Real-Ip", ""}}, "127.0.0.1:5555", "201", "\"first; second\""},
      {"GET", "/missing", {}, "127.0.0.1:5555", "404", "\"\""},
      {"OPTIONS", "/ok", {}, "127.0.0.1:5555", "200", "\"\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    {
      // The inner block gives the mutex back before serveOne, since Capture::Log locks the same
      // mutex on this very thread and would deadlock.
      std::scoped_lock lock(cap->mu);
      cap->lines.clear();
    }
    serveOne(r, tc.method, tc.path, tc.headers);
    std::scoped_lock lock(cap->mu);
    ASSERT_EQ(cap->lines.size(), 1u);
    const Capture::Line& l = cap->lines[0];
    EXPECT_EQ(l.msg, "[GIN] HTTP: " + tc.address);
    EXPECT_EQ(l.kv.at("Code"), tc.code);
    EXPECT_EQ(l.kv.at("Method"), tc.method);
    EXPECT_EQ(l.kv.at("path"), tc.path);
    EXPECT_EQ(l.kv.at("error"), tc.error);
  }
}

// The layers stand in the order the process uses, recovery outermost. The log line must still
// carry code 500, although the log layer sits inside the layer that sets this status.
TEST(RecoveryTest, APanicBecomes500WithTheStackOfTheThrow) {
  auto cap = std::make_shared<Capture>();
  RootSwap swap(cap);
  Router r;
  r.Use(Recovery());
  r.Use(logHandler());
  r.Use(NewCORSMiddleware(CORSConfig{}));
  r.GET("/panic", {[](Context& c) {
          // Written before the throw, to show that a half-made body is dropped and not sent with
          // the 500.
          c.response.body = "partial";
          ThrowFromDeepInsideHandler(3);
        }});
  Context c;
  // The log record goes to the Capture and not to standard output, so the captured text is the
  // recovery message alone and can be compared from its first byte.
  std::string out = logger::testing::CaptureStdout([&] { c = serveOne(r, "GET", "/panic"); });
  EXPECT_EQ(c.response.status, 500);
  EXPECT_EQ(c.response.body, "");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(out.rfind("Panic recovery -> deep trouble\n", 0), 0u) << out;
  // The frames that threw are gone by the time the layer catches; they show all the same.
  EXPECT_NE(out.find("ThrowFromDeepInsideHandler"), std::string::npos) << out;
  // One newline ends the last line of the stack, the other is the one the layer adds after it.
  EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
  std::scoped_lock lock(cap->mu);
  ASSERT_EQ(cap->lines.size(), 1u);
  EXPECT_EQ(cap->lines[0].kv.at("Code"), "500");
}

// Names must match exactly: the short spellings "eror" and "dbug" are accepted, but other cases, a
// trailing blank and the empty name are not.
TEST(LoggingTest, LevelNames) {
  const std::pair<const char*, logger::Lvl> good[] = {
      {"crit", logger::Lvl::Crit}, {"error", logger::Lvl::Error}, {"eror", logger::Lvl::Error},
      {"warn", logger::Lvl::Warn}, {"info", logger::Lvl::Info},   {"debug", logger::Lvl::Debug},
      {"dbug", logger::Lvl::Debug}};
  for (const auto& [name, lvl] : good) EXPECT_EQ(getLevel(name), lvl) << name;
  for (const char* bad : {"verbose", "", "INFO", "warning", "Debug", "info "}) {
    SCOPED_TRACE(bad);
    // A bad level ends the program with exit code 1, so the call runs in a child. The message
    // names the level twice and has no newline at its end.
    auto res = logger::testing::RunInChild("", [&] { getLevel(bad); });
    EXPECT_EQ(res.exit_code, 1);
    EXPECT_EQ(res.out, common::Fmt("Invalid log level %s: Unknown level: %s", bad, bad));
  }
}

// Pass 0 spoils the console level and pass 1 the file level, while the other keeps its default; so
// each level is shown to be checked by itself.
TEST(LoggingTest, EitherBadLevelEndsTheProgramAtInit) {
  for (int which = 0; which < 2; ++which) {
    ServerConfig c = DefaultServerConfig();
    (which == 0 ? c.Logging.ConsoleLogLevel : c.Logging.FileLogLevel) = "verbose";
    auto res = logger::testing::RunInChild("", [&] { InitLogger(c); });
    EXPECT_EQ(res.exit_code, 1);
    EXPECT_EQ(res.out, "Invalid log level verbose: Unknown level: verbose");
  }
}

// With the console at "error" and the file at "info", the Info record may reach only the file and
// the Error record must reach both. The two records come from loggers with different modules, so
// one handler setup is seen to serve both.
TEST(LoggingTest, ConsoleAndFileHandlersFilterEachByItsLevel) {
  common::TempDir dir;
  ServerConfig c = DefaultServerConfig();
  c.Logging.ConsoleLogLevel = "error";
  c.Logging.FileLogLevel = "info";
  c.Logging.LogFile = dir.Join("server.log");
  // The child inherits the mask. With 0 the file's mode is just what the opening asks for; under a
  // usual mask of 0022 a request for 0666 would also end as 0644 and the check below could not
  // tell them apart.
  mode_t old = ::umask(0);
  auto res = logger::testing::RunInChild("", [&] {
    InitLogger(c);
    logger::Logger engine = logger::New("module", "p2p");
    engine.Info("only in the file", "n", 1);
    Log().Error("in both");
  });
  ::umask(old);
  EXPECT_EQ(res.exit_code, 0);
  EXPECT_EQ(res.out.find("only in the file"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("in both"), std::string::npos) << res.out;
  std::ifstream f(c.Logging.LogFile);
  std::stringstream s;
  s << f.rdbuf();
  EXPECT_NE(s.str().find("msg=\"only in the file\""), std::string::npos) << s.str();
  EXPECT_NE(s.str().find("module=p2p"), std::string::npos) << s.str();
  EXPECT_NE(s.str().find("module=kelvo/server"), std::string::npos) << s.str();
  struct stat st;
  ASSERT_EQ(::stat(c.Logging.LogFile.c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The directory does not exist, so opening fails with ENOENT. Unlike the message for a bad level,
// this one ends with a newline.
TEST(LoggingTest, ALogFileThatCannotBeOpenedEndsTheProgram) {
  ServerConfig c = DefaultServerConfig();
  c.Logging.LogFile = "/nonexistent-dir-kelvodb/server.log";
  auto res = logger::testing::RunInChild("", [&] { InitLogger(c); });
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_EQ(res.out,
            "Error creating log file: open /nonexistent-dir-kelvodb/server.log: no such file or "
            "directory\n");
}

// Binds to port 0, for which the kernel picks an unused port, and reads the choice back with
// getsockname. The tests need a concrete number because the process itself refuses port 0. The
// socket is closed before returning, so that the process can bind the port.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port is held in network byte order: 1337 is 0x0539, and a little-endian machine that read
  // it unconverted would see 0x3905, or 14597.
  return ntohs(a.sin_port);
}

// Each call asks for a port anew, so the tests share no fixed number, and the loopback address
// keeps them off other interfaces.
ServerConfig loopbackConfig() {
  ServerConfig c = DefaultServerConfig();
  c.Bind.Address = "127.0.0.1";
  c.Bind.Port = freePort();
  return c;
}

// A server of the process: a few routes, and a record of its life.
class TestServer : public Server {
 public:
  bool Running() override { return running_.load(); }
  void ShutDown() override {
    running_.store(false);
    ++shutDowns;
  }
  // Besides a plain route there is one that throws and one that blocks until Open. The handler of
  // "/slow" captures this, so the server object has to outlive the requests; the tests hold a
  // shared_ptr to it for that long.
  void Start(const ServerConfig&, Router& r) override {
    r.GET("/hello", {[](Context& c) { c.response.body = "hello"; }});
    r.GET("/panic", {[](Context&) { ThrowFromDeepInsideHandler(1); }});
    r.GET("/slow", {[this](Context& c) {
            {
              std::unique_lock lock(mu);
              // The handler first reports that it has arrived, then waits for Open. Waiting
              // releases the mutex, which lets AwaitWaiting and Open take it meanwhile; the block
              // ends the lock before the body is written.
              ++waiting;
              cv.notify_all();
              cv.wait(lock, [&] { return open; });
            }
            c.response.body = "slow done";
          }});
    running_.store(true);
  }
  // Returns once a "/slow" request is inside its handler. Tests call it before they stop the
  // process, because otherwise the stop could come before the request was in progress. The count
  // never goes down, so later calls return at once.
  void AwaitWaiting() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting > 0; });
  }
  // The flag stays set: requests to "/slow" that come later pass without waiting. The condition
  // variable serves two conditions, so all waiters are woken and each tests its own.
  void Open() {
    std::scoped_lock lock(mu);
    open = true;
    cv.notify_all();
  }
  std::atomic<int> shutDowns{0};

 private:
  std::atomic<bool> running_{false};
  std::mutex mu;
  std::condition_variable cv;
  // This and open are guarded by mu.
  int waiting = 0;
  bool open = false;
};

// Keeps the engine's handler in place for the tests after a process replaced it.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = logger::CurrentRootHandler(); }
  void TearDown() override { logger::Root().SetHandler(saved_); }
  logger::HandlerPtr saved_;
};

// Brings loopback up in a network namespace of this process's own (which has it down).
bool ownNetworkWithLoopback() {
  // Needs a privilege the test may lack; false then leads to a skip. The call moves only the
  // calling thread, and threads made later inherit the namespace, so it has to come before Start
  // creates any.
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  // The struct is zeroed and one byte is left over, so the name stays terminated.
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  // The flags were read first and only IFF_UP is added, so the others keep their values. When the
  // reading failed, the short-circuit below skips the writing.
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

// The defaults listen on every interface, so this runs in a child that has a network of its
// own with only loopback, which ends with the child.
TEST_F(ProcessTest, DefaultsListenOnAllInterfacesOfPort1337) {
  // The child reports by printing, and the test judges the text. When Start fails, the child
  // returns early, the "v4" line is missing and the expectations fail.
  auto res = logger::testing::RunInChild("", [] {
    if (!ownNetworkWithLoopback()) {
      std::printf("SKIP no network namespace\n");
      return;
    }
    auto ts = std::make_shared<TestServer>();
    auto p = NewServeProcess(std::nullopt, {ts});
    if (p->Start()) return;
    RawClient v4(1337, "127.0.0.1");
    std::printf("v4 %d\n", v4.Get("/hello").status);
    // Connecting to ::1 as well shows that the one listener takes both address families.
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(1337);
    a.sin6_addr = in6addr_loopback;
    bool v6 = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    std::printf("v6 %s\n", v6 ? "connected" : "refused");
    ::close(fd);
    p->Stop(0s);
  });
  if (res.out.find("SKIP") != std::string::npos) GTEST_SKIP() << res.out;
  EXPECT_EQ(res.exit_code, 0);
  EXPECT_NE(res.out.find("v4 200"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("v6 connected"), std::string::npos) << res.out;
  // An IPv4 client of the dual-stack socket is logged with its IPv4 address.
  EXPECT_NE(res.out.find("[GIN] HTTP: 127.0.0.1:"), std::string::npos) << res.out;
  size_t first = res.out.find("Server started.");
  EXPECT_NE(first, std::string::npos) << res.out;
  // The search goes on one character after the first hit, so the message must occur exactly once.
  EXPECT_EQ(res.out.find("Server started.", first + 1), std::string::npos) << res.out;
}

// Start replaces the log handler before it looks at the port, and refuses the port before it
// starts an API server; hence the new root handler and a server that is not running.
TEST_F(ProcessTest, PortZeroIsRefusedAfterLoggingWasReplaced) {
  ServerConfig c = DefaultServerConfig();
  c.Bind.Port = 0;
  auto ts = std::make_shared<TestServer>();
  auto p = NewServeProcess(c, {ts});
  common::Error err = p->Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "0 is not a valid port.");
  EXPECT_EQ(logger::CurrentRootHandler(), RootHandler());
  EXPECT_FALSE(ts->Running());
}

TEST_F(ProcessTest, MissingTlsFilesMeanNothingIsServed) {
  ServerConfig c = loopbackConfig();
  c.TLS.TLS = true;
  c.TLS.CertPath = "/nonexistent/cert.pem";
  c.TLS.KeyPath = "/nonexistent/key.pem";
  auto p = NewServeProcess(c, {});
  // Made before Start, as a start queue has to be, so that its staying empty proves that no start
  // was signalled.
  auto started = p->StartEventChannel();
  common::Error err = p->Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("/nonexistent/cert.pem"), std::string::npos) << err.String();
  EXPECT_FALSE(started->TryReceive().has_value());
  EXPECT_FALSE(RawClient(c.Bind.Port).Connected());
}

// The router's panic over "rpc" passes through Start as an exception and is not turned into an
// Error.
TEST_F(ProcessTest, AnEndpointWithoutLeadingSlashAbortsStart) {
  class BadServer : public Server {
   public:
    bool Running() override { return false; }
    void ShutDown() override {}
    void Start(const ServerConfig&, Router& r) override {
      r.POST("rpc", {[](Context&) {}});
    }
  };
  auto p = NewServeProcess(loopbackConfig(), {std::make_shared<BadServer>()});
  EXPECT_THROW(p->Start(), common::Panic);
}

TEST_F(ProcessTest, ServesThroughItsLayersAndStopsOnRequest) {
  ServerConfig c = loopbackConfig();
  // With origins configured, the Origin the client sends is not echoed; the answer carries "x y".
  c.CORS.AllowOrigins = OptionalList({"x", "y"});
  auto ts = std::make_shared<TestServer>();
  auto p = NewServeProcess(c, {ts});
  auto started = p->StartEventChannel();
  auto stop1 = p->StopEventChannel();
  auto stop2 = p->StopEventChannel();
  // Stop waits for the stop event inside the capture, so the closing log lines are in the text
  // too. An ASSERT in here leaves only the lambda, and the checks after it still run.
  std::string out = logger::testing::CaptureStdout([&] {
    ASSERT_FALSE(p->Start());
    // TryReceive does not wait: the event must already be in the queue when Start returns.
    EXPECT_TRUE(started->TryReceive().has_value());
    EXPECT_TRUE(ts->Running());
    RawClient cl(c.Bind.Port);
    HttpAnswer a = cl.Get("/hello", "Origin: http://o\r\nX-Real-Ip: 10.0.0.7\r\n");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "hello");
    EXPECT_EQ(a.Header("access-control-allow-origin"), "x y");
    HttpAnswer pre =
        cl.Send("OPTIONS /anything HTTP/1.1\r\nHost: t\r\n\r\n") ? cl.Read() : HttpAnswer{};
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(pre.Header("access-control-allow-methods"), "GET,POST,PUT,DELETE,PATCH,HEAD");
    EXPECT_EQ(cl.Get("/panic").status, 500);
    // Asked again after the panic, to show that a throwing handler does not end the serving.
    EXPECT_EQ(cl.Get("/hello").status, 200);
    ASSERT_FALSE(p->Stop(0s));
  });
  EXPECT_TRUE(stop1->TryReceive().has_value());
  EXPECT_TRUE(stop2->TryReceive().has_value());
  EXPECT_GE(ts->shutDowns.load(), 1);
  EXPECT_FALSE(ts->Running());
  auto count = [&](const std::string& s) {
    size_t n = 0;
    for (size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Server started."), 1u) << out;
  // Four requests give four lines: two to "/hello", the preflight and "/panic". Only the first one
  // sent "X-Real-Ip", hence a single line with 10.0.0.7.
  EXPECT_EQ(count("[GIN] HTTP: "), 4u) << out;
  EXPECT_EQ(count("[GIN] HTTP: 10.0.0.7"), 1u) << out;
  EXPECT_EQ(count("Panic recovery -> deep trouble"), 1u) << out;
  EXPECT_EQ(count("Close signal sent to server."), 1u) << out;
  EXPECT_EQ(count("Server stop event fired. Good bye."), 1u) << out;
  EXPECT_LT(out.find("Close signal sent to server."), out.find("Server stop event fired."));
  // A listener that comes after the stop hears of it at once, and stopping again returns.
  EXPECT_TRUE(p->StopEventChannel()->TryReceive().has_value());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(p->Stop(0s));
}

TEST_F(ProcessTest, StopRequestGivesRequestsKillTimeThenTimesOut) {
  ServerConfig c = loopbackConfig();
  auto ts = std::make_shared<TestServer>();
  auto p = NewServeProcess(c, {ts});
  auto stopped = p->StopEventChannel();
  logger::testing::CaptureStdout([&] {
    ASSERT_FALSE(p->Start());
    RawClient busy(c.Bind.Port);
    busy.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
    ts->AwaitWaiting();
    // The limit of 300 ms is longer than killTime's 100 ms, so the cut falls inside the wait.
    common::Error err = p->Stop(300ms);
    // The connection was cut after killTime; the handler still runs, so the stop has not
    // ended and the stop times out.
    EXPECT_EQ(err.Message(), "Timeout when stopping server");
    EXPECT_TRUE(busy.ClosedWithin(2000));
    EXPECT_FALSE(stopped->TryReceive().has_value());
    // Letting the handler return is what allows the stop to end. The wait for the event is
    // bounded, so a stop that hangs fails the test instead of blocking it.
    ts->Open();
    EXPECT_TRUE(stopped->ReceiveFor(10s).has_value());
  });
}

TEST_F(ProcessTest, SigtermLetsTheRequestInFlightComplete) {
  ServerConfig c = loopbackConfig();
  auto ts = std::make_shared<TestServer>();
  auto p = NewServeProcess(c, {ts});
  auto stopped = p->StopEventChannel();
  logger::testing::CaptureStdout([&] {
    ASSERT_FALSE(p->Start());
    RawClient busy(c.Bind.Port);
    busy.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
    ts->AwaitWaiting();
    // Sent only after Start, when the process handles the signal; by default SIGTERM would end the
    // test program. AwaitWaiting has made sure that the request is in its handler by now.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    // Without a time limit the request is not cut, however long it takes.
    EXPECT_FALSE(busy.ClosedWithin(500));
    EXPECT_FALSE(stopped->TryReceive().has_value());
    ts->Open();
    HttpAnswer a = busy.Read();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "slow done");
    EXPECT_TRUE(stopped->ReceiveFor(10s).has_value());
  });
  // Nobody called Stop, so the signal path shuts the API servers down as well.
  EXPECT_GE(ts->shutDowns.load(), 1);
}

}  // namespace
}  // namespace server
