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
    // Disarmed before the offer: the reader may Set again as soon as it has the signal,
    // before this thread is back from the offer, and that Set must arm the next period
    // rather than find the timer still armed and be swallowed.
    deadline_.reset();
    isSet_.store(0);
    // The offer never blocks: it succeeds only if the reader is waiting right now.
    if (!Ch.TrySend(Empty{})) {
      // Nobody took it: armed again for a full period, unless a Set got in first (it sets
      // its deadline once mu_ is free).
      uint32_t expected = 0;
      if (isSet_.compare_exchange_strong(expected, 1)) deadline_ = GetClock().Now() + dur_;
    }
  }
}

}  // namespace common
