#include "engine/mempool/reactor.h"

#include <gtest/gtest.h>

#include "engine/binary/codec.h"
#include "engine/mempool/init.h"
#include "engine/p2p/switch.h"
#include "engine/state/exec_test_util.h"

namespace mempool {
namespace {

using common::Bytes;
using state::testing::Addr;

class MempoolReactorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    auto genesis = state::testing::Genesis({{1, 1000}}, {{10, 10}});
    genesis->Save();
    reactor_ = NewMempoolReactor(NewMempool(genesis->Copy()));
  }
  std::shared_ptr<MempoolReactor> reactor_;
};

TEST_F(MempoolReactorTest, BroadcastAddsFirst) {
  auto ok = state::testing::Send({{1, 10, 1}}, {{Addr(2), 10}});
  auto bad = state::testing::Send({{1, 10, 5}}, {{Addr(2), 10}});
  // Before the switch starts the transaction is only pooled.
  EXPECT_TRUE(reactor_->BroadcastTx(ok).IsNil());
  EXPECT_EQ(reactor_->BroadcastTx(bad).String(), "Error invalid sequence. Got 5, expected 2");
  EXPECT_EQ(*reactor_->Mempool->GetProposalTxs(), (TxList{ok}));

  // On a running switch (no peers here) the send goes out without waiting.
  auto sw = p2p::NewSwitch();
  sw->AddReactor("MEMPOOL", reactor_);
  sw->Start();
  EXPECT_TRUE(reactor_->IsRunning());
  auto next = state::testing::Send({{1, 10, 2}}, {{Addr(2), 10}});
  EXPECT_TRUE(reactor_->BroadcastTx(next).IsNil());
  EXPECT_EQ(reactor_->Mempool->Size(), 2u);
  sw->Stop();
  EXPECT_FALSE(reactor_->IsRunning());
  reactor_->Stop();  // a second stop does nothing
}

TEST_F(MempoolReactorTest, Channel) {
  auto chs = reactor_->GetChannels();
  ASSERT_EQ(chs.size(), 1u);
  EXPECT_EQ(chs[0].Id, 0x30);
  EXPECT_EQ(chs[0].Priority, 5u);
  EXPECT_EQ(chs[0].SendQueueCapacity, 0u);
  EXPECT_EQ(chs[0].RecvBufferCapacity, 0u);
}

TEST_F(MempoolReactorTest, Messages) {
  auto tx = state::testing::Send({{1, 10, 1}}, {{Addr(2), 10}});
  TxMessage msg;
  msg.Tx = tx;
  const Bytes wire = binary::BinaryBytes(msg);
  ASSERT_GE(wire.size(), 2u);
  EXPECT_EQ(wire[0], 0x01);
  EXPECT_EQ(wire[1], types::TxTypeSend);
  EXPECT_EQ(msg.String(), "[TxMessage " + tx->String() + "]");

  auto [type, decoded, err] = DecodeMessage(wire);
  EXPECT_TRUE(err.IsNil()) << err.String();
  EXPECT_EQ(type, 0x01);
  auto* txMsg = dynamic_cast<TxMessage*>(decoded.get());
  ASSERT_NE(txMsg, nullptr);
  EXPECT_EQ(binary::BinaryBytes(std::shared_ptr<types::Tx>(txMsg->Tx)),
            binary::BinaryBytes(std::shared_ptr<types::Tx>(tx)));

  struct Case {
    std::string name;
    Bytes bz;
    bool wantErr;
    uint8_t type;
  };
  const std::vector<Case> cases = {
      {"empty", {}, true, 0},
      {"nil message", {0x00}, false, 0},
      {"unregistered type", {0x05, 0x01}, true, 0x05},
      {"truncated", Bytes(wire.begin(), wire.begin() + wire.size() / 2), true, 0x01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [t, m, e] = DecodeMessage(c.bz);
    EXPECT_EQ(e.IsNil(), !c.wantErr);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(t, c.type);
  }
}

}  // namespace
}  // namespace mempool
