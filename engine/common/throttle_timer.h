// ThrottleTimer: coalesces requests into at most one signal per period.
//
// Set arms the timer; calls while it is armed add nothing. At expiry the signal is offered
// on Ch, which has no buffer: a reader waiting at that moment gets it and the timer disarms;
// otherwise the timer re-arms for another full period. So a busy reader is signalled at the
// first expiry at which it waits, and never more than once per period.
//
// The expiry runs on the timer's own thread, which never blocks on the reader.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/common/channel.h"

namespace common {

class ThrottleTimer {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Disarmed. REQUIRES: dur > 0.
  ThrottleTimer(std::string name, Duration dur);
  // Stops the timer and joins its thread.
  ~ThrottleTimer();
  ThrottleTimer(const ThrottleTimer&) = delete;
  ThrottleTimer& operator=(const ThrottleTimer&) = delete;

  const std::string Name;
  Channel<Empty> Ch;

  // Arms the timer to expire dur from now, unless it is armed already (the pending expiry
  // is not moved) or stopped. Any thread.
  void Set();
  // Ends the timer for good and joins its thread; no signal is offered after it returns.
  // Returns whether an expiry was still pending. A second call does nothing and returns
  // false.
  bool Stop();

 private:
  void timerRoutine();

  std::mutex mu_;  // guards quit_ and deadline_
  std::condition_variable cv_;
  bool quit_ = false;
  // The one-shot timer: engaged while an expiry is pending.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  const Duration dur_;
  std::atomic<uint32_t> isSet_{0};
  std::thread thread_;
};

std::unique_ptr<ThrottleTimer> NewThrottleTimer(std::string name, ThrottleTimer::Duration dur);

}  // namespace common
