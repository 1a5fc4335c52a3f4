// A fixed number of threads running posted jobs in order of arrival. The HTTP server runs its
// handlers here, off the I/O threads, since a handler may wait on the node's locks.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace server {

class WorkerPool {
 public:
  // REQUIRES: threads > 0.
  explicit WorkerPool(int threads);
  // Stop().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues job. The queue is bounded by its callers: the server posts at most one job per
  // open connection. After Stop the job runs on the calling thread.
  void Post(std::function<void()> job);
  // Runs the queued jobs to the end and joins the threads. Idempotent.
  void Stop();
  // Jobs queued or running.
  size_t Busy() const;

 private:
  void run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t running_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace server
