// Hostile and careless peers against a running switch: each probe is a raw socket from a
// loopback address of its own, so it is a peer of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/p2p/switch.h"
#include "engine/p2p/switch_test_util.h"

namespace p2p {
namespace {

using namespace p2p::testing;

// An honest peer beside the probes: another switch that dialled ours.
struct World {
  LogCapture logs;
  Node node{"127.0.0.1", Info("node"), {Ch(0x20), Ch(0x21, 5, 10, 4096)}};
  Node honest{"127.0.0.2", Info("honest"), {Ch(0x20), Ch(0x21, 5, 10, 4096)}};
  std::shared_ptr<Peer> toHonest;

  World() {
    common::Error err;
    toHonest = honest.sw->DialPeerWithAddress(node.Addr(), err);
    EXPECT_NE(toHonest, nullptr) << err.String();
    EXPECT_TRUE(node.reactor->WaitForEntry("added 127.0.0.1"));
  }

  // The honest peer still talks both ways.
  void expectHonestAlive(const std::string& tag) {
    ASSERT_TRUE(toHonest->IsRunning());
    ASSERT_TRUE(toHonest->SendBytes(0x20, M("up " + tag)));
    EXPECT_TRUE(Eventually([&] { return node.reactor->HasMsg(0x20, "127.0.0.1", "up " + tag); }));
    auto back = node.Get("127.0.0.1");
    ASSERT_NE(back, nullptr);
    ASSERT_TRUE(back->SendBytes(0x21, M("down " + tag)));
    EXPECT_TRUE(
        Eventually([&] { return honest.reactor->HasMsg(0x21, "127.0.0.1", "down " + tag); }));
    EXPECT_EQ(node.reactor->Count("remove 127.0.0.1"), 0u);
  }
};

TEST(SwitchProbeTest, BadInputStopsOnlyItsPeerOnce) {
  struct Case {
    const char* name;
    common::Bytes send;
    std::string reason;  // a part of the reason RemovePeer gets
  };
  common::Bytes tooLongMessage;  // five full fragments on a channel that takes 4096 bytes
  for (int i = 0; i < 5; ++i) {
    common::Bytes f = Fragment(0x21, std::string(1024, 'a' + i), 0x00);
    tooLongMessage.insert(tooLongMessage.end(), f.begin(), f.end());
  }
  const Case cases[] = {
      {"unknown packet type", {0x07}, "Unknown message type 7"},
      {"unknown channel", Fragment(0x55, "hi"), "Unknown channel 55"},
      {"malformed fragment length", {kPacketTypeMsg, 0x20, 0x01, 0x09, 0x00}, "Uvarint overflow"},
      // Only the header of a 2 MiB fragment: refused before its bytes would be read.
      {"fragment past the default bound",
       {kPacketTypeMsg, 0x20, 0x01, 0x03, 0x20, 0x00, 0x00},
       "exceeds"},
      {"message past the channel bound", tooLongMessage, "exceeds"},
      {"reactor throws", Fragment(0x20, "boom"), "boom"},
  };
  World w;
  int n = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe(w.node.SockAddress(), n++);
    ASSERT_FALSE(probe.Handshake());
    ASSERT_TRUE(w.node.reactor->WaitForEntry("added " + probe.key));
    // A good message first: the peer works until the bad input.
    probe.Write(Fragment(0x20, "hello"));
    ASSERT_TRUE(Eventually([&] { return w.node.reactor->HasMsg(0x20, probe.key, "hello"); }));

    probe.Write(c.send);
    EXPECT_TRUE(probe.WaitClosed());
    ASSERT_TRUE(w.node.reactor->WaitForEntry("remove " + probe.key));
    common::GetClock().SleepFor(50ms);  // a second report would come now
    std::vector<common::Error> removals = w.node.reactor->Removals(probe.key);
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_NE(removals[0].Message().find(c.reason), std::string::npos) << removals[0].String();
    EXPECT_FALSE(w.node.sw->Peers()->Has(probe.key));
    w.expectHonestAlive(c.name);
  }
  // A failure thrown on a connection thread carries its stack.
  std::vector<common::Error> thrown = w.node.reactor->Removals("127.0.0." + std::to_string(n - 1));
  ASSERT_EQ(thrown.size(), 1u);
  EXPECT_EQ(thrown[0].Message().rfind("Error: boom\nStack: ", 0), 0u) << thrown[0].String();
}

TEST(SwitchProbeTest, IncompatibleProbesAreRefusedWithTheirReason) {
  struct Case {
    types::NodeInfo info;
    std::string reason;
  };
  const Case cases[] = {
      {Info("p", "elsewhere"),
       "Peer is on a different chain_id. Got elsewhere, expected test_chain"},
      {Info("p", "test_chain", "2.3.0"), "Peer is on a different major version. Got 2, expected 0"},
      {Info("p", "test_chain", "0.2.0"), "Peer is on a different minor version. Got 2, expected 3"},
      {Info("p", "test_chain", "zero"), "Invalid version format zero"},
  };
  World w;
  int n = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Probe probe(w.node.SockAddress(), n++);
    ASSERT_FALSE(probe.Handshake(c.info));  // the exchange itself works
    EXPECT_TRUE(probe.WaitClosed());
    EXPECT_TRUE(w.logs.WaitFor("Ignoring error from inbound connection: <nil>\n" + c.reason));
    EXPECT_FALSE(w.node.sw->Peers()->Has(probe.key));
    EXPECT_EQ(w.node.reactor->Count("add " + probe.key), 0u);
  }
  w.expectHonestAlive("after incompatible");
}

TEST(SwitchProbeTest, SecondConnectionFromOneIPIsRefused) {
  World w;
  Probe first(w.node.SockAddress(), 40);
  ASSERT_FALSE(first.Handshake());
  ASSERT_TRUE(w.node.reactor->WaitForEntry("added " + first.key));
  Probe second(w.node.SockAddress(), 40);
  // The handshake completes; the peer set then refuses the duplicate and closes it.
  EXPECT_FALSE(second.Handshake());
  EXPECT_TRUE(second.WaitClosed());
  EXPECT_TRUE(w.logs.WaitFor("Ignoring error from inbound connection: <nil>\nDuplicate peer"));
  EXPECT_TRUE(w.logs.Has("Ignoring duplicate peer"));
  // The first keeps running.
  first.Write(Fragment(0x20, "first"));
  EXPECT_TRUE(Eventually([&] { return w.node.reactor->HasMsg(0x20, first.key, "first"); }));
  EXPECT_EQ(w.node.reactor->Count("add " + first.key), 1u);
  EXPECT_EQ(w.node.reactor->Count("remove " + first.key), 0u);
}

TEST(SwitchProbeTest, SilentSocketsDelayNobodyAndTimeOut) {
  SwitchConfig cfg;
  cfg.HandshakeTimeout = 3s;
  LogCapture logs;
  Node node("127.0.0.1", Info("node"), {Ch(0x20)}, cfg);

  std::vector<std::unique_ptr<Probe>> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(std::make_unique<Probe>(node.SockAddress(), 50));
  // One handshake per remote IP at a time: all but one are closed at once.
  int closed = 0;
  for (auto& s : silent) closed += s->WaitClosed(500ms) ? 1 : 0;
  EXPECT_EQ(closed, 19);
  EXPECT_EQ(logs.Count("Ignoring error from inbound connection: <nil>\n" +
                       ErrSwitchHandshakeInProgress.Message()),
            19u);
  EXPECT_EQ(node.sw->NumInboundHandshakes(), 1u);

  // An honest peer from another address is served at once, well before any timeout.
  auto begin = common::GetClock().Now();
  Probe honest(node.SockAddress(), 51);
  ASSERT_FALSE(honest.Handshake());
  ASSERT_TRUE(node.reactor->WaitForEntry("added " + honest.key, 2s));
  EXPECT_LT(common::GetClock().Now() - begin, 2s);
  honest.Write(Fragment(0x20, "served"));
  EXPECT_TRUE(Eventually([&] { return node.reactor->HasMsg(0x20, honest.key, "served"); }));

  // The one silent socket left is given up at the handshake deadline.
  int stillOpen = 0;
  for (auto& s : silent) stillOpen += s->WaitClosed(5s) ? 0 : 1;
  EXPECT_EQ(stillOpen, 0);
  EXPECT_TRUE(
      logs.WaitFor("Ignoring error from inbound connection: <nil>\n" + ErrTimeout.Message()));
  EXPECT_EQ(node.sw->NumInboundHandshakes(), 0u);
  EXPECT_EQ(node.reactor->Count("add 127.0.0.50"), 0u);
}

TEST(SwitchProbeTest, MessagesWaitUntilEveryAddPeerHasReturned) {
  Node node("127.0.0.1", Info("node"), {Ch(0x20)}, SwitchConfig(), false);
  auto late = std::make_shared<TestReactor>(std::vector<ChannelDescriptor>{Ch(0x21)});
  node.sw->AddReactor("WAITING", late);  // after "TEST" in the name order
  node.sw->Start();
  late->HoldAddPeer();
  // The peer is started before AddPeer: a reactor may send from it.
  node.reactor->onAddPeer = [](const std::shared_ptr<Peer>& p) {
    EXPECT_TRUE(p->IsRunning());
    EXPECT_TRUE(p->SendBytes(0x20, M("welcome")));
  };

  Probe probe(node.SockAddress(), 60);
  ASSERT_FALSE(probe.Handshake());
  probe.Write(Fragment(0x20, "early"));
  ASSERT_TRUE(late->WaitForEntry("add " + probe.key));
  common::GetClock().SleepFor(200ms);
  // The welcome went out while the other reactor's AddPeer still runs.
  EXPECT_EQ(probe.ReadExactly(Fragment(0x20, "welcome").size(), 2s), Fragment(0x20, "welcome"));
  EXPECT_TRUE(node.reactor->Msgs().empty());

  late->Release();
  ASSERT_TRUE(Eventually([&] { return node.reactor->HasMsg(0x20, probe.key, "early"); }));
  EXPECT_EQ(late->Count("added " + probe.key), 1u);
}

TEST(SwitchProbeTest, FailureBeforeAddPeerReturnedIsReportedAfterIt) {
  Node node("127.0.0.1", Info("node"), {Ch(0x20)});
  node.reactor->HoldAddPeer();
  Probe probe(node.SockAddress(), 61);
  ASSERT_FALSE(probe.Handshake());
  probe.Write({0x07});  // stops the connection at once
  ASSERT_TRUE(node.reactor->WaitForEntry("add " + probe.key));
  common::GetClock().SleepFor(200ms);
  EXPECT_EQ(node.reactor->Count("remove " + probe.key), 0u);
  node.reactor->Release();
  ASSERT_TRUE(node.reactor->WaitForEntry("remove " + probe.key));
  std::vector<std::string> log = node.reactor->Log();
  auto pos = [&](const std::string& e) {
    return std::find(log.begin(), log.end(), e) - log.begin();
  };
  EXPECT_LT(pos("added " + probe.key), pos("remove " + probe.key));
}

}  // namespace
}  // namespace p2p
