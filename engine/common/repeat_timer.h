// RepeatTimer: a tick on Ch every period until stopped.
//
// Ch has no buffer, so a tick is handed over only to a reader that takes it. A reader that
// falls behind is not flooded: the timer holds one tick while it waits for the reader and
// keeps at most one more that came due meanwhile; later ones are dropped. So after a long
// pause the reader gets two ticks at once, and the next one on the period grid.
//
// Each run (from creation, or from Reset) is a generation with its own forwarding thread and
// stop signal; Stop ends the generation and joins its thread before returning, so no tick
// arrives after Stop returns and no thread outlives the timer.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/common/channel.h"
#include "engine/common/time.h"

namespace common {

class RepeatTimer {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Starts ticking: the first tick comes one period from now. REQUIRES: dur > 0.
  RepeatTimer(std::string name, Duration dur);
  ~RepeatTimer();
  RepeatTimer(const RepeatTimer&) = delete;
  RepeatTimer& operator=(const RepeatTimer&) = delete;

  // The time each tick came due. The one reader of Ch is the owner's thread.
  Channel<Time> Ch;

  // True if it was running; false when already stopped. Any thread.
  bool Stop();
  // Stops the current generation, if any, and starts a new one: the next tick comes one
  // full period from now. Also restarts a stopped timer. Any thread.
  void Reset();

  const std::string& Name() const { return name_; }

 private:
  void startLocked();
  bool stopLocked();
  void fireRoutine(Channel<Empty>* quit, std::chrono::steady_clock::time_point start);

  std::mutex mtx_;  // guards ticker_ and quit_
  const std::string name_;
  std::thread ticker_;                    // joinable while a generation runs
  std::unique_ptr<Channel<Empty>> quit_;  // the running generation's stop signal
  const Duration dur_;
};

std::unique_ptr<RepeatTimer> NewRepeatTimer(std::string name, RepeatTimer::Duration dur);

}  // namespace common
