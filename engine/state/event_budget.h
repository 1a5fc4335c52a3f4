// A block's events, bounded in memory.
//
// Every contract call fires an event that carries copies of its input and output, and a
// block's events are held until the block is committed. A contract can make a million nested
// calls with megabyte windows within its gas, or a million calls with no payload at all, so
// without a bound one block could ask every validator for gigabytes. Events are
// notifications, never part of the state, so dropping the ones past the bound keeps every
// node in agreement.
#pragma once

#include <cstdint>
#include <string>

#include "engine/events/fireable.h"

namespace state {

class EventBudget final : public events::Fireable {
 public:
  // Bytes one block's events may hold; enough for any block of ordinary transactions.
  static constexpr uint64_t kMaxBlockEventBytes = uint64_t{64} << 20;
  // What every event holds whatever its payload: the record, its call data, the name and
  // the event cache's entry (checked against the records' sizes in the .cpp). At this figure
  // a block holds at most 131,072 events.
  static constexpr uint64_t kEventOverheadBytes = 512;

  // REQUIRES: inner outlives this sink.
  explicit EventBudget(events::Fireable* inner) : inner_(inner) {}

  // Passes the event on unless its overhead and payload (a call's input and output) would
  // pass the bound.
  void FireEvent(const std::string& event, const events::EventData& data) override;

  uint64_t Spent() const { return spent_; }
  uint64_t Dropped() const { return dropped_; }

 private:
  events::Fireable* inner_;
  uint64_t spent_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace state
