// The consensus reactor on a switch, with a recording peer on loopback: what a new peer is
// told, what an added vote makes the node announce, a hostile message stopping its peer,
// gossip threads sending over the connection, and the threads ending with the switch.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/binary/codec.h"
#include "engine/consensus/reactor.h"
#include "engine/consensus/state_test_util.h"
#include "engine/p2p/switch.h"
#include "engine/p2p/switch_test_util.h"

namespace consensus {
namespace {

using common::Bytes;
using logger::Lvl;
using namespace std::chrono_literals;
using consensus::testing::Chain;
using consensus::testing::SignedVote;
using state::testing::Addr;

Bytes Enc(const std::shared_ptr<ConsensusMessage>& m) { return binary::BinaryBytes(m); }

// The node (a consensus state of four validators and its reactor on a switch) and a far
// peer that records everything on the three channels and sends what the test gives it.
class ReactorPeerTest : public ::testing::Test {
 protected:
  void Connect(bool sync) {
    c_ = std::make_unique<Chain>();
    r_ = NewConsensusReactor(c_->cs, c_->store, c_->reactor, sync);
    sw_ = p2p::NewSwitch();
    sw_->SetNodeInfo(p2p::testing::Info("near"));
    sw_->AddReactor("CONSENSUS", r_);
    sw_->Start();
    far_ = std::make_unique<p2p::testing::Node>("127.0.0.1", p2p::testing::Info("far"),
                                                ConsensusChannels());
    common::Error err;
    ASSERT_NE(sw_->DialPeerWithAddress(far_->Addr(), err), nullptr) << err.String();
    ASSERT_TRUE(p2p::testing::Eventually([&] { return far_->sw->Peers()->Size() == 1; }));
  }
  void TearDown() override {
    if (sw_) sw_->Stop();
    far_.reset();
    r_.reset();
    sw_.reset();
    c_.reset();
  }
  // Sends bytes from the far peer to the node.
  void FarSends(uint8_t ch, const Bytes& bz) {
    auto peer = far_->sw->Peers()->Get("127.0.0.1");
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(peer->SendBytes(ch, std::make_shared<const Bytes>(bz)));
  }
  // The messages the far peer received on ch, decoded.
  std::vector<std::shared_ptr<ConsensusMessage>> Received(uint8_t ch) const {
    std::vector<std::shared_ptr<ConsensusMessage>> out;
    for (const auto& m : far_->reactor->Msgs()) {
      if (m.ch != ch) continue;
      auto [type, msg, err] = DecodeMessage(p2p::testing::B(m.body));
      EXPECT_TRUE(err.IsNil()) << err.String();
      if (msg) out.push_back(std::move(msg));
    }
    return out;
  }
  template <class M>
  std::vector<std::shared_ptr<M>> ReceivedOf(uint8_t ch) const {
    std::vector<std::shared_ptr<M>> out;
    for (auto& m : Received(ch)) {
      if (auto t = std::dynamic_pointer_cast<M>(m)) out.push_back(std::move(t));
    }
    return out;
  }
  uint64_t IndexOf(uint8_t key) const {
    return c_->cs->GetRoundState().Validators->GetByAddress(Addr(key)).first;
  }

  std::unique_ptr<Chain> c_;
  std::shared_ptr<ConsensusReactor> r_;
  std::unique_ptr<p2p::Switch> sw_;
  std::unique_ptr<p2p::testing::Node> far_;
};

// In sync mode a new peer still gets a state and the node's round step, and what it sends is
// ignored.
TEST_F(ReactorPeerTest, ANewPeerIsToldTheRoundStepEvenWhileSyncing) {
  Connect(true);
  ASSERT_TRUE(p2p::testing::Eventually(
      [&] { return !ReceivedOf<NewRoundStepMessage>(ConsensusStateChannel).empty(); }));
  auto nrs = ReceivedOf<NewRoundStepMessage>(ConsensusStateChannel).front();
  EXPECT_EQ(nrs->Height, 1u);
  EXPECT_EQ(nrs->Round, 0u);
  EXPECT_EQ(nrs->Step, RoundStepNewHeight);
  // The start time lies ahead: a negative count.
  EXPECT_LT(nrs->SignedSecondsSinceStartTime(), 0);
  EXPECT_GE(nrs->SignedSecondsSinceStartTime(), -4);

  auto peer = sw_->Peers()->Get("127.0.0.1");
  ASSERT_NE(peer, nullptr);
  auto ps = std::static_pointer_cast<PeerState>(peer->Data.Get(kPeerStateKey));
  ASSERT_NE(ps, nullptr);
  auto step = std::make_shared<NewRoundStepMessage>();
  step->Height = 5;
  step->Step = RoundStepPropose;
  FarSends(ConsensusStateChannel, Enc(step));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ps->GetRoundState().Height, 0u);
}

// An added vote is announced to every peer; a repeated one is not.
TEST_F(ReactorPeerTest, AddedVotesAreAnnouncedOnce) {
  Connect(false);
  auto voteMsg = [&](uint8_t key) {
    auto m = std::make_shared<VoteMessage>();
    m->ValidatorIndex = IndexOf(key);
    m->Vote = SignedVote(key, 1, 0, ::types::VoteTypePrevote, {}, {});
    return m;
  };
  const uint8_t a = c_->others[0], b = c_->others[1];
  FarSends(ConsensusVoteChannel, Enc(voteMsg(a)));
  FarSends(ConsensusVoteChannel, Enc(voteMsg(a)));
  // One peer's messages are handled in order: once b's notice is out, a's repeat was seen.
  FarSends(ConsensusVoteChannel, Enc(voteMsg(b)));
  auto notices = [&](uint64_t index) {
    int n = 0;
    for (const auto& h : ReceivedOf<HasVoteMessage>(ConsensusStateChannel)) {
      n += h->Index == index && h->Height == 1 && h->Round == 0 &&
           h->Type == ::types::VoteTypePrevote;
    }
    return n;
  };
  ASSERT_TRUE(p2p::testing::Eventually([&] { return notices(IndexOf(b)) == 1; }));
  EXPECT_EQ(notices(IndexOf(a)), 1);
}

// A peer that sends what must not be used is stopped; the node goes on with the others.
TEST_F(ReactorPeerTest, AHostileMessageStopsItsPeer) {
  Connect(false);
  auto step = std::make_shared<NewRoundStepMessage>();
  step->Height = 1;
  step->Step = 0x42;
  FarSends(ConsensusStateChannel, Enc(step));
  EXPECT_TRUE(far_->reactor->WaitForEntry("remove 127.0.0.1"));
  EXPECT_TRUE(p2p::testing::Eventually([&] { return sw_->Peers()->Size() == 0; }));
  EXPECT_TRUE(r_->IsRunning());
  EXPECT_FALSE(c_->cs->IsStopped());
}

// The gossip threads push over the connection what the peer's state says it lacks, and end
// with the switch.
TEST_F(ReactorPeerTest, GossipThreadsSendWhatThePeerLacksAndEndWithTheSwitch) {
  Connect(false);
  c_->VoteFrom(c_->others, 1, 0, ::types::VoteTypePrevote, {}, {});
  auto step = std::make_shared<NewRoundStepMessage>();
  step->Height = 1;
  step->Step = RoundStepPrevote;
  FarSends(ConsensusStateChannel, Enc(step));
  ASSERT_TRUE(p2p::testing::Eventually(
      [&] { return ReceivedOf<VoteMessage>(ConsensusVoteChannel).size() == 3; }));
  for (const auto& m : ReceivedOf<VoteMessage>(ConsensusVoteChannel)) {
    EXPECT_EQ(m->Vote->Height, 1u);
    EXPECT_EQ(m->Vote->Type, ::types::VoteTypePrevote);
  }

  const std::string peerText = sw_->Peers()->Get("127.0.0.1")->String();
  auto& log = consensus::testing::LogCapture::Get();
  sw_->Stop();
  EXPECT_FALSE(r_->IsRunning());
  EXPECT_TRUE(log.Has(Lvl::Info, "Stopping gossipDataRoutine for " + peerText + "."));
  EXPECT_TRUE(log.Has(Lvl::Info, "Stopping gossipVotesRoutine for " + peerText + "."));
  sw_.reset();
}

}  // namespace
}  // namespace consensus
