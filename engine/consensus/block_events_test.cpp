#include "engine/consensus/block_events.h"

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/consensus/init.h"
#include "engine/events/event_switch.h"

namespace consensus {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<::types::Block> BlockAt(uint64_t height) {
  auto b = std::make_shared<::types::Block>();
  b->Header = std::make_shared<::types::Header>();
  b->Header->Height = height;
  return b;
}

bool WaitUntil(const std::function<bool()>& pred) {
  for (int i = 0; i < 5000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
  return pred();
}

// Listeners see each block's "NewBlock" before its transaction events, blocks in commit
// order, and a listener that throws costs only its own delivery.
TEST(NewBlockDispatcherTest, DeliversInCommitOrderAndSurvivesThrowingListeners) {
  Init();
  events::EventSwitch evsw;
  evsw.Start();
  std::mutex mu;
  std::vector<std::string> seen;
  evsw.AddListenerForEvent("rec", EventStringNewBlock, [&](const events::EventData& d) {
    auto b = std::any_cast<std::shared_ptr<::types::Block>>(d);
    std::scoped_lock lock(mu);
    seen.push_back("NewBlock " + std::to_string(b->Header->Height));
  });
  evsw.AddListenerForEvent("thrower", EventStringNewBlock, [](const events::EventData& d) {
    if (std::any_cast<std::shared_ptr<::types::Block>>(d)->Header->Height == 2) {
      throw std::runtime_error("listener failure");
    }
  });
  evsw.AddListenerForEvent("rec", "Acc/X/Input", [&](const events::EventData& d) {
    std::scoped_lock lock(mu);
    seen.push_back("Input " + std::any_cast<std::string>(d));
  });
  evsw.AddListenerForEvent("thrower2", "Acc/X/Input", [](const events::EventData& d) {
    if (std::any_cast<std::string>(d) == "1a") throw std::runtime_error("listener failure");
  });

  GuardedFireable guard;
  guard.SetInner(&evsw);
  NewBlockDispatcher dispatcher(&guard, BlockAt);
  for (uint64_t h = 1; h <= 3; ++h) {
    auto evc = std::make_unique<events::EventCache>(&guard);
    evc->FireEvent("Acc/X/Input", std::string(std::to_string(h) + "a"));
    evc->FireEvent("Acc/X/Input", std::string(std::to_string(h) + "b"));
    ASSERT_TRUE(dispatcher.Deliver(h, std::move(evc)));
  }
  // Queued before the thread starts: nothing is delivered out of order either way.
  dispatcher.Start();
  ASSERT_TRUE(WaitUntil([&] { return dispatcher.Delivered() == 3; }));
  std::scoped_lock lock(mu);
  // A throwing listener costs only its own call, so every record of "rec" is there.
  EXPECT_EQ(seen, (std::vector<std::string>{"NewBlock 1", "Input 1a", "Input 1b", "NewBlock 2",
                                            "Input 2a", "Input 2b", "NewBlock 3", "Input 3a",
                                            "Input 3b"}));
}

TEST(NewBlockDispatcherTest, AFullQueueHoldsTheCommitterUntilRoomOrStop) {
  Init();
  events::EventSwitch evsw;
  evsw.Start();
  std::mutex gate;
  gate.lock();  // the listener blocks until the test lets it go
  evsw.AddListenerForEvent("slow", EventStringNewBlock,
                           [&](const events::EventData&) { std::scoped_lock lock(gate); });
  GuardedFireable guard;
  guard.SetInner(&evsw);
  NewBlockDispatcher dispatcher(&guard, BlockAt, 1);
  dispatcher.Start();
  ASSERT_TRUE(dispatcher.Deliver(1, nullptr));  // taken by the thread, which blocks in it
  ASSERT_TRUE(WaitUntil([&] { return dispatcher.Delivered() == 0; }));
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(dispatcher.Deliver(2, nullptr));  // fills the one slot

  std::atomic<int> third{-1};
  std::thread committer([&] { third = dispatcher.Deliver(3, nullptr) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(third.load(), -1);  // waiting for room
  gate.unlock();
  committer.join();
  EXPECT_EQ(third.load(), 1);
  ASSERT_TRUE(WaitUntil([&] { return dispatcher.Delivered() == 3; }));

  gate.lock();
  ASSERT_TRUE(dispatcher.Deliver(4, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return dispatcher.Delivered() == 3; }));
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(dispatcher.Deliver(5, nullptr));
  std::thread blocked([&] { third = dispatcher.Deliver(6, nullptr) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  std::thread stopper([&] { dispatcher.Stop(); });  // joins once the listener returns
  std::this_thread::sleep_for(20ms);
  gate.unlock();
  blocked.join();
  stopper.join();
  EXPECT_EQ(third.load(), 0);  // gave up at stop
  EXPECT_FALSE(dispatcher.Deliver(7, nullptr));
}

}  // namespace
}  // namespace consensus
