// A set of threads that run submitted tasks, first submitted first started.
//
// For work that one caller splits across cores and waits for itself (block execution's
// signature checks): the pool knows nothing of the tasks' progress, so a caller that needs to
// know when its tasks are done counts them itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace common {

class ThreadPool {
 public:
  // A pool of `threads` threads (none for 0).
  explicit ThreadPool(size_t threads) { Grow(threads); }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Runs the tasks already submitted, then joins the threads.
  ~ThreadPool() {
    {
      std::scoped_lock lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Queues task for the next free thread. REQUIRES: task does not throw (an exception that
  // leaves it is dropped).
  void Submit(std::function<void()> task) {
    {
      std::scoped_lock lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

  // Starts threads until the pool has at least `threads`.
  void Grow(size_t threads) {
    std::scoped_lock lock(mu_);
    while (threads_.size() < threads) threads_.emplace_back([this] { run(); });
  }

  size_t Size() const {
    std::scoped_lock lock(mu_);
    return threads_.size();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      try {
        task();
      } catch (...) {
        // A pool thread outlives its tasks; the task's owner learns of its failure its own way.
      }
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;         // guarded by mu_
};

}  // namespace common
