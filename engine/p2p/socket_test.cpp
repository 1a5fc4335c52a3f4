/*
 * Tests addresses, connections, listeners and the buffered wrappers. The socket tests run over
 * real loopback connections, with the blocking call on a second thread: a short wait that times
 * out shows it has not returned, then a Close or a clock step must end it within a generous limit.
 * The deadline tests install a fake clock, so only Advance moves time. The buffering tests need no
 * socket and count calls and bytes against in-memory ends.
 */
#include "engine/p2p/socket.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/clock.h"

namespace p2p {
namespace {

using common::Bytes;
using std::chrono::milliseconds;
using std::chrono::seconds;

SockAddr Loopback(uint8_t last = 1, uint16_t port = 0) {
  return SockAddr::FromIPPort(Bytes{127, 0, 0, last}, port);
}

// The two ends of one connection: a dialled, b was accepted.
struct Pair {
  std::shared_ptr<TCPConn> a, b;
};

// Dialling before accepting works on one thread because the kernel completes the handshake in the
// listen queue. The listener goes away on return; the accepted connection does not depend on it.
Pair Connected() {
  common::Error err;
  auto l = TCPListener::Listen(Loopback(), err);
  EXPECT_TRUE(l) << err.Message();
  Pair p;
  p.a = DialTCP(l->Addr(), seconds(5), err);
  p.b = l->Accept(err);
  EXPECT_TRUE(p.a && p.b) << err.Message();
  return p;
}

// Runs f on a thread and says whether it finished within the time.
template <class F>
bool FinishesWithin(F&& f, std::chrono::milliseconds timeout) {
  auto done = std::async(std::launch::async, std::forward<F>(f));
  return done.wait_for(timeout) == std::future_status::ready;
}

TEST(SocketTest, AddressesAndTexts) {
  SockAddr v4 = Loopback(9, 80);
  EXPECT_EQ(v4.Family(), AF_INET);
  EXPECT_EQ(v4.String(), "127.0.0.9:80");
  EXPECT_EQ(v4.IP(), (Bytes{127, 0, 0, 9}));
  // A mapped IPv4 address becomes a plain IPv4 socket address.
  SockAddr mapped =
      SockAddr::FromIPPort(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, 5);
  EXPECT_EQ(mapped.Family(), AF_INET);
  EXPECT_EQ(mapped.String(), "1.2.3.4:5");
  Bytes v6ip(16, 0);
  v6ip[15] = 1;
  EXPECT_EQ(SockAddr::FromIPPort(v6ip, 7).String(), "[::1]:7");
  // Three bytes are neither an IPv4 nor an IPv6 address, so no family is set.
  EXPECT_FALSE(SockAddr::FromIPPort(Bytes{1, 2, 3}, 7).IsIP());

  common::Error err;
  EXPECT_FALSE(TCPListener::Listen(SockAddr(), err));
  EXPECT_TRUE(err);
}

TEST(SocketTest, DialFromAChosenSourceAddress) {
  common::Error err;
  auto l = TCPListener::Listen(Loopback(), err);
  ASSERT_TRUE(l) << err.Message();
  EXPECT_NE(l->Addr().Port(), 0);
  SockAddr from = Loopback(7);
  auto c = DialTCP(l->Addr(), seconds(5), err, &from);
  ASSERT_TRUE(c) << err.Message();
  auto s = l->Accept(err);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->RemoteAddr().IP(), (Bytes{127, 0, 0, 7}));
  // The source port was picked by the kernel, so the two ends are compared with each other and not
  // with a fixed text.
  EXPECT_EQ(s->RemoteAddr().String(), c->LocalAddr().String());
  EXPECT_EQ(c->RemoteAddr().String(), l->Addr().String());
}

TEST(SocketTest, ReadAndWriteWholeBuffers) {
  Pair p = Connected();
  Bytes big(1 << 20);
  // 13 is odd, so the pattern runs through all 256 byte values before it repeats, and a small
  // shift or loss shows.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
  // A megabyte may not fit in the socket buffers, so writing and reading on one thread could block
  // for good.
  std::thread w([&] {
    common::Error err;
    EXPECT_EQ(p.a->Write(big.data(), big.size(), err), big.size());
    EXPECT_FALSE(err);
    // Gives the reader its end of stream; without it the loop below would wait forever.
    p.a->CloseWrite();
  });
  Bytes got;
  uint8_t buf[8192];
  for (;;) {
    common::Error err;
    size_t n = p.b->Read(buf, sizeof(buf), err);
    got.insert(got.end(), buf, buf + n);
    if (err) {
      EXPECT_EQ(err, common::ErrEOF);
      break;
    }
  }
  w.join();
  EXPECT_EQ(got, big);
}

TEST(SocketTest, CloseWakesBlockedReadWriteAndAccept) {
  {
    Pair p = Connected();
    common::Error err;
    auto reader = std::async(std::launch::async, [&] {
      uint8_t b;
      return p.a->Read(&b, 1, err);
    });
    // The read has not returned, so it is the Close below that ends it.
    EXPECT_EQ(reader.wait_for(milliseconds(50)), std::future_status::timeout);
    p.a->Close();
    ASSERT_EQ(reader.wait_for(seconds(5)), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0u);
    EXPECT_EQ(err, ErrConnClosed);
    EXPECT_TRUE(p.a->IsClosed());
  }
  {
    // The peer never reads: the writer fills both socket buffers and blocks.
    Pair p = Connected();
    common::Error err;
    auto writer = std::async(std::launch::async, [&] {
      Bytes chunk(1 << 16);
      size_t total = 0;
      while (!err) total += p.a->Write(chunk.data(), chunk.size(), err);
      return total;
    });
    EXPECT_EQ(writer.wait_for(milliseconds(200)), std::future_status::timeout);
    p.a->Close();
    ASSERT_EQ(writer.wait_for(seconds(5)), std::future_status::ready);
    EXPECT_GT(writer.get(), 0u);
    EXPECT_TRUE(err);
  }
  {
    common::Error err;
    auto l = TCPListener::Listen(Loopback(), err);
    ASSERT_TRUE(l);
    auto acceptor = std::async(std::launch::async, [&] { return l->Accept(err); });
    EXPECT_EQ(acceptor.wait_for(milliseconds(50)), std::future_status::timeout);
    l->Close();
    // The second Close checks that closing twice does no harm.
    l->Close();
    ASSERT_EQ(acceptor.wait_for(seconds(5)), std::future_status::ready);
    EXPECT_FALSE(acceptor.get());
    EXPECT_EQ(err, ErrConnClosed);
    // Cleared so that the next check cannot pass on the error left by the first Accept.
    err = {};
    EXPECT_FALSE(l->Accept(err));
    EXPECT_EQ(err, ErrConnClosed);
  }
}

TEST(SocketTest, WritingToAGonePeerIsAnErrorNotASignal) {
  Pair p = Connected();
  p.b->Close();
  Bytes chunk(1 << 16);
  common::Error err;
  // The first writes may still be taken by the kernel; the reset makes a later one fail.
  for (int i = 0; i < 100 && !err; ++i) {
    p.a->Write(chunk.data(), chunk.size(), err);
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_TRUE(err);
  // rfind from position 0 tests for a prefix. It shows that send itself failed, since this end was
  // never closed.
  EXPECT_EQ(err.Message().rfind("write: ", 0), 0u) << err.Message();
}

TEST(SocketTest, DeadlinesFollowTheProcessClock) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Pair p = Connected();
  p.a->SetReadDeadline(clock.Now() + seconds(10));
  common::Error err;
  auto reader = std::async(std::launch::async, [&] {
    uint8_t b;
    return p.a->Read(&b, 1, err);
  });
  // Nine of ten seconds leave the read waiting; the tenth reaches the deadline exactly, which
  // counts as passed. On a fake clock each poll lasts at most 10 ms, so the step is noticed
  // quickly.
  clock.Advance(seconds(9));
  EXPECT_EQ(reader.wait_for(milliseconds(100)), std::future_status::timeout);
  clock.Advance(seconds(1));
  ASSERT_EQ(reader.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_EQ(reader.get(), 0u);
  EXPECT_EQ(err, ErrTimeout);

  // Data that arrives before the deadline is read; lifting the deadline reads blocking again.
  err = {};
  common::Error werr;
  uint8_t x = 42;
  p.b->Write(&x, 1, werr);
  p.a->SetReadDeadline(clock.Now() + seconds(10));
  uint8_t b = 0;
  EXPECT_EQ(p.a->Read(&b, 1, err), 1u);
  EXPECT_EQ(b, 42);
  // Without a deadline the read takes the blocking path and no longer consults the fake clock.
  p.a->SetDeadline(TCPConn::TimePoint::max());
  p.b->Write(&x, 1, werr);
  EXPECT_EQ(p.a->Read(&b, 1, err), 1u);
  EXPECT_FALSE(err);
}

TEST(SocketTest, WriteDeadlineOnAStalledPeer) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Pair p = Connected();
  p.a->SetWriteDeadline(clock.Now() + seconds(10));
  common::Error err;
  auto writer = std::async(std::launch::async, [&] {
    Bytes chunk(1 << 16);
    while (!err) p.a->Write(chunk.data(), chunk.size(), err);
  });
  // The buffers fill in real time while the fake clock stands still, so the writer can only be
  // waiting for room.
  EXPECT_EQ(writer.wait_for(milliseconds(200)), std::future_status::timeout);
  clock.Advance(seconds(10));
  ASSERT_EQ(writer.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_EQ(err, ErrTimeout);
}

// A writer over a fixed-size sink that fails once it is full.
class FailingSink final : public common::Writer {
 public:
  explicit FailingSink(size_t room) : room_(room) {}
  // Takes what fits and reports an error for the rest, so a partial write and its error arrive
  // together.
  size_t Write(const uint8_t* p, size_t len, common::Error& err) override {
    size_t n = std::min(len, room_);
    got.insert(got.end(), p, p + n);
    room_ -= n;
    if (n < len) err = common::Error("sink full");
    ++calls;
    return n;
  }
  Bytes got;
  int calls = 0;

 private:
  size_t room_;
};

TEST(SocketTest, BufferedWriterCoalescesAndKeepsItsError) {
  FailingSink sink(100);
  BufferedWriter w(sink, 16);
  common::Error err;
  uint8_t data[40];
  for (int i = 0; i < 40; ++i) data[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(w.Write(data, 10, err), 10u);
  EXPECT_EQ(sink.calls, 0);  // all still buffered
  EXPECT_EQ(w.Write(data + 10, 10, err), 10u);
  // Six bytes of the second write completed the 16, which went out in one call; the other four
  // stayed behind.
  EXPECT_EQ(sink.calls, 1);  // the full buffer went out
  EXPECT_EQ(w.Buffered(), 4u);
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(sink.got, Bytes(data, data + 20));
  // Nothing buffered: a large write passes straight through.
  EXPECT_EQ(w.Write(data, 40, err), 40u);
  // The flush was the second call, the direct write of 40 the third.
  EXPECT_EQ(sink.calls, 3);
  EXPECT_FALSE(err);

  // The sink's last 40 bytes of room go straight through; then a flush fails, and the
  // error sticks to every later write and flush.
  EXPECT_EQ(w.Write(data, 40, err), 40u);
  EXPECT_FALSE(err);
  // 20 + 40 + 40 bytes have used up the room of 100. Twenty exceed the buffer, so they go straight
  // to the sink, which takes none.
  EXPECT_EQ(w.Write(data, 20, err), 0u);
  EXPECT_EQ(err.Message(), "sink full");
  common::Error later;
  // One byte would fit in the buffer, but the kept error is checked first.
  EXPECT_EQ(w.Write(data, 1, later), 0u);
  EXPECT_EQ(later.Message(), "sink full");
  EXPECT_EQ(w.Flush().Message(), "sink full");
  EXPECT_EQ(sink.got.size(), 100u);
}

TEST(SocketTest, BufferedReaderTakesSmallPiecesAndPassesLargeReads) {
  Bytes src(5000);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i);
  common::BytesReader inner(src);
  BufferedReader r(inner, 1024);
  common::Error err;
  uint8_t one;
  EXPECT_EQ(r.Read(&one, 1, err), 1u);
  EXPECT_EQ(one, 0);
  // The one-byte read pulled in a full buffer of 1024.
  EXPECT_EQ(r.Buffered(), 1023u);
  // The first pass gets the 1023 buffered bytes; the 3976 still wanted exceed the buffer, so the
  // next read bypasses it.
  Bytes rest(4999);
  size_t got = 0;
  while (got < rest.size() && !err) got += r.Read(rest.data() + got, rest.size() - got, err);
  EXPECT_EQ(got, 4999u);
  EXPECT_EQ(rest, Bytes(src.begin() + 1, src.end()));
  EXPECT_EQ(r.Read(&one, 1, err), 0u);
  EXPECT_EQ(err, common::ErrEOF);
}

}  // namespace
}  // namespace p2p
