/*
 * Runs posted jobs on a fixed set of threads, which take them in order from one queue and sleep on
 * a condition variable while it is empty. Stop lets the workers drain the queue before it joins
 * them; a job posted after that runs on the posting thread.
 */
#include "server/worker_pool.h"

namespace server {

WorkerPool::WorkerPool(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Post(std::function<void()> job) {
  {
    std::scoped_lock lock(mu_);
    if (!stop_) {
      jobs_.push_back(std::move(job));
      cv_.notify_one();
      return;
    }
  }
  // Outside the lock, so that the job may call Post itself.
  job();
}

void WorkerPool::Stop() {
  {
    std::scoped_lock lock(mu_);
    // Joining a thread twice would throw, so the destructor does nothing after an explicit Stop.
    if (stop_) return;
    stop_ = true;
    cv_.notify_all();
  }
  for (std::thread& t : threads_) t.join();
}

size_t WorkerPool::Busy() const {
  std::scoped_lock lock(mu_);
  return jobs_.size() + running_;
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping and drained
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    job();
    job = nullptr;  // release what it captured before taking the lock again
    lock.lock();
    --running_;
  }
}

}  // namespace server
