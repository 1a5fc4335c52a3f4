// Transport throughput: 1 MiB messages through one multiplexed connection over loopback with
// the rate limit lifted, beside the physical floor measured in the same run: the same bytes
// copied through a bare loopback socket, in large writes and in the connection's 1024-byte
// pieces. The ratio of the first to the floors is what the framing, the scheduler, the
// queues and the reassembly cost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/logger/logger.h"
#include "engine/p2p/connection.h"
#include "engine/p2p/socket.h"

namespace {

using common::Bytes;
constexpr size_t kMsgSize = 1 << 20;

struct Pair {
  std::shared_ptr<p2p::TCPConn> a, b;
};

Pair LoopbackPair() {
  common::Error err;
  auto l = p2p::TCPListener::Listen(p2p::SockAddr::FromIPPort(Bytes{127, 0, 0, 1}, 0), err);
  if (!l) throw common::Panic(err.Message());
  Pair p;
  p.a = p2p::DialTCP(l->Addr(), std::chrono::seconds(5), err);
  p.b = l->Accept(err);
  if (!p.a || !p.b) throw common::Panic(err.Message());
  l->Close();
  return p;
}

void BM_MConnection1MiB(benchmark::State& state) {
  Pair p = LoopbackPair();
  std::mutex mu;
  std::condition_variable cv;
  int64_t received = 0;
  p2p::MConnConfig cfg;
  cfg.SendRate = 0;
  cfg.RecvRate = 0;
  const std::vector<p2p::ChannelDescriptor> chans = {{0x01, 1, 4}};
  auto a = p2p::NewMConnection(p.a, chans, nullptr, nullptr, cfg);
  auto b = p2p::NewMConnection(
      p.b, chans,
      [&](uint8_t, Bytes msg) {
        benchmark::DoNotOptimize(msg.data());
        std::lock_guard<std::mutex> lock(mu);
        ++received;
        cv.notify_all();
      },
      nullptr, cfg);
  a->Start();
  b->Start();
  auto msg = std::make_shared<const Bytes>(kMsgSize, 0x5A);
  int64_t sent = 0;
  for (auto _ : state) {
    if (!a->SendBytes(0x01, msg)) state.SkipWithError("send failed");
    ++sent;
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return received == sent; });
  }
  state.SetBytesProcessed(sent * static_cast<int64_t>(kMsgSize));
  a->Stop();
  b->Stop();
  a->Join();
  b->Join();
}
BENCHMARK(BM_MConnection1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor: the same bytes through a bare loopback socket, written `chunk` bytes at a time
// and read in 64 KiB pieces by a thread that counts them.
void BM_BareLoopbackCopy(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  Pair p = LoopbackPair();
  std::atomic<int64_t> got{0};
  std::thread reader([&] {
    Bytes buf(64 * 1024);
    for (;;) {
      common::Error err;
      size_t n = p.b->Read(buf.data(), buf.size(), err);
      got.fetch_add(static_cast<int64_t>(n), std::memory_order_release);
      if (err) return;
    }
  });
  Bytes msg(kMsgSize, 0x5A);
  int64_t sent = 0;
  for (auto _ : state) {
    common::Error err;
    for (size_t off = 0; off < msg.size(); off += chunk) {
      p.a->Write(msg.data() + off, std::min(chunk, msg.size() - off), err);
    }
    if (err) state.SkipWithError("write failed");
    sent += static_cast<int64_t>(kMsgSize);
  }
  while (got.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  state.SetBytesProcessed(sent);
  p.a->Close();
  reader.join();
}
BENCHMARK(BM_BareLoopbackCopy)
    ->Arg(1 << 20)
    ->Arg(1024)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The connection logs every send at debug level; a benchmark measures the transport.
  logger::Root().SetHandler(logger::DiscardHandler());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
