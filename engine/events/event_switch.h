// EventSwitch: the node's synchronous publish-and-subscribe hub.
//
// FireEvent calls every callback registered for the event name, one after the other on the
// firing thread, and returns when the last one has returned. Callbacks may fire events
// (the same one included) and add or remove listeners, their own included. A callback that
// throws costs only its own call: the failure goes to the listener failure handler and the
// callbacks after it still run.
//
// Removal is final: once RemoveListener returns, none of that listener's callbacks is
// running on any thread and none will run again, so the caller may free whatever the
// callbacks use (listeners are WebSocket sessions and subscriptions). A callback that removes
// a listener from inside a delivery cannot wait for that: its own thread is still delivering,
// and two deliveries removing each other's listeners would wait on each other forever. So
// there the removal takes effect at once (no new call starts) and the wait for calls still
// running on other threads happens when the thread's outermost FireEvent returns.
//
// The maps exist from construction: listeners may be added before Start. Stop forgets every
// registration, as if each listener were removed. Registrations are rare next to firings:
// each event keeps an immutable list of its callbacks that a firing only shares, and a
// registration replaces under the switch's lock, which is never held while callbacks run.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/events/fireable.h"

namespace events {

// Takes the event data; called on the firing thread.
using EventCallback = std::function<void(const EventData&)>;

// Told, on the firing thread, that a callback threw: its listener id, the event and the
// exception's text. Must not throw.
using ListenerFailureHandler =
    std::function<void(std::string_view listenerID, std::string_view event, std::string_view what)>;

// Replaces the process-wide handler of throwing callbacks; an empty one puts back the
// default, which writes one line to standard error. This module sits below the logger, so
// start-up installs the handler that logs at error level. Thread-safe.
void SetListenerFailureHandler(ListenerFailureHandler h);

class EventSwitch : public Fireable {
 public:
  EventSwitch();
  ~EventSwitch() override;
  EventSwitch(const EventSwitch&) = delete;
  EventSwitch& operator=(const EventSwitch&) = delete;

  // Idempotent: true only for the call that changed the state.
  bool Start();
  bool Stop();
  bool IsRunning() const { return running_.load() == 1; }

  // Registers cb for event under listenerID, replacing the callback the same listener had
  // for that event (the replaced one is not called again).
  void AddListenerForEvent(const std::string& listenerID, const std::string& event,
                           EventCallback cb);
  // Removes every registration of listenerID; see the header comment for when it returns.
  // REQUIRES: the caller holds no lock the listener's callbacks take.
  void RemoveListener(const std::string& listenerID);
  // Removes listenerID's callback for event only; it is not called again once this
  // returns (same waiting rule as RemoveListener). The listener's other events stay.
  void RemoveListenerForEvent(const std::string& event, const std::string& listenerID);

  void FireEvent(const std::string& event, const EventData& data) override;

  // Diagnostics: callbacks registered for event, events listenerID has a callback for, and
  // event names that have any.
  size_t NumListeners(const std::string& event) const;
  size_t NumListenerEvents(const std::string& listenerID) const;
  size_t NumCells() const;

 private:
  struct registration;
  using Snapshot = std::vector<std::shared_ptr<registration>>;
  struct eventCell {
    std::shared_ptr<const Snapshot> listeners;  // replaced, never changed in place
  };
  struct eventListener {
    std::vector<std::string> events;  // the events it has a callback for, in first-added order
  };

  // Under mtx_ held for writing: takes listenerID's callback out of event's cell (and the
  // cell out of the map when it empties), marks it removed and returns it, or null.
  std::shared_ptr<registration> retireLocked(const std::string& event,
                                             const std::string& listenerID);
  // Waits until no call of the retired registrations runs, or, inside a delivery, leaves
  // that to the thread's outermost FireEvent.
  static void awaitIdle(std::vector<std::shared_ptr<registration>> retired);
  static void waitIdle(const registration& r);

  // How deep the current thread is in FireEvent calls, and the outermost call's list of
  // registrations to wait for on its way out.
  static thread_local int tDeliveryDepth;
  static thread_local std::vector<std::shared_ptr<registration>>* tDeferred;

  mutable std::shared_mutex mtx_;  // guards the two maps
  std::unordered_map<std::string, eventCell> eventCells_;
  std::unordered_map<std::string, eventListener> listeners_;
  std::atomic<uint32_t> running_{0};
};

}  // namespace events
