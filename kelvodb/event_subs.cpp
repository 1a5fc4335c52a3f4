/*
 * Buffers node events per subscription until a client polls for them. add registers a listener
 * whose callback appends to a cache; poll empties that cache and renews its time stamp, which the
 * reaper thread compares with the idle limit. mtx_ guards the map of caches, reapMu_ only the stop
 * flag.
 */
#include "kelvodb/event_subs.h"

#include "kelvodb/methods.h"

namespace kelvodb {

namespace {

common::Error notActive(const std::string& subId) {
  return common::Error("Subscription not active. ID: " + subId);
}

}  // namespace

EventCache::EventCache(std::string subId)
    : ts_(common::GetClock().Now()), subId_(std::move(subId)) {}

void EventCache::Append(const events::EventData& data) {
  std::scoped_lock lock(mtx_);
  events_.push_back(data);
}

std::vector<events::EventData> EventCache::poll() {
  std::scoped_lock lock(mtx_);
  std::vector<events::EventData> out;
  // Swapping under the lock puts each event in exactly one poll's answer, even when it fires
  // during the call.
  out.swap(events_);
  ts_ = common::GetClock().Now();
  return out;
}

common::Clock::TimePoint EventCache::ts() const {
  std::scoped_lock lock(mtx_);
  return ts_;
}

EventSubscriptions::EventSubscriptions(std::shared_ptr<pipe::Pipe> pipe, size_t maxSubscriptions)
    : pipe_(std::move(pipe)), eventEmitter_(pipe_->Events()), maxSubscriptions_(maxSubscriptions) {
  reaper_ = std::thread([this] { reapRoutine(); });
}

EventSubscriptions::~EventSubscriptions() {
  {
    std::scoped_lock lock(reapMu_);
    reap_ = false;
  }
  reapCv_.notify_all();
  // Joined before mtx_ is taken: a sweep in progress needs that lock, so joining while holding it
  // would deadlock.
  if (reaper_.joinable()) reaper_.join();
  std::scoped_lock lock(mtx_);
  for (const auto& [id, cache] : subs_) eventEmitter_.Unsubscribe(id);
  subs_.clear();
}

std::pair<std::string, common::Error> EventSubscriptions::add(const std::string& event) {
  std::scoped_lock lock(mtx_);
  if (subs_.size() >= maxSubscriptions_) {
    return {"", common::Errorf("Too many event subscriptions: at most %zu may be open at once; "
                               "poll or unsubscribe unused ones, or let them expire",
                               maxSubscriptions_)};
  }
  auto [subId, err] = generateSubId();
  if (err) return {"", err};
  auto cache = std::make_shared<EventCache>(subId);
  // The callback owns a share of the cache, so an event that fires while the map entry is being
  // erased still has a live buffer.
  auto sub = eventEmitter_.Subscribe(
      subId, event, [cache](const events::EventData& data) { cache->Append(data); });
  if (sub.err) return {"", sub.err};
  subs_.emplace(subId, std::move(cache));
  return {subId, common::Error()};
}

std::pair<std::vector<events::EventData>, common::Error> EventSubscriptions::poll(
    const std::string& subId) {
  std::scoped_lock lock(mtx_);
  auto it = subs_.find(subId);
  if (it == subs_.end()) return {{}, notActive(subId)};
  return {it->second->poll(), common::Error()};
}

common::Error EventSubscriptions::remove(const std::string& subId) {
  std::scoped_lock lock(mtx_);
  if (subs_.erase(subId) == 0) return notActive(subId);
  return common::Error();
}

size_t EventSubscriptions::Size() const {
  std::scoped_lock lock(mtx_);
  return subs_.size();
}

void EventSubscriptions::Reap() {
  std::scoped_lock lock(mtx_);
  reapLocked();
}

void EventSubscriptions::reapLocked() {
  const auto now = common::GetClock().Now();
  for (auto it = subs_.begin(); it != subs_.end();) {
    // The limit itself is not enough: last polled at 0 s, with sweeps at 5, 10 and 15 s, a
    // subscription goes at 15.
    if (now - it->second->ts() > reaperThreshold) {
      eventEmitter_.Unsubscribe(it->first);
      it = subs_.erase(it);
    } else {
      ++it;
    }
  }
}

void EventSubscriptions::reapRoutine() {
  for (;;) {
    {
      std::unique_lock lock(reapMu_);
      auto deadline = common::GetClock().Now() + reaperTimeout;
      // True means the destructor cleared reap_; false means the period passed and a sweep is due,
      // made after reapMu_ is released.
      if (common::GetClock().WaitUntil(reapCv_, lock, deadline, [this] { return !reap_; })) {
        return;
      }
    }
    Reap();
    sweeps_.fetch_add(1);
  }
}

std::shared_ptr<EventSubscriptions> NewEventSubscriptions(std::shared_ptr<pipe::Pipe> pipe) {
  return std::make_shared<EventSubscriptions>(std::move(pipe));
}

}  // namespace kelvodb
