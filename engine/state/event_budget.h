// A block's call events, bounded in memory.
//
// Every contract call fires an event that carries copies of its input and output, and a
// block's events are held until the block is committed. A contract can make a million nested
// calls with megabyte windows within its gas, so without a bound one block could ask every
// validator for terabytes. Events are notifications, never part of the state, so dropping
// the ones past the bound keeps every node in agreement.
#pragma once

#include <cstdint>
#include <string>

#include "engine/events/fireable.h"

namespace state {

class EventBudget final : public events::Fireable {
 public:
  // Call payload bytes one block may hand on; enough for any block of ordinary calls.
  static constexpr uint64_t kMaxBlockCallEventBytes = uint64_t{64} << 20;

  // REQUIRES: inner outlives this sink.
  explicit EventBudget(events::Fireable* inner) : inner_(inner) {}

  // Passes the event on unless it is a call event whose payload would pass the bound.
  void FireEvent(const std::string& event, const events::EventData& data) override;

  uint64_t Spent() const { return spent_; }
  uint64_t Dropped() const { return dropped_; }

 private:
  events::Fireable* inner_;
  uint64_t spent_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace state
