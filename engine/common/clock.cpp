/*
 * Supplies the process-wide clock and the kinds of clock behind it. GetClock returns the installed
 * override if there is one, else a clock picked once from the environment. The real clock passes
 * through to the system, ScaledClock multiplies the real time since its construction, and
 * FakeClock adds a hand-moved offset to a fixed start. Sleeping is built on the virtual WaitUntil,
 * so a thread sleeping on a FakeClock is registered as a waiter and stays blocked until the offset
 * reaches its deadline.
 */
#include "engine/common/clock.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>

#include "engine/common/error.h"

namespace common {

namespace {

using Steady = std::chrono::steady_clock;

int64_t RealWallNs() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class Real final : public Clock {
 public:
  TimePoint Now() const override { return Steady::now(); }
  Time WallNow() const override { return Time::FromUnixNano(RealWallNs()).InLocal(); }
  std::cv_status WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           TimePoint deadline) const override {
    return cv.wait_until(lock, deadline);
  }
};

// The clock chosen at start: real, or scaled through the environment.
Clock& StartClock() {
  // The static's initializer runs once, even with concurrent first callers, so later changes to
  // the environment have no effect.
  static Clock* c = [] () -> Clock* {
    const char* s = std::getenv("KELVODB_CLOCK_SCALE");
    if (s != nullptr && *s != '\0') {
      char* end = nullptr;
      double f = std::strtod(s, &end);
      // Rejects text with no number, trailing characters as in "20x", and values that are not
      // finite; !(f > 0) also catches NaN, which f <= 0 would let through.
      if (end == s || *end != '\0' || !(f > 0) || !std::isfinite(f)) {
        Panicf("KELVODB_CLOCK_SCALE must be a positive number, not %s", s);
      }
      if (f != 1.0) return new ScaledClock(f);  // lives as long as the process
    }
    return &RealClock();
  }();
  return *c;
}

// Null means no override. The release store pairs with GetClock's acquire load, so a thread that
// sees the pointer also sees the constructed clock.
std::atomic<Clock*> g_override{nullptr};

}  // namespace

void Clock::SleepFor(Duration d) const { SleepUntil(Now() + d); }

void Clock::SleepUntil(TimePoint t) const {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  // Nobody notifies this private cv except a FakeClock, but waits may still wake early, hence the
  // loop until timeout.
  while (WaitUntil(cv, lock, t) != std::cv_status::timeout) {
  }
}

Clock& RealClock() {
  static Real real;
  return real;
}

Clock& GetClock() {
  Clock* c = g_override.load(std::memory_order_acquire);
  return c != nullptr ? *c : StartClock();
}

void SetClock(Clock* c) { g_override.store(c, std::memory_order_release); }

Time Time::Now() { return GetClock().WallNow(); }

// ---- ScaledClock

ScaledClock::ScaledClock(double factor)
    : realStart_(Steady::now()), wallStartNs_(RealWallNs()), factor_(factor) {
  if (!(factor > 0) || !std::isfinite(factor)) Panicf("ScaledClock: factor must be positive");
}

// With factor 20, 50 ms of real time after construction reads as realStart_ + 1 s.
Clock::TimePoint ScaledClock::Now() const {
  auto real = Steady::now() - realStart_;
  return realStart_ + std::chrono::duration_cast<Duration>(real * factor_);
}

// Wall time is derived from steady time, so setting the system's realtime clock after construction
// does not shift it.
Time ScaledClock::WallNow() const {
  auto real = std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - realStart_);
  return Time::FromUnixNano(wallStartNs_ + static_cast<int64_t>(real.count() * factor_))
      .InLocal();
}

std::cv_status ScaledClock::WaitUntil(std::condition_variable& cv,
                                      std::unique_lock<std::mutex>& lock,
                                      TimePoint deadline) const {
  // Instants this clock has not reached map back onto the real timeline.
  auto ahead = deadline - realStart_;
  // With factor 20, a deadline 10 s after realStart_ becomes a real wait until 500 ms after it.
  auto real = realStart_ + std::chrono::duration_cast<Duration>(ahead / factor_);
  if (cv.wait_until(lock, real) == std::cv_status::timeout || Now() >= deadline) {
    // Rounding in the division can end the real wait just short of the scaled deadline; reporting
    // no_timeout then makes the caller wait again instead of giving up early.
    return Now() >= deadline ? std::cv_status::timeout : std::cv_status::no_timeout;
  }
  return std::cv_status::no_timeout;
}

// ---- FakeClock

FakeClock::FakeClock() : start_(Steady::now()), wallStartNs_(RealWallNs()) {}

Clock::TimePoint FakeClock::Now() const {
  std::lock_guard<std::mutex> g(mu_);
  return start_ + elapsed_;
}

Time FakeClock::WallNow() const {
  std::lock_guard<std::mutex> g(mu_);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed_).count();
  return Time::FromUnixNano(wallStartNs_ + ns).InLocal();
}

std::cv_status FakeClock::WaitUntil(std::condition_variable& cv,
                                    std::unique_lock<std::mutex>& lock,
                                    TimePoint deadline) const {
  {
    // mu_ is taken while the caller's lock is held, and released before blocking so that Advance
    // can get in.
    std::lock_guard<std::mutex> g(mu_);
    if (start_ + elapsed_ >= deadline) return std::cv_status::timeout;
    waiters_.push_back(Entry{&cv, deadline});
  }
  // Advance notifies without the caller's lock, so a notification can fall between our
  // check and the wait; the short real-time poll bounds what such a miss costs.
  cv.wait_for(lock, std::chrono::milliseconds(2));
  std::lock_guard<std::mutex> g(mu_);
  // Two threads may share a cv and deadline; their entries are interchangeable, so each erases
  // just one.
  auto it = std::find_if(waiters_.begin(), waiters_.end(),
                         [&](const Entry& e) { return e.cv == &cv && e.deadline == deadline; });
  if (it != waiters_.end()) waiters_.erase(it);
  return start_ + elapsed_ >= deadline ? std::cv_status::timeout : std::cv_status::no_timeout;
}

void FakeClock::Advance(Duration d) {
  if (d < Duration::zero()) Panicf("FakeClock: time cannot go back");
  std::lock_guard<std::mutex> g(mu_);
  elapsed_ += d;
  wakeAll();
}

bool FakeClock::AdvanceToNextDeadline() {
  std::lock_guard<std::mutex> g(mu_);
  TimePoint now = start_ + elapsed_;
  bool found = false;
  TimePoint next{};
  for (const Entry& e : waiters_) {
    // Deadlines already reached are skipped: at 4 s with waiters for 3 s, 6 s and 9 s, time moves
    // to 6 s.
    if (e.deadline > now && (!found || e.deadline < next)) {
      next = e.deadline;
      found = true;
    }
  }
  if (!found) return false;
  elapsed_ += next - now;
  wakeAll();
  return true;
}

size_t FakeClock::Waiters() const {
  std::lock_guard<std::mutex> g(mu_);
  return waiters_.size();
}

// A waiter unregisters under mu_ before it returns, so every cv listed here is alive.
void FakeClock::wakeAll() {
  // The caller must already hold mu_, which is not recursive; calling the public Now() here would
  // lock it twice.
  TimePoint now = start_ + elapsed_;
  for (const Entry& e : waiters_) {
    if (e.deadline <= now) e.cv->notify_all();
  }
}

}  // namespace common
