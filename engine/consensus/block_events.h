// Delivery of a finalized block's events: "NewBlock", then the events its transactions fired
// while it was staged, for one block after the other in commit order.
//
// One thread delivers, outside the consensus lock, so listeners may read the consensus state;
// a thread per block could let a later block's events overtake an earlier one's. A listener
// that throws loses that one event's delivery, never the thread or the events after it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/events/event_cache.h"
#include "engine/events/fireable.h"
#include "engine/types/block.h"

namespace consensus {

// The event fired with each committed block (data: std::shared_ptr<::types::Block>).
inline constexpr char EventStringNewBlock[] = "NewBlock";

// Forwards every event to an inner sink and keeps what a listener throws from reaching the
// thread that fires. The inner sink may be set later, but before the first event.
class GuardedFireable final : public events::Fireable {
 public:
  void SetInner(events::Fireable* inner) { inner_ = inner; }
  events::Fireable* Inner() const { return inner_; }
  // Does nothing without an inner sink; a throw from it is logged (warn) and swallowed.
  void FireEvent(const std::string& event, const events::EventData& data) override;

 private:
  events::Fireable* inner_ = nullptr;
};

class NewBlockDispatcher {
 public:
  // Loads the committed block of a height from the store.
  using BlockLoader = std::function<std::shared_ptr<::types::Block>(uint64_t height)>;

  // REQUIRES: sink outlives the dispatcher; capacity > 0.
  NewBlockDispatcher(events::Fireable* sink, BlockLoader load, size_t capacity = 64);
  ~NewBlockDispatcher();
  NewBlockDispatcher(const NewBlockDispatcher&) = delete;
  NewBlockDispatcher& operator=(const NewBlockDispatcher&) = delete;

  // Starts the delivery thread. Idempotent.
  void Start();
  // Ends the thread after the delivery in progress; what is still queued is dropped. Joins
  // unless called from the delivery thread itself. Idempotent.
  void Stop();

  // Queues the delivery of height's block with its held events (evc may be null: no
  // events). Waits while capacity deliveries are queued; false, and nothing queued, once the
  // dispatcher is stopped.
  bool Deliver(uint64_t height, std::unique_ptr<events::EventCache> evc);

  // Deliveries finished so far (tests).
  uint64_t Delivered() const;

 private:
  struct item {
    uint64_t height;
    std::unique_ptr<events::EventCache> evc;
  };
  void run();

  events::Fireable* sink_;
  BlockLoader load_;
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<item> queue_;  // guarded by mu_
  bool started_ = false;    // guarded by mu_
  bool stopped_ = false;    // guarded by mu_
  uint64_t delivered_ = 0;  // guarded by mu_
  std::thread thread_;
};

}  // namespace consensus
