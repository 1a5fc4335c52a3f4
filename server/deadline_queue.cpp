/*
 * Keeps callbacks in two indexes under one mutex: byTime_ tells the thread which deadline comes
 * first, and byId_ owns each callback along with its place in byTime_, so Cancel needs no search
 * by time. Add, Cancel and run() change both together. run() takes out what is due under the mutex
 * but calls it with the mutex released, so a callback may itself add or cancel.
 */
#include "server/deadline_queue.h"

#include <vector>

namespace server {

// thread_ is the last member declared, so run() starts only once the others are built.
DeadlineQueue::DeadlineQueue() : thread_([this] { run(); }) {}

DeadlineQueue::~DeadlineQueue() { Stop(); }

DeadlineQueue::Id DeadlineQueue::Add(TimePoint t, std::function<void()> f) {
  std::scoped_lock lock(mu_);
  Id id = nextId_++;
  auto it = byTime_.emplace(t, id);
  byId_.emplace(id, std::make_pair(it, std::move(f)));
  // Only an earlier first deadline changes what the thread waits for.
  if (it == byTime_.begin()) cv_.notify_one();
  return id;
}

bool DeadlineQueue::Cancel(Id id) {
  std::scoped_lock lock(mu_);
  auto it = byId_.find(id);
  if (it == byId_.end()) return false;
  byTime_.erase(it->second.first);
  byId_.erase(it);
  return true;
}

void DeadlineQueue::Stop() {
  {
    std::scoped_lock lock(mu_);
    if (stop_) return;
    stop_ = true;
    cv_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

size_t DeadlineQueue::Pending() const {
  std::scoped_lock lock(mu_);
  return byId_.size();
}

void DeadlineQueue::run() {
  std::unique_lock lock(mu_);
  std::vector<std::function<void()>> due;
  while (!stop_) {
    if (byTime_.empty()) {
      cv_.wait(lock);
      continue;
    }
    TimePoint first = byTime_.begin()->first;
    if (common::GetClock().Now() < first) {
      common::GetClock().WaitUntil(cv_, lock, first);
      continue;
    }
    TimePoint now = common::GetClock().Now();
    while (!byTime_.empty() && byTime_.begin()->first <= now) {
      auto it = byId_.find(byTime_.begin()->second);
      due.push_back(std::move(it->second.second));
      byId_.erase(it);
      byTime_.erase(byTime_.begin());
    }
    lock.unlock();
    for (auto& f : due) f();
    due.clear();
    lock.lock();
  }
}

}  // namespace server
