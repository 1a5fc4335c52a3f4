#include "engine/p2p/handshake.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "engine/binary/codec.h"
#include "engine/common/clock.h"
#include "engine/p2p/net_address.h"
#include "engine/p2p/socket.h"

namespace p2p {
namespace {

using namespace std::chrono_literals;

types::NodeInfo info(std::string moniker) {
  types::NodeInfo i;
  i.Moniker = std::move(moniker);
  i.ChainID = "test_chain";
  i.Version = "0.3.0";
  i.Host = "127.0.0.1";
  i.P2PPort = 46656;
  i.RPCPort = 46657;
  return i;
}

// A connected pair of loopback sockets.
struct Pair {
  std::shared_ptr<TCPConn> a, b;
  Pair() {
    common::Error err;
    auto l = TCPListener::Listen(NewNetAddressString("127.0.0.1:0").ToSockAddr(), err);
    EXPECT_FALSE(err) << err.String();
    auto accepted = std::async(std::launch::async, [&] {
      common::Error e;
      return l->Accept(e);
    });
    a = DialTCP(l->Addr(), 3s, err);
    EXPECT_FALSE(err) << err.String();
    b = accepted.get();
  }
};

void writeAll(TCPConn& c, const common::Bytes& b) {
  common::Error err;
  c.Write(b.data(), b.size(), err);
  ASSERT_FALSE(err) << err.String();
}

common::Bytes readExactly(TCPConn& c, size_t n) {
  common::Bytes out(n);
  size_t got = 0;
  common::Error err;
  while (got < n && !err) got += c.Read(out.data() + got, n - got, err);
  out.resize(got);
  return out;
}

TEST(HandshakeTest, RecordOnTheWireIsTheCodecFormExactly) {
  Pair p;
  types::NodeInfo ours;
  ours.Moniker = "m";
  ours.ChainID = "c";
  ours.Version = "0.3.0";
  ours.Host = "h";
  ours.P2PPort = 46656;
  ours.RPCPort = 258;
  types::NodeInfo theirs;
  auto done = std::async(std::launch::async, [&] { return peerHandshake(p.a, ours, theirs); });
  const common::Bytes want = {0x01, 0x01, 'm', 0x01, 0x01, 'c', 0x01, 0x05, '0',  '.',
                              '3',  '.',  '0', 0x01, 0x01, 'h', 0xB6, 0x40, 0x01, 0x02};
  EXPECT_EQ(readExactly(*p.b, want.size()), want);
  // What follows the record is left on the stream for the connection.
  common::Bytes reply = binary::BinaryBytes(info("peer"));
  reply.push_back(0x01);  // a ping right behind the record
  writeAll(*p.b, reply);
  ASSERT_FALSE(done.get());
  EXPECT_EQ(theirs.Moniker, "peer");
  EXPECT_EQ(theirs.P2PPort, 46656);
  EXPECT_EQ(readExactly(*p.a, 1), common::Bytes{0x01});
}

TEST(HandshakeTest, BothSidesWriteAtOnce) {
  // Each side writes before it reads, so two nodes that call at the same moment both finish.
  Pair p;
  types::NodeInfo gotA, gotB;
  auto a = std::async(std::launch::async, [&] { return peerHandshake(p.a, info("A"), gotA); });
  auto b = std::async(std::launch::async, [&] { return peerHandshake(p.b, info("B"), gotB); });
  EXPECT_FALSE(a.get());
  EXPECT_FALSE(b.get());
  EXPECT_EQ(gotA.Moniker, "B");
  EXPECT_EQ(gotB.Moniker, "A");
  EXPECT_EQ(gotA.ChainID, "test_chain");
}

TEST(HandshakeTest, FailuresOfTheExchange) {
  struct Case {
    const char* name;
    common::Bytes send;  // what the other end writes before closing
    std::string want;    // the error text, or "" for any error
  };
  const common::Bytes whole = binary::BinaryBytes(info("truncated"));
  const common::Bytes truncated(whole.begin(), whole.end() - 3);
  // A moniker that claims 1 MiB: refused at the bound, not read to its end.
  common::Bytes huge = {0x03, 0x10, 0x00, 0x00};
  huge.resize(huge.size() + kMaxNodeInfoSize + 10, 'x');
  const Case cases[] = {
      {"closed at once", {}, "EOF"},
      {"truncated record", truncated, "unexpected EOF"},
      {"oversized record", huge, ErrHandshakeTooLarge.Message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::thread other([&] {
      if (!c.send.empty()) writeAll(*p.b, c.send);
      p.b->CloseWrite();
      // Drain our record so that our write never fails first.
      readExactly(*p.b, binary::BinaryBytes(info("me")).size());
    });
    types::NodeInfo got;
    common::Error err = peerHandshake(p.a, info("me"), got);
    other.join();
    ASSERT_TRUE(err);
    if (!c.want.empty()) {
      EXPECT_EQ(err.Message(), c.want);
    }
    EXPECT_TRUE(got.Moniker.empty());
    EXPECT_FALSE(p.a->IsClosed());  // closing is the caller's business
  }
}

TEST(HandshakeTest, SilentPeerTimesOut) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Pair p;  // the other end never writes
  types::NodeInfo got;
  auto done = std::async(std::launch::async, [&] { return peerHandshake(p.a, info("me"), got); });
  // Nothing happens until the clock passes the deadline.
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  clock.Advance(kHandshakeTimeout - 1s);
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  clock.Advance(1s);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  common::Error err = done.get();
  EXPECT_EQ(err, ErrTimeout);
  // The deadline is lifted again: the connection can wait as long as it likes afterwards.
  clock.Advance(1h);
  common::Bytes one = {0x07};
  writeAll(*p.b, one);
  EXPECT_EQ(readExactly(*p.a, 1), one);
}

}  // namespace
}  // namespace p2p
