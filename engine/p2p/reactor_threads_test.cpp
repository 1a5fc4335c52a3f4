#include "engine/p2p/reactor_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <thread>

namespace p2p {
namespace {

TEST(ReactorThreadsTest, JoinAllWaitsForEveryThreadThenStartsNoMore) {
  ReactorThreads g;
  std::atomic<bool> go{false};
  std::atomic<int> ended{0};
  // Threads that end early are reaped by later starts; the last ones are still running.
  for (int i = 0; i < 20; ++i) {
    g.Spawn([&, i] {
      while (i >= 10 && !go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ended.fetch_add(1);
    });
  }
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    go.store(true);
  });
  g.JoinAll();
  EXPECT_EQ(ended.load(), 20);
  releaser.join();

  g.Spawn([&] { ended.fetch_add(1); });
  g.JoinAll();
  EXPECT_EQ(ended.load(), 20);
}

TEST(ReactorThreadsTest, DestructionJoinsWhatIsLeft) {
  std::atomic<int> ended{0};
  {
    ReactorThreads g;
    for (int i = 0; i < 3; ++i) {
      g.Spawn([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ended.fetch_add(1);
      });
    }
  }
  EXPECT_EQ(ended.load(), 3);
}

// A peer thread that stops its reactor ends up in JoinAll itself: it must not wait for itself.
TEST(ReactorThreadsTest, OneOfItsThreadsMayJoinTheGroup) {
  // Kept to the end of the process: the detached caller still touches it after JoinAll
  // returns.
  static std::deque<ReactorThreads> groups;
  ReactorThreads* g = &groups.emplace_back();
  std::atomic<bool> otherEnded{false};
  g->Spawn([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    otherEnded.store(true);
  });
  auto joined = std::make_shared<std::promise<bool>>();
  g->Spawn([g, &otherEnded, joined] {
    g->JoinAll();
    joined->set_value(otherEnded.load());
  });
  auto f = joined->get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(f.get()) << "JoinAll returned before the other thread ended";
}

}  // namespace
}  // namespace p2p
