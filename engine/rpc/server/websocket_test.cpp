// The event connection on a fake socket and the fake clock: pushes that find no room, the
// reader's 5-second check, and subscriptions that race the stop.
#include "engine/rpc/server/websocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "engine/common/clock.h"
#include "engine/events/event_switch.h"
#include "engine/rpc/server/rpc_test_util.h"
#include "engine/types/events.h"

namespace rpc::server {
namespace {

using namespace std::chrono_literals;
using testing::FakeWebSocket;
using testing::LogLines;

// Polls (real time) until cond holds; false after 10 s.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

events::EventData callEvent() {
  return events::EventData(std::make_shared<::types::EventMsgCall>());
}

class WSConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogLines::Get().Install();
    LogLines::Get().Clear();
    evsw_->Start();
    conn_ = std::make_shared<WSConnection>(ws_);
    runner_ = std::thread([this] {
      conn_->Start(evsw_);
      ended_ = true;
    });
  }
  void TearDown() override {
    ws_->Close();
    runner_.join();
  }
  void subscribe(const std::string& event) {
    ws_->Deliver(R"({"type":"subscribe","event":")" + event + "\"}");
    ASSERT_TRUE(eventually([&] { return evsw_->NumListeners(event) == 1; }));
  }
  // A request that changes nothing and is not answered.
  void nudge() { ws_->Deliver(R"({"type":"unsubscribe","event":"nothing"})"); }
  // Holds the writer inside its first send, then fills the queue.
  void fillQueue() {
    ws_->Hold();
    evsw_->FireEvent("ev", callEvent());
    ASSERT_TRUE(eventually([&] { return ws_->Entered() == 1; }));
    for (size_t i = 0; i < kWSWriteChanCapacity; ++i) evsw_->FireEvent("ev", callEvent());
    ASSERT_EQ(conn_->FailedSends(), 0u);
  }

  common::FakeClock clock_;
  common::ScopedClock scoped_{&clock_};
  std::shared_ptr<events::EventSwitch> evsw_ = std::make_shared<events::EventSwitch>();
  std::shared_ptr<FakeWebSocket> ws_ = std::make_shared<FakeWebSocket>();
  std::shared_ptr<WSConnection> conn_;
  std::thread runner_;
  std::atomic<bool> ended_{false};
};

TEST_F(WSConnectionTest, MoreThanTenLostPushesDropTheClientAtItsNextMessageAfterTheTick) {
  subscribe("ev");
  fillQueue();
  for (int i = 0; i < 11; ++i) evsw_->FireEvent("ev", callEvent());
  EXPECT_EQ(conn_->FailedSends(), 11u);

  // Before the tick a message changes nothing.
  nudge();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ended_);
  // After it, a client that sends nothing is never looked at.
  clock_.Advance(5s);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ended_);
  EXPECT_EQ(evsw_->NumListenerEvents(conn_->ID()), 1u);

  nudge();
  ASSERT_TRUE(eventually([&] { return ended_.load(); }));
  EXPECT_EQ(evsw_->NumListenerEvents(conn_->ID()), 0u);
  EXPECT_EQ(evsw_->NumListeners("ev"), 0u);
  EXPECT_TRUE(ws_->Closed());
  // The stop released the held send without a complaint about it.
  EXPECT_FALSE(LogLines::Get().Has({"Failed to write response on websocket"}));
}

TEST_F(WSConnectionTest, APushThatFindsRoomClearsTheCount) {
  subscribe("ev");
  fillQueue();
  for (int i = 0; i < 11; ++i) evsw_->FireEvent("ev", callEvent());
  ws_->Release(1);  // one send completes; the writer takes the next and is held again
  ASSERT_TRUE(eventually([&] { return ws_->Entered() == 2; }));
  evsw_->FireEvent("ev", callEvent());
  EXPECT_EQ(conn_->FailedSends(), 0u);
  clock_.Advance(5s);
  nudge();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ended_);
  EXPECT_EQ(evsw_->NumListenerEvents(conn_->ID()), 1u);
}

TEST_F(WSConnectionTest, ASubscriptionHandledAfterTheStopLeavesNoListener) {
  subscribe("first");
  // The writer stops the connection while the reader holds a subscribe it has not handled.
  ws_->SetBeforeReturn([this] { conn_->Stop(); });
  ws_->Deliver(R"({"type":"subscribe","event":"late"})");
  ASSERT_TRUE(eventually([&] { return ended_.load(); }));
  EXPECT_EQ(evsw_->NumListenerEvents(conn_->ID()), 0u);
  EXPECT_EQ(evsw_->NumListeners("late"), 0u);
  EXPECT_EQ(evsw_->NumListeners("first"), 0u);
}

TEST_F(WSConnectionTest, DataWithoutAJSONFormLosesOnlyThatPush) {
  subscribe("ev");
  evsw_->FireEvent("ev", events::EventData(std::make_shared<int>(7)));
  evsw_->FireEvent("ev", callEvent());
  ASSERT_TRUE(eventually([&] { return ws_->Sent().size() == 1; }));
  EXPECT_EQ(ws_->Sent()[0].rfind(R"({"event":"ev","data":{"call_data":null,)", 0), 0u)
      << ws_->Sent()[0];
  EXPECT_TRUE(LogLines::Get().Has({"lvl=eror", "msg=\"Failed to marshal WSResponse to JSON\""}));
  EXPECT_FALSE(ended_);
}

TEST_F(WSConnectionTest, SubscriptionsPerConnectionAreBounded) {
  for (size_t i = 0; i < kWSMaxSubscriptions; ++i) {
    ws_->Deliver(R"({"type":"subscribe","event":"e)" + std::to_string(i) + "\"}");
  }
  ASSERT_TRUE(
      eventually([&] { return evsw_->NumListenerEvents(conn_->ID()) == kWSMaxSubscriptions; }));
  ws_->Deliver(R"({"type":"subscribe","event":"one-more"})");
  ASSERT_TRUE(eventually([&] { return ws_->Sent().size() == 1; }));
  EXPECT_EQ(ws_->Sent()[0],
            R"({"event":"","data":null,"error":"Too many subscriptions: at most 1000 events"})");
  // Subscribing again to a name already held, or after an unsubscription, is fine.
  ws_->Deliver(R"({"type":"subscribe","event":"e0"})");
  ws_->Deliver(R"({"type":"unsubscribe","event":"e1"})");
  ws_->Deliver(R"({"type":"subscribe","event":"one-more"})");
  ASSERT_TRUE(eventually([&] { return evsw_->NumListeners("one-more") == 1; }));
  EXPECT_EQ(ws_->Sent().size(), 1u);
  EXPECT_EQ(evsw_->NumListenerEvents(conn_->ID()), kWSMaxSubscriptions);
}

}  // namespace
}  // namespace rpc::server
