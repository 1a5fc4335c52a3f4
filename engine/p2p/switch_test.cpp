#include "engine/p2p/switch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "engine/p2p/switch_test_util.h"

namespace p2p {
namespace {

using namespace p2p::testing;

std::string hostOf(int n) { return "127.0.0." + std::to_string(n); }

TEST(SwitchTest, ChannelWithTwoReactorsAborts) {
  auto sw = NewSwitch();
  sw->AddReactor("CONSENSUS",
                 std::make_shared<TestReactor>(std::vector<ChannelDescriptor>{Ch(0x20), Ch(0x21)}));
  try {
    // The list mixes a free channel, 0x30, with the taken 0x20: one clash is enough to reject the
    // whole reactor.
    sw->AddReactor(
        "OTHER", std::make_shared<TestReactor>(std::vector<ChannelDescriptor>{Ch(0x30), Ch(0x20)}));
    FAIL() << "no abort";
  } catch (const common::Panic& e) {
    // The id is printed in hex without a prefix, so 0x20 reads 20 and not 32.
    EXPECT_STREQ(e.what(), "Channel 20 has multiple reactors CONSENSUS & OTHER");
  }
  EXPECT_NE(sw->Reactor("CONSENSUS"), nullptr);
  EXPECT_EQ(sw->Reactor("OTHER"), nullptr);
  EXPECT_EQ(sw->Reactor("NONE"), nullptr);
}

TEST(SwitchTest, PeersTalkOnEveryChannelBothWaysAndBroadcastReachesAll) {
  Node a(hostOf(1), Info("a"));
  std::vector<std::unique_ptr<Node>> others;
  for (int k = 2; k <= 4; ++k) {
    others.push_back(std::make_unique<Node>(hostOf(k), Info("n" + std::to_string(k))));
    common::Error err;
    auto peer = a.sw->DialPeerWithAddress(others.back()->Addr(), err);
    ASSERT_FALSE(err) << err.String();
    ASSERT_NE(peer, nullptr);
    EXPECT_TRUE(peer->IsOutbound());
    EXPECT_EQ(peer->Moniker, "n" + std::to_string(k));
    EXPECT_EQ(peer->String(), "Peer{->MConn{" + others.back()->Addr().String() + "}}");
    // The dial returns when our side is done; the other side may still be adding us, so Get before
    // this wait could find nothing.
    ASSERT_TRUE(others.back()->reactor->WaitForEntry("added " + hostOf(1)));
    auto back = others.back()->Get(hostOf(1));
    ASSERT_NE(back, nullptr);
    EXPECT_FALSE(back->IsOutbound());
    EXPECT_EQ(back->String().substr(0, 13), "Peer{MConn{12");
    EXPECT_EQ(back->String().substr(back->String().size() - 3), "->}");
  }
  EXPECT_EQ(a.sw->Peers()->Size(), 3);
  Switch::PeerCounts counts = a.sw->NumPeers();
  EXPECT_EQ(counts.outbound, 3);
  EXPECT_EQ(counts.inbound, 0);
  EXPECT_EQ(counts.dialing, 0);
  EXPECT_EQ(others[0]->sw->NumPeers().inbound, 1);

  Node& b = *others[0];
  for (uint8_t ch : {uint8_t{0x20}, uint8_t{0x21}}) {
    ASSERT_TRUE(a.Get(hostOf(2))->SendBytes(ch, M("a to b")));
    // Unlike SendBytes, which passes the bytes through as they are, Send encodes its value first,
    // so the receiver sees a length prefix before the text.
    ASSERT_TRUE(b.Get(hostOf(1))->Send(ch, std::string("b to a")));  // in the codec's form
    EXPECT_TRUE(Eventually([&] { return b.reactor->HasMsg(ch, hostOf(1), "a to b"); }));
    EXPECT_TRUE(Eventually([&] {
      // The codec writes how many bytes the length takes (1), the length (6), then the text. The
      // literal is split because b is a hex digit: joined up, \x06b would be read as the single
      // byte 0x6b.
      return a.reactor->HasMsg(ch, hostOf(2),
                               "\x01\x06"
                               "b to a");
    }));
  }

  // The queue has one slot per peer, here 3, and gets one answer from each. The answers carry no
  // peer name, so the loop counts three successes without caring about their order.
  BroadcastResults results = a.sw->BroadcastBytes(0x21, M("to all"));
  EXPECT_EQ(results->Cap(), 3u);
  for (int i = 0; i < 3; ++i) {
    std::optional<bool> r = results->ReceiveFor(5s);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
  }
  for (auto& n : others) {
    EXPECT_TRUE(Eventually([&] { return n->reactor->HasMsg(0x21, hostOf(1), "to all"); }));
  }

  // With no peers the queue is empty at once.
  Node lonely(hostOf(5));
  BroadcastResults none = lonely.sw->BroadcastBytes(0x20, M("nobody"));
  EXPECT_EQ(none->Cap(), 0u);
  EXPECT_FALSE(none->TryReceive().has_value());
}

TEST(SwitchTest, StopPeerTellsEveryReactorEveryTimeAndStopTellsNone) {
  auto second = std::make_shared<TestReactor>(std::vector<ChannelDescriptor>{Ch(0x30)});
  // Built with start false so that SECOND is registered before Start runs the reactors.
  Node a(hostOf(1), Info("a"), {Ch(0x20)}, SwitchConfig(), false);
  a.sw->AddReactor("SECOND", second);
  a.sw->Start();
  EXPECT_TRUE(a.reactor->started && second->started);
  Node b(hostOf(2), Info("b"), {Ch(0x20), Ch(0x30)});
  Node c(hostOf(3), Info("c"), {Ch(0x20), Ch(0x30)});
  common::Error err;
  auto pb = a.sw->DialPeerWithAddress(b.Addr(), err);
  ASSERT_NE(pb, nullptr) << err.String();
  auto pc = a.sw->DialPeerWithAddress(c.Addr(), err);
  ASSERT_NE(pc, nullptr) << err.String();
  // Without this wait the stop below could overtake b's own adding of the peer, and b might have
  // nothing to remove.
  ASSERT_TRUE(b.reactor->WaitForEntry("added " + hostOf(1)));

  a.sw->StopPeerForError(pb, common::Error("misbehaved"));
  // No polling here: the peer is stopped, out of the set and reported to both reactors by the time
  // StopPeerForError returns.
  EXPECT_FALSE(pb->IsRunning());
  EXPECT_FALSE(a.sw->Peers()->Has(hostOf(2)));
  for (auto* r : {a.reactor.get(), second.get()}) {
    ASSERT_EQ(r->Removals(hostOf(2)).size(), 1u);
    EXPECT_EQ(r->Removals(hostOf(2))[0].Message(), "misbehaved");
  }
  // The other end sees its connection fail and removes us for that error.
  ASSERT_TRUE(b.reactor->WaitForEntry("remove " + hostOf(1)));
  EXPECT_TRUE(b.reactor->Removals(hostOf(1))[0]);
  // Checked without a wait, so it relies on the peer leaving the set before RemovePeer is called.
  EXPECT_EQ(b.sw->Peers()->Size(), 0);

  // A second call for the same peer tells the reactors again.
  a.sw->StopPeerForError(pb, common::Error("again"));
  // pb left the set with the first call, yet the reactors hear of it again: removals are not
  // deduplicated, and a reactor's RemovePeer has to cope with a repeat.
  EXPECT_EQ(a.reactor->Removals(hostOf(2)).size(), 2u);
  EXPECT_EQ(second->Removals(hostOf(2)).size(), 2u);

  a.sw->StopPeerGracefully(pc);
  ASSERT_EQ(second->Removals(hostOf(3)).size(), 1u);
  EXPECT_FALSE(second->Removals(hostOf(3))[0]);  // no reason

  // A fresh peer, then Stop: no RemovePeer for it, and nothing is left.
  ASSERT_TRUE(c.reactor->WaitForEntry("remove " + hostOf(1)));
  // c must have dropped the old connection by now, or it would refuse this one from the same IP as
  // a duplicate.
  ASSERT_NE(a.sw->DialPeerWithAddress(c.Addr(), err), nullptr) << err.String();
  // Counts to 2 because the log still holds the entry of the first connection; WaitForEntry would
  // return at once on that one.
  ASSERT_TRUE(Eventually([&] { return c.reactor->Count("added " + hostOf(1)) == 2; }));
  // The graceful stop above already left a removal for c, so the check compares before and after
  // instead of expecting zero.
  size_t removalsBefore = a.reactor->Removals(hostOf(3)).size();
  a.sw->Stop();
  EXPECT_EQ(a.reactor->Removals(hostOf(3)).size(), removalsBefore);
  EXPECT_EQ(a.sw->Peers()->Size(), 0);
  EXPECT_FALSE(a.sw->IsListening());
  EXPECT_TRUE(a.sw->Listeners().empty());
  EXPECT_TRUE(a.reactor->stopped && second->stopped);
  a.sw->Stop();  // a second stop does nothing
}

TEST(SwitchTest, PeerAddedBeforeStartIsStartedAndAnnouncedByStart) {
  Node a(hostOf(1), Info("a"), {Ch(0x20)}, SwitchConfig(), false);
  Node b(hostOf(2), Info("b"), {Ch(0x20)});
  common::Error err;
  // The connection is dialled by hand, so that a peer can be handed to a switch that has not been
  // started. b is running and answers the handshake.
  std::shared_ptr<TCPConn> conn = DialTCP(b.SockAddress(), 3s, err);
  ASSERT_FALSE(err) << err.String();
  auto peer = a.sw->AddPeerWithConnection(conn, true, err);
  ASSERT_FALSE(err) << err.String();
  ASSERT_NE(peer, nullptr);
  // The peer is in the set at once but idle, and the reactor has heard nothing of it; both change
  // in Start.
  EXPECT_TRUE(a.sw->Peers()->Has(hostOf(2)));
  EXPECT_FALSE(peer->IsRunning());
  EXPECT_FALSE(peer->SendBytes(0x20, M("too early")));  // a peer never started sends nothing
  EXPECT_TRUE(a.reactor->Log().empty());

  a.sw->Start();
  EXPECT_TRUE(peer->IsRunning());
  // Read without a wait: Start has announced the waiting peers before it returns.
  EXPECT_EQ(a.reactor->Count("added " + hostOf(2)), 1u);
  EXPECT_TRUE(peer->SendBytes(0x20, M("now")));
  EXPECT_TRUE(Eventually([&] { return b.reactor->HasMsg(0x20, hostOf(1), "now"); }));
  a.sw->Start();  // a second start does nothing
  EXPECT_EQ(a.reactor->Count("added " + hostOf(2)), 1u);
}

TEST(SwitchTest, IncompatiblePeersAreRefusedOnBothSides) {
  struct Case {
    const char* chain;
    const char* version;
    std::string dialerSees;    // a's error dialling b
    std::string listenerSees;  // b's error for the inbound connection
  };
  // b takes chain and version from the row while a keeps test_chain and 0.3.0, so got and expected
  // swap between the two sides. With b on 0.4.1, a reports got 4, expected 3, and b reports got 3,
  // expected 4. In the last row both texts are the same: b complains about 0.3 too, which is its
  // own version, not the one a sent.
  const Case cases[] = {
      {"other_chain", "0.3.0",
       "Peer is on a different chain_id. Got other_chain, expected test_chain",
       "Peer is on a different chain_id. Got test_chain, expected other_chain"},
      {"test_chain", "1.3.0", "Peer is on a different major version. Got 1, expected 0",
       "Peer is on a different major version. Got 0, expected 1"},
      {"test_chain", "0.4.1", "Peer is on a different minor version. Got 4, expected 3",
       "Peer is on a different minor version. Got 3, expected 4"},
      {"test_chain", "0.3", "Invalid version format 0.3", "Invalid version format 0.3"},
  };
  int host = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dialerSees);
    // A fresh capture per row keeps an earlier row's record from satisfying this one's wait.
    // Declared before the nodes, it is destroyed after them and still records what they log while
    // stopping.
    LogCapture logs;
    Node a(hostOf(1), Info("a"));
    Node b(hostOf(host++), Info("b", c.chain, c.version));
    common::Error err;
    EXPECT_EQ(a.sw->DialPeerWithAddress(b.Addr(), err), nullptr);
    EXPECT_EQ(err.Message(), c.dialerSees);
    // The logged message is the fixed text, a line break, then the error. b refuses on its own
    // side of the connection, so the record may come after a's dial has returned.
    EXPECT_TRUE(logs.WaitFor("Ignoring error from inbound connection: <nil>\n" + c.listenerSees));
    EXPECT_EQ(a.sw->Peers()->Size(), 0);
    EXPECT_EQ(b.sw->Peers()->Size(), 0);
    // The refusal comes before any reactor is told: not even an "add" entry appears.
    EXPECT_TRUE(a.reactor->Log().empty());
    EXPECT_TRUE(b.reactor->Log().empty());
  }
}

TEST(SwitchTest, SecondPeerFromOneIPIsRefused) {
  LogCapture logs;
  Node a(hostOf(1), Info("a"));
  Node b(hostOf(2), Info("b"));
  common::Error err;
  auto first = a.sw->DialPeerWithAddress(b.Addr(), err);
  ASSERT_NE(first, nullptr) << err.String();
  // b's side of the first handshake is over (a second one from our IP meanwhile would be
  // closed before its handshake).
  ASSERT_TRUE(b.reactor->WaitForEntry("added " + hostOf(1)));
  ASSERT_TRUE(Eventually([&] { return b.sw->NumInboundHandshakes() == 0; }));
  // Outbound: the same address again.
  EXPECT_EQ(a.sw->DialPeerWithAddress(b.Addr(), err), nullptr);
  // The sentinel itself comes back, so callers can compare against it instead of matching the
  // text.
  EXPECT_EQ(err, ErrSwitchDuplicatePeer);
  EXPECT_EQ(err.Message(), "Duplicate peer");
  // Has is enough for a, which logs before its dial returns; b's record below needs WaitFor.
  EXPECT_TRUE(logs.Has("Ignoring duplicate peer"));
  // b saw the second connection from a's IP as a duplicate of its inbound peer.
  EXPECT_TRUE(logs.WaitFor("Ignoring error from inbound connection: <nil>\nDuplicate peer"));
  // The first peer keeps running on both sides.
  EXPECT_TRUE(first->IsRunning());
  ASSERT_TRUE(first->SendBytes(0x20, M("still here")));
  EXPECT_TRUE(Eventually([&] { return b.reactor->HasMsg(0x20, hostOf(1), "still here"); }));
  EXPECT_EQ(a.reactor->Count("remove " + hostOf(2)), 0u);
  EXPECT_EQ(b.reactor->Count("remove " + hostOf(1)), 0u);
}

TEST(SwitchTest, DialingMarkCoversTheConnectOnly) {
  SwitchConfig cfg;
  // Long enough for the 5 ms polling to catch the mark while it is up, short enough to keep the
  // two failing dials quick.
  cfg.DialTimeout = 700ms;
  cfg.HandshakeTimeout = 700ms;
  Node a(hostOf(1), Info("a"), {Ch(0x20)}, cfg);

  // A listener whose accept queue is full drops new connection requests: connect hangs.
  common::Error err;
  auto full =
      TCPListener::Listen(SockAddr::FromIPPort(common::Bytes{127, 0, 0, 9}, 0), err, /*backlog=*/0);
  ASSERT_FALSE(err) << err.String();
  std::vector<std::shared_ptr<TCPConn>> fillers;
  // Connects until an attempt fails within 200 ms, which shows the queue is full. The fillers are
  // kept in the vector because closing them could make room again.
  for (int i = 0; i < 4; ++i) {
    common::Error e;
    auto c = DialTCP(full->Addr(), 200ms, e);
    if (e) break;
    fillers.push_back(c);
  }
  NetAddress slow = NewNetAddress(full->Addr());
  // The dial blocks until its timeout, so it runs on another thread while this one watches the
  // mark.
  auto dial = std::async(std::launch::async, [&] {
    common::Error e;
    a.sw->DialPeerWithAddress(slow, e);
    return e;
  });
  ASSERT_TRUE(Eventually([&] { return a.sw->IsDialing(slow); }, 2s));
  EXPECT_EQ(a.sw->NumPeers().dialing, 1);
  common::Error dialErr = dial.get();
  EXPECT_TRUE(dialErr);
  // By the time a failed dial returns its mark is gone, so the address does not stay blocked as
  // being dialled.
  EXPECT_FALSE(a.sw->IsDialing(slow));
  EXPECT_EQ(a.sw->NumPeers().dialing, 0);

  // A listener that accepts but never shakes hands: the mark is gone during the handshake.
  auto silent = TCPListener::Listen(SockAddr::FromIPPort(common::Bytes{127, 0, 0, 10}, 0), err);
  ASSERT_FALSE(err) << err.String();
  std::shared_ptr<TCPConn> held;
  std::thread acceptor([&] {
    common::Error e;
    held = silent->Accept(e);
  });
  NetAddress quiet = NewNetAddress(silent->Addr());
  auto dial2 = std::async(std::launch::async, [&] {
    common::Error e;
    a.sw->DialPeerWithAddress(quiet, e);
    return e;
  });
  // The join does two jobs: it makes held readable here without a race, and it proves the connect
  // went through. Without that proof, a missing mark below could just mean that the dial had not
  // begun.
  acceptor.join();
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(Eventually([&] { return !a.sw->IsDialing(quiet); }, 2s));
  EXPECT_EQ(dial2.wait_for(100ms), std::future_status::timeout);  // still shaking hands
  // held keeps the accepted socket open, so the handshake ends by its 700 ms timeout and not by a
  // closed connection.
  EXPECT_EQ(dial2.get(), ErrTimeout);
}

// Reads the thread count of this process from Linux's status file. For a line "Threads:", tab,
// "12", substr(8) drops the label and stoi skips the tab, giving 12. Returns -1 when no such line
// can be read.
int threadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(SwitchTest, BroadcastToAStuckPeerCostsOneThreadAndDropsWhatDoesNotFit) {
  // A send queue of one message, so the channel fills almost immediately once the socket is
  // blocked.
  Node a(hostOf(1), Info("a"), {Ch(0x20, 5, 1)});
  // A probe that handshakes and then never reads: its socket buffers fill, then the peer's
  // channel queue, then its broadcast backlog.
  Probe stuck(a.SockAddress(), 40);
  ASSERT_FALSE(stuck.Handshake());
  ASSERT_TRUE(a.reactor->WaitForEntry("added " + stuck.key));
  // Taken after the peer was added, so the threads it already runs with are part of the baseline.
  int threadsBefore = threadCount();

  const std::string big(100000, 'x');
  // 400 messages of 100,000 bytes make 40 MB, meant to be far more than the buffers on the way can
  // take.
  constexpr int kMessages = 400;
  std::vector<BroadcastResults> results;
  auto begin = common::GetClock().Now();
  for (int i = 0; i < kMessages; ++i) results.push_back(a.sw->BroadcastBytes(0x20, M(big)));
  // Broadcast never waits on the peer.
  EXPECT_LT(common::GetClock().Now() - begin, 2s);
  EXPECT_LE(threadCount(), threadsBefore + 1);

  // Whatever did not fit in the backlog was refused at once.
  int refused = 0, answered = 0;
  for (auto& r : results) {
    // TryReceive gives an empty optional while the peer still owes its answer, and false when the
    // message was refused. It also takes the answer out, so the later loop cannot count it twice.
    std::optional<bool> v = r->TryReceive();
    answered += v ? 1 : 0;
    refused += v && !*v ? 1 : 0;
  }
  // The 50 is slack for messages that got past the backlog into the channel queue and the socket.
  EXPECT_GE(refused, kMessages - static_cast<int>(kPeerBroadcastBacklog) - 50);

  // Stopping the peer answers everything still held, without waiting out the send timeouts.
  begin = common::GetClock().Now();
  a.sw->StopPeerGracefully(a.Get(stuck.key));
  EXPECT_LT(common::GetClock().Now() - begin, 5s);
  for (auto& r : results) answered += r->TryReceive().has_value() ? 1 : 0;
  // Each broadcast went to one peer and owes one answer, so the answers taken before and after the
  // stop add up to exactly 400.
  EXPECT_EQ(answered, kMessages);
}

TEST(SwitchTest, InboundConnectionsBeyondTheBoundsAreClosed) {
  SwitchConfig cfg;
  cfg.MaxNumInboundPeers = 2;
  cfg.MaxInboundHandshakes = 2;
  LogCapture logs;
  Node a(hostOf(1), Info("a"), {Ch(0x20)}, cfg);

  // Two silent handshakes from two IPs fill the handshake slots; a third IP is turned away.
  {
    // The probes live in this block alone: leaving it closes their sockets, which ends the silent
    // handshakes and frees the slots.
    Probe s1(a.SockAddress(), 50), s2(a.SockAddress(), 51);
    // Both slots must be taken before s3 connects, or s3 would get one of them.
    ASSERT_TRUE(Eventually([&] { return a.sw->NumInboundHandshakes() == 2; }));
    Probe s3(a.SockAddress(), 52);
    EXPECT_TRUE(s3.WaitClosed());
    EXPECT_TRUE(
        logs.WaitFor("Ignoring error from inbound connection: <nil>\nToo many inbound handshakes"));
  }

  // Starting the next probes while a slot is still held would get them turned away for the wrong
  // reason.
  ASSERT_TRUE(Eventually([&] { return a.sw->NumInboundHandshakes() == 0; }));

  // Two inbound peers fill the peer bound; a third is closed; dialling out still works.
  Probe p1(a.SockAddress(), 53), p2(a.SockAddress(), 54);
  ASSERT_FALSE(p1.Handshake());
  ASSERT_FALSE(p2.Handshake());
  // A probe's handshake can finish before the switch has counted the peer, so p3 waits until both
  // are in.
  ASSERT_TRUE(Eventually([&] { return a.sw->NumPeers().inbound == 2; }));
  Probe p3(a.SockAddress(), 55);
  EXPECT_TRUE(p3.WaitClosed());
  EXPECT_TRUE(
      logs.WaitFor("Ignoring error from inbound connection: <nil>\nToo many inbound peers"));
  EXPECT_EQ(a.sw->NumPeers().inbound, 2);
  Node b(hostOf(56), Info("b"), {Ch(0x20)});
  common::Error err;
  // Two inbound peers are at the bound of 2, yet this succeeds: an outbound peer is not held to
  // the inbound limit.
  EXPECT_NE(a.sw->DialPeerWithAddress(b.Addr(), err), nullptr) << err.String();
}

}  // namespace
}  // namespace p2p
