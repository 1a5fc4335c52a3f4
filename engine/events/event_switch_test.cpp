#include "engine/events/event_switch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/common/error.h"

namespace events {
namespace {

using namespace std::chrono_literals;

class EventSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(evsw.Start()); }

  // A callback that counts its calls into *n.
  static EventCallback Count(std::atomic<int>* n) {
    return [n](const EventData&) { ++*n; };
  }

  EventSwitch evsw;
};

TEST_F(EventSwitchTest, RegistrationsAndRemoval) {
  evsw.FireEvent("nobody", 1);  // no cell: nothing happens
  EXPECT_EQ(evsw.NumCells(), 0u);

  std::atomic<int> a{0}, b{0}, first{0}, latest{0};
  evsw.AddListenerForEvent("L", "A", Count(&a));
  evsw.AddListenerForEvent("L", "B", Count(&b));
  evsw.AddListenerForEvent("M", "A", Count(&first));
  evsw.AddListenerForEvent("M", "A", Count(&latest));  // replaces M's first callback
  EXPECT_EQ(evsw.NumListeners("A"), 2u);
  evsw.FireEvent("A", 1);
  evsw.FireEvent("B", 1);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(latest, 1);

  evsw.RemoveListener("L");
  evsw.FireEvent("A", 1);
  evsw.FireEvent("B", 1);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(latest, 2);
  EXPECT_EQ(evsw.NumListeners("B"), 0u);  // L was its only listener: the cell is gone
  EXPECT_EQ(evsw.NumCells(), 1u);

  evsw.AddListenerForEvent("M", "B", Count(&b));
  evsw.RemoveListenerForEvent("A", "M");  // M keeps B
  evsw.FireEvent("A", 1);
  evsw.FireEvent("B", 1);
  EXPECT_EQ(latest, 2);
  EXPECT_EQ(b, 2);
  evsw.RemoveListener("M");
  evsw.RemoveListener("M");  // unknown now: nothing
  EXPECT_EQ(evsw.NumCells(), 0u);
}

// A client that subscribes and unsubscribes in a loop on one session must not grow the
// switch's bookkeeping.
TEST_F(EventSwitchTest, SubscribeUnsubscribeChurnStaysBounded) {
  std::atomic<int> n{0};
  evsw.AddListenerForEvent("ws", "NewBlock", Count(&n));
  for (int i = 0; i < 10000; ++i) {
    std::string ev = "Acc/";
    ev += std::to_string(i % 7);
    evsw.AddListenerForEvent("ws", ev, Count(&n));
    evsw.AddListenerForEvent("ws", ev, Count(&n));
    evsw.RemoveListenerForEvent(ev, "ws");
  }
  EXPECT_EQ(evsw.NumListenerEvents("ws"), 1u);
  EXPECT_EQ(evsw.NumCells(), 1u);
  evsw.RemoveListener("ws");
  EXPECT_EQ(evsw.NumListenerEvents("ws"), 0u);
  EXPECT_EQ(evsw.NumCells(), 0u);
}

TEST_F(EventSwitchTest, EveryCallbackSeesTheSameData) {
  auto payload = std::make_shared<std::string>("block");
  std::vector<const std::string*> seen(3);
  for (int i = 0; i < 3; ++i) {
    std::string id = "L";
    id += std::to_string(i);
    evsw.AddListenerForEvent(id, "NewBlock", [&seen, i](const EventData& d) {
      seen[i] = std::any_cast<std::shared_ptr<std::string>>(d).get();
    });
  }
  evsw.FireEvent("NewBlock", payload);
  for (auto* p : seen) EXPECT_EQ(p, payload.get());
}

TEST_F(EventSwitchTest, StartStopAreIdempotentAndStopForgetsEverything) {
  EXPECT_FALSE(evsw.Start());
  std::atomic<int> n{0};
  evsw.AddListenerForEvent("L", "A", Count(&n));
  EXPECT_TRUE(evsw.Stop());
  EXPECT_FALSE(evsw.Stop());
  EXPECT_FALSE(evsw.IsRunning());
  evsw.FireEvent("A", 1);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(evsw.NumCells(), 0u);
  EXPECT_TRUE(evsw.Start());
}

TEST_F(EventSwitchTest, CallbacksMayRegisterRemoveAndFireFromInside) {
  // Removing itself: called once, no deadlock.
  std::atomic<int> self{0};
  evsw.AddListenerForEvent("self", "A", [&](const EventData&) {
    ++self;
    evsw.RemoveListener("self");
  });
  evsw.FireEvent("A", 1);
  evsw.FireEvent("A", 1);
  EXPECT_EQ(self, 1);

  // Adding a listener for the event being delivered: it joins from the next firing.
  std::atomic<int> added{0};
  bool once = false;
  evsw.AddListenerForEvent("adder", "B", [&](const EventData&) {
    if (!std::exchange(once, true)) evsw.AddListenerForEvent("late", "B", Count(&added));
  });
  evsw.FireEvent("B", 1);
  EXPECT_EQ(added, 0);
  evsw.FireEvent("B", 1);
  EXPECT_EQ(added, 1);

  // Firing the same event again from its own callback.
  std::atomic<int> depth{0};
  evsw.AddListenerForEvent("rec", "C", [&](const EventData& d) {
    int left = std::any_cast<int>(d);
    ++depth;
    if (left > 0) evsw.FireEvent("C", left - 1);
  });
  evsw.FireEvent("C", 3);
  EXPECT_EQ(depth, 4);
}

// Two deliveries on two threads, each removing the other's listener from inside: waiting in
// place would deadlock; the waits run when each delivery ends.
TEST_F(EventSwitchTest, MutualRemovalFromInsideDeliveriesDoesNotDeadlock) {
  std::atomic<int> inside{0}, calls{0};
  auto rendezvous = [&] {
    ++inside;
    while (inside.load() < 2) std::this_thread::yield();
  };
  evsw.AddListenerForEvent("one", "E1", [&](const EventData&) {
    ++calls;
    rendezvous();
    evsw.RemoveListener("two");
  });
  evsw.AddListenerForEvent("two", "E2", [&](const EventData&) {
    ++calls;
    rendezvous();
    evsw.RemoveListener("one");
  });
  std::thread t1([&] { evsw.FireEvent("E1", 1); });
  std::thread t2([&] { evsw.FireEvent("E2", 1); });
  t1.join();
  t2.join();
  evsw.FireEvent("E1", 1);
  evsw.FireEvent("E2", 1);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(evsw.NumCells(), 0u);
}

// Listeners registered after a throwing one still get the event; each failure is reported
// with its listener and event, whatever was thrown.
TEST_F(EventSwitchTest, ThrowingCallbacksCostOnlyTheirOwnCall) {
  struct Failure {
    std::string listener, event, what;
    bool operator==(const Failure&) const = default;
  };
  std::vector<Failure> failures;
  SetListenerFailureHandler([&](std::string_view l, std::string_view e, std::string_view w) {
    failures.push_back({std::string(l), std::string(e), std::string(w)});
  });
  struct PutBack {
    ~PutBack() { SetListenerFailureHandler(nullptr); }
  } putBack;

  std::atomic<int> n{0};
  evsw.AddListenerForEvent("panics", "A", [](const EventData&) { throw common::Panic("boom"); });
  evsw.AddListenerForEvent("good", "A", Count(&n));
  evsw.AddListenerForEvent("throws 7", "A", [](const EventData&) { throw 7; });
  evsw.AddListenerForEvent("good too", "A", Count(&n));
  EXPECT_NO_THROW(evsw.FireEvent("A", 1));
  EXPECT_EQ(n, 2);
  EXPECT_EQ(failures, (std::vector<Failure>{{"panics", "A", "boom"},
                                            {"throws 7", "A", "unknown exception"}}));

  // The calls that threw are over: removal does not wait for them.
  evsw.RemoveListener("panics");
  evsw.RemoveListener("throws 7");
  evsw.FireEvent("A", 1);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(failures.size(), 2u);
}

// Firing threads hammer two events while other threads register, fire and remove their own
// listeners on the same events, so the cells empty and refill all the time.
//  - A listener registered before its own thread fires must be called (no lost
//    registration, also when the last other listener of the cell is being removed).
//  - Once RemoveListener returned, its callback is neither running nor called again.
TEST_F(EventSwitchTest, ConcurrentFiringAndRegistration) {
  constexpr int kFirers = 3, kChurners = 4, kRounds = 400;
  struct Probe {
    std::atomic<int> calls{0};
    std::atomic<int> running{0};
    std::atomic<bool> freed{false};
  };
  std::atomic<int> lost{0}, lateCalls{0}, stillRunning{0};
  std::atomic<bool> stop{false};

  std::vector<std::thread> firers;
  for (int f = 0; f < kFirers; ++f) {
    firers.emplace_back([&, f] {
      const std::string events[] = {"E0", "E1"};
      for (int i = 0; !stop.load(); ++i) evsw.FireEvent(events[(i + f) % 2], i);
    });
  }
  std::vector<std::thread> churners;
  for (int c = 0; c < kChurners; ++c) {
    churners.emplace_back([&, c] {
      for (int k = 0; k < kRounds; ++k) {
        auto probe = std::make_shared<Probe>();
        std::string id = std::to_string(c);
        id += '-';
        id += std::to_string(k);
        std::string event = (k % 2) ? "E1" : "E0";
        evsw.AddListenerForEvent(id, event, [probe, &lateCalls](const EventData&) {
          ++probe->running;
          if (probe->freed.load()) ++lateCalls;
          std::this_thread::sleep_for(std::chrono::microseconds(20));
          ++probe->calls;
          --probe->running;
        });
        evsw.FireEvent(event, -1);
        if (probe->calls.load() == 0) ++lost;
        evsw.RemoveListener(id);
        if (probe->running.load() != 0) ++stillRunning;
        probe->freed.store(true);
      }
    });
  }
  for (auto& t : churners) t.join();
  stop = true;
  for (auto& t : firers) t.join();

  EXPECT_EQ(lost, 0);
  EXPECT_EQ(stillRunning, 0);
  EXPECT_EQ(lateCalls, 0);
  EXPECT_EQ(evsw.NumCells(), 0u);
}

}  // namespace
}  // namespace events
