// WebSocket sessions beside the floor they stand on, in the same run:
//   - a request and its answer over one session (client frame, read loop, service, queue,
//     writer thread, server frame) beside the same bytes bounced over a bare loopback TCP
//     connection between two threads;
//   - pushed messages (Write on the firing thread, the writer sends, the client drains)
//     beside the same bytes written in the same pieces over a bare loopback connection.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "server/websocket_server.h"
#include "server/websocket_test_client.h"

namespace {

using server::testing::WsClient;

constexpr size_t kRequestBytes = 100;
constexpr size_t kAnswerBytes = 300;

class AnswerService final : public server::WebSocketService {
 public:
  void Process(std::string_view, const std::shared_ptr<server::WSSession>& s) override {
    s->Write(std::string(kAnswerBytes, 'a'));
    std::scoped_lock lock(mu);
    last = s;
  }
  std::shared_ptr<server::WSSession> Last() {
    std::scoped_lock lock(mu);
    return last;
  }
  std::mutex mu;
  std::shared_ptr<server::WSSession> last;
};

struct Served {
  std::shared_ptr<AnswerService> service = std::make_shared<AnswerService>();
  std::shared_ptr<server::Router> router = std::make_shared<server::Router>();
  std::shared_ptr<server::WebSocketServer> ws = server::NewWebSocketServer(4, service);
  std::unique_ptr<server::HttpServer> srv;
  WsClient client;
  bool ok = false;

  Served() {
    ws->Start(server::DefaultServerConfig(), *router);
    server::HttpServerOptions o;
    o.address = "127.0.0.1";
    srv = std::make_unique<server::HttpServer>(router, o);
    if (srv->Listen()) return;
    srv->Serve();
    ok = client.Open(srv->Port(), "/socketrpc").status == 101;
  }
};

void BM_WsRequestAnswer(benchmark::State& state) {
  Served s;
  if (!s.ok) {
    state.SkipWithError("no session");
    return;
  }
  const std::string req(kRequestBytes, 'r');
  for (auto _ : state) {
    s.client.SendText(req);
    if (s.client.ReadFrame().payload.size() != kAnswerBytes) {
      state.SkipWithError("bad answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WsRequestAnswer)->UseRealTime();

void BM_WsPushes(benchmark::State& state) {
  Served s;
  s.client.SendText("hello");  // lets the service see the session
  if (!s.ok || s.client.ReadFrame().opcode != 1) {
    state.SkipWithError("no session");
    return;
  }
  std::shared_ptr<server::WSSession> session = s.service->Last();
  const std::string msg(kAnswerBytes, 'p');
  const int kBatch = 64;  // well inside the queue and its overflow
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) session->Write(msg);
    for (int i = 0; i < kBatch; ++i) {
      if (s.client.ReadFrame().payload.size() != kAnswerBytes) {
        state.SkipWithError("lost a push");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(kAnswerBytes));
}
BENCHMARK(BM_WsPushes)->UseRealTime();

// A connected loopback pair: {client, server}.
std::pair<int, int> loopbackPair() {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(ls, 1);
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int s = ::accept(ls, nullptr, nullptr);
  ::close(ls);
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {c, s};
}

bool readExactly(int fd, size_t n) {
  char buf[4096];
  while (n > 0) {
    ssize_t r = ::recv(fd, buf, std::min(n, sizeof buf), 0);
    if (r <= 0) return false;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The floor of BM_WsRequestAnswer: a thread answers each request's bytes with as many as
// the session's answer frame.
void BM_LoopbackRequestAnswerFloor(benchmark::State& state) {
  auto [c, s] = loopbackPair();
  const size_t reqFrame = kRequestBytes + 8, ansFrame = kAnswerBytes + 4;
  std::thread echo([s = s, reqFrame, ansFrame] {
    std::string answer(ansFrame, 'a');
    while (readExactly(s, reqFrame)) ::send(s, answer.data(), answer.size(), MSG_NOSIGNAL);
  });
  std::string req(reqFrame, 'r');
  for (auto _ : state) {
    ::send(c, req.data(), req.size(), MSG_NOSIGNAL);
    if (!readExactly(c, ansFrame)) {
      state.SkipWithError("echo ended");
      break;
    }
  }
  ::shutdown(c, SHUT_RDWR);
  echo.join();
  ::close(c);
  ::close(s);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopbackRequestAnswerFloor)->UseRealTime();

// The floor of BM_WsPushes: a writer thread sends a batch of frames' worth of bytes, one
// write per message, while this thread reads them.
void BM_LoopbackPushFloor(benchmark::State& state) {
  auto [c, s] = loopbackPair();
  const int kBatch = 64;
  const size_t frame = kAnswerBytes + 4;
  std::atomic<int64_t> batches{0};
  std::atomic<bool> stop{false};
  std::thread writer([&, s = s] {
    std::string msg(frame, 'p');
    int64_t done = 0;
    while (!stop.load()) {
      if (batches.load() <= done) {
        std::this_thread::yield();
        continue;
      }
      for (int i = 0; i < kBatch; ++i) ::send(s, msg.data(), msg.size(), MSG_NOSIGNAL);
      ++done;
    }
  });
  for (auto _ : state) {
    ++batches;
    if (!readExactly(c, frame * kBatch)) {
      state.SkipWithError("writer ended");
      break;
    }
  }
  stop.store(true);
  writer.join();
  ::close(c);
  ::close(s);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(kAnswerBytes));
}
BENCHMARK(BM_LoopbackPushFloor)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
