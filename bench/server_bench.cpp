// The HTTP server's cost per request over one keep-alive loopback connection, beside the
// floor it stands on: the same bytes bounced over a bare loopback TCP connection between two
// threads. The ratio of the two is the server's overhead (parsing, routing, the hand-off to
// a worker and back, encoding).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "server/http_server.h"
#include "server/test_http_client.h"

namespace {

using server::testing::RawClient;

const std::string kRequest = "GET /fixed HTTP/1.1\r\nHost: bench\r\n\r\n";
const std::string kBody(64, 'b');

void BM_FixedBodyKeepAlive(benchmark::State& state) {
  auto router = std::make_shared<server::Router>();
  router->GET("/fixed", {[](server::Context& c) { c.response.body = kBody; }});
  server::HttpServerOptions o;
  o.address = "127.0.0.1";
  server::HttpServer srv(router, o);
  if (srv.Listen()) {
    state.SkipWithError("listen failed");
    return;
  }
  srv.Serve();
  RawClient c(srv.Port());
  size_t bytes = 0;
  for (auto _ : state) {
    c.Send(kRequest);
    auto a = c.Read();
    if (a.status != 200) {
      state.SkipWithError("bad answer");
      break;
    }
    bytes += a.body.size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FixedBodyKeepAlive)->UseRealTime();

// The floor: a thread that answers each request's bytes with a prepared answer of the same
// size as the server's, on a bare socket.
void BM_LoopbackPingPongFloor(benchmark::State& state) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(ls, 1);
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
  std::thread echo([&] {
    int s = ::accept(ls, nullptr, nullptr);
    std::string buf;
    char tmp[4096];
    for (;;) {
      ssize_t n = ::recv(s, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      buf.append(tmp, static_cast<size_t>(n));
      size_t end;
      while ((end = buf.find("\r\n\r\n")) != std::string::npos) {
        buf.erase(0, end + 4);
        ::send(s, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
    ::close(s);
  });
  {
    RawClient c(ntohs(a.sin_port));
    for (auto _ : state) {
      c.Send(kRequest);
      auto r = c.Read();
      benchmark::DoNotOptimize(r.body.data());
    }
  }
  echo.join();
  ::close(ls);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopbackPingPongFloor)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
