#include "engine/common/throttle_timer.h"

#include "engine/common/error.h"

namespace common {

using SteadyClock = std::chrono::steady_clock;  // instants read from GetClock()

ThrottleTimer::ThrottleTimer(std::string name, Duration dur) : Name(std::move(name)), dur_(dur) {
  if (dur_ <= Duration::zero()) Panicf("ThrottleTimer %s: period must be positive", Name.c_str());
  thread_ = std::thread(&ThrottleTimer::timerRoutine, this);
}

ThrottleTimer::~ThrottleTimer() { Stop(); }

std::unique_ptr<ThrottleTimer> NewThrottleTimer(std::string name, ThrottleTimer::Duration dur) {
  return std::make_unique<ThrottleTimer>(std::move(name), dur);
}

void ThrottleTimer::Set() {
  uint32_t expected = 0;
  if (!isSet_.compare_exchange_strong(expected, 1)) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (quit_) return;
  deadline_ = GetClock().Now() + dur_;
  cv_.notify_one();
}

bool ThrottleTimer::Stop() {
  std::thread t;
  bool pending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending = !quit_ && deadline_.has_value();
    quit_ = true;
    deadline_.reset();
    t = std::move(thread_);
    cv_.notify_one();
  }
  if (t.joinable()) t.join();
  return pending;
}

void ThrottleTimer::timerRoutine() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (quit_) return;
    if (!deadline_) {
      cv_.wait(lock);
      continue;
    }
    if (GetClock().WaitUntil(cv_, lock, *deadline_) != std::cv_status::timeout) continue;
    if (quit_ || !deadline_ || GetClock().Now() < *deadline_) continue;
    // The offer never blocks: it succeeds only if the reader is waiting right now. The
    // deadline is cleared before isSet_ under mu_, so a Set that then finds isSet_ at 0 arms
    // a deadline this step can no longer clear.
    if (Ch.TrySend(Empty{})) {
      deadline_.reset();
      isSet_.store(0);
    } else {
      deadline_ = GetClock().Now() + dur_;
    }
  }
}

}  // namespace common
