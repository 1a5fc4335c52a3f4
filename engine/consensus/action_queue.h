// ActionQueue: the consensus machine's one mailbox and timer queue.
//
// Producers hand an action over at once (Push) or for a moment on the process clock
// (PushAt); one consumer thread takes them with Wait in the order they became due. Nobody
// blocks but the consumer: the intake and the round actions queue while holding the
// consensus lock, and the consumer takes that lock in every action it runs, so a producer
// that waited for the consumer could deadlock with it. Neither a thread per hand-over nor a
// thread per sleep is needed.
//
// Every producer is bounded by the protocol (a timer per scheduling, a commit or finalize
// per height or per completed part set), so the queue needs no capacity.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "engine/common/clock.h"

namespace consensus {

template <class T>
class ActionQueue {
 public:
  using TimePoint = common::Clock::TimePoint;

  // Due at once, behind every action already due.
  void Push(T action) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return;
      promoteDue();  // timers already due were due before this action
      ready_.push_back(std::move(action));
    }
    cv_.notify_all();
  }

  // Due once the process clock reaches deadline; timers due at the same instant keep the
  // order they were queued in.
  void PushAt(TimePoint deadline, T action) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return;
      timers_.insert(timer{deadline, seq_++, std::move(action)});
    }
    cv_.notify_all();
  }

  // Blocks until an action is due and returns it; empty once Close was called (pending
  // actions are dropped then).
  std::optional<T> Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (closed_) return std::nullopt;
      promoteDue();
      if (!ready_.empty()) {
        T action = std::move(ready_.front());
        ready_.pop_front();
        return action;
      }
      if (timers_.empty()) {
        cv_.wait(lock);
      } else {
        common::GetClock().WaitUntil(cv_, lock, timers_.begin()->deadline);
      }
    }
  }

  // The action due now, if any; never blocks.
  std::optional<T> TryTake() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return std::nullopt;
    promoteDue();
    if (ready_.empty()) return std::nullopt;
    T action = std::move(ready_.front());
    ready_.pop_front();
    return action;
  }

  // Wakes the consumer; later pushes are dropped. Idempotent.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      ready_.clear();
      timers_.clear();
    }
    cv_.notify_all();
  }

  // Actions due now and timers still pending (tests and diagnostics).
  size_t ReadyCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ready_.size();
  }
  size_t TimerCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return timers_.size();
  }

 private:
  struct timer {
    TimePoint deadline;
    uint64_t seq;
    T action;
    bool operator<(const timer& o) const {
      return deadline < o.deadline || (deadline == o.deadline && seq < o.seq);
    }
  };

  // REQUIRES: mu_ held.
  void promoteDue() {
    if (timers_.empty()) return;
    TimePoint now = common::GetClock().Now();
    while (!timers_.empty() && timers_.begin()->deadline <= now) {
      auto node = timers_.extract(timers_.begin());
      ready_.push_back(std::move(node.value().action));
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> ready_;
  std::multiset<timer> timers_;
  uint64_t seq_ = 0;
  bool closed_ = false;
};

}  // namespace consensus
