#include "engine/common/repeat_timer.h"

#include "engine/common/error.h"

namespace common {

using SteadyClock = std::chrono::steady_clock;  // instants read from GetClock()

RepeatTimer::RepeatTimer(std::string name, Duration dur) : name_(std::move(name)), dur_(dur) {
  if (dur_ <= Duration::zero()) Panicf("RepeatTimer %s: period must be positive", name_.c_str());
  std::lock_guard<std::mutex> lock(mtx_);
  startLocked();
}

RepeatTimer::~RepeatTimer() { Stop(); }

std::unique_ptr<RepeatTimer> NewRepeatTimer(std::string name, RepeatTimer::Duration dur) {
  return std::make_unique<RepeatTimer>(std::move(name), dur);
}

bool RepeatTimer::Stop() {
  std::lock_guard<std::mutex> lock(mtx_);
  return stopLocked();
}

void RepeatTimer::Reset() {
  std::lock_guard<std::mutex> lock(mtx_);
  stopLocked();
  startLocked();
}

void RepeatTimer::startLocked() {
  quit_ = std::make_unique<Channel<Empty>>();
  ticker_ = std::thread(&RepeatTimer::fireRoutine, this, quit_.get(), GetClock().Now());
}

// Joining under mtx_ is safe (the forwarding thread never takes it) and makes concurrent
// Stop and Reset calls see a generation either running or fully gone.
bool RepeatTimer::stopLocked() {
  if (!ticker_.joinable()) return false;
  quit_->Close();
  ticker_.join();
  quit_.reset();
  return true;
}

void RepeatTimer::fireRoutine(Channel<Empty>* quit, SteadyClock::time_point start) {
  // The wall time at which a steady-clock instant that has already passed came due.
  auto wallAt = [](SteadyClock::time_point due) {
    auto late = std::chrono::duration_cast<std::chrono::nanoseconds>(GetClock().Now() - due);
    return Time::FromUnixNano(Time::Now().UnixNano() - late.count()).InLocal();
  };
  SteadyClock::time_point next = start + dur_;
  bool pending = false;  // a due tick not yet handed over
  Time tick;
  for (;;) {
    if (!pending) {
      if (SelectUntil({quit->RecvCase()}, next) == 0) return;  // stopped
      tick = wallAt(next);
      pending = true;
      next += dur_;
    }
    // The stop signal is listed first: once closed it wins over a waiting reader.
    if (Select({quit->RecvCase(), Ch.SendCase(&tick)}) == 0) return;
    pending = false;
    auto now = GetClock().Now();
    if (next <= now) {
      // One tick came due while we waited for the reader; it is kept, the rest dropped and
      // the grid goes on.
      tick = wallAt(next);
      pending = true;
      next += dur_ * ((now - next) / dur_ + 1);
    }
  }
}

}  // namespace common
