/*
 * Delivers block events on one thread, in the order they were queued. Deliver fills a bounded
 * queue; run takes one entry at a time, loads its block, fires it and then flushes the held
 * events. Producers and the thread share one condition variable, hence notify_all after each
 * change they wait for.
 */
#include "engine/consensus/block_events.h"

#include <exception>
#include <utility>

#include "engine/consensus/init.h"

namespace consensus {

void GuardedFireable::FireEvent(const std::string& event, const events::EventData& data) {
  if (inner_ == nullptr) return;
  try {
    inner_->FireEvent(event, data);
  } catch (const std::exception& e) {
    Log().Warn("Event listener failed", "event", event, "error", std::string(e.what()));
  } catch (...) {
    Log().Warn("Event listener failed", "event", event, "error", std::string("unknown"));
  }
}

// A capacity of 0 becomes 1; otherwise Deliver would wait until Stop.
NewBlockDispatcher::NewBlockDispatcher(events::Fireable* sink, BlockLoader load, size_t capacity)
    : sink_(sink), load_(std::move(load)), capacity_(capacity == 0 ? 1 : capacity) {}

NewBlockDispatcher::~NewBlockDispatcher() { Stop(); }

void NewBlockDispatcher::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  // A stopped dispatcher cannot be started again.
  if (started_ || stopped_) return;
  started_ = true;
  thread_ = std::thread([this] { run(); });
}

void NewBlockDispatcher::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  // A thread cannot join itself, so a Stop from a listener leaves the join to a later call.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool NewBlockDispatcher::Deliver(uint64_t height, std::unique_ptr<events::EventCache> evc) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return stopped_ || queue_.size() < capacity_; });
  if (stopped_) return false;
  queue_.push_back(item{height, std::move(evc)});
  cv_.notify_all();
  return true;
}

uint64_t NewBlockDispatcher::Delivered() const {
  std::lock_guard<std::mutex> lock(mu_);
  return delivered_;
}

void NewBlockDispatcher::run() {
  for (;;) {
    item it;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      it = std::move(queue_.front());
      queue_.pop_front();
    }
    // Room for one more: a committer waiting in Deliver may go on.
    cv_.notify_all();
    try {
      // Runs without mu_, so a listener may call Delivered or Stop.
      std::shared_ptr<::types::Block> block = load_(it.height);
      sink_->FireEvent(EventStringNewBlock, block);
      if (it.evc) it.evc->Flush();
    } catch (const std::exception& e) {
      // The sink guards its listeners; what lands here is the store failing to load a block
      // it reported saved, and the next block's events are still worth delivering.
      Log().Error("Could not deliver block events", "height", it.height, "error",
                  std::string(e.what()));
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Failed deliveries count as well.
      ++delivered_;
    }
    cv_.notify_all();
  }
}

}  // namespace consensus
