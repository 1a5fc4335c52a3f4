#include "engine/p2p/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/binary/binary.h"
#include "engine/common/clock.h"
#include "engine/logger/logger.h"

namespace p2p {
namespace {

using common::Bytes;
using std::chrono::milliseconds;
using std::chrono::seconds;
using RealClock = std::chrono::steady_clock;

void QuietLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    logger::Root().SetHandler(logger::LvlFilterHandler(
        logger::Lvl::Error, logger::StreamHandler(stderr, logger::TerminalFormat())));
  });
}

struct Pair {
  std::shared_ptr<TCPConn> a, b;
};

Pair LoopbackPair() {
  common::Error err;
  auto l = TCPListener::Listen(SockAddr::FromIPPort(Bytes{127, 0, 0, 1}, 0), err);
  EXPECT_TRUE(l) << err.Message();
  if (!l) return {};
  Pair p;
  p.a = DialTCP(l->Addr(), seconds(5), err);
  EXPECT_TRUE(p.a) << err.Message();
  p.b = l->Accept(err);
  l->Close();
  return p;
}

Bytes Pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

MsgBytes Msg(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }

// The other end of a connection under test, read by a thread of its own so that a test can
// wait (in real time) for what arrived whatever clock the connection runs on.
class RawPeer {
 public:
  explicit RawPeer(std::shared_ptr<TCPConn> c) : conn(std::move(c)) {
    reader_ = std::thread([this] {
      uint8_t buf[4096];
      for (;;) {
        common::Error err;
        size_t n = conn->Read(buf, sizeof(buf), err);
        std::lock_guard<std::mutex> lock(mu_);
        got_.insert(got_.end(), buf, buf + n);
        if (err) eof_ = true;
        cv_.notify_all();
        if (err) return;
      }
    });
  }
  ~RawPeer() {
    conn->Close();
    reader_.join();
  }
  void Write(const Bytes& b) {
    common::Error err;
    conn->Write(b.data(), b.size(), err);
    ASSERT_FALSE(err) << err.Message();
  }
  // Waits until at least n bytes arrived.
  bool WaitFor(size_t n, RealClock::duration timeout = seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
  }
  bool WaitEOF(RealClock::duration timeout = seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return eof_; });
  }
  // Exactly n bytes arrived, and no more within a short grace.
  ::testing::AssertionResult HasExactly(size_t n) {
    if (!WaitFor(n)) return ::testing::AssertionFailure() << "only " << Size() << " of " << n;
    std::this_thread::sleep_for(milliseconds(60));
    if (Size() != n) return ::testing::AssertionFailure() << Size() << " bytes, want " << n;
    return ::testing::AssertionSuccess();
  }
  Bytes Got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_.size();
  }

  std::shared_ptr<TCPConn> conn;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Bytes got_;
  bool eof_ = false;
  std::thread reader_;
};

// What a connection hands to its callbacks.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<uint8_t, Bytes>> msgs;
  std::vector<common::Error> errors;
  std::function<void(uint8_t, const Bytes&)> hook;  // runs inside onReceive

  receiveCbFunc OnReceive() {
    return [this](uint8_t ch, Bytes b) {
      if (hook) hook(ch, b);
      std::lock_guard<std::mutex> lock(mu);
      msgs.emplace_back(ch, std::move(b));
      cv.notify_all();
    };
  }
  errorCbFunc OnError() {
    return [this](const common::Error& e) {
      std::lock_guard<std::mutex> lock(mu);
      errors.push_back(e);
      cv.notify_all();
    };
  }
  bool WaitMsgs(size_t n, RealClock::duration timeout = seconds(10)) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, timeout, [&] { return msgs.size() >= n; });
  }
  bool WaitErrors(size_t n, RealClock::duration timeout = seconds(10)) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, timeout, [&] { return errors.size() >= n; });
  }
  size_t NumErrors() {
    std::lock_guard<std::mutex> lock(mu);
    return errors.size();
  }
};

// Joins a connection's threads, failing the test instead of hanging. On failure the joiner
// is left behind (detached): the test has failed either way.
::testing::AssertionResult JoinsWithin(const std::shared_ptr<MConnection>& c,
                                       RealClock::duration timeout = seconds(10)) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  std::thread([c, done] {
    c->Join();
    done->set_value();
  }).detach();
  if (f.wait_for(timeout) != std::future_status::ready) {
    return ::testing::AssertionFailure() << "connection threads did not end";
  }
  return ::testing::AssertionSuccess();
}

// Stops and joins connections when a test's scope ends (also on an early return), before
// the sinks they report to are gone.
struct Stopper {
  std::vector<std::shared_ptr<MConnection>> conns;
  ~Stopper() {
    for (auto& c : conns) c->Stop();
    for (auto& c : conns) EXPECT_TRUE(JoinsWithin(c));
  }
};

// A connection under test with a raw peer at the other end. Members end in reverse order:
// the connection is stopped and joined before its sink and its peer go.
struct Rig {
  explicit Rig(std::vector<ChannelDescriptor> chans, const MConnConfig& cfg = MConnConfig())
      : p(LoopbackPair()),
        peer(p.b),
        conn(NewMConnection(p.a, std::move(chans), sink.OnReceive(), sink.OnError(), cfg)),
        guard{{conn}} {}

  Pair p;
  RawPeer peer;
  Sink sink;
  std::shared_ptr<MConnection> conn;
  Stopper guard;
};

class MConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { QuietLogs(); }
};

// Channel ids in the order of the fragments in a stream of 1024-byte messages.
std::vector<uint8_t> FragmentChannels(const Bytes& wire) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i + 6 <= wire.size() && wire[i] == kPacketTypeMsg) {
    out.push_back(wire[i + 1]);
    size_t len = static_cast<size_t>(wire[i + 4]) << 8 | wire[i + 5];
    i += 6 + len;
  }
  return out;
}

TEST_F(MConnectionTest, FramingOfMessages) {
  struct Case {
    size_t size;
    Bytes head1;  // first packet header; the second, if any, follows 1024 bytes later
    Bytes head2;
  };
  const std::vector<Case> cases = {
      {0, {0x03, 0x21, 0x01, 0x00}, {}},
      {1024, {0x03, 0x21, 0x01, 0x02, 0x04, 0x00}, {}},
      {1025, {0x03, 0x21, 0x00, 0x02, 0x04, 0x00}, {0x03, 0x21, 0x01, 0x01, 0x01}},
      {1500, {0x03, 0x21, 0x00, 0x02, 0x04, 0x00}, {0x03, 0x21, 0x01, 0x02, 0x01, 0xDC}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Rig r({{0x21, 5, 2}});
    r.conn->Start();
    Bytes payload = Pattern(c.size, static_cast<uint8_t>(c.size));
    ASSERT_TRUE(r.conn->SendBytes(0x21, Msg(payload)));

    Bytes want = c.head1;
    size_t first = std::min<size_t>(c.size, 1024);
    want.insert(want.end(), payload.begin(), payload.begin() + first);
    if (!c.head2.empty()) {
      want.insert(want.end(), c.head2.begin(), c.head2.end());
      want.insert(want.end(), payload.begin() + first, payload.end());
    }
    ASSERT_TRUE(r.peer.HasExactly(want.size()));
    EXPECT_EQ(r.peer.Got(), want);
    r.conn->Stop();
    EXPECT_TRUE(JoinsWithin(r.conn));
    EXPECT_EQ(r.sink.NumErrors(), 0u);
  }
}

TEST_F(MConnectionTest, ReassemblesInterleavedFragments) {
  Rig r({{0x01, 1}, {0x02, 1}});
  r.conn->Start();
  Bytes big = Pattern(2000);
  Bytes wire = {0x03, 0x01, 0x00, 0x01, 0x02, 'a', 'b',  // not last
                0x03, 0x02, 0x01, 0x01, 0x01, 'x',       // a whole message on 0x02
                0x03, 0x01, 0x07, 0x01, 0x02, 'c', 'd',  // EOF other than 0x01: not last
                0x03, 0x01, 0x01, 0x02, 0x07, 0xD0};     // 2000 bytes: longer than we send
  wire.insert(wire.end(), big.begin(), big.end());
  Bytes tail = {0x02, 0x01, 0x03, 0x02, 0x01, 0x00};  // pong, ping, an empty message
  wire.insert(wire.end(), tail.begin(), tail.end());
  r.peer.Write(wire);

  ASSERT_TRUE(r.sink.WaitMsgs(3));
  Bytes want1 = {'a', 'b', 'c', 'd'};
  want1.insert(want1.end(), big.begin(), big.end());
  std::lock_guard<std::mutex> lock(r.sink.mu);
  ASSERT_EQ(r.sink.msgs.size(), 3u);
  EXPECT_EQ(r.sink.msgs[0], (std::pair<uint8_t, Bytes>{0x02, Bytes{'x'}}));
  EXPECT_EQ(r.sink.msgs[1], (std::pair<uint8_t, Bytes>{0x01, want1}));
  EXPECT_EQ(r.sink.msgs[2], (std::pair<uint8_t, Bytes>{0x02, Bytes{}}));
  EXPECT_TRUE(r.sink.errors.empty());
  // The ping got its pong.
  EXPECT_TRUE(r.peer.WaitFor(1));
  EXPECT_EQ(r.peer.Got(), Bytes{0x02});
}

TEST_F(MConnectionTest, TypedMessagesBothWays) {
  Pair p = LoopbackPair();
  Sink sa, sb;
  auto a = NewMConnection(p.a, {{0x30, 5}}, sa.OnReceive(), sa.OnError());
  Stopper guardA{{a}};
  auto b = NewMConnection(p.b, {{0x30, 5}}, sb.OnReceive(), sb.OnError());
  Stopper guardB{{b}};
  a->Start();
  b->Start();
  ASSERT_TRUE(a->Send(0x30, std::string("hello")));
  ASSERT_TRUE(b->Send(0x30, std::string("world")));
  ASSERT_TRUE(sa.WaitMsgs(1));
  ASSERT_TRUE(sb.WaitMsgs(1));
  EXPECT_EQ(sb.msgs[0].second, binary::BinaryBytes(std::string("hello")));
  EXPECT_EQ(sa.msgs[0].second, binary::BinaryBytes(std::string("world")));
  EXPECT_EQ(a->String(), "MConn{" + NewNetAddress(p.a->RemoteAddr()).String() + "}");
  EXPECT_EQ(a->RemoteAddress.String(), b->LocalAddress.String());
  a->Stop();
  // The far end sees the stream end: that is a failure there, reported once.
  ASSERT_TRUE(sb.WaitErrors(1));
  EXPECT_TRUE(b->IsStopped());
  EXPECT_TRUE(JoinsWithin(a));
  EXPECT_TRUE(JoinsWithin(b));
  EXPECT_EQ(sa.NumErrors(), 0u);
  EXPECT_EQ(sb.NumErrors(), 1u);
}

TEST_F(MConnectionTest, BadInputStopsTheConnectionOnce) {
  struct Case {
    const char* name;
    Bytes wire;
    bool closeAfter;
    std::string want;  // prefix of the reason
  };
  const std::vector<Case> cases = {
      {"unknown packet type", {0x07}, false, "Error: Unknown message type 7\nStack: "},
      {"unknown channel", {0x03, 0x7F, 0x01, 0x00}, false, "Error: Unknown channel 7F\nStack: "},
      // Announced beyond the bound: refused before the bytes come (none are sent).
      {"fragment over the bound",
       {0x03, 0x01, 0x01, 0x02, 0x10, 0x01},
       false,
       "Message on channel 1 exceeds 4096 bytes"},
      {"uvarint too long", {0x03, 0x01, 0x01, 0x09}, false, "Uvarint overflow"},
      {"reactor failure",
       {0x03, 0x01, 0x01, 0x01, 0x04, 'b', 'o', 'o', 'm'},
       false,
       "Error: boom in the reactor\nStack: "},
      {"truncated fragment", {0x03, 0x01, 0x01, 0x01, 0x05, 'a', 'b'}, true, "unexpected EOF"},
      {"end of stream", {}, true, "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelDescriptor d{0x01, 1};
    d.RecvMessageCapacity = 4096;
    Rig r({d});
    r.sink.hook = [](uint8_t, const Bytes& b) {
      if (b == Bytes{'b', 'o', 'o', 'm'}) throw common::Panic("boom in the reactor");
    };
    r.conn->Start();
    if (!c.wire.empty()) r.peer.Write(c.wire);
    if (c.closeAfter) r.p.b->CloseWrite();
    ASSERT_TRUE(r.sink.WaitErrors(1));
    EXPECT_TRUE(r.peer.WaitEOF()) << "the socket stays open";
    EXPECT_TRUE(JoinsWithin(r.conn));
    std::lock_guard<std::mutex> lock(r.sink.mu);
    ASSERT_EQ(r.sink.errors.size(), 1u);
    EXPECT_EQ(r.sink.errors[0].Message().substr(0, c.want.size()), c.want)
        << r.sink.errors[0].Message();
    EXPECT_TRUE(r.conn->IsStopped());
    EXPECT_FALSE(r.conn->SendBytes(0x01, Msg({1})));
  }
}

TEST_F(MConnectionTest, ReceiveBoundCountsTheWholeMessage) {
  ChannelDescriptor d{0x01, 1};
  d.RecvMessageCapacity = 3000;
  Rig r({d});
  r.conn->Start();
  // A message of exactly the bound passes, in fragments.
  Bytes wire;
  for (int i = 0; i < 3; ++i) {
    Bytes frag = {0x03, 0x01, static_cast<uint8_t>(i == 2), 0x02, 0x03, 0xE8};  // 1000 bytes
    wire.insert(wire.end(), frag.begin(), frag.end());
    Bytes body = Pattern(1000);
    wire.insert(wire.end(), body.begin(), body.end());
  }
  r.peer.Write(wire);
  ASSERT_TRUE(r.sink.WaitMsgs(1));
  EXPECT_EQ(r.sink.msgs[0].second.size(), 3000u);
  // One byte more, spread over fragments, does not.
  wire.assign({0x03, 0x01, 0x00, 0x02, 0x0B, 0xB8});  // 3000 bytes, not last
  Bytes body = Pattern(3000);
  wire.insert(wire.end(), body.begin(), body.end());
  wire.insert(wire.end(), {0x03, 0x01, 0x01, 0x01, 0x01});  // announces 1 more
  r.peer.Write(wire);
  ASSERT_TRUE(r.sink.WaitErrors(1));
  EXPECT_EQ(r.sink.errors[0].Message(), "Message on channel 1 exceeds 3000 bytes");
  EXPECT_EQ(r.sink.msgs.size(), 1u);
}

TEST_F(MConnectionTest, StopNeverReportsAnError) {
  Rig r({{0x01, 1}});
  EXPECT_FALSE(r.conn->CanSend(0x02));
  EXPECT_TRUE(r.conn->CanSend(0x01));
  r.conn->Start();
  r.conn->Start();
  r.conn->Stop();
  r.conn->Stop();
  EXPECT_TRUE(r.peer.WaitEOF());
  EXPECT_TRUE(JoinsWithin(r.conn));
  EXPECT_EQ(r.sink.NumErrors(), 0u);
  EXPECT_FALSE(r.conn->SendBytes(0x01, Msg({1})));
  EXPECT_FALSE(r.conn->TrySendBytes(0x01, Msg({1})));
  EXPECT_FALSE(r.conn->CanSend(0x01));
  EXPECT_EQ(r.conn->Status().Channels[0].SendQueueSize, 0u);
}

TEST_F(MConnectionTest, StopFromInsideTheReceiveCallback) {
  Rig r({{0x01, 1}});
  r.sink.hook = [&](uint8_t, const Bytes&) { r.conn->Stop(); };
  r.conn->Start();
  r.peer.Write({0x03, 0x01, 0x01, 0x00});
  ASSERT_TRUE(r.sink.WaitMsgs(1));
  EXPECT_TRUE(r.peer.WaitEOF());
  EXPECT_TRUE(JoinsWithin(r.conn));
  EXPECT_EQ(r.sink.NumErrors(), 0u);
}

TEST_F(MConnectionTest, FailuresOnBothThreadsAreReportedOnce) {
  for (int round = 0; round < 10; ++round) {
    Pair p = LoopbackPair();
    Sink sink;
    MConnConfig cfg;
    cfg.SendRate = 0;  // as fast as the socket goes, so a write is in flight
    auto conn = NewMConnection(p.a, {{0x01, 1, 10}}, sink.OnReceive(), sink.OnError(), cfg);
    Stopper guard{{conn}};
    conn->Start();
    std::atomic<bool> stop{false};
    std::thread producer([&] {
      while (!stop && conn->SendBytes(0x01, Msg(Pattern(4096)))) {
      }
    });
    // The far end goes away mid-stream: the read side sees the end, the write side an error.
    std::this_thread::sleep_for(milliseconds(5));
    p.b->Close();
    ASSERT_TRUE(sink.WaitErrors(1));
    stop = true;
    producer.join();
    EXPECT_TRUE(JoinsWithin(conn));
    EXPECT_EQ(sink.NumErrors(), 1u);
  }
}

TEST_F(MConnectionTest, FullQueueTrySendFailsAtOnceSendAfterTenSeconds) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Pair p = LoopbackPair();
  Sink sink;
  // Not started: nothing drains the queue of one.
  auto conn = NewMConnection(p.a, {{0x01, 1, 1}}, sink.OnReceive(), sink.OnError());
  Stopper guard{{conn}};
  ASSERT_TRUE(conn->TrySendBytes(0x01, Msg({1})));
  EXPECT_FALSE(conn->CanSend(0x01));
  EXPECT_FALSE(conn->TrySendBytes(0x01, Msg({2})));
  EXPECT_FALSE(conn->SendBytes(0x09, Msg({2})));  // unknown channel

  auto sent = std::async(std::launch::async, [&] { return conn->SendBytes(0x01, Msg({3})); });
  while (clock.Waiters() == 0) std::this_thread::sleep_for(milliseconds(1));
  clock.Advance(milliseconds(9999));
  EXPECT_EQ(sent.wait_for(milliseconds(100)), std::future_status::timeout) << "gave up early";
  clock.Advance(milliseconds(1));
  ASSERT_EQ(sent.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_FALSE(sent.get());
  EXPECT_EQ(conn->Status().Channels[0].SendQueueSize, 1u);

  // Stop releases a waiting Send at once.
  auto waiting = std::async(std::launch::async, [&] { return conn->SendBytes(0x01, Msg({4})); });
  while (clock.Waiters() == 0) std::this_thread::sleep_for(milliseconds(1));
  conn->Stop();
  ASSERT_EQ(waiting.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
}

TEST_F(MConnectionTest, TiesGoToTheEarlierChannel) {
  MConnConfig cfg;
  cfg.SendRate = 0;
  Rig r({{0x01, 1, 10}, {0x02, 1, 10}}, cfg);
  // Queued before the start, the later channel first.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.conn->TrySendBytes(0x02, Msg(Pattern(1024))));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.conn->TrySendBytes(0x01, Msg(Pattern(1024))));
  r.conn->Start();
  ASSERT_TRUE(r.peer.HasExactly(6 * 1030));
  EXPECT_EQ(FragmentChannels(r.peer.Got()), (std::vector<uint8_t>{1, 2, 1, 2, 1, 2}));
}

TEST_F(MConnectionTest, BusyChannelsShareBytesByPriority) {
  // Both queues are filled before the start, so both channels stay busy for as long as we
  // count, whatever the machine's load does to other threads.
  constexpr int kQueued = 600;
  Pair p = LoopbackPair();
  Sink sa, sb;
  std::mutex mu;
  std::map<uint8_t, int64_t> bytes, snapshot;
  int messages = 0;
  sb.hook = [&](uint8_t ch, const Bytes& b) {
    std::lock_guard<std::mutex> lock(mu);
    bytes[ch] += static_cast<int64_t>(b.size());
    // Stop counting well before the priority-5 channel runs dry.
    if (++messages == kQueued) snapshot = bytes;
  };
  MConnConfig cfg;
  cfg.SendRate = 0;
  cfg.RecvRate = 0;
  const std::vector<ChannelDescriptor> chans = {{0x01, 5, kQueued}, {0x02, 1, kQueued}};
  auto a = NewMConnection(p.a, chans, sa.OnReceive(), sa.OnError(), cfg);
  Stopper guardA{{a}};
  auto b = NewMConnection(p.b, chans, sb.OnReceive(), sb.OnError(), cfg);
  Stopper guardB{{b}};
  MsgBytes m = Msg(Pattern(1000));
  for (int i = 0; i < kQueued; ++i) {
    ASSERT_TRUE(a->TrySendBytes(0x01, m));
    ASSERT_TRUE(a->TrySendBytes(0x02, m));
  }
  a->Start();
  b->Start();
  ASSERT_TRUE(sb.WaitMsgs(kQueued));
  a->Stop();
  b->Stop();
  EXPECT_TRUE(JoinsWithin(a));
  EXPECT_TRUE(JoinsWithin(b));
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_GT(snapshot[0x02], 0);
  double ratio = static_cast<double>(snapshot[0x01]) / static_cast<double>(snapshot[0x02]);
  EXPECT_GT(ratio, 4.5) << snapshot[0x01] << " : " << snapshot[0x02];
  EXPECT_LT(ratio, 5.5) << snapshot[0x01] << " : " << snapshot[0x02];
}

// Over 5 s of real time, neither a sender held to its send rate nor a receiver held to its
// receive rate moves more than 10% above the limit.
TEST_F(MConnectionTest, RateStaysUnderTheLimitOverFiveSeconds) {
  struct Run {
    Pair p;
    Sink sa, sb;
    std::atomic<int64_t> received{0};
    std::shared_ptr<MConnection> a, b;
  };
  Run sendBound, recvBound;
  Stopper guard;
  for (Run* r : {&sendBound, &recvBound}) {
    r->p = LoopbackPair();
    r->sb.hook = [r](uint8_t, const Bytes& m) { r->received += static_cast<int64_t>(m.size()); };
    MConnConfig ca, cb;
    if (r == &sendBound) cb.RecvRate = 0;  // only the sender's limit holds
    if (r == &recvBound) ca.SendRate = 0;  // only the receiver's
    r->a = NewMConnection(r->p.a, {{0x01, 1, 50}}, r->sa.OnReceive(), r->sa.OnError(), ca);
    r->b = NewMConnection(r->p.b, {{0x01, 1, 50}}, r->sb.OnReceive(), r->sb.OnError(), cb);
    guard.conns.push_back(r->a);
    guard.conns.push_back(r->b);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(r->a->TrySendBytes(0x01, Msg(Pattern(1024))));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (Run* r : {&sendBound, &recvBound}) {
    r->a->Start();
    r->b->Start();
    producers.emplace_back([r, &stop] {
      MsgBytes m = Msg(Pattern(1024));
      while (!stop) r->a->SendBytes(0x01, m);
    });
  }
  auto start = RealClock::now();
  std::vector<std::pair<double, int64_t>> samplesSend, samplesRecv;
  while (RealClock::now() - start < seconds(5)) {
    std::this_thread::sleep_for(milliseconds(250));
    double t = std::chrono::duration<double>(RealClock::now() - start).count();
    samplesSend.emplace_back(t, sendBound.received.load());
    samplesRecv.emplace_back(t, recvBound.received.load());
  }
  stop = true;
  for (Run* r : {&sendBound, &recvBound}) {
    r->a->Stop();
    r->b->Stop();
  }
  for (auto& t : producers) t.join();

  const double limit = 1.1 * static_cast<double>(kDefaultSendRate);
  for (auto* samples : {&samplesSend, &samplesRecv}) {
    SCOPED_TRACE(samples == &samplesSend ? "send-bound" : "receive-bound");
    // From the 1 s mark on, after the first batch, every stretch stays under the bound.
    size_t from = 0;
    while (from < samples->size() && (*samples)[from].first < 1.0) ++from;
    ASSERT_LT(from + 1, samples->size());
    for (size_t i = from + 1; i < samples->size(); ++i) {
      double dt = (*samples)[i].first - (*samples)[from].first;
      double moved = static_cast<double>((*samples)[i].second - (*samples)[from].second);
      if (dt >= 1.0) {
        EXPECT_LE(moved, limit * dt) << "at " << (*samples)[i].first << " s";
      }
    }
    double total = static_cast<double>(samples->back().second);
    EXPECT_LE(total, limit * samples->back().first + 2 * 10300);
    EXPECT_GT(total, 0.5 * kDefaultSendRate * samples->back().first) << "far too slow";
  }
}

// The send rate on the fake clock: 5120 bytes per 100 ms sample, with a batch's excess
// carried into the next sample, so batches of 10 fragments (10300 bytes) leave every 200 ms.
TEST_F(MConnectionTest, SendScheduleOnTheFakeClock) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Rig r({{0x01, 1, 100}});
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(r.conn->TrySendBytes(0x01, Msg(Pattern(1024))));
  r.conn->Start();
  struct Step {
    int atMs;
    size_t bytes;
  };
  const std::vector<Step> steps = {{0, 10300},   {100, 10300}, {199, 10300}, {200, 20600},
                                   {399, 20600}, {400, 30900}, {600, 41200}, {800, 41200}};
  int now = 0;
  for (const Step& s : steps) {
    clock.Advance(milliseconds(s.atMs - now));
    now = s.atMs;
    EXPECT_TRUE(r.peer.HasExactly(s.bytes)) << "at " << s.atMs << " ms";
  }
  r.conn->Stop();
  EXPECT_TRUE(JoinsWithin(r.conn));
}

TEST_F(MConnectionTest, RecentlySentHalvesEveryTwoSeconds) {
  struct Case {
    int64_t in, out;
  };
  for (const Case& c :
       std::vector<Case>{{1001, 500}, {1, 0}, {0, 0}, {3, 1}, {1LL << 40, 1LL << 39}}) {
    EXPECT_EQ(DecayRecentlySent(c.in), c.out) << c.in;
  }

  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Rig r({{0x01, 1}});
  r.conn->Start();
  ASSERT_TRUE(r.conn->SendBytes(0x01, Msg(Pattern(995))));  // a 1001-byte packet
  auto recent = [&] { return r.conn->Status().Channels[0].RecentlySent; };
  auto waitRecent = [&](int64_t want) {
    auto deadline = RealClock::now() + seconds(10);
    while (recent() != want && RealClock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    return recent();
  };
  EXPECT_EQ(waitRecent(1001), 1001);
  // Less than a buffer: it goes out when the flush throttle runs out.
  EXPECT_TRUE(r.peer.HasExactly(0));
  clock.Advance(milliseconds(50));
  EXPECT_TRUE(r.peer.HasExactly(1001));
  clock.Advance(milliseconds(1949));
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(recent(), 1001);
  clock.Advance(milliseconds(1));
  EXPECT_EQ(waitRecent(500), 500);
  clock.Advance(seconds(2));
  EXPECT_EQ(waitRecent(250), 250);
  r.conn->Stop();
  EXPECT_TRUE(JoinsWithin(r.conn));
}

TEST_F(MConnectionTest, SilentPeerGetsPingsAndEachPingOnePong) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Rig r({{0x01, 1}});
  r.conn->Start();

  clock.Advance(seconds(119));
  EXPECT_TRUE(r.peer.HasExactly(0));
  clock.Advance(seconds(1));
  ASSERT_TRUE(r.peer.HasExactly(1));
  EXPECT_EQ(r.peer.Got(), Bytes{kPacketTypePing});
  clock.Advance(seconds(120));  // the silence goes on: another
  ASSERT_TRUE(r.peer.HasExactly(2));

  // Three pings, three pongs, nothing more.
  r.peer.Write({kPacketTypePing, kPacketTypePing, kPacketTypePing});
  ASSERT_TRUE(r.peer.HasExactly(5));
  EXPECT_EQ(r.peer.Got(), (Bytes{0x01, 0x01, 0x02, 0x02, 0x02}));
  EXPECT_EQ(r.sink.NumErrors(), 0u);
  r.conn->Stop();
  EXPECT_TRUE(JoinsWithin(r.conn));
}

TEST_F(MConnectionTest, PeerThatKeepsSendingIsNeverPinged) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Rig r({{0x01, 1}});
  r.conn->Start();
  for (size_t i = 1; i <= 10; ++i) {
    // A pong changes nothing but the ping timer; the message after it tells us both arrived.
    r.peer.Write({kPacketTypePong, 0x03, 0x01, 0x01, 0x00});
    ASSERT_TRUE(r.sink.WaitMsgs(i));
    clock.Advance(seconds(100));
  }
  EXPECT_TRUE(r.peer.HasExactly(0));
  clock.Advance(seconds(20));
  EXPECT_TRUE(r.peer.HasExactly(1));  // silence at last
  r.conn->Stop();
  EXPECT_TRUE(JoinsWithin(r.conn));
}

// A ping that arrives while the send thread cannot take the pong (here: waiting for rate)
// must not keep the receive thread once the connection stops.
TEST_F(MConnectionTest, PingDuringStopDoesNotHoldTheReceiveThread) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  MConnConfig cfg;
  cfg.SendRate = 1;
  Rig r({{0x01, 1, 10}}, cfg);
  r.conn->Start();
  ASSERT_TRUE(r.conn->SendBytes(0x01, Msg({1})));
  auto deadline = RealClock::now() + seconds(10);
  while (r.conn->Status().Channels[0].RecentlySent == 0 && RealClock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  clock.Advance(milliseconds(50));  // flushed: the sample's one byte is used up
  ASSERT_TRUE(r.peer.WaitFor(5));
  ASSERT_TRUE(r.conn->SendBytes(0x01, Msg({2})));  // waits for the next sample
  std::this_thread::sleep_for(milliseconds(20));
  r.peer.Write({kPacketTypePing, 0x03, 0x01, 0x01, 0x00});
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(r.sink.msgs.size(), 0u) << "the receive thread went past the ping";
  r.conn->Stop();
  EXPECT_TRUE(JoinsWithin(r.conn));
  EXPECT_EQ(r.sink.NumErrors(), 0u);
}

TEST_F(MConnectionTest, DescriptorDefaultsAndZeroPriority) {
  ChannelDescriptor d{0x40, 5};
  d.FillDefaults();
  EXPECT_EQ(d.SendQueueCapacity, 1u);
  EXPECT_EQ(d.RecvBufferCapacity, 4096u);
  EXPECT_EQ(d.RecvMessageCapacity, 1u << 20);
  ChannelDescriptor kept{0x40, 5, 100, 10, 77};
  kept.FillDefaults();
  EXPECT_EQ(kept.SendQueueCapacity, 100u);
  EXPECT_EQ(kept.RecvBufferCapacity, 10u);
  EXPECT_EQ(kept.RecvMessageCapacity, 77u);

  Pair p = LoopbackPair();
  try {
    NewMConnection(p.a, {{0x01, 1}, {0x02, 0}}, nullptr, nullptr);
    ADD_FAILURE() << "no abort";
  } catch (const common::Panic& e) {
    EXPECT_STREQ(e.what(), "Channel default priority must be a postive integer");
  }
  EXPECT_EQ((msgPacket{0x21, 1, Bytes{0xAB, 0x01}}.String()), "MsgPacket{21:AB01}");
}

}  // namespace
}  // namespace p2p
