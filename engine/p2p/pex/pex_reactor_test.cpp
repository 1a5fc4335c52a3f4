/*
 * Tests the peer-exchange messages, the reactor's handling of peers, and the thread that keeps
 * enough outbound connections. The message tests compare encoded bytes and decode malformed input.
 * The peer tests join a PexNode, which runs the real reactor, to a Remote that records raw message
 * bodies over loopback, and use message order to prove that something was not sent. The
 * ensure-peers tests replace the switch and book with closures in an EnsurePeersEnv, which has to
 * be set before the reactor starts. Time and the random first sleep are controlled through a fake
 * clock and the process-wide random seed.
 */
#include "engine/p2p/pex/pex_reactor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "engine/binary/codec.h"
#include "engine/common/clock.h"
#include "engine/common/os.h"
#include "engine/common/temp_dir.h"
#include "engine/p2p/pex/addrbook_test_util.h"
#include "engine/p2p/switch_test_util.h"

namespace p2p::pex {
namespace {

using namespace std::chrono_literals;
using common::Bytes;
using p2p::testing::LogCapture;
using testing::A;

// Addrs holds shared pointers, where a null one stands for an absent address, so test addresses
// are copied to the heap.
std::shared_ptr<NetAddress> P(const NetAddress& a) { return std::make_shared<NetAddress>(a); }

TEST(PexMessages, WireForms) {
  Init();
  pexAddrsMessage one;
  one.Addrs = {P(A("::ffff:203.0.113.7"))};
  // Type byte 02, count 01 01 (one length byte, then the value 1), marker 01 for a present
  // address, 01 10 for 16 IP bytes, the IP in its IPv4-mapped form, then the port big-endian: B6
  // 40 is 182 * 256 + 64 = 46656. That makes 1 + 2 + 1 + 2 + 16 + 2 = 24 bytes.
  const Bytes want = {0x02, 0x01, 0x01, 0x01, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xCB, 0x00, 0x71, 0x07, 0xB6, 0x40};
  ASSERT_EQ(want.size(), 24u);
  EXPECT_EQ(binary::BinaryBytes(one), want);
  EXPECT_EQ(binary::BinaryBytes(pexRequestMessage()), Bytes{0x01});
  // A count of zero is the single byte 00, with no value byte after it.
  EXPECT_EQ(binary::BinaryBytes(pexAddrsMessage()), (Bytes{0x02, 0x00}));
  EXPECT_EQ(one.String(), "[pexAddrs [203.0.113.7:46656]]");
  pexAddrsMessage withAbsent;
  withAbsent.Addrs = {P(A("203.0.113.7")), nullptr};
  EXPECT_EQ(withAbsent.String(), "[pexAddrs [203.0.113.7:46656 <nil>]]");
  EXPECT_EQ(pexRequestMessage().String(), "[pexRequest]");
}

// Pins three outcomes: a message, an error, and neither of the two. The type byte 00 gives the
// last one, so a caller must check for a null message even when there is no error.
TEST(PexMessages, Decode) {
  Init();
  pexAddrsMessage two;
  two.Addrs = {P(A("203.0.113.7")), nullptr};
  const Bytes twoBytes = binary::BinaryBytes(two);
  struct Case {
    std::string name;
    Bytes bz;
    bool wantErr;
    std::string wantText;  // of the message, "" for none
  };
  const std::vector<Case> cases = {
      {"request", {0x01}, false, "[pexRequest]"},
      {"request with trailing bytes", {0x01, 0x99}, false, "[pexRequest]"},
      {"empty list", {0x02, 0x00}, false, "[pexAddrs []]"},
      {"list with an absent address", twoBytes, false, "[pexAddrs [203.0.113.7:46656 <nil>]]"},
      {"unregistered type", {0x03}, true, ""},
      {"nil type", {0x00}, false, ""},
      {"empty", {}, true, ""},
      {"truncated list", {0x02, 0x01, 0x02}, true, ""},
      {"truncated address", Bytes(twoBytes.begin(), twoBytes.begin() + 6), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [type, msg, err] = DecodeMessage(c.bz);
    EXPECT_EQ(static_cast<bool>(err), c.wantErr) << err.String();
    // The type is returned even when decoding fails, as for 03, but an empty input has no first
    // byte to compare with.
    if (!c.bz.empty()) {
      EXPECT_EQ(type, c.bz[0]);
    }
    // A null message counts as empty text, so a message that comes back together with an error
    // would also fail here.
    EXPECT_EQ(msg ? msg->String() : "", c.wantText);
  }
}

TEST(PexReactorSetup, Channel) {
  common::TempDir dir;
  auto pex = NewPEXReactor(NewAddrBook(dir.Join("b.json")));
  auto chs = pex->GetChannels();
  ASSERT_EQ(chs.size(), 1u);
  EXPECT_EQ(chs[0].Id, 0x00);
  EXPECT_EQ(chs[0].Priority, 1u);
  EXPECT_EQ(chs[0].SendQueueCapacity, 10u);
  EXPECT_EQ(chs[0].RecvBufferCapacity, 0u);
  // A list of 2500 addresses in their 16-byte form fits, one more does not.
  pexAddrsMessage full;
  // Each entry takes 21 bytes: the marker, two length bytes, 16 IP bytes and two port bytes. The
  // full list must stay within the capacity, or a peer's largest answer could not be received.
  for (int i = 0; i < kMaxGetSelection; ++i) full.Addrs.push_back(P(A("2600:1:2::3")));
  EXPECT_LE(binary::BinaryBytes(full).size(), chs[0].RecvMessageCapacity);
  // Two entries go in before the next check, so it measures kMaxGetSelection + 2 addresses, 42
  // bytes more than the list that fits.
  full.Addrs.push_back(P(A("2600:1:2::3")));
  full.Addrs.push_back(P(A("2600:1:2::3")));
  EXPECT_GT(binary::BinaryBytes(full).size(), chs[0].RecvMessageCapacity);
}

// A switch with the peer-exchange reactor over a book, on 127.0.0.1. Its ensure-peers runs
// over a switch that always has ten outbound peers, so it never dials the book's (routable,
// off-machine) addresses.
struct PexNode {
  // Declared first and so destroyed last: the directory outlives the book whose file lies in it.
  common::TempDir dir;
  std::shared_ptr<AddrBook> book;
  std::shared_ptr<PEXReactor> pex;
  std::unique_ptr<Switch> sw = NewSwitch();
  std::shared_ptr<Listener> listener;

  // The book is loaded from bookText when it is given.
  explicit PexNode(const std::string& bookText = "") {
    if (!bookText.empty()) testing::WriteText(dir.Join("addrbook.json"), bookText);
    book = NewAddrBook(dir.Join("addrbook.json"));
    book->Start();
    pex = NewPEXReactor(book);
    // Set before the switch starts the reactor, so that the first ensure-peers run already sees
    // ten outbound peers and finds no slot to fill.
    EnsurePeersEnv quiet;
    quiet.numPeers = [] { return Switch::PeerCounts{10, 0, 0}; };
    pex->SetEnsurePeersEnv(std::move(quiet));
    sw->SetNodeInfo(p2p::testing::Info("pex"));
    sw->AddReactor("PEX", pex);
    // Port 0 lets the system choose a free port, so nodes of several tests cannot collide; Addr()
    // reads the chosen one back.
    listener = NewDefaultListener("tcp", "127.0.0.1:0", false, UPNPDiscovery{});
    sw->AddListener(listener);
    sw->Start();
  }
  // The switch stops first, then Wait lets the reactor's thread finish, and the book that thread
  // uses is stopped last.
  ~PexNode() {
    sw->Stop();
    pex->Wait();
    book->Stop();
  }
  // Takes the address from the bound socket, since the port is known only after binding.
  NetAddress Addr() const {
    return NewNetAddress(dynamic_cast<DefaultListener&>(*listener).NetListener()->Addr());
  }
};

// The other side: a plain switch recording what arrives on channel 0x00.
struct Remote {
  p2p::testing::Node node{
      "127.0.0.1", p2p::testing::Info("remote"), {p2p::testing::Ch(0x00, 1, 10)}};

  std::vector<std::string> Bodies() const {
    std::vector<std::string> out;
    for (const auto& m : node.reactor->Msgs()) out.push_back(m.body);
    return out;
  }
  bool WaitBodies(size_t n) {
    return p2p::testing::Eventually([&] { return node.reactor->Msgs().size() >= n; });
  }
  // Peers are looked up by IP without a port, so on loopback the key is the same whichever side
  // dialled.
  std::shared_ptr<p2p::Peer> PeerOf(const std::string& key = "127.0.0.1") { return node.Get(key); }
  // A failed assertion here returns from Send alone and the calling test runs on. The peer must
  // already be connected, so tests call this after a dial or after a first body has arrived.
  void Send(const Bytes& b) {
    auto peer = PeerOf();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->SendBytes(PexChannel, std::make_shared<const Bytes>(b)));
  }
};

// Recorded bodies are strings, so expected bytes are converted with their length kept, zero bytes
// included.
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The remote takes no part beyond accepting the connection, so both bodies come from the reactor's
// own handling of a new outbound peer, and their order is checked.
TEST(PexReactorPeers, OutboundPeerGetsOurAddressesThenARequest) {
  PexNode p;
  p.book->AddOurAddress(A("203.0.113.9"));
  Remote r;
  common::Error err;
  ASSERT_TRUE(p.sw->DialPeerWithAddress(r.node.Addr(), err)) << err.String();
  ASSERT_TRUE(r.WaitBodies(2));
  pexAddrsMessage ours;
  ours.Addrs = {P(A("203.0.113.9"))};
  EXPECT_EQ(r.Bodies()[0], str(binary::BinaryBytes(ours)));
  EXPECT_EQ(r.Bodies()[1], "\x01");
}

TEST(PexReactorPeers, NoRequestOnceTheBookHasEnough) {
  // A book of 1000 entries is past the point where NeedMoreAddrs holds, which is the condition for
  // sending a request to a new outbound peer.
  PexNode p(testing::BookJSON(testing::kKey, testing::ManyEntries(1000)));
  ASSERT_FALSE(p.book->NeedMoreAddrs());
  Remote r;
  common::Error err;
  ASSERT_TRUE(p.sw->DialPeerWithAddress(r.node.Addr(), err)) << err.String();
  ASSERT_TRUE(r.WaitBodies(1));
  // A request from the remote is answered next: no request of ours came in between.
  r.Send({0x01});
  ASSERT_TRUE(r.WaitBodies(2));
  // The node has no address of its own here, so its first message is an empty list. The brace form
  // keeps the 00 byte, where a string literal would end at it.
  EXPECT_EQ(r.Bodies()[0], (std::string{0x02, 0x00}));
  // 230 addresses (23 % of 1000): count 01 E6, then the first one's marker.
  EXPECT_EQ(r.Bodies()[1].substr(0, 4), (std::string{0x02, 0x01, '\xE6', 0x01}));
}

TEST(PexReactorPeers, InboundPeerGetsNothingAndRequestsAreAnswered) {
  PexNode p;
  // With an own address set, a list sent on connecting would not be empty, so it could not be
  // mistaken for the empty answer expected below. The empty answer also shows that own addresses
  // are not handed out as book entries.
  p.book->AddOurAddress(A("203.0.113.9"));
  Remote r;
  common::Error err;
  ASSERT_TRUE(r.node.sw->DialPeerWithAddress(p.Addr(), err)) << err.String();
  // Reactors hear of a peer before any of its messages, so had AddPeer sent anything, it
  // would arrive before the answer to this request.
  r.Send({0x01});
  ASSERT_TRUE(r.WaitBodies(1));
  EXPECT_EQ(r.Bodies()[0], (std::string{0x02, 0x00}));  // an empty book

  // Addresses sent are stored with the sender's address as their source.
  pexAddrsMessage two;
  two.Addrs = {P(A("203.0.113.7")), P(A("2600:1:2::3", 80)), P(A("10.0.0.1"))};
  r.Send(binary::BinaryBytes(two));
  ASSERT_TRUE(p2p::testing::Eventually([&] { return p.book->Size() == 2; }));
  auto ka = p.book->Lookup(A("203.0.113.7"));
  ASSERT_TRUE(ka);
  auto seen = p.sw->Peers()->Get("127.0.0.1");
  ASSERT_TRUE(seen);
  EXPECT_EQ(ka->Src.String(), seen->Connection()->RemoteAddress.String());
  // This request follows the list on the same channel, so its answer reflects the whole list,
  // including the refusal of 10.0.0.1.
  r.Send({0x01});
  ASSERT_TRUE(r.WaitBodies(2));
  auto [type, msg, derr] = DecodeMessage(common::ToBytes(r.Bodies()[1]));
  ASSERT_FALSE(derr);
  auto* list = dynamic_cast<pexAddrsMessage*>(msg.get());
  ASSERT_NE(list, nullptr);
  // Collected in a set because the order of a selection is not part of what is tested.
  std::set<std::string> got;
  for (const auto& a : list->Addrs) got.insert(a->String());
  EXPECT_EQ(got, (std::set<std::string>{"203.0.113.7:46656", "[2600:1:2::3]:80"}));
}

TEST(PexReactorPeers, UndecodableAndUnknownMessagesAreLogged) {
  PexNode p;
  Remote r;
  LogCapture logs;
  common::Error err;
  ASSERT_TRUE(r.node.sw->DialPeerWithAddress(p.Addr(), err)) << err.String();
  r.Send({0x03});
  ASSERT_TRUE(logs.WaitFor("Error decoding message"));
  r.Send({0x00});
  ASSERT_TRUE(logs.WaitFor("Unknown message type <nil>"));
  // The 00 message is logged twice, once as received and once as unknown, and both entries must
  // cope with a null message.
  bool sawNil = false;
  for (const auto& e : logs.Entries()) {
    sawNil = sawNil || (e.msg == "Received message" && e.pairs.find("<nil>") != std::string::npos);
  }
  EXPECT_TRUE(sawNil);
  // The peer stays: its request is still answered.
  r.Send({0x01});
  ASSERT_TRUE(r.WaitBodies(1));
  EXPECT_EQ(p.sw->Peers()->Size(), 1);
}

// Addresses are stored one by one until the null one is met. With .7, null, .8 the book keeps .7,
// the peer is stopped and .8 is never reached, so a bad list is not rolled back.
TEST(PexReactorPeers, EmptyMessagesAndAbsentAddressesStopThePeer) {
  struct Case {
    std::string name;
    Bytes msg;
    size_t wantBook;
  };
  Init();  // the messages' type bytes, before they are encoded here
  pexAddrsMessage absent;
  absent.Addrs = {P(A("203.0.113.7")), nullptr, P(A("203.0.113.8"))};
  const std::vector<Case> cases = {
      {"zero bytes", {}, 0},
      {"absent address", binary::BinaryBytes(absent), 1},  // the one before it is kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PexNode p;
    Remote r;
    common::Error err;
    ASSERT_TRUE(r.node.sw->DialPeerWithAddress(p.Addr(), err)) << err.String();
    r.Send(c.msg);
    // Both sides are checked: the remote notices the lost connection and the node drops the peer
    // from its own set. The book is read after that, when nothing more can arrive from this peer.
    EXPECT_TRUE(r.node.reactor->WaitForEntry("remove 127.0.0.1"));
    EXPECT_TRUE(p2p::testing::Eventually([&] { return p.sw->Peers()->Size() == 0; }));
    EXPECT_EQ(static_cast<size_t>(p.book->Size()), c.wantBook);
    EXPECT_TRUE(p.book->Lookup(A("203.0.113.7")).has_value() == (c.wantBook == 1));
    EXPECT_FALSE(p.book->Lookup(A("203.0.113.8")));
  }
}

// A fake switch and book for ensure-peers: counts, the addresses being dialled and
// connected, and a list of picks handed out in order.
struct FakeEnv {
  std::mutex mu;
  Switch::PeerCounts counts;
  std::set<std::string> dialing, peers;
  std::vector<std::optional<NetAddress>> picks;
  size_t next = 0;
  std::vector<int64_t> biases;
  std::vector<std::string> dialed, attempts;
  // Holds full "ip:port" texts, unlike dialing and peers, which hold bare IPs.
  std::set<std::string> failing;
  int numPeersCalls = 0;

  EnsurePeersEnv Env() {
    EnsurePeersEnv e;
    // One run asks for the counts once, so this counter also tells how many runs have taken place.
    e.numPeers = [this] {
      std::scoped_lock lock(mu);
      ++numPeersCalls;
      return counts;
    };
    e.isDialing = [this](const NetAddress& a) {
      std::scoped_lock lock(mu);
      return dialing.count(a.IPString()) != 0;
    };
    e.hasPeer = [this](const std::string& key) {
      std::scoped_lock lock(mu);
      return peers.count(key) != 0;
    };
    e.pickAddress = [this](int64_t bias) -> std::optional<NetAddress> {
      std::scoped_lock lock(mu);
      biases.push_back(bias);
      // An empty entry in picks is handed out and advances next like an address; past the end the
      // answer is empty and next stays put.
      return next < picks.size() ? picks[next++] : std::nullopt;
    };
    e.dial = [this](const NetAddress& a) {
      std::scoped_lock lock(mu);
      dialed.push_back(a.String());
      return failing.count(a.String()) != 0 ? common::Error("dial failed") : common::Error();
    };
    e.markAttempt = [this](const NetAddress& a) {
      std::scoped_lock lock(mu);
      attempts.push_back(a.String());
    };
    return e;
  }
  int NumPeersCalls() {
    std::scoped_lock lock(mu);
    return numPeersCalls;
  }
};

std::vector<std::string> texts(const std::vector<NetAddress>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.String());
  std::sort(out.begin(), out.end());
  return out;
}

// Slots are ten less the outbound and dialling peers; inbound ones do not count. With {3, 0, 1}
// that is 10 - 3 - 1 = 6. The bias grows by ten per outbound peer from 10, so three give 40 and
// eight give 90, and nine still give 90.
TEST(PexEnsurePeers, HowManyAndWithWhichBias) {
  struct Case {
    std::string name;
    Switch::PeerCounts counts;
    size_t wantPicks;  // every pick returns a fresh address
    int64_t wantBias;
  };
  const std::vector<Case> cases = {
      {"ten outbound", {10, 0, 0}, 0, 0},   {"seven outbound, three dialling", {7, 5, 3}, 0, 0},
      {"none", {0, 3, 0}, 10, 10},          {"three outbound, one dialling", {3, 0, 1}, 6, 40},
      {"eight outbound", {8, 0, 0}, 2, 90}, {"nine outbound", {9, 0, 0}, 1, 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv f;
    f.counts = c.counts;
    for (int i = 0; i < 20; ++i) f.picks.push_back(testing::Nth(i));
    auto picked = pickAddressesToDial(f.Env());
    EXPECT_EQ(picked.size(), c.wantPicks);
    // One pick per slot, since no address is rejected when all are fresh.
    EXPECT_EQ(f.biases.size(), c.wantPicks);
    for (int64_t b : f.biases) EXPECT_EQ(b, c.wantBias);
  }
}

// A slot gets three tries and is then left empty, while an empty pick ends the whole search.
// Addresses are compared by IP, so another port on a chosen IP does not count as a new peer.
TEST(PexEnsurePeers, SkipsAndGivesUp) {
  FakeEnv f;
  f.counts = {7, 0, 0};  // three slots
  f.dialing = {"203.0.113.2"};
  f.peers = {"203.0.113.3"};
  f.picks = {
      A("203.0.113.1", 1),  // slot 1: taken
      A("203.0.113.1", 2),  // slot 2: same IP, other port: skipped
      A("203.0.113.2"),     //         being dialled: skipped
      A("203.0.113.3"),     //         a peer already: skipped; the slot stays empty
      A("203.0.113.1", 3),  // slot 3: skipped
      std::nullopt,         //         the book has nothing: give up
  };
  auto picked = pickAddressesToDial(f.Env());
  EXPECT_EQ(texts(picked), (std::vector<std::string>{"203.0.113.1:1"}));
  // The empty pick counts too, so 6 means the list was used to its end.
  EXPECT_EQ(f.next, 6u);
}

TEST(PexEnsurePeers, ThreadRunsFirstAfterARandomSleepThenEveryThirtySeconds) {
  common::FakeClock clock;
  common::ScopedClock scope(&clock);
  common::TempDir dir;
  FakeEnv f;
  f.counts = {8, 0, 0};
  f.picks = {A("203.0.113.1"), A("203.0.113.2"), A("203.0.113.3"), A("203.0.113.4")};
  f.failing = {"203.0.113.2:46656"};
  // Draws the value the thread will draw, then seeds again so that it comes up a second time. This
  // holds only while nothing else takes a random number between the second seeding and the
  // thread's first sleep.
  common::SeedRand(7);
  const auto firstSleep = std::chrono::milliseconds(common::RandUint64n(kEnsurePeersFirstSleepMs));
  common::SeedRand(7);
  auto pex = NewPEXReactor(NewAddrBook(dir.Join("b.json")));
  pex->SetEnsurePeersEnv(f.Env());
  pex->Start(nullptr);
  // The clock may move only once the thread is waiting on it; an earlier advance would be lost to
  // a sleep that starts afterwards.
  ASSERT_TRUE(testing::RealEventually([&] { return clock.Waiters() > 0; }));
  if (firstSleep > 1ms) {
    clock.Advance(firstSleep - 1ms);
    // Real time, to give a thread that woke too early the chance to show itself.
    common::RealClock().SleepFor(20ms);
    EXPECT_EQ(f.NumPeersCalls(), 0);
    clock.Advance(1ms);
  } else {
    clock.Advance(firstSleep);
  }
  ASSERT_TRUE(testing::RealEventually([&] { return f.NumPeersCalls() == 1; }));
  // Two slots: two dials, the failed one marked as an attempt.
  ASSERT_TRUE(testing::RealEventually([&] {
    std::scoped_lock lock(f.mu);
    return f.dialed.size() == 2;
  }));
  {
    std::scoped_lock lock(f.mu);
    EXPECT_EQ(f.attempts, (std::vector<std::string>{"203.0.113.2:46656"}));
  }
  // Then every 30 s.
  for (int run = 2; run <= 3; ++run) {
    ASSERT_TRUE(testing::RealEventually([&] { return clock.Waiters() > 0; }));
    clock.Advance(kEnsurePeersPeriod);
    ASSERT_TRUE(testing::RealEventually([&] { return f.NumPeersCalls() == run; }));
  }
  pex->Stop();
  pex->Wait();
  // The thread has ended, so another full period must not bring a fourth run.
  clock.Advance(kEnsurePeersPeriod);
  EXPECT_EQ(f.NumPeersCalls(), 3);
}

// Open slots and a waiting pick mean that a dial would happen if the stop were ignored. The second
// Stop must have no effect, which the log counts show.
TEST(PexEnsurePeers, StopInTheFirstSleepRunsOnceWithoutDialling) {
  common::TempDir dir;
  FakeEnv f;
  f.counts = {0, 0, 0};
  f.picks = {A("203.0.113.1")};
  auto pex = NewPEXReactor(NewAddrBook(dir.Join("b.json")));
  pex->SetEnsurePeersEnv(f.Env());
  LogCapture logs;
  pex->Start(nullptr);
  pex->Stop();
  pex->Stop();
  pex->Wait();
  EXPECT_EQ(f.NumPeersCalls(), 1);
  std::scoped_lock lock(f.mu);
  EXPECT_TRUE(f.dialed.empty());
  EXPECT_EQ(logs.Count("Starting PEXReactor"), 1u);
  EXPECT_EQ(logs.Count("Stopping PEXReactor"), 1u);
}

// Seeds the process-wide generator so that the next ensure-peers thread sleeps under 50 ms.
void seedForShortFirstSleep() {
  for (uint64_t seed = 1;; ++seed) {
    common::SeedRand(seed);
    if (common::RandUint64n(kEnsurePeersFirstSleepMs) < 50) {
      // The trial draw used up the first value, so the seed is set again to make the thread draw
      // it.
      common::SeedRand(seed);
      return;
    }
  }
}

TEST(PexEnsurePeers, DialsOutliveTheReactorSafely) {
  common::TempDir dir;
  std::atomic<bool> release{false};
  std::atomic<int> dials{0};
  EnsurePeersEnv env;
  env.numPeers = [] { return Switch::PeerCounts{0, 0, 0}; };
  env.isDialing = [](const NetAddress&) { return false; };
  env.hasPeer = [](const std::string&) { return false; };
  auto book = NewAddrBook(dir.Join("b.json"));
  for (int i = 0; i < 5; ++i) book->AddAddress(testing::Nth(i), A("198.51.100.1"));
  std::weak_ptr<AddrBook> weak = book;
  // These two closures share ownership of the book, so it lives on after the test lets go of its
  // own pointer.
  env.pickAddress = [book](int64_t bias) { return book->PickAddress(bias); };
  env.markAttempt = [book](const NetAddress& a) { book->MarkAttempt(a); };
  env.dial = [&](const NetAddress&) {
    ++dials;
    while (!release.load()) common::RealClock().SleepFor(1ms);
    return common::Error("refused");
  };
  seedForShortFirstSleep();
  auto pex = NewPEXReactor(book);
  // Moved, not copied: closures left behind in env would keep the book alive and fail the last
  // check.
  pex->SetEnsurePeersEnv(std::move(env));
  book.reset();
  pex->Start(nullptr);
  // The first run starts its dials; Stop does not wait for them.
  ASSERT_TRUE(testing::RealEventually([&] { return dials.load() > 0; }));
  pex->Stop();
  std::shared_ptr<AddrBook> held = pex->Book();
  // Must come before the reactor is destroyed, which joins the dials; they would otherwise spin
  // forever.
  release.store(true);
  pex.reset();  // joins the dials, which marked their attempts in the book they hold
  uint32_t attempts = 0;
  for (int i = 0; i < 5; ++i) attempts += held->Lookup(testing::Nth(i))->Attempts;
  EXPECT_EQ(attempts, static_cast<uint32_t>(dials.load()));
  held.reset();
  // With the reactor and its closures gone and held released, no owner of the book may remain.
  EXPECT_FALSE(weak.lock());
}

}  // namespace
}  // namespace p2p::pex
