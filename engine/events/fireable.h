// The event sink interfaces. Producers (the contract machine, transaction execution,
// consensus) see only Fireable; event data is any record, passed unchanged to every listener.
#pragma once

#include <any>
#include <string>

namespace events {

// Event data: one record per event (a transaction, a types::EventMsgCall, a block, ...),
// normally held by shared_ptr so listeners share it.
using EventData = std::any;

class Fireable {
 public:
  virtual ~Fireable() = default;
  virtual void FireEvent(const std::string& event, const EventData& data) = 0;
};

class Eventable {
 public:
  virtual ~Eventable() = default;
  virtual void SetFireable(Fireable* evsw) = 0;
};

}  // namespace events
