// The dispatcher's header names the ledger's records from inside namespace consensus, where
// consensus::types (the proposal's module) hides ::types once it is declared. So this file
// declares it first, which a plain include order could not guarantee.
// clang-format off
#include "engine/consensus/types/proposal.h"
#include "engine/consensus/block_events.h"
// clang-format on

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace consensus {
namespace {

// A sink that keeps the data of each event it is handed.
struct recordingSink final : events::Fireable {
  std::vector<events::EventData> got;
  void FireEvent(const std::string&, const events::EventData& data) override {
    got.push_back(data);
  }
};

TEST(BlockEventsNamesTest, NewBlockCarriesTheLedgersBlockWithTheProposalsModuleInScope) {
  using Loaded = std::invoke_result_t<NewBlockDispatcher::BlockLoader, uint64_t>;
  static_assert(std::is_same_v<Loaded, std::shared_ptr<::types::Block>>);
  auto block = std::make_shared<::types::Block>();
  recordingSink sink;
  {
    NewBlockDispatcher dispatcher(&sink, [&](uint64_t) { return block; });
    ASSERT_TRUE(dispatcher.Deliver(1, nullptr));
    dispatcher.Start();
    for (int i = 0; i < 5000 && dispatcher.Delivered() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(dispatcher.Delivered(), 1u);
  }
  ASSERT_EQ(sink.got.size(), 1u);
  // Listeners take the data as the ledger's block pointer.
  EXPECT_EQ(std::any_cast<std::shared_ptr<::types::Block>>(sink.got[0]), block);
}

}  // namespace
}  // namespace consensus
