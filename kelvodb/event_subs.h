// Polled event subscriptions for clients that cannot receive pushed messages: a client
// subscribes to an event name, gets an id, and polls for everything fired since its last
// poll. One buffer per subscription is fed by a listener on the node's events; a reaper drops
// subscriptions nobody polled for longer than reaperThreshold (their listeners too).
//
// At most maxSubscriptions exist at once: beyond that add is refused, so clients cannot make
// the node hold an unbounded number of buffers and listeners.
//
// Locks: the subscriptions lock may be held while a buffer's lock or the emitter's locks are
// taken (poll, the reaper); the callbacks, on the node's event-firing threads, take only
// their buffer's lock and never wait for a client.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/common/clock.h"
#include "engine/common/error.h"
#include "engine/events/fireable.h"
#include "kelvodb/pipe/pipe.h"

namespace kelvodb {

inline constexpr std::chrono::seconds reaperTimeout{5};     // sweep period
inline constexpr std::chrono::seconds reaperThreshold{10};  // idle limit
inline constexpr size_t kMaxEventSubscriptions = 1000;

// One subscription's buffer.
class EventCache {
 public:
  explicit EventCache(std::string subId);
  // Appends one event's data (the listener's callback).
  void Append(const events::EventData& data);
  // What was buffered so far (oldest first), leaving the buffer empty; renews ts.
  std::vector<events::EventData> poll();
  common::Clock::TimePoint ts() const;
  const std::string& subId() const { return subId_; }

 private:
  mutable std::mutex mtx_;
  std::vector<events::EventData> events_;
  common::Clock::TimePoint ts_;
  const std::string subId_;
};

class EventSubscriptions {
 public:
  // Starts the reaper. REQUIRES: pipe is not null.
  explicit EventSubscriptions(std::shared_ptr<pipe::Pipe> pipe,
                              size_t maxSubscriptions = kMaxEventSubscriptions);
  // Stops the reaper and unsubscribes every subscription still held.
  ~EventSubscriptions();
  EventSubscriptions(const EventSubscriptions&) = delete;
  EventSubscriptions& operator=(const EventSubscriptions&) = delete;

  // A new subscription to the event name; its id, or the error of making the id or of
  // subscribing, or the refusal once maxSubscriptions exist.
  std::pair<std::string, common::Error> add(const std::string& event);
  // The events buffered since the last poll; "Subscription not active. ID: <id>" for an id
  // that is not (or no longer) held.
  std::pair<std::vector<events::EventData>, common::Error> poll(const std::string& subId);
  // Drops the buffer (the caller ends the listener); the same error as poll.
  common::Error remove(const std::string& subId);

  size_t Size() const;
  // Sweeps once now, as the reaper does every reaperTimeout (tests).
  void Reap();
  // Sweeps the reaper thread has made so far (tests).
  uint64_t Sweeps() const { return sweeps_.load(); }

 private:
  void reapRoutine();
  void reapLocked();

  mutable std::mutex mtx_;
  std::shared_ptr<pipe::Pipe> pipe_;
  pipe::EventEmitter& eventEmitter_;
  std::map<std::string, std::shared_ptr<EventCache>> subs_;
  const size_t maxSubscriptions_;

  std::mutex reapMu_;
  std::condition_variable reapCv_;
  bool reap_ = true;  // guarded by reapMu_
  std::atomic<uint64_t> sweeps_{0};
  std::thread reaper_;
};

std::shared_ptr<EventSubscriptions> NewEventSubscriptions(std::shared_ptr<pipe::Pipe> pipe);

}  // namespace kelvodb
