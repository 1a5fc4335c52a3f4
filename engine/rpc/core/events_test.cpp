// "/events" of a committing node through a real WebSocket client (python3-websockets): pushes,
// subscriptions and unsubscriptions, the two error replies, listener ids, and the clients
// that close or stop reading.
#include "engine/types/events.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/rpc/core/live_node_test_util.h"

namespace rpc::core {
namespace {

using namespace rpc::core::testing;
using nlohmann::json;

events::EventSwitch& evsw() { return *LiveNode::Get().Node().EventSwitch(); }

void fire(const std::string& event, uint8_t tag) {
  auto call = std::make_shared<::types::EventMsgCall>();
  call->Return = common::Bytes{tag};
  evsw().FireEvent(event, events::EventData(call));
}

std::string subscribe(const std::string& event) {
  return R"({"type":"subscribe","event":")" + event + "\"}";
}
std::string unsubscribe(const std::string& event) {
  return R"({"type":"unsubscribe","event":")" + event + "\"}";
}

// The events pushed for the test's own event names: {"event":e,"data":{...,"return":"TT",...},
// "error":""}.
std::string pushOf(const std::string& event, uint8_t tag) {
  auto call = std::make_shared<::types::EventMsgCall>();
  call->Return = common::Bytes{tag};
  return "{\"event\":\"" + event + "\",\"data\":" + binary::JSONString(call) + ",\"error\":\"\"}";
}

// Subscribing gets no reply: the listener's registration is what shows it.
void subscribeAndWait(WSClient& c, const std::string& event) {
  const size_t before = evsw().NumListenerEvents(c.Local());
  c.Send(subscribe(event));
  ASSERT_TRUE(Eventually([&] { return evsw().NumListenerEvents(c.Local()) > before; })) << event;
}

TEST(EventsTest, NewBlockIsPushedForEveryCommittedBlock) {
  WSClient c;
  ASSERT_TRUE(c.Connected());
  c.Send(subscribe("NewBlock"));
  uint64_t last = 0;
  for (int i = 0; i < 3; ++i) {
    std::string m = c.Recv();
    json j = json::parse(m, nullptr, false);
    ASSERT_TRUE(j.is_object()) << m;
    EXPECT_EQ(j.at("event"), "NewBlock");
    EXPECT_EQ(j.at("error"), "");
    const uint64_t h = j.at("data").at("header").at("height");
    if (last != 0) {
      EXPECT_EQ(h, last + 1);
    }
    last = h;
    auto stored = LiveNode::Get().Node().BlockStore()->LoadBlock(h);
    EXPECT_EQ(j.at("data"), json::parse(binary::JSONString(stored)));
  }
}

TEST(EventsTest, SubscriptionsAndUnsubscriptions) {
  WSClient c;
  ASSERT_TRUE(c.Connected());
  subscribeAndWait(c, "test/a");
  c.Send(subscribe("test/a"));  // again: still one delivery
  subscribeAndWait(c, "test/b");
  EXPECT_EQ(evsw().NumListeners("test/a"), 1u);
  fire("test/a", 1);
  EXPECT_EQ(c.Recv(), pushOf("test/a", 1));
  EXPECT_EQ(c.Recv(300ms), "");

  c.Send(unsubscribe("test/a"));
  ASSERT_TRUE(Eventually([&] { return evsw().NumListeners("test/a") == 0; }));
  fire("test/a", 2);
  fire("test/b", 3);
  EXPECT_EQ(c.Recv(), pushOf("test/b", 3));

  subscribeAndWait(c, "test/a");
  c.Send(unsubscribe(""));  // every event of this connection
  ASSERT_TRUE(Eventually([&] { return evsw().NumListenerEvents(c.Local()) == 0; }));
  fire("test/a", 4);
  fire("test/b", 5);
  EXPECT_EQ(c.Recv(300ms), "");
}

TEST(EventsTest, BadRequestsGetAnErrorReplyAndTheConnectionStays) {
  WSClient c;
  ASSERT_TRUE(c.Connected());
  c.Send("not json");
  json bad = json::parse(c.Recv(), nullptr, false);
  ASSERT_TRUE(bad.is_object());
  EXPECT_EQ(bad.at("event"), "");
  EXPECT_EQ(bad.at("data"), nullptr);
  EXPECT_EQ(bad.at("error").get<std::string>().rfind("Error unmarshaling data: ", 0), 0u) << bad;
  c.Send(R"({"type":"ping"})");
  EXPECT_EQ(c.Recv(), R"({"event":"","data":null,"error":"Unknown request type: ping"})");
  c.Send(R"({"type":5})");
  EXPECT_EQ(
      c.Recv(),
      R"({"event":"","data":null,"error":"Error unmarshaling data: json: cannot unmarshal number into field WSRequest.type of type string"})");
  subscribeAndWait(c, "test/c");
  fire("test/c", 6);
  EXPECT_EQ(c.Recv(), pushOf("test/c", 6));
}

TEST(EventsTest, TwoClientsAreTwoListenersNamedByTheirAddresses) {
  WSClient a, b;
  ASSERT_TRUE(a.Connected() && b.Connected());
  EXPECT_NE(a.Local(), b.Local());
  subscribeAndWait(a, "test/d");
  subscribeAndWait(b, "test/d");
  EXPECT_EQ(evsw().NumListeners("test/d"), 2u);
  EXPECT_EQ(evsw().NumListenerEvents(a.Local()), 1u);
  EXPECT_EQ(evsw().NumListenerEvents(b.Local()), 1u);
  fire("test/d", 7);
  EXPECT_EQ(a.Recv(), pushOf("test/d", 7));
  EXPECT_EQ(b.Recv(), pushOf("test/d", 7));

  // A client that closes takes its listener with it; the other one stays.
  a.Close();
  ASSERT_TRUE(Eventually([&] { return evsw().NumListenerEvents(a.Local()) == 0; }));
  // The request log has the connection once it has ended, as an answered upgrade.
  EXPECT_TRUE(Eventually([&] {
    return LogLines::Get().Has({"msg=\"Served RPC HTTP response\"", "url=/events", "status=200",
                                "remoteAddr=" + a.Local()});
  }));
  EXPECT_EQ(evsw().NumListeners("test/d"), 1u);
  fire("test/d", 8);
  EXPECT_EQ(b.Recv(), pushOf("test/d", 8));
}

TEST(EventsTest, AClientThatStopsReadingIsDroppedAtItsNextMessage) {
  WSClient c;
  ASSERT_TRUE(c.Connected());
  subscribeAndWait(c, "test/big");
  // Pushes of 1 MiB each: the socket's buffers fill, the writer blocks, the queue fills, and
  // the rest are lost.
  auto big = std::make_shared<::types::EventMsgCallTx>();
  big->Return = common::Bytes(512 << 10, 0xAB);
  for (int i = 0; i < 100; ++i) evsw().FireEvent("test/big", events::EventData(big));
  // Past the reader's 5-second check (on the node's clock), a client that says nothing stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(6000 / kClockScale)));
  EXPECT_EQ(evsw().NumListenerEvents(c.Local()), 1u);
  c.Send(unsubscribe("nothing"));
  EXPECT_TRUE(Eventually([&] { return evsw().NumListenerEvents(c.Local()) == 0; }));
  EXPECT_EQ(evsw().NumListeners("test/big"), 0u);
  EXPECT_FALSE(LogLines::Get().Has({"Failed to write response on websocket"}));
}

TEST(EventsTest, EveryOriginIsAcceptedAndMessagesAreBoundedAt4KiB) {
  WSClient c("https://elsewhere.example");
  ASSERT_TRUE(c.Connected());
  // The largest message read: a subscription whose name fills it.
  const std::string head = R"({"type":"subscribe","event":")";
  const std::string name(4096 - head.size() - 2, 'n');
  c.Send(head + name + "\"}");
  ASSERT_TRUE(Eventually([&] { return evsw().NumListeners(name) == 1; }));
  // One byte more ends the connection.
  c.Send(head + name + "n\"}");
  EXPECT_TRUE(Eventually([&] { return evsw().NumListenerEvents(c.Local()) == 0; }));
  EXPECT_EQ(c.Recv(), "<closed>");
}

}  // namespace
}  // namespace rpc::core
