#include "engine/mempool/reactor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/binary/codec.h"
#include "engine/mempool/block_budget.h"
#include "engine/mempool/init.h"
#include "engine/p2p/switch.h"
#include "engine/p2p/switch_test_util.h"
#include "engine/state/exec_test_util.h"

namespace mempool {
namespace {

using common::Bytes;
using state::testing::Addr;

using namespace std::chrono_literals;

std::shared_ptr<p2p::Peer> FakePeer(const std::string& key) {
  return std::make_shared<p2p::Peer>(p2p::Peer::Token{}, false, types::NodeInfo{}, key);
}

Bytes TxMsgBytes(std::shared_ptr<types::Tx> tx) {
  TxMessage msg;
  msg.Tx = std::move(tx);
  return binary::BinaryBytes(msg);
}

// The transaction a relayed message carries, in its binary form.
Bytes RelayedTx(const p2p::MsgBytes& msg) {
  auto [type, decoded, err] = DecodeMessage(*msg);
  EXPECT_TRUE(err.IsNil()) << err.String();
  auto* m = dynamic_cast<TxMessage*>(decoded.get());
  if (m == nullptr || !m->Tx) return {};
  return binary::BinaryBytes(m->Tx);
}

Bytes TxBytes(const std::shared_ptr<types::Tx>& tx) { return binary::BinaryBytes(tx); }

// Records what relay passes send.
struct Relayed {
  std::vector<p2p::MsgBytes> sent;
  bool fail = false;
  RelaySendFunc Func() {
    return [this](const p2p::MsgBytes& msg) {
      if (fail) return false;
      sent.push_back(msg);
      return true;
    };
  }
  // Runs passes until one sends nothing.
  void Drain(MempoolReactor& r, RelayCursor& cursor, const std::string& peer) {
    while (r.RelayPass(cursor, peer, Func())) {
    }
  }
  std::vector<Bytes> Txs() const {
    std::vector<Bytes> out;
    for (const auto& m : sent) out.push_back(RelayedTx(m));
    return out;
  }
};

class MempoolReactorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    std::vector<std::pair<uint8_t, uint64_t>> accounts;
    for (uint8_t k = 1; k <= 8; ++k) accounts.emplace_back(k, 1'000'000);
    genesis_ = state::testing::Genesis(accounts, {{10, 10}});
    genesis_->Save();
    reactor_ = NewMempoolReactor(NewMempool(genesis_->Copy()));
  }
  std::shared_ptr<state::State> genesis_;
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
  // A transaction that alone fills a block's budget still fits, with the message's byte.
  EXPECT_EQ(chs[0].RecvMessageCapacity, 1 + kBlockTxBytesBudget);
  auto big = state::testing::Call({1, 10, 1}, Addr(9), 1, 1000, Bytes(kBlockTxBytesBudget, 1));
  big->Data.resize(big->Data.size() - (TxBudgetBytes(big) - kBlockTxBytesBudget));
  ASSERT_EQ(TxBudgetBytes(big), kBlockTxBytesBudget);
  EXPECT_EQ(TxMsgBytes(big).size(), chs[0].RecvMessageCapacity);
}

// A peer's transaction that the pool accepts is relayed to every peer but its source; one
// the pool refuses to nobody; other messages are dropped.
TEST_F(MempoolReactorTest, ReceiveRelaysAcceptedTransactionsOnly) {
  auto a = FakePeer("10.0.0.1");
  auto ok = state::testing::Send({{1, 10, 1}}, {{Addr(2), 10}});
  auto bad = state::testing::Send({{1, 10, 5}}, {{Addr(2), 10}});
  reactor_->Receive(MempoolChannel, a, TxMsgBytes(ok));
  reactor_->Receive(MempoolChannel, a, TxMsgBytes(bad));
  for (const Bytes& junk : {Bytes{}, Bytes{0x00}, Bytes{0x05, 0x01}, Bytes{0x01, 0x01}}) {
    EXPECT_NO_THROW(reactor_->Receive(MempoolChannel, a, junk));
  }
  // A message without its transaction stops the peer.
  EXPECT_THROW(reactor_->Receive(MempoolChannel, a, Bytes{0x01, 0x00}), common::Panic);
  ASSERT_EQ(reactor_->Mempool->Size(), 1u);

  Relayed toA, toB;
  RelayCursor ca, cb;
  toA.Drain(*reactor_, ca, a->Key);
  toB.Drain(*reactor_, cb, "10.0.0.2");
  EXPECT_TRUE(toA.sent.empty());
  EXPECT_EQ(toB.Txs(), (std::vector<Bytes>{TxBytes(ok)}));
}

TEST_F(MempoolReactorTest, AFullPoolRelaysNothingMore) {
  for (uint64_t seq = 1; seq <= kMaxPoolTxs; ++seq) {
    ASSERT_TRUE(
        reactor_->Mempool->AddTx(state::testing::Send({{1, 1, seq}}, {{Addr(2), 1}})).IsNil());
  }
  auto extra = state::testing::Send({{3, 1, 1}}, {{Addr(2), 1}});
  reactor_->Receive(MempoolChannel, FakePeer("10.0.0.1"), TxMsgBytes(extra));
  EXPECT_EQ(reactor_->BroadcastTx(extra), ErrMempoolFull);
  Relayed to;
  RelayCursor c;
  to.Drain(*reactor_, c, "10.0.0.2");
  ASSERT_EQ(to.sent.size(), kMaxPoolTxs);
  EXPECT_NE(to.Txs().back(), TxBytes(extra));
}

// Each peer's relay walks the pool from its first transaction, in order, one at a time; a
// failed send is tried again; the pool may hold far more than a send queue.
TEST_F(MempoolReactorTest, RelayWalksThePoolInOrder) {
  std::vector<Bytes> want;
  for (uint64_t seq = 1; seq <= 500; ++seq) {
    auto tx = state::testing::Send({{1, 1, seq}}, {{Addr(2), 1}});
    ASSERT_TRUE(reactor_->BroadcastTx(tx).IsNil());
    want.push_back(TxBytes(tx));
  }
  Relayed to;
  RelayCursor c;
  to.fail = true;
  EXPECT_FALSE(reactor_->RelayPass(c, "10.0.0.2", to.Func()));
  EXPECT_FALSE(reactor_->RelayPass(c, "10.0.0.2", to.Func()));
  to.fail = false;
  to.Drain(*reactor_, c, "10.0.0.2");
  EXPECT_EQ(to.Txs(), want);
  // One encoding per transaction, shared by every peer.
  Relayed other;
  RelayCursor c2;
  other.Drain(*reactor_, c2, "10.0.0.3");
  ASSERT_EQ(other.sent.size(), to.sent.size());
  EXPECT_EQ(other.sent[7].get(), to.sent[7].get());
  // Later transactions follow.
  auto late = state::testing::Send({{1, 1, 501}}, {{Addr(2), 1}});
  ASSERT_TRUE(reactor_->BroadcastTx(late).IsNil());
  to.Drain(*reactor_, c, "10.0.0.2");
  EXPECT_EQ(to.Txs().back(), TxBytes(late));
  EXPECT_EQ(to.sent.size(), 501u);
}

// After a block the pool holds fewer transactions, in the same order, and then new ones: a
// relay that reached the end of the list it had goes on with the new ones, repeating none.
TEST_F(MempoolReactorTest, RelayKeepsItsPlaceAcrossResets) {
  struct Case {
    std::string name;
    size_t sentBefore;            // of the first five, relayed before the block
    std::vector<size_t> inBlock;  // indices the block commits
    std::vector<size_t> after;    // what the relay sends after it (5, 6: added after)
  };
  const std::vector<Case> cases = {
      {"all sent, some committed", 5, {1, 3}, {5, 6}},
      {"all sent, the last committed", 5, {4}, {5, 6}},
      {"all sent, all committed", 5, {0, 1, 2, 3, 4}, {5, 6}},
      {"some sent, sent ones committed", 3, {0, 1}, {3, 4, 5, 6}},
      {"nothing sent yet", 0, {0, 4}, {1, 2, 3, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = NewMempool(genesis_->Copy());
    auto r = NewMempoolReactor(pool);
    std::vector<std::shared_ptr<types::Tx>> txs;
    for (uint8_t k = 1; k <= 7; ++k) {
      txs.push_back(state::testing::Send({{k, 1, 1}}, {{Addr(9), 1}}));
    }
    for (size_t i = 0; i < 5; ++i) ASSERT_TRUE(r->BroadcastTx(txs[i]).IsNil());
    Relayed to;
    RelayCursor cursor;
    for (size_t i = 0; i < c.sentBefore; ++i) ASSERT_TRUE(r->RelayPass(cursor, "p", to.Func()));
    types::Block block;
    block.Data = std::make_shared<types::Data>();
    for (size_t i : c.inBlock) block.Data->Txs.push_back(txs[i]);
    // The block's transactions are dropped by key; the rest stay valid on the old state.
    pool->ResetForBlockAndState(block, genesis_);
    for (size_t i = 5; i < 7; ++i) ASSERT_TRUE(r->BroadcastTx(txs[i]).IsNil());
    to.sent.clear();
    to.Drain(*r, cursor, "p");
    std::vector<Bytes> want;
    for (size_t i : c.after) want.push_back(TxBytes(txs[i]));
    EXPECT_EQ(to.Txs(), want);
  }
}

// Over loopback: transactions pooled before a peer connects reach it once it does, a burst
// included.
TEST_F(MempoolReactorTest, APeerAddedLaterGetsThePool) {
  std::vector<Bytes> want;
  for (uint64_t seq = 1; seq <= 50; ++seq) {
    auto tx = state::testing::Send({{1, 1, seq}}, {{Addr(2), 1}});
    ASSERT_TRUE(reactor_->BroadcastTx(tx).IsNil());
    want.push_back(TxMsgBytes(tx));
  }
  auto sw = p2p::NewSwitch();
  sw->SetNodeInfo(p2p::testing::Info("near"));
  sw->AddReactor("MEMPOOL", reactor_);
  sw->Start();
  p2p::testing::Node far("127.0.0.1", p2p::testing::Info("far"),
                         {p2p::testing::Ch(MempoolChannel, 5, 1, 1 + kBlockTxBytesBudget)});
  common::Error err;
  ASSERT_NE(sw->DialPeerWithAddress(far.Addr(), err), nullptr) << err.String();
  auto received = [&] {
    std::vector<Bytes> got;
    for (const auto& m : far.reactor->Msgs()) got.push_back(p2p::testing::B(m.body));
    return got;
  };
  EXPECT_TRUE(p2p::testing::Eventually([&] { return received().size() >= want.size(); }, 10s));
  EXPECT_EQ(received(), want);
  // And what comes later.
  auto late = state::testing::Send({{1, 1, 51}}, {{Addr(2), 1}});
  ASSERT_TRUE(reactor_->BroadcastTx(late).IsNil());
  EXPECT_TRUE(p2p::testing::Eventually([&] { return received().size() == want.size() + 1; }, 10s));
  sw->Stop();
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
