#include "engine/p2p/net_address.h"

#include <gtest/gtest.h>
#include <sys/un.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/binary/binary.h"
#include "engine/common/clock.h"

namespace p2p {
namespace {

using common::Bytes;

// Text that does not parse throws common::Panic, so a mistyped table entry ends the test instead
// of yielding an empty address.
NetAddress Addr(const std::string& text) { return NewNetAddressString(text); }

// An address held in the 16-byte IPv4-mapped form.
NetAddress Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port = 1) {
  // Ten zero bytes and two 0xff bytes are the mapped prefix; the IPv4 address takes bytes 12 to
  // 15.
  return NewNetAddressIPPort(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}, port);
}

TEST(NetAddressTest, TextForms) {
  struct Case {
    std::string in, want;
  };
  // The last row has ffff one group earlier than a mapped address, so it stays IPv6: 1.2 becomes
  // 0x0102 and 3.4 becomes 0x0304, printed as 102:304.
  const std::vector<Case> cases = {
      {"1.2.3.4:46656", "1.2.3.4:46656"},
      {"[::1]:80", "[::1]:80"},
      {":46656", "<nil>:46656"},
      {"[2001:db8::1]:46656", "[2001:db8::1]:46656"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"1.2.3.4:65535", "1.2.3.4:65535"},
      // IPv6 texts come out in the RFC 5952 form whatever form went in.
      {"[2001:0DB8:0000:0000:0001:0000:0000:0001]:1", "[2001:db8::1:0:0:1]:1"},
      {"[1:0:2:3:4:5:6:7]:1", "[1:0:2:3:4:5:6:7]:1"},  // one zero group is not shortened
      {"[1:0:0:2:0:0:0:3]:1", "[1:0:0:2::3]:1"},       // the longer run wins
      {"[1:0:0:2:3:0:0:4]:1", "[1::2:3:0:0:4]:1"},     // on a tie, the first
      {"[::]:1", "[::]:1"},
      {"[fe80::]:1", "[fe80::]:1"},
      {"[::ffff:1.2.3.4]:5", "1.2.3.4:5"},  // mapped: dotted, no brackets
      {"[::ffff:0:1.2.3.4]:5", "[::ffff:0:102:304]:5"},
  };
  for (const Case& c : cases) {
    NetAddress na = Addr(c.in);
    EXPECT_EQ(na.String(), c.want) << c.in;
  }
  EXPECT_TRUE(Addr(":46656").IP.empty());
  EXPECT_FALSE(Addr(":46656").Valid());
  EXPECT_EQ(Mapped(1, 2, 3, 4, 46656).String(), "1.2.3.4:46656");
  // A default-built address has had no text cached, so String has to work it out from the fields.
  EXPECT_EQ(NetAddress().String(), "<nil>:0");
}

TEST(NetAddressTest, NameLookupUsesTheFirstAddress) {
  // localhost resolves from the hosts file, without any query leaving the machine.
  NetAddress na = Addr("localhost:7");
  EXPECT_TRUE(na.Local()) << na.String();
  EXPECT_EQ(na.Port, 7);
}

TEST(NetAddressTest, BadTextAborts) {
  struct Case {
    std::string in, want;  // want: the abort text, or "" to accept any
  };
  const std::vector<Case> cases = {
      {"1.2.3.4:65536", "parsing port \"65536\": value out of range"},
      {"1.2.3.4:http", "parsing port \"http\": invalid syntax"},
      {"1.2.3.4:", "parsing port \"\": invalid syntax"},
      {"1.2.3.4:-1", "parsing port \"-1\": invalid syntax"},
      {"1.2.3.4", "address 1.2.3.4: missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1]80", "address [::1]80: missing port in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"[::1]:80]", "address [::1]:80]: unexpected ']' in address"},
      // A label longer than 63 characters cannot be looked up, so no query is sent.
      {std::string(70, 'a') + ".invalid:80", ""},
  };
  for (const Case& c : cases) {
    try {
      NewNetAddressString(c.in);
      // Records the failure without leaving the loop, so the remaining rows still run.
      ADD_FAILURE() << c.in << " did not abort";
    } catch (const common::Panic& p) {
      // The text of a failed lookup comes from the resolver and can vary, so that row only
      // requires the abort.
      if (!c.want.empty()) {
        EXPECT_EQ(std::string(p.what()), c.want) << c.in;
      }
    }
  }
}

TEST(NetAddressTest, OnlyIPSocketAddresses) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  SockAddr sa(reinterpret_cast<sockaddr*>(&un), sizeof(un));
  try {
    NewNetAddress(sa);
    ADD_FAILURE() << "no abort";
  } catch (const common::Panic& p) {
    // The 1 is the value of AF_UNIX, printed as a number.
    EXPECT_EQ(std::string(p.what()), "Only TCPAddrs are supported. Got: family(1)");
  }
  // Only the IP bytes of the parsed address are used; its port 0 is dropped and 9 takes its place.
  NetAddress v6 = NewNetAddress(SockAddr::FromIPPort(Addr("[fe80::1]:0").IP, 9));
  EXPECT_EQ(v6.String(), "[fe80::1]:9");
}

// Every class test, for one IP.
struct Classes {
  bool valid, local, routable;
  std::string ranges;  // the ranges the address is inside, space-separated
};

// Names are joined in the fixed order of the calls below, so an expected string with several
// ranges must list them in that order. No match gives an empty string.
std::string RangesOf(const NetAddress& na) {
  std::string out;
  auto add = [&](bool in, const char* name) {
    if (!in) return;
    if (!out.empty()) out += ' ';
    out += name;
  };
  add(na.RFC1918(), "1918");
  add(na.RFC3849(), "3849");
  add(na.RFC3927(), "3927");
  add(na.RFC3964(), "3964");
  add(na.RFC4193(), "4193");
  add(na.RFC4380(), "4380");
  add(na.RFC4843(), "4843");
  add(na.RFC4862(), "4862");
  add(na.RFC6052(), "6052");
  add(na.RFC6145(), "6145");
  return out;
}

TEST(NetAddressTest, AddressClasses) {
  struct Case {
    std::string host;
    Classes want;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", {true, false, false, "1918"}},
      {"192.168.0.1", {true, false, false, "1918"}},
      {"172.31.255.255", {true, false, false, "1918"}},
      {"172.32.0.1", {true, false, true, ""}},
      {"172.15.255.255", {true, false, true, ""}},
      {"169.254.0.1", {true, false, false, "3927"}},
      {"127.0.0.1", {true, true, false, ""}},
      {"127.255.0.9", {true, true, false, ""}},
      {"0.1.2.3", {true, true, false, ""}},
      {"8.8.8.8", {true, false, true, ""}},
      {"0.0.0.0", {false, true, false, ""}},
      {"255.255.255.255", {false, false, false, ""}},
      {"::1", {true, true, false, ""}},
      {"::", {false, false, false, ""}},
      {"fe80::1", {true, false, false, "4862"}},
      {"fe80:0:0:1::1", {true, false, true, ""}},  // outside the /64
      {"fc00::1", {true, false, false, "4193"}},
      {"fdff::1", {true, false, false, "4193"}},
      {"2001:10::1", {true, false, false, "4843"}},
      {"2001:1f::1", {true, false, false, "4843"}},
      {"2001:20::1", {true, false, true, ""}},
      {"2001:db8::1", {false, false, false, "3849"}},
      {"2002::1", {true, false, true, "3964"}},
      {"2001::1", {true, false, true, "4380"}},
      {"64:ff9b::1.2.3.4", {true, false, true, "6052"}},
      {"::ffff:0:1.2.3.4", {true, false, true, "6145"}},
      {"2001:4860::1", {true, false, true, ""}},
  };
  for (const Case& c : cases) {
    Bytes ip;
    ASSERT_TRUE(ParseIP(c.host, ip)) << c.host;
    NetAddress na = NewNetAddressIPPort(ip, 1);
    EXPECT_EQ(na.Valid(), c.want.valid) << c.host;
    EXPECT_EQ(na.Local(), c.want.local) << c.host;
    EXPECT_EQ(na.Routable(), c.want.routable) << c.host;
    EXPECT_EQ(RangesOf(na), c.want.ranges) << c.host;
    // ParseIP gives 4 bytes only for dotted text, so this picks out the IPv4 rows.
    if (ip.size() == 4) {
      // The mapped form of the same IPv4 address tests exactly alike, and is never taken
      // for an IPv6 range such as rfc6145 (::ffff:0:0:0/96).
      NetAddress m = Mapped(ip[0], ip[1], ip[2], ip[3]);
      EXPECT_EQ(m.Valid(), c.want.valid) << c.host;
      EXPECT_EQ(m.Local(), c.want.local) << c.host;
      EXPECT_EQ(m.Routable(), c.want.routable) << c.host;
      EXPECT_EQ(RangesOf(m), c.want.ranges) << c.host;
      EXPECT_TRUE(m.IsIPv4());
    }
  }
}

TEST(NetAddressTest, MalformedIPFromThePeerIsNeverValid) {
  // Seven bytes is none of the lengths 0, 4 and 16.
  NetAddress odd = NewNetAddressIPPort(Bytes{1, 2, 3, 4, 5, 6, 7}, 9);
  EXPECT_FALSE(odd.Valid());
  EXPECT_FALSE(odd.Routable());
  EXPECT_FALSE(odd.Local());
  EXPECT_EQ(RangesOf(odd), "");
  EXPECT_EQ(odd.String(), "?01020304050607:9");
  EXPECT_EQ(odd.ReachabilityTo(Addr("8.8.8.8:1")), 0);
}

TEST(NetAddressTest, EqualsAndLess) {
  NetAddress a = Addr("1.2.3.4:5"), b = Addr("1.2.3.4:5"), c = Addr("1.2.3.4:6");
  EXPECT_TRUE(a.Equals(b));
  EXPECT_FALSE(a.Equals(c));
  // Equality compares texts, and the mapped form prints as the same dotted address, so differently
  // held bytes compare equal.
  EXPECT_TRUE(a.Equals(Mapped(1, 2, 3, 4, 5)));
  // A string selects the template overload, which returns false without looking at the value, even
  // when it matches the address's text.
  EXPECT_FALSE(a.Equals(std::string("1.2.3.4:5")));
  EXPECT_FALSE(a.Equals(42));
  EXPECT_TRUE(a.Less(c));
  EXPECT_FALSE(c.Less(a));
  EXPECT_FALSE(a.Less(b));
  // The order is that of the texts, not of the numbers.
  EXPECT_TRUE(Addr("10.0.0.1:1").Less(Addr("9.0.0.1:1")));
  EXPECT_THROW(a.Less(std::string("x")), common::Panic);
}

TEST(NetAddressTest, Reachability) {
  struct Case {
    std::string from, to;
    int want;
  };
  const std::vector<Case> cases = {
      {"1.2.3.4:1", "5.6.7.8:1", 4},
      {"1.2.3.4:1", "[2001:4860::1]:1", 1},
      {"1.2.3.4:1", "10.0.0.1:1", 1},
      {"[2001:4860::1]:1", "[2002::1]:1", 3},
      {"[2001:4860::1]:1", "[64:ff9b::1]:1", 3},
      {"[2001:4860::1]:1", "[::ffff:0:1.2.3.4]:1", 3},
      {"[2001:4860::1]:1", "[2001:4860::2]:1", 5},
      {"[2001:4860::1]:1", "[2001::1]:1", 2},
      {"[2001:4860::1]:1", "8.8.8.8:1", 4},
      {"[2001:4860::1]:1", "[fc00::1]:1", 1},
      {"[2001::1]:1", "[fc00::1]:1", 1},
      {"[2001::1]:1", "[2001::2]:1", 2},
      {"[2001::1]:1", "8.8.8.8:1", 4},
      {"[2001::1]:1", "[2001:4860::1]:1", 3},
      {"10.0.0.1:1", "8.8.8.8:1", 0},
      {"127.0.0.1:1", "8.8.8.8:1", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Addr(c.from).ReachabilityTo(Addr(c.to)), c.want) << c.from << " -> " << c.to;
  }
  EXPECT_EQ(Mapped(1, 2, 3, 4).ReachabilityTo(Mapped(5, 6, 7, 8)), 4);
}

TEST(NetAddressTest, CodecForm) {
  // IP as a byte string as held (length, then bytes), then the port in 2 bytes.
  EXPECT_EQ(binary::BinaryBytes(Addr("1.2.3.4:46656")),
            (Bytes{0x01, 0x04, 1, 2, 3, 4, 0xB6, 0x40}));
  // Port 258 is 0x0102, so its two bytes differ and show that the high byte is written first.
  Bytes mapped = binary::BinaryBytes(Mapped(1, 2, 3, 4, 258));
  // Two bytes of length prefix, 16 of IP and 2 of port. This must hold before the indexing below,
  // which reads up to byte 19.
  ASSERT_EQ(mapped.size(), 2u + 16 + 2);
  EXPECT_EQ(mapped[0], 0x01);
  EXPECT_EQ(mapped[1], 16);
  EXPECT_EQ(mapped[18], 1);
  EXPECT_EQ(mapped[19], 2);
  // An empty IP is a single zero length byte with nothing after it, followed by the two bytes of
  // port 0.
  EXPECT_EQ(binary::BinaryBytes(NetAddress()), (Bytes{0x00, 0x00, 0x00}));

  // A decoded address carries its text.
  for (std::string text : {"1.2.3.4:46656", "[2001:db8::1]:80", ":5"}) {
    Bytes b = binary::BinaryBytes(Addr(text));
    common::BytesReader r(b);
    int64_t n = 0;
    common::Error err;
    NetAddress back = binary::ReadBinary<NetAddress>(r, n, err);
    ASSERT_FALSE(err) << err.Message();
    // The count read must equal the encoded size, so the decoder neither stops early nor leaves
    // bytes behind.
    EXPECT_EQ(n, static_cast<int64_t>(b.size()));
    EXPECT_EQ(back.String(), Addr(text).String());
    EXPECT_TRUE(back.Equals(Addr(text)));
  }
}

TEST(NetAddressTest, Dial) {
  common::Error err;
  // Port 0 lets the system choose a free port; the real one is read back through Addr.
  auto l = TCPListener::Listen(SockAddr::FromIPPort(Bytes{127, 0, 0, 1}, 0), err);
  ASSERT_TRUE(l) << err.Message();
  NetAddress na = NewNetAddress(l->Addr());
  auto c = na.DialTimeout(std::chrono::seconds(3), err);
  ASSERT_TRUE(c) << err.Message();
  auto s = l->Accept(err);
  ASSERT_TRUE(s);
  // The client's local endpoint is what the server sees as remote, so matching texts show that
  // both ends belong to the same connection.
  EXPECT_EQ(NewNetAddress(s->RemoteAddr()).String(), NewNetAddress(c->LocalAddr()).String());
  c->Close();
  s->Close();

  // Nothing listens there any more.
  l->Close();
  err = {};
  EXPECT_FALSE(na.Dial(err));
  EXPECT_NE(err.Message().find("Connection refused"), std::string::npos) << err.Message();

  err = {};
  // With an absent IP the socket address has no family, so there is nothing to connect to and an
  // error is expected.
  EXPECT_FALSE(Addr(":80").DialTimeout(std::chrono::seconds(1), err));
  EXPECT_TRUE(err);
}

TEST(NetAddressTest, DialTimesOutOnTheProcessClock) {
  common::Error err;
  // A listener with a full accept queue drops further SYNs, so a connect hangs there.
  auto l = TCPListener::Listen(SockAddr::FromIPPort(Bytes{127, 0, 0, 1}, 0), err, 0);
  ASSERT_TRUE(l) << err.Message();
  // Holds the connections open, and none is ever accepted, so they keep the queue full for the
  // dial under test.
  std::vector<std::shared_ptr<TCPConn>> fillers;
  for (int i = 0; i < 8; ++i) {
    common::Error e;
    // Runs before the fake clock is installed, so the 200 ms pass in real time. The first dial to
    // fail shows that the queue is full.
    auto c = DialTCP(l->Addr(), std::chrono::milliseconds(200), e);
    if (!c) break;
    fillers.push_back(c);
  }
  // With room left in the queue the later dial would connect at once and the timeout would not be
  // tested.
  ASSERT_LT(fillers.size(), 8u) << "the accept queue never filled";

  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  NetAddress na = NewNetAddress(l->Addr());
  std::shared_ptr<TCPConn> got;
  std::thread t([&] { got = na.DialTimeout(std::chrono::seconds(3), err); });
  // Real time for the thread to start its dial and fix its deadline. If it started only after the
  // first advance, the deadline would be 5 s on the fake clock, the total advance of 4 s would not
  // reach it, and the join would hang.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  clock.Advance(std::chrono::seconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(err) << "gave up before its timeout";
  // Brings the total to 4 s, past the 3 s timeout.
  clock.Advance(std::chrono::seconds(2));
  // The thread writes got, so it must have ended before got is read.
  t.join();
  EXPECT_FALSE(got);
  EXPECT_NE(err.Message().find("i/o timeout"), std::string::npos) << err.Message();
  l->Close();
}

}  // namespace
}  // namespace p2p
