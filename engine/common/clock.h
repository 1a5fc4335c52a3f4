// Clock: the one source of time for every timer, sleep and timeout of the node.
//
// Code that waits never reads std::chrono::steady_clock or sleeps on its own: it asks
// GetClock(). Three clocks exist:
//   - the real clock (the default);
//   - a scaled real clock, chosen by a test program through the environment variable
//     KELVODB_CLOCK_SCALE (a factor > 0: "20" makes 13 s of protocol time pass in 0.65 s);
//   - FakeClock, which stands still until a unit test advances it by hand.
//
// Monotonic instants (TimePoint) and wall times (common::Time) come from the same clock, so
// on a scaled or fake clock both move together: a round that is "13 s after the commit" in
// wall time is also 13 s of timer time. Time::Now() reads GetClock().WallNow().
//
// A TimePoint is only meaningful against the clock that produced it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "engine/common/time.h"

namespace common {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // A monotonic reading: never goes back.
  virtual TimePoint Now() const = 0;
  // The wall time now, shown in the process's local zone.
  virtual Time WallNow() const = 0;

  // Blocks on cv, whose lock the caller holds, until notified or until this clock reaches
  // deadline. Like std::condition_variable::wait_until it may wake spuriously; the caller
  // rechecks its condition. Returns timeout once the deadline has passed on this clock.
  virtual std::cv_status WaitUntil(std::condition_variable& cv,
                                   std::unique_lock<std::mutex>& lock,
                                   TimePoint deadline) const = 0;

  // As WaitUntil, looping until pred() holds (true) or the deadline passes (pred's value).
  template <class Pred>
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline, Pred pred) const {
    while (!pred()) {
      if (WaitUntil(cv, lock, deadline) == std::cv_status::timeout) return pred();
    }
    return true;
  }

  // Sleeps for d (or until the instant t) of this clock's time.
  void SleepFor(Duration d) const;
  void SleepUntil(TimePoint t) const;
};

// The process's clock. On first use it is the real clock, or a scaled one when
// KELVODB_CLOCK_SCALE holds a factor other than 1.
Clock& GetClock();

// Replaces the process's clock (tests). The clock must outlive every use; no thread may be
// waiting on the previous one. Pass nullptr to go back to the clock chosen at start.
void SetClock(Clock* c);

// The plain steady and realtime clocks.
Clock& RealClock();

// Real time sped up (factor > 1) or slowed down (factor < 1) from the moment of creation.
class ScaledClock final : public Clock {
 public:
  // REQUIRES: factor > 0.
  explicit ScaledClock(double factor);
  TimePoint Now() const override;
  Time WallNow() const override;
  std::cv_status WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           TimePoint deadline) const override;
  double Factor() const { return factor_; }

 private:
  std::chrono::steady_clock::time_point realStart_;
  int64_t wallStartNs_;
  double factor_;
};

// Stands still until Advance or Set moves it; every waiter whose deadline has come then wakes.
// Starts at the real clock's readings of the moment it is made.
class FakeClock final : public Clock {
 public:
  FakeClock();
  TimePoint Now() const override;
  Time WallNow() const override;
  std::cv_status WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           TimePoint deadline) const override;

  // Moves time forward by d and wakes the waiters. REQUIRES: d >= 0.
  void Advance(Duration d);
  // Moves time forward until the earliest deadline anyone waits for, if there is one that
  // lies ahead; returns whether it moved. Handy to drive a timer without knowing its period.
  bool AdvanceToNextDeadline();
  // Threads blocked in WaitUntil right now.
  size_t Waiters() const;

 private:
  struct Entry {
    std::condition_variable* cv;
    TimePoint deadline;
  };
  void wakeAll();

  mutable std::mutex mu_;  // guards elapsed_ and waiters_
  TimePoint start_;
  int64_t wallStartNs_;
  Duration elapsed_{};
  mutable std::vector<Entry> waiters_;
};

// Installs a clock for the life of a scope (tests).
class ScopedClock {
 public:
  explicit ScopedClock(Clock* c) { SetClock(c); }
  ~ScopedClock() { SetClock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace common
