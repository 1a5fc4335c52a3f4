// Event switch and channel hot paths beside their floors.
#include <benchmark/benchmark.h>

#include <cstdio>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/common/channel.h"
#include "engine/events/event_switch.h"

namespace {

// Floor of a delivery: calling the callbacks directly.
void BM_FloorCallbacks(benchmark::State& st) {
  int n = static_cast<int>(st.range(0));
  std::vector<events::EventCallback> cbs;
  int64_t sink = 0;
  for (int i = 0; i < n; ++i) cbs.push_back([&sink](const events::EventData&) { ++sink; });
  events::EventData d = std::make_shared<int>(1);
  for (auto _ : st) {
    for (auto& cb : cbs) cb(d);
  }
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_FloorCallbacks)->Arg(1)->Arg(10);

// The callbacks have the same body as the floor's, so the gap between the two at equal n is the
// cost of the switch.
void BM_FireEvent(benchmark::State& st) {
  int n = static_cast<int>(st.range(0));
  events::EventSwitch evsw;
  evsw.Start();
  int64_t sink = 0;
  std::string ev = "Acc/0123456789ABCDEF0123456789ABCDEF01234567/Input";
  for (int i = 0; i < n; ++i) {
    char id[16];
    // Ids run l0, l1 and so on, distinct per listener; 16 bytes hold the letter, any 32-bit int
    // and the terminator.
    std::snprintf(id, sizeof id, "l%d", i);
    evsw.AddListenerForEvent(id, ev, [&sink](const events::EventData&) { ++sink; });
  }
  events::EventData d = std::make_shared<int>(1);
  for (auto _ : st) evsw.FireEvent(ev, d);
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_FireEvent)->Arg(1)->Arg(10);

// Floor of a buffered channel: a deque behind a mutex.
void BM_FloorLockedDeque(benchmark::State& st) {
  std::mutex mu;
  std::deque<int> q;
  for (auto _ : st) {
    {
      // Push and pop lock separately, so an iteration pays for two acquisitions, as a send
      // followed by a receive would.
      std::lock_guard l(mu);
      q.push_back(1);
    }
    {
      std::lock_guard l(mu);
      benchmark::DoNotOptimize(q.front());
      q.pop_front();
    }
  }
}
BENCHMARK(BM_FloorLockedDeque);

void BM_ChannelBufferedSendReceive(benchmark::State& st) {
  common::Channel<int> ch(1024);
  for (auto _ : st) {
    // Each value is taken out before the next goes in, so the buffer never nears its 1024 slots.
    ch.TrySend(1);
    benchmark::DoNotOptimize(ch.TryReceive());
  }
}
BENCHMARK(BM_ChannelBufferedSendReceive);

// Floor of a rendezvous between two threads: a condition-variable ping-pong.
void BM_FloorCondvarPingPong(benchmark::State& st) {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu: 1 hands the move to the peer, 0 hands it back.
  int turn = 0;
  bool stop = false;
  std::thread peer([&] {
    std::unique_lock l(mu);
    for (;;) {
      cv.wait(l, [&] { return turn == 1 || stop; });
      if (stop) return;
      turn = 0;
      cv.notify_all();
    }
  });
  for (auto _ : st) {
    std::unique_lock l(mu);
    turn = 1;
    cv.notify_all();
    // Waiting releases mu, which lets the peer run; the predicate ignores spurious wakeups.
    cv.wait(l, [&] { return turn == 0; });
  }
  {
    std::lock_guard l(mu);
    // Set under mu so the peer cannot miss it between testing its predicate and sleeping, which
    // would hang the join.
    stop = true;
    cv.notify_all();
  }
  peer.join();
}
// Wall time counts the wait for the peer, which this thread's CPU time would leave out.
BENCHMARK(BM_FloorCondvarPingPong)->UseRealTime();

void BM_ChannelRendezvousPingPong(benchmark::State& st) {
  common::Channel<int> ping, pong;
  std::thread peer([&] {
    while (auto v = ping.Receive()) pong.Send(*v);
  });
  for (auto _ : st) {
    ping.Send(1);
    benchmark::DoNotOptimize(pong.Receive());
  }
  // Closing ends the peer's receive loop, so it must come before the join.
  ping.Close();
  peer.join();
}
BENCHMARK(BM_ChannelRendezvousPingPong)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
