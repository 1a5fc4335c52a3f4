#include "engine/blockchain/pool.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/blockchain/messages.h"
#include "engine/common/clock.h"

namespace blockchain {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<::types::Block> blockAt(uint64_t height) {
  auto b = std::make_shared<::types::Block>();
  b->Header = std::make_shared<::types::Header>();
  b->Header->Height = height;
  return b;
}

// A pool on a fake clock, with the test as its reactor: every request and time-out the pool
// hands over is collected, and the test plays the peers.
class PoolTest : public ::testing::Test {
 protected:
  PoolTest() : scoped_(&clock_) {}

  void SetUp() override {
    Init();
    pool_ = std::make_unique<BlockPool>(1, requests_, timeouts_);
    pool_->Start();
    settle();
  }
  void TearDown() override { pool_.reset(); }

  // Lets the scheduler finish its pass for the present moment, taking what it hands over.
  void settle() {
    auto& real = common::RealClock();
    const auto deadline = real.Now() + 10s;
    for (;;) {
      while (auto r = requests_->TryReceive()) sent_.push_back(*r);
      while (auto t = timeouts_->TryReceive()) blamed_.push_back(*t);
      if (pool_->Settled() && requests_->Len() == 0 && timeouts_->Len() == 0) return;
      ASSERT_LT(real.Now(), deadline) << "the pool's scheduler did not settle";
      real.SleepFor(1ms);
    }
  }
  void advance(std::chrono::steady_clock::duration d) {
    clock_.Advance(d);
    settle();
  }
  // The requests handed over since the last call, as height -> peer (each height once).
  std::map<uint64_t, std::string> takeSent() {
    std::map<uint64_t, std::string> out;
    for (const auto& r : sent_) {
      EXPECT_TRUE(out.emplace(r.Height, r.PeerId).second) << "height " << r.Height << " twice";
    }
    sent_.clear();
    return out;
  }
  void expectCounts(uint64_t height, int32_t pending, int32_t unassigned, size_t total) {
    BlockPool::Counts c = pool_->GetCounts();
    EXPECT_EQ(c.height, height);
    EXPECT_EQ(c.numPending, pending);
    EXPECT_EQ(c.numUnassigned, unassigned);
    EXPECT_EQ(c.numRequests, total);
  }
  int32_t peerRequests(const std::string& id) {
    auto p = pool_->GetPeer(id);
    EXPECT_TRUE(p.has_value()) << id;
    return p ? p->numRequests : -1;
  }
  void addBlocks(uint64_t from, uint64_t to, const std::string& peer) {
    for (uint64_t h = from; h <= to; ++h) pool_->AddBlock(blockAt(h), peer);
    settle();
  }

  common::FakeClock clock_;
  common::ScopedClock scoped_;
  std::shared_ptr<BlockRequestCh> requests_ = std::make_shared<BlockRequestCh>(100);
  std::shared_ptr<PeerTimeoutCh> timeouts_ = std::make_shared<PeerTimeoutCh>(100);
  std::unique_ptr<BlockPool> pool_;
  std::vector<BlockRequest> sent_;
  std::vector<std::string> blamed_;
};

TEST_F(PoolTest, WindowKeepsItsLimitsAndAssignsByHeight) {
  // No peer: 200 requests, none assigned, nothing sent even after idle steps. That is the
  // reactor's sign that sync is complete.
  expectCounts(1, 200, 200, 200);
  advance(500ms);
  advance(500ms);
  EXPECT_TRUE(takeSent().empty());

  // A peer at 50 is given exactly the heights it has.
  pool_->SetPeerHeight("a", 50);
  settle();
  std::map<uint64_t, std::string> sent = takeSent();
  ASSERT_EQ(sent.size(), 50u);
  EXPECT_EQ(sent.begin()->first, 1u);
  EXPECT_EQ(sent.rbegin()->first, 50u);
  for (const auto& [h, peer] : sent) EXPECT_EQ(peer, "a");
  expectCounts(1, 200, 150, 200);
  EXPECT_EQ(peerRequests("a"), 50);

  // Filled requests make room for new ones while 200 still lack a block.
  addBlocks(1, 50, "a");
  expectCounts(1, 200, 200, 250);
  EXPECT_EQ(peerRequests("a"), 0);

  // The window stops at 300 however many blocks arrive.
  pool_->SetPeerHeight("a", 10'000);
  settle();
  EXPECT_EQ(takeSent().size(), 200u);  // more than one queue's worth, handed over in turn
  addBlocks(51, 100, "a");
  expectCounts(1, 200, 0, 300);
  EXPECT_EQ(takeSent().size(), 50u);  // heights 251..300
  addBlocks(101, 150, "a");
  expectCounts(1, 150, 0, 300);
  EXPECT_EQ(peerRequests("a"), 150);

  // Applying blocks moves the window on.
  auto [first, second] = pool_->PeekTwoBlocks();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Header->Height, 1u);
  EXPECT_EQ(second->Header->Height, 2u);
  for (int i = 0; i < 10; ++i) pool_->PopRequest();
  settle();
  expectCounts(11, 160, 0, 300);
  EXPECT_EQ(takeSent().size(), 10u);  // heights 301..310
}

TEST_F(PoolTest, ThreeTriesOfThreeSecondsThenThePeerIsBlamed) {
  pool_->SetPeerHeight("slow", 2);
  settle();
  EXPECT_EQ(takeSent(), (std::map<uint64_t, std::string>{{1, "slow"}, {2, "slow"}}));

  advance(2900ms);
  EXPECT_TRUE(takeSent().empty());
  advance(100ms);
  EXPECT_EQ(takeSent().size(), 2u);  // second try
  advance(3s);
  EXPECT_EQ(takeSent().size(), 2u);  // third try
  EXPECT_TRUE(blamed_.empty());
  advance(3s);
  EXPECT_EQ(blamed_, std::vector<std::string>{"slow"});
  EXPECT_TRUE(takeSent().empty());
  EXPECT_FALSE(pool_->GetPeer("slow").has_value());
  expectCounts(1, 200, 200, 200);

  // The heights go to the next peer that has them, once each.
  pool_->SetPeerHeight("fast", 2);
  settle();
  EXPECT_EQ(takeSent(), (std::map<uint64_t, std::string>{{1, "fast"}, {2, "fast"}}));
  addBlocks(1, 2, "fast");
  advance(9s);
  EXPECT_TRUE(takeSent().empty());
  EXPECT_EQ(blamed_.size(), 1u);
  EXPECT_EQ(peerRequests("fast"), 0);
}

TEST_F(PoolTest, BlocksAreKeptOnlyFromTheAssignedPeer) {
  pool_->SetPeerHeight("a", 2);
  settle();
  ASSERT_EQ(takeSent().size(), 2u);

  auto right = blockAt(1);
  auto headerless = std::make_shared<::types::Block>();
  struct Case {
    const char* name;
    std::shared_ptr<::types::Block> block;
    std::string peer;
  };
  const std::vector<Case> ignored = {
      {"another peer's copy", blockAt(1), "b"},
      {"below the window", blockAt(0), "a"},
      {"beyond the window", blockAt(5000), "a"},
      {"no header", headerless, "a"},
      {"no block", nullptr, "a"},
  };
  for (const Case& c : ignored) {
    SCOPED_TRACE(c.name);
    pool_->AddBlock(c.block, c.peer);
    settle();
    EXPECT_EQ(pool_->PeekTwoBlocks().first, nullptr);
    expectCounts(1, 200, 198, 200);
  }

  pool_->AddBlock(right, "a");
  pool_->AddBlock(blockAt(1), "a");  // a second copy for a filled request
  settle();
  EXPECT_EQ(pool_->PeekTwoBlocks().first, right);
  EXPECT_EQ(pool_->PeekTwoBlocks().second, nullptr);  // 2 is still missing: the reactor waits
  expectCounts(1, 200, 199, 201);

  // A block that comes after its request gave up on the peer is ignored too.
  for (int i = 0; i < 3; ++i) advance(3s);
  ASSERT_EQ(blamed_, std::vector<std::string>{"a"});
  pool_->AddBlock(blockAt(2), "a");
  settle();
  EXPECT_EQ(pool_->PeekTwoBlocks().second, nullptr);
}

TEST_F(PoolTest, RedoOfBothHeightsBenchesBothSendersAndKeepsCountersExact) {
  // 1 goes to a (the only peer with it), 2 to b.
  pool_->SetPeerHeight("a", 1);
  settle();
  pool_->SetPeerHeight("b", 2);
  settle();
  EXPECT_EQ(takeSent(), (std::map<uint64_t, std::string>{{1, "a"}, {2, "b"}}));
  addBlocks(1, 1, "a");
  addBlocks(2, 2, "b");
  ASSERT_TRUE(pool_->PeekTwoBlocks().second);
  expectCounts(1, 200, 200, 202);

  pool_->RedoRequest(1);
  pool_->RedoRequest(2);
  settle();
  // Both senders stay listed, with their heights, but are given nothing.
  for (const char* id : {"a", "b"}) {
    auto p = pool_->GetPeer(id);
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->benched);
    EXPECT_EQ(p->numRequests, 0);
  }
  EXPECT_EQ(pool_->GetCounts().maxPeerHeight, 2u);
  EXPECT_EQ(pool_->PeekTwoBlocks().first, nullptr);
  EXPECT_EQ(pool_->PeekTwoBlocks().second, nullptr);
  expectCounts(1, 202, 202, 202);  // one above the limit: the switch rule must wait
  advance(500ms);
  EXPECT_TRUE(takeSent().empty());

  // A sender that reports again starts with no requests and gets each height once.
  pool_->SetPeerHeight("b", 2);
  settle();
  EXPECT_EQ(takeSent(), (std::map<uint64_t, std::string>{{1, "b"}, {2, "b"}}));
  EXPECT_EQ(peerRequests("b"), 2);
  advance(3s);
  EXPECT_EQ(takeSent().size(), 2u);  // one retry per height, not one per former requester
  addBlocks(1, 2, "b");
  EXPECT_EQ(peerRequests("b"), 0);
  expectCounts(1, 200, 200, 202);

  EXPECT_THROW(
      {
        try {
          pool_->RedoRequest(3);
        } catch (const common::Panic& e) {
          EXPECT_STREQ(e.what(), "Expected block to be non-nil");
          throw;
        }
      },
      common::Panic);
  EXPECT_THROW(pool_->RedoRequest(9999), common::Panic);
  pool_->PopRequest();
  pool_->PopRequest();
  EXPECT_THROW(
      {
        try {
          pool_->PopRequest();
        } catch (const common::Panic& e) {
          EXPECT_STREQ(e.what(), "PopRequest() requires a valid block");
          throw;
        }
      },
      common::Panic);
}

TEST_F(PoolTest, ARefusedPairIsRetriedFromTheSecondSender) {
  pool_->SetPeerHeight("a", 1);
  settle();
  pool_->SetPeerHeight("b", 3);
  settle();
  ASSERT_EQ(takeSent(), (std::map<uint64_t, std::string>{{1, "a"}, {2, "b"}, {3, "b"}}));
  addBlocks(1, 1, "a");
  addBlocks(2, 2, "b");

  // Two senders: the first is benched and its height goes to the second, whose block stays.
  EXPECT_EQ(pool_->RedoRefusedPair(1), "");
  settle();
  EXPECT_TRUE(pool_->GetPeer("a")->benched);
  EXPECT_FALSE(pool_->GetPeer("b")->benched);
  EXPECT_EQ(takeSent(), (std::map<uint64_t, std::string>{{1, "b"}}));
  EXPECT_EQ(pool_->PeekTwoBlocks().first, nullptr);
  EXPECT_NE(pool_->PeekTwoBlocks().second, nullptr);
  EXPECT_EQ(peerRequests("b"), 2);  // 1 and 3
  expectCounts(1, 201, 199, 202);

  // One sender of both: both heights go back and the sender is named.
  addBlocks(1, 1, "b");
  EXPECT_EQ(pool_->RedoRefusedPair(1), "b");
  settle();
  EXPECT_TRUE(pool_->GetPeer("b")->benched);
  EXPECT_EQ(pool_->PeekTwoBlocks().first, nullptr);
  EXPECT_EQ(pool_->PeekTwoBlocks().second, nullptr);
  expectCounts(1, 202, 202, 202);  // b's open request for 3 went back too

  // When the second sender is gone, nobody vouches for its block: both heights go back.
  pool_->SetPeerHeight("a", 1);
  settle();
  pool_->SetPeerHeight("c", 3);
  settle();
  EXPECT_EQ(takeSent(), (std::map<uint64_t, std::string>{{1, "a"}, {2, "c"}, {3, "c"}}));
  addBlocks(1, 1, "a");
  addBlocks(2, 2, "c");
  pool_->RemovePeer("c");
  EXPECT_EQ(pool_->RedoRefusedPair(1), "");
  settle();
  EXPECT_TRUE(takeSent().empty());  // a and b are benched, c is gone
  EXPECT_EQ(pool_->PeekTwoBlocks().second, nullptr);
  expectCounts(1, 202, 202, 202);
  pool_->SetPeerHeight("d", 3);
  settle();
  EXPECT_EQ(takeSent(), (std::map<uint64_t, std::string>{{1, "d"}, {2, "d"}, {3, "d"}}));
  addBlocks(1, 1, "d");
  EXPECT_THROW(pool_->RedoRefusedPair(1), common::Panic);  // 2 has no block
}

TEST_F(PoolTest, APeerThatLeavesAndReturnsStartsAtZero) {
  pool_->SetPeerHeight("a", 3);
  settle();
  ASSERT_EQ(takeSent().size(), 3u);
  addBlocks(1, 1, "a");
  EXPECT_EQ(peerRequests("a"), 2);

  // Its two open requests go back at once; the filled one stays.
  pool_->RemovePeer("a");
  settle();
  expectCounts(1, 200, 200, 201);
  pool_->AddBlock(blockAt(2), "a");  // an answer to a request it no longer holds
  settle();
  EXPECT_EQ(pool_->PeekTwoBlocks().second, nullptr);

  pool_->SetPeerHeight("a", 3);
  settle();
  EXPECT_EQ(takeSent(), (std::map<uint64_t, std::string>{{2, "a"}, {3, "a"}}));
  EXPECT_EQ(peerRequests("a"), 2);
  addBlocks(2, 3, "a");
  EXPECT_EQ(peerRequests("a"), 0);
  addBlocks(2, 3, "a");  // late duplicates change nothing
  EXPECT_EQ(peerRequests("a"), 0);
  expectCounts(1, 200, 200, 203);

  // Removing an unknown peer, or one twice, is harmless.
  pool_->RemovePeer("a");
  pool_->RemovePeer("a");
  pool_->RemovePeer("nobody");
  settle();
  expectCounts(1, 200, 200, 203);
}

TEST_F(PoolTest, StopEndsTheSchedulerEvenOnAFullQueueAndTheWindowStays) {
  // 200 requests for a queue of 100 that nobody drains: the scheduler waits on it.
  pool_->SetPeerHeight("a", 1000);
  common::RealClock().SleepFor(20ms);
  EXPECT_FALSE(pool_->Settled());
  pool_->Stop();
  EXPECT_FALSE(pool_->IsRunning());
  while (auto r = requests_->TryReceive()) sent_.push_back(*r);
  EXPECT_EQ(sent_.size(), 100u);

  // A stopped pool still takes blocks and heights, and sends nothing more.
  pool_->AddBlock(blockAt(1), "a");
  pool_->SetPeerHeight("b", 1000);
  clock_.Advance(10s);
  common::RealClock().SleepFor(20ms);
  EXPECT_EQ(requests_->Len(), 0u);
  EXPECT_NE(pool_->PeekTwoBlocks().first, nullptr);
  EXPECT_EQ(pool_->GetStatus(), (std::pair<uint64_t, int32_t>{1, 199}));
  pool_->Stop();  // a second stop does nothing
}

TEST(PoolStartTest, StartsAtTheGivenHeightAndPrintsItsWindow) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Init();
  BlockPool pool(42, std::make_shared<BlockRequestCh>(100), std::make_shared<PeerTimeoutCh>(100));
  EXPECT_FALSE(pool.IsRunning());
  EXPECT_EQ(pool.GetStatus(), (std::pair<uint64_t, int32_t>{42, 0}));
  EXPECT_EQ(pool.RequestsString(), "");
  pool.Start();
  EXPECT_TRUE(pool.IsRunning());
  auto& real = common::RealClock();
  const auto deadline = real.Now() + 10s;
  while (pool.GetCounts().numRequests < 200 && real.Now() < deadline) real.SleepFor(1ms);
  EXPECT_EQ(pool.RequestsString().substr(0, 30), "H(42):B?(false) H(43):B?(false");
}

}  // namespace
}  // namespace blockchain
