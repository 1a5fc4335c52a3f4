// The program as a process: start-up, the API over HTTP with clients the project did not
// write (python3's standard library, curl), load while the chain commits, TLS, start-up
// failures, shut-down, and the quick start script.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "cmd/kelvodb/program_test_util.h"
#include "engine/common/temp_dir.h"

namespace program::testing {
namespace {

using namespace std::chrono_literals;
using node::testing::Addr;
using node::testing::FreeLoopbackPort;

const std::string kProgram = KELVODB_PROGRAM;
const std::string kSource = KELVODB_SOURCE_DIR;
const std::string kClient = kSource + "/cmd/kelvodb/testdata/api_client.py";
const std::string kMarker = "DONTMINDME55891\n";

std::string privKeyHex(uint8_t i) {
  auto* k = dynamic_cast<const account::PrivKeyEd25519*>(state::testing::Key(i)->PrivKey.get());
  return common::HexUpper(k->bytes);
}

// A base directory for a one-validator chain with accounts 10..13 funded and the API on
// 127.0.0.1:port.
struct Base {
  explicit Base(const server::ServerConfig& sc, node::testing::BaseDirOptions o = {}) {
    node::testing::WriteBaseDir(dir.Path(), o);
    common::Error err = server::WriteServerConfig(dir.Path() + "/server_conf.toml", sc);
    if (err) throw common::Panic(err.Message());
  }
  std::string Path() const { return dir.Path(); }
  common::TempDir dir;
};

std::string url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/rpc"; }

netns::CommandResult client(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"python3", kClient};
  argv.insert(argv.end(), args.begin(), args.end());
  return netns::RunCommand(argv);
}

// Ends the program with SIGTERM and expects the node's stop before a clean exit.
void terminate(Child& p) {
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(60s), 0) << p.Output().substr(0, 4000);
}

TEST(ProgramTest, OneValidatorServesEveryMethod) {
  int port = FreeLoopbackPort();
  Base base(LoopbackServerConfig(port));
  std::string out = base.dir.Join("out.log");
  Child p({kProgram, base.Path()}, out, {{"KELVODB_CLOCK_SCALE", "4"}});
  ASSERT_TRUE(p.WaitForOutput([](const std::string& s) { return Count(s, kMarker) == 1; }, 60s))
      << p.Output();
  std::string early = p.Output();
  // The marker comes once the node has started and the server listens.
  size_t marker = early.find(kMarker);
  EXPECT_LT(early.find("Starting Node"), marker);
  EXPECT_LT(early.find("Server started."), marker);

  auto methods = client({url(port), "methods", privKeyHex(10), common::HexUpper(Addr(10))});
  EXPECT_EQ(methods.status, 0) << methods.output;
  EXPECT_NE(methods.output.find("METHODS 31"), std::string::npos) << methods.output;
  EXPECT_EQ(methods.output.find("FAIL"), std::string::npos) << methods.output;

  auto tx = client({url(port), "transact", privKeyHex(11), common::HexUpper(Addr(11))});
  EXPECT_EQ(tx.status, 0) << tx.output;

  // The idle limit is 10 s of the program's clock, 2.5 s of real time here.
  auto ev = client({url(port), "events", "5"});
  EXPECT_EQ(ev.status, 0) << ev.output;

  // curl, with a number id.
  auto curl =
      netns::RunCommand({"curl", "-s", "-w", " %{http_code}", "-X", "POST", "-d",
                         R"({"jsonrpc":"2.0","method":"kelvodb.getMoniker","id":42})", url(port)});
  EXPECT_EQ(curl.output,
            R"({"result":{"moniker":"test-node"},"error":null,"id":42,"jsonrpc":"2.0"} 200)");

  terminate(p);
  std::string all = p.Output();
  EXPECT_EQ(Count(all, kMarker), 1u);
  EXPECT_NE(all.find("Stopping Node", marker), std::string::npos);
  // Neither the keys the test sent nor any it was given appear on standard output.
  for (uint8_t k : {10, 11}) EXPECT_EQ(all.find(privKeyHex(k)), std::string::npos);
  std::istringstream lines(methods.output);
  std::string line;
  int keys = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("KEY ", 0) != 0) continue;
    ++keys;
    EXPECT_EQ(all.find(line.substr(4)), std::string::npos);
  }
  EXPECT_GT(keys, 0);
}

TEST(ProgramTest, LoadWhileTheChainCommits) {
  int port = FreeLoopbackPort();
  node::testing::BaseDirOptions quiet;
  quiet.logLevel = "warn";
  Base base(LoopbackServerConfig(port), quiet);
  // The endless loops trace millions of instructions: their output goes nowhere.
  Child p({kProgram, base.Path()}, "", {{"KELVODB_CLOCK_SCALE", "4"}});
  ASSERT_EQ(client({url(port), "wait"}).status, 0);
  long rssStart = p.RssKiB();
  auto load = client({url(port), "load", "4", "100000"});
  EXPECT_EQ(load.status, 0) << load.output;
  EXPECT_EQ(load.output.find("FAIL"), std::string::npos) << load.output;
  long rssEnd = p.RssKiB();
  std::printf("%s\nresident memory: %ld KiB at start, %ld KiB after the load\n",
              load.output.c_str(), rssStart, rssEnd);
  // Bounded: what the load left behind is a small multiple of the start-up footprint.
  EXPECT_LT(rssEnd, rssStart * 4 + 512 * 1024) << rssStart << " KiB -> " << rssEnd << " KiB";
  terminate(p);
}

TEST(ProgramTest, SigtermLetsTheRequestInFlightFinish) {
  int port = FreeLoopbackPort();
  Base base(LoopbackServerConfig(port));
  std::string out = base.dir.Join("out.log");
  Child p({kProgram, base.Path()}, out);
  ASSERT_TRUE(p.WaitForOutput([](const std::string& s) { return Count(s, kMarker) == 1; }, 60s));
  // Hashing 1 MiB again and again until the gas is spent: a second or so, few trace lines.
  std::string answer = base.dir.Join("answer.json");
  Child curl({"curl", "-s", "-o", answer, "-w", "%{http_code}", "-X", "POST", "-d",
              R"({"jsonrpc":"2.0","method":"kelvodb.callCode","id":"slow",)"
              R"("params":{"code":"5B621000006000205060005600","data":""}})",
              url(port)},
             base.dir.Join("curl.log"));
  ASSERT_TRUE(p.WaitForOutput(
      [](const std::string& s) { return s.find("(op) SHA3") != std::string::npos; }, 20s));
  // Still running: its access-log line is written once it is answered.
  EXPECT_EQ(p.Output().find("[GIN] HTTP:"), std::string::npos);
  p.Signal(SIGTERM);
  EXPECT_EQ(curl.WaitExit(60s), 0);
  EXPECT_EQ(ReadFile(base.dir.Join("curl.log")), "200");
  EXPECT_NE(ReadFile(answer).find(R"("id":"slow")"), std::string::npos) << ReadFile(answer);
  EXPECT_EQ(p.WaitExit(60s), 0);
  std::string all = p.Output();
  size_t stopping = all.find("Stopping Node");
  EXPECT_NE(stopping, std::string::npos);
  EXPECT_LT(all.find("Server stop event fired. Good bye."), stopping);
}

TEST(ProgramTest, Tls) {
  int port = FreeLoopbackPort();
  server::ServerConfig sc = LoopbackServerConfig(port);
  common::TempDir certs;
  sc.TLS.TLS = true;
  sc.TLS.CertPath = certs.Join("cert.pem");
  sc.TLS.KeyPath = certs.Join("key.pem");
  auto made =
      netns::RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                         sc.TLS.KeyPath, "-out", sc.TLS.CertPath, "-days", "1", "-subj",
                         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(made.status, 0) << made.output;
  Base base(sc);
  Child p({kProgram, base.Path()}, base.dir.Join("out.log"));
  ASSERT_TRUE(p.WaitForOutput([](const std::string& s) { return Count(s, kMarker) == 1; }, 60s))
      << p.Output();
  std::string https = "https://127.0.0.1:" + std::to_string(port) + "/rpc";
  auto tls = client({https, "tls", sc.TLS.CertPath});
  EXPECT_EQ(tls.status, 0) << tls.output;
  auto alpn =
      netns::RunCommand({"curl", "-s", "-v", "--cacert", sc.TLS.CertPath, "-X", "POST", "-d",
                         R"({"jsonrpc":"2.0","method":"kelvodb.getChainId","id":1})", https});
  EXPECT_NE(alpn.output.find("ALPN: server accepted http/1.1"), std::string::npos) << alpn.output;
  terminate(p);
}

TEST(ProgramTest, BaseDirectoryThatCannotBeMade) {
  common::TempDir dir;
  // Two arguments count as none: the base directory is $HOME/.kelvodb, here where no
  // directory can be made.
  const std::string home = "/proc/kelvodb-no-such-dir";
  Child p({kProgram, "a", "b"}, dir.Join("out.log"), {{"HOME", home}});
  EXPECT_EQ(p.WaitExit(60s), 1);
  std::string all = p.Output();
  EXPECT_NE(all.find("Could not create directory " + home + "/.kelvodb. "), std::string::npos)
      << all;
  EXPECT_EQ(all.find(kMarker), std::string::npos);
}

TEST(ProgramTest, StartupFailures) {
  struct Case {
    std::string name;
    std::function<void(server::ServerConfig&)> edit;
    std::string want;
  } cases[] = {
      {"port 0", [](server::ServerConfig& c) { c.Bind.Port = 0; }, "0 is not a valid port.\n"},
      {"console level", [](server::ServerConfig& c) { c.Logging.ConsoleLogLevel = "verbose"; },
       "Invalid log level verbose: Unknown level: verbose"},
      {"file level", [](server::ServerConfig& c) { c.Logging.FileLogLevel = ""; },
       "Invalid log level : Unknown level: "},
      {"tls without files",
       [](server::ServerConfig& c) {
         c.TLS.TLS = true;
         c.TLS.CertPath = "/nonexistent/cert.pem";
         c.TLS.KeyPath = "/nonexistent/key.pem";
       },
       ""},
  };
  for (const auto& c : cases) {
    server::ServerConfig sc = LoopbackServerConfig(FreeLoopbackPort());
    c.edit(sc);
    Base base(sc);
    Child p({kProgram, base.Path()}, base.dir.Join("out.log"));
    EXPECT_EQ(p.WaitExit(60s), 1) << c.name;
    std::string all = p.Output();
    EXPECT_EQ(all.find(kMarker), std::string::npos) << c.name;
    // These failures come after the node started; it is stopped before the exit.
    EXPECT_NE(all.find("Starting Node"), std::string::npos) << c.name;
    EXPECT_NE(all.find("Stopping Node"), std::string::npos) << c.name;
    if (!c.want.empty()) {
      EXPECT_NE(all.find(c.want), std::string::npos) << c.name << ": " << all.substr(0, 3000);
    }
  }
}

// What a first start and a broken server configuration fall back to listens on every
// interface: those runs happen in a namespace of their own with nothing but loopback.
TEST(ProgramNamespaceTest, FirstStartAndBrokenFileUseTheDefaults) {
  if (std::string why = netns::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  for (bool broken : {false, true}) {
    LoopbackNamespace ns;
    common::TempDir dir;
    // The first start names no directory: it is $HOME/.kelvodb.
    std::string base = broken ? dir.Path() + "/base" : dir.Path() + "/.kelvodb";
    if (broken) {
      ASSERT_FALSE(common::EnsureDir(base));
      node::testing::WriteBaseDir(base);
      std::ofstream(base + "/server_conf.toml") << "[bind\nport = \"x\"\n";
    }
    Child p(ns.Exec(broken ? std::vector<std::string>{kProgram, base}
                           : std::vector<std::string>{kProgram}),
            dir.Join("out.log"), {{"HOME", dir.Path()}});
    if (!broken) p.WriteStdin("ns-moniker\n");
    ASSERT_TRUE(p.WaitForOutput([](const std::string& s) { return Count(s, kMarker) == 1; }, 90s))
        << p.Output().substr(0, 4000);
    std::string all = p.Output();
    if (broken) {
      EXPECT_NE(all.find("Server config file error."), std::string::npos);
      EXPECT_EQ(ReadFile(base + "/server_conf.toml"), "[bind\nport = \"x\"\n");
    } else {
      EXPECT_NE(all.find("Type hostname: "), std::string::npos);
      EXPECT_NE(all.find("No server configuration, using default."), std::string::npos);
      server::ServerConfig written;
      ASSERT_FALSE(server::ReadServerConfig(base + "/server_conf.toml", written));
      EXPECT_EQ(written, server::DefaultServerConfig());
    }
    // Port 1337 on all interfaces.
    auto ss = ns.Run({"ss", "-ltnH"});
    EXPECT_TRUE(ss.output.find("*:1337") != std::string::npos ||
                ss.output.find("0.0.0.0:1337") != std::string::npos ||
                ss.output.find("[::]:1337") != std::string::npos)
        << ss.output;
    auto curl = ns.Run({"curl", "-s", "-X", "POST", "-d",
                        R"({"jsonrpc":"2.0","method":"kelvodb.getMoniker","id":"m"})",
                        "http://127.0.0.1:1337/rpc"});
    EXPECT_NE(curl.output.find(broken ? "test-node" : "ns-moniker"), std::string::npos)
        << curl.output;
    terminate(p);
  }
}

TEST(QuickstartTest, ChainCommitsWithinSeconds) {
  int port = FreeLoopbackPort();
  common::TempDir dir;
  std::string base = dir.Path() + "/node";
  Child p({"bash", kSource + "/scripts/quickstart.sh", "--no-install", "--no-build", "--binary",
           kProgram, "--port", std::to_string(port), base},
          dir.Join("out.log"));
  ASSERT_TRUE(p.WaitForOutput([](const std::string& s) { return Count(s, kMarker) == 1; }, 120s))
      << p.Output().substr(0, 4000);
  auto started = std::chrono::steady_clock::now();
  uint64_t height = 0;
  while (std::chrono::steady_clock::now() - started < 45s && height < 2) {
    auto r = netns::RunCommand(
        {"curl", "-s", "-X", "POST", "-d",
         R"({"jsonrpc":"2.0","method":"kelvodb.getLatestBlockHeight","id":"1"})", url(port)});
    size_t at = r.output.find("\"height\":");
    if (at != std::string::npos) height = std::stoull(r.output.substr(at + 9));
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_GE(height, 2u) << p.Output().substr(0, 4000);
  // The script ran the program in its place: the signal reaches the program itself.
  terminate(p);
}

}  // namespace
}  // namespace program::testing
