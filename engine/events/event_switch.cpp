#include "engine/events/event_switch.h"

#include <cstdio>
#include <exception>
#include <mutex>

namespace events {

namespace {

void writeFailureToStderr(std::string_view listenerID, std::string_view event,
                          std::string_view what) {
  std::fprintf(stderr, "Event listener failed listener=%.*s event=%.*s error=%.*s\n",
               static_cast<int>(listenerID.size()), listenerID.data(),
               static_cast<int>(event.size()), event.data(), static_cast<int>(what.size()),
               what.data());
}

// Read on every failure only, so a plain lock is cheap enough.
std::mutex gFailureMu;
std::shared_ptr<const ListenerFailureHandler> gFailureHandler;  // guarded by gFailureMu

void reportFailure(std::string_view listenerID, std::string_view event, std::string_view what) {
  std::shared_ptr<const ListenerFailureHandler> h;
  {
    std::scoped_lock lock(gFailureMu);
    h = gFailureHandler;
  }
  if (h) {
    (*h)(listenerID, event, what);
  } else {
    writeFailureToStderr(listenerID, event, what);
  }
}

}  // namespace

void SetListenerFailureHandler(ListenerFailureHandler h) {
  auto next = h ? std::make_shared<const ListenerFailureHandler>(std::move(h)) : nullptr;
  std::scoped_lock lock(gFailureMu);
  gFailureHandler = std::move(next);
}

// One callback of one listener for one event. active counts the calls running now; a call
// starts only after raising it and seeing removed unset, so once removed is set and active
// has dropped to zero, no call runs and none will.
struct EventSwitch::registration {
  std::string listenerID;
  EventCallback cb;
  std::atomic<bool> removed{false};
  std::atomic<int> active{0};
};

thread_local int EventSwitch::tDeliveryDepth = 0;
thread_local std::vector<std::shared_ptr<EventSwitch::registration>>* EventSwitch::tDeferred =
    nullptr;

EventSwitch::EventSwitch() = default;
EventSwitch::~EventSwitch() = default;

bool EventSwitch::Start() {
  uint32_t expected = 0;
  return running_.compare_exchange_strong(expected, 1);
}

bool EventSwitch::Stop() {
  uint32_t expected = 1;
  if (!running_.compare_exchange_strong(expected, 0)) return false;
  std::vector<std::shared_ptr<registration>> retired;
  {
    std::unique_lock lock(mtx_);
    for (auto& [event, cell] : eventCells_) {
      for (const auto& r : *cell.listeners) {
        r->removed.store(true);
        retired.push_back(r);
      }
    }
    eventCells_.clear();
    listeners_.clear();
  }
  awaitIdle(std::move(retired));
  return true;
}

void EventSwitch::AddListenerForEvent(const std::string& listenerID, const std::string& event,
                                      EventCallback cb) {
  auto r = std::make_shared<registration>();
  r->listenerID = listenerID;
  r->cb = std::move(cb);
  std::shared_ptr<registration> replaced;
  {
    // The cell and the listener record change together under one lock, so a registration
    // can never land in a cell that a concurrent removal is deleting.
    std::unique_lock lock(mtx_);
    auto& cell = eventCells_[event];
    auto next =
        cell.listeners ? std::make_shared<Snapshot>(*cell.listeners) : std::make_shared<Snapshot>();
    bool found = false;
    for (auto& slot : *next) {
      if (slot->listenerID == listenerID) {
        replaced = std::move(slot);
        slot = r;
        found = true;
        break;
      }
    }
    if (!found) {
      next->push_back(r);
      // Listed once per live registration: a session that subscribes and unsubscribes
      // again and again must not grow the list.
      listeners_[listenerID].events.push_back(event);
    }
    cell.listeners = std::move(next);
  }
  if (replaced) replaced->removed.store(true);
}

std::shared_ptr<EventSwitch::registration> EventSwitch::retireLocked(
    const std::string& event, const std::string& listenerID) {
  auto it = eventCells_.find(event);
  if (it == eventCells_.end()) return nullptr;
  const Snapshot& cur = *it->second.listeners;
  std::shared_ptr<registration> gone;
  auto next = std::make_shared<Snapshot>();
  next->reserve(cur.size());
  for (const auto& r : cur) {
    if (r->listenerID == listenerID) {
      gone = r;
    } else {
      next->push_back(r);
    }
  }
  if (!gone) return nullptr;
  gone->removed.store(true);
  if (next->empty()) {
    eventCells_.erase(it);
  } else {
    it->second.listeners = std::move(next);
  }
  return gone;
}

void EventSwitch::RemoveListener(const std::string& listenerID) {
  std::vector<std::shared_ptr<registration>> retired;
  {
    std::unique_lock lock(mtx_);
    auto it = listeners_.find(listenerID);
    if (it == listeners_.end()) return;
    for (const auto& event : it->second.events) {
      if (auto r = retireLocked(event, listenerID)) retired.push_back(std::move(r));
    }
    listeners_.erase(it);
  }
  awaitIdle(std::move(retired));
}

void EventSwitch::RemoveListenerForEvent(const std::string& event, const std::string& listenerID) {
  std::vector<std::shared_ptr<registration>> retired;
  {
    std::unique_lock lock(mtx_);
    if (auto r = retireLocked(event, listenerID)) {
      retired.push_back(std::move(r));
      if (auto it = listeners_.find(listenerID); it != listeners_.end()) {
        std::erase(it->second.events, event);
      }
    }
  }
  awaitIdle(std::move(retired));
}

void EventSwitch::awaitIdle(std::vector<std::shared_ptr<registration>> retired) {
  if (retired.empty()) return;
  if (tDeliveryDepth > 0) {
    for (auto& r : retired) tDeferred->push_back(std::move(r));
    return;
  }
  for (const auto& r : retired) waitIdle(*r);
}

void EventSwitch::waitIdle(const registration& r) {
  for (int a = r.active.load(); a != 0; a = r.active.load()) r.active.wait(a);
}

void EventSwitch::FireEvent(const std::string& event, const EventData& data) {
  std::shared_ptr<const Snapshot> snap;
  {
    std::shared_lock lock(mtx_);
    auto it = eventCells_.find(event);
    if (it == eventCells_.end()) return;
    snap = it->second.listeners;
  }

  // The outermost delivery of this thread owns the deferred list and waits on it last,
  // also when a callback throws.
  struct Depth {
    std::vector<std::shared_ptr<registration>> deferred;
    bool outermost = tDeliveryDepth == 0;
    Depth() {
      if (outermost) tDeferred = &deferred;
      ++tDeliveryDepth;
    }
    ~Depth() {
      if (--tDeliveryDepth > 0) return;
      tDeferred = nullptr;
      for (const auto& r : deferred) waitIdle(*r);
    }
  } depth;

  for (const auto& r : *snap) {
    r->active.fetch_add(1);
    struct Leave {
      registration* r;
      ~Leave() {
        if (r->active.fetch_sub(1) == 1 && r->removed.load()) r->active.notify_all();
      }
    } leave{r.get()};
    if (r->removed.load()) continue;
    // One listener's fault must not cost the listeners after it their event.
    try {
      r->cb(data);
    } catch (const std::exception& e) {
      reportFailure(r->listenerID, event, e.what());
    } catch (...) {
      reportFailure(r->listenerID, event, "unknown exception");
    }
  }
}

size_t EventSwitch::NumListeners(const std::string& event) const {
  std::shared_lock lock(mtx_);
  auto it = eventCells_.find(event);
  return it == eventCells_.end() ? 0 : it->second.listeners->size();
}

size_t EventSwitch::NumListenerEvents(const std::string& listenerID) const {
  std::shared_lock lock(mtx_);
  auto it = listeners_.find(listenerID);
  return it == listeners_.end() ? 0 : it->second.events.size();
}

size_t EventSwitch::NumCells() const {
  std::shared_lock lock(mtx_);
  return eventCells_.size();
}

}  // namespace events
