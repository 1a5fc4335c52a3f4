/*
 * Runs the profiling pages on a real loopback server and reads them with a raw HTTP client. The
 * second test checks what is printed when the port is already held.
 */
#include "server/profiling.h"

#include <gtest/gtest.h>

#include "engine/logger/subprocess_test_util.h"
#include "server/test_http_client.h"

namespace server {
namespace {

using testing::RawClient;

TEST(ProfilingTest, PagesTellWhatTheProcessIsAndWhatIsNotAvailable) {
  HttpServerOptions o;
  o.address = "127.0.0.1";
  HttpServer srv(ProfilingRouter(), o);
  ASSERT_FALSE(srv.Listen());
  srv.Serve();
  // No port was set in the options, so the client asks the server which one it listens on.
  RawClient c(srv.Port());
  auto index = c.Get("/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("VmRSS:"), std::string::npos) << index.body;
  EXPECT_NE(index.body.find("Threads:"), std::string::npos) << index.body;
  auto cmd = c.Get("/debug/pprof/cmdline");
  EXPECT_EQ(cmd.status, 200);
  // The command line holds the test binary's name, so renaming that binary breaks this check.
  EXPECT_NE(cmd.body.find("kelvodb_server_test"), std::string::npos) << cmd.body;
  EXPECT_EQ(c.Get("/debug/pprof/profile").status, 501);
  auto sym = c.Get("/debug/pprof/symbol");
  EXPECT_EQ(sym.body, "num_symbols: 0\n");
  EXPECT_EQ(c.Get("/debug/pprof/heap").status, 404);
}

TEST(ProfilingTest, ATakenPortIsReportedInOneLine) {
  HttpServerOptions o;
  o.address = "127.0.0.1";
  // Listening is enough to hold the port, so this server never has to serve.
  HttpServer holder(std::make_shared<Router>(), o);
  ASSERT_FALSE(holder.Listen());
  uint16_t port = holder.Port();
  std::string out = logger::testing::CaptureStdout([&] { StartProfiling("127.0.0.1", port); });
  EXPECT_EQ(out,
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use\n");
}

}  // namespace
}  // namespace server
