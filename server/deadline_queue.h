// One thread that runs callbacks at deadlines of common::GetClock(): the request and write
// time limits of the HTTP server, its stop grace and the WebSocket deadlines. A fake clock in
// a test drives them through Advance.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "engine/common/clock.h"

namespace server {

class DeadlineQueue {
 public:
  using Id = uint64_t;
  using TimePoint = common::Clock::TimePoint;

  DeadlineQueue();
  // Stop().
  ~DeadlineQueue();
  DeadlineQueue(const DeadlineQueue&) = delete;
  DeadlineQueue& operator=(const DeadlineQueue&) = delete;

  // f runs on the queue's thread once the clock has reached t, unless cancelled before.
  // Returns an id that is never 0. REQUIRES: f does not block for long.
  Id Add(TimePoint t, std::function<void()> f);
  // True when the callback had not started and now never will.
  bool Cancel(Id id);
  // Ends the thread; callbacks not yet due never run. Idempotent.
  void Stop();
  // Callbacks waiting now.
  size_t Pending() const;

 private:
  void run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  Id nextId_ = 1;
  std::multimap<TimePoint, Id> byTime_;
  std::unordered_map<Id, std::pair<std::multimap<TimePoint, Id>::iterator, std::function<void()>>>
      byId_;
  std::thread thread_;
};

}  // namespace server
