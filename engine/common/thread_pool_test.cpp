#include "engine/common/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace common {
namespace {

// Every task runs once, on the pool's threads, a throwing one included; the pool grows on
// demand and runs what was queued before it is destroyed.
TEST(ThreadPoolTest, RunsEveryTaskOnItsThreadsAndDrainsOnDestruction) {
  std::atomic<int> ran{0};
  std::mutex mu;
  std::set<std::thread::id> ids;
  {
    ThreadPool pool(2);
    EXPECT_EQ(pool.Size(), 2u);
    pool.Grow(4);
    pool.Grow(3);
    EXPECT_EQ(pool.Size(), 4u);
    pool.Submit([] { throw std::runtime_error("dropped"); });
    for (int i = 0; i < 1000; ++i) {
      pool.Submit([&] {
        ++ran;
        std::scoped_lock lock(mu);
        ids.insert(std::this_thread::get_id());
      });
    }
  }
  EXPECT_EQ(ran, 1000);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
  EXPECT_LE(ids.size(), 4u);
}

}  // namespace
}  // namespace common
