/*
 * Checks that the cache delivers nothing before a flush, keeps firing order, and holds events
 * fired during a flush for the next one. A recording sink takes the switch's place and notes each
 * event as name=value.
 */
#include "engine/events/event_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/common/error.h"

namespace events {
namespace {

// Records what reaches it; optionally fires back into a cache while being flushed.
struct Recorder : Fireable {
  std::vector<std::string> got;
  EventCache* echoInto = nullptr;
  void FireEvent(const std::string& event, const EventData& data) override {
    // The data must hold an int; any_cast throws on another type.
    got.push_back(event + "=" + std::to_string(std::any_cast<int>(data)));
    if (echoInto) echoInto->FireEvent("echo", 0);
  }
};

TEST(EventCache, HoldsEventsUntilFlushedInFiringOrder) {
  Recorder sink;
  EventCache cache = NewEventCache(&sink);
  cache.Flush();
  EXPECT_TRUE(sink.got.empty());

  cache.FireEvent("A", 1);
  cache.FireEvent("B", 2);
  EXPECT_TRUE(sink.got.empty());
  cache.Flush();
  EXPECT_EQ(sink.got, (std::vector<std::string>{"A=1", "B=2"}));
  cache.Flush();
  EXPECT_EQ(sink.got.size(), 2u);
}

TEST(EventCache, EventsFiredDuringAFlushWaitForTheNext) {
  Recorder sink;
  EventCache cache(&sink);
  sink.echoInto = &cache;
  cache.FireEvent("A", 1);
  cache.FireEvent("B", 2);
  cache.Flush();
  EXPECT_EQ(sink.got, (std::vector<std::string>{"A=1", "B=2"}));
  // One echo for each of A and B, waiting in the cache.
  EXPECT_EQ(cache.Size(), 2u);
  // With the echo still on, the next flush would deliver these two and queue two more.
  sink.echoInto = nullptr;
  cache.Flush();
  EXPECT_EQ(sink.got, (std::vector<std::string>{"A=1", "B=2", "echo=0", "echo=0"}));
}

TEST(EventCache, RefusesAMissingSwitch) { EXPECT_THROW(EventCache(nullptr), common::Panic); }

}  // namespace
}  // namespace events
