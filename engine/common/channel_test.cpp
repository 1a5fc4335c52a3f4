#include "engine/common/channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace common {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Retries f until it returns true or a generous limit passes: how a test waits for another
// thread to reach a blocking call without sleeping and hoping.
template <class F>
bool Eventually(F f) {
  auto end = Clock::now() + 10s;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(Channel, RendezvousHandsOverOnlyToAWaitingReceiver) {
  Channel<int> ch;
  EXPECT_FALSE(ch.TrySend(1));  // nobody receives
  EXPECT_FALSE(ch.TryReceive());
  EXPECT_EQ(ch.Len(), 0u);

  std::optional<int> got;
  std::thread reader([&] { got = ch.Receive(); });
  EXPECT_TRUE(Eventually([&] { return ch.TrySend(7); }));
  reader.join();
  EXPECT_EQ(got, 7);

  // A blocking Send completes once the value is taken, not before.
  std::atomic<bool> sent{false};
  std::thread writer([&] {
    ch.Send(8);
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.ReceiveFor(10s), 8);
  writer.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, BufferedKeepsOrderAndTakesABlockedSenderBehind) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Len(), 2u);

  std::thread writer([&] { EXPECT_TRUE(ch.Send(3)); });
  // The blocked sender's value must land after the buffered ones.
  EXPECT_EQ(ch.ReceiveFor(10s), 1);
  writer.join();
  EXPECT_EQ(ch.TryReceive(), 2);
  EXPECT_EQ(ch.TryReceive(), 3);
  EXPECT_FALSE(ch.TryReceive());
}

TEST(Channel, CloseWakesEveryoneAndDrainsTheBuffer) {
  Channel<int> buffered(3);
  buffered.Send(1);
  buffered.Send(2);
  buffered.Close();
  buffered.Close();  // idempotent
  EXPECT_TRUE(buffered.Closed());
  EXPECT_FALSE(buffered.TrySend(3));
  EXPECT_FALSE(buffered.Send(3));
  EXPECT_EQ(buffered.Receive(), 1);
  EXPECT_EQ(buffered.Receive(), 2);
  EXPECT_FALSE(buffered.Receive());  // drained: no wait

  Channel<int> rv;
  std::vector<std::thread> ts;
  std::atomic<int> wokeReceivers{0}, failedSenders{0};
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&] {
      if (!rv.Receive()) ++wokeReceivers;
    });
    ts.emplace_back([&, i] {
      // Senders and receivers may meet before the close; only the rest are woken by it.
      if (!rv.Send(i)) ++failedSenders;
    });
  }
  std::this_thread::sleep_for(20ms);
  rv.Close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(wokeReceivers.load(), failedSenders.load());
  EXPECT_FALSE(rv.Receive());
}

TEST(Channel, TimeoutsLeaveNothingBehind) {
  Channel<int> ch;
  auto t0 = Clock::now();
  EXPECT_FALSE(ch.ReceiveFor(30ms));
  EXPECT_GE(Clock::now() - t0, 30ms);
  EXPECT_FALSE(ch.Closed());

  // A timed-out send must not be delivered to a later receiver.
  EXPECT_FALSE(ch.SendFor(5, 10ms));
  std::thread writer([&] { ch.SendFor(6, 10s); });
  EXPECT_EQ(ch.ReceiveFor(10s), 6);
  writer.join();

  // A timed-out receive must not swallow a later value.
  EXPECT_FALSE(ch.ReceiveFor(10ms));
  std::optional<int> got;
  std::thread reader([&] { got = ch.ReceiveFor(10s); });
  EXPECT_TRUE(Eventually([&] { return ch.TrySend(9); }));
  reader.join();
  EXPECT_EQ(got, 9);
}

TEST(Channel, SelectTakesTheFirstReadyCaseAndWaitsOnAll) {
  Channel<Empty> quit;
  Channel<int> a(1), b(1);
  std::optional<int> va, vb;

  EXPECT_EQ(TrySelect({a.RecvCase(&va), b.RecvCase(&vb)}), -1);
  EXPECT_EQ(SelectFor({a.RecvCase(&va), b.RecvCase(&vb)}, 10ms), -1);

  a.Send(1);
  b.Send(2);
  EXPECT_EQ(Select({b.RecvCase(&vb), a.RecvCase(&va)}), 0);  // listed first wins
  EXPECT_EQ(vb, 2);
  EXPECT_FALSE(va);
  EXPECT_EQ(Select({b.RecvCase(&vb), a.RecvCase(&va)}), 1);
  EXPECT_EQ(va, 1);

  // Blocked on three channels; the one that becomes ready is the one taken.
  int idx = -2;
  std::thread waiter([&] { idx = Select({quit.RecvCase(), a.RecvCase(&va), b.RecvCase(&vb)}); });
  std::this_thread::sleep_for(10ms);
  b.Send(5);
  waiter.join();
  EXPECT_EQ(idx, 2);
  EXPECT_EQ(vb, 5);
  // The waiter's entries are gone from the others: a later value stays in the buffer.
  a.Send(6);
  EXPECT_EQ(a.Len(), 1u);
  EXPECT_EQ(a.TryReceive(), 6);

  // A send case: it fires when the rendezvous partner arrives; quit closed takes priority.
  Channel<int> rv;
  int v = 11;
  bool sent = false;
  std::optional<int> got;
  std::thread reader([&] { got = rv.Receive(); });
  EXPECT_EQ(Select({quit.RecvCase(), rv.SendCase(&v, &sent)}), 1);
  reader.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(got, 11);
  quit.Close();
  std::thread reader2([&] { rv.ReceiveFor(50ms); });
  EXPECT_EQ(Select({quit.RecvCase(), rv.SendCase(&v, &sent)}), 0);
  reader2.join();
}

TEST(Channel, MoveOnlyValues) {
  Channel<std::unique_ptr<int>> ch(1);
  EXPECT_TRUE(ch.Send(std::make_unique<int>(3)));
  auto p = ch.Receive();
  ASSERT_TRUE(p && *p);
  EXPECT_EQ(**p, 3);
}

// Producers and consumers racing through rendezvous and buffered channels, with timed
// Selects that give up and retry: every value arrives exactly once.
TEST(Channel, StressEveryValueExactlyOnce) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 2000;
  Channel<int> rv, buf(8);
  Channel<Empty> done;
  std::mutex mu;
  std::multiset<int> seen;

  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      std::vector<int> mine;
      for (;;) {
        std::optional<int> x, y;
        int i = SelectFor({rv.RecvCase(&x), buf.RecvCase(&y), done.RecvCase()}, 1ms);
        if (i == 0 && x) mine.push_back(*x);
        if (i == 1 && y) mine.push_back(*y);
        if (i == 2) break;
      }
      // Drain what is buffered after the producers finished.
      while (auto y = buf.TryReceive()) mine.push_back(*y);
      std::lock_guard<std::mutex> lock(mu);
      seen.insert(mine.begin(), mine.end());
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int k = 0; k < kPerProducer; ++k) {
        int v = p * kPerProducer + k;
        for (;;) {
          bool sa = false, sb = false;
          int i = SelectFor({rv.SendCase(&v, &sa), buf.SendCase(&v, &sb)}, 1ms);
          if (i >= 0) {
            ASSERT_TRUE(i == 0 ? sa : sb);
            break;
          }
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  done.Close();
  for (auto& t : consumers) t.join();

  ASSERT_EQ(seen.size(), size_t{kProducers * kPerProducer});
  int expect = 0;
  for (int v : seen) EXPECT_EQ(v, expect++);
}

}  // namespace
}  // namespace common
