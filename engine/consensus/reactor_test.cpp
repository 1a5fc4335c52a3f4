// The consensus reactor as a function of (channel, peer, bytes) and of one gossip pass, over a
// consensus state of four validators on a fake clock; peers are records without a
// connection, and what a pass sends is recorded.
#include "engine/consensus/reactor.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/binary/codec.h"
#include "engine/blockchain/store.h"
#include "engine/common/clock.h"
#include "engine/consensus/state_test_util.h"
#include "engine/logger/handler.h"
#include "engine/state/exec_block.h"

namespace consensus {
namespace {

using common::Bytes;
using logger::Lvl;
using namespace consensus::testing;
using state::testing::Addr;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Polls pred in real time (the tests' clock is fake).
bool WithinRealSeconds(int seconds, const std::function<bool()>& pred) {
  for (int i = 0; i < seconds * 200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

Bytes Enc(const std::shared_ptr<ConsensusMessage>& m) { return binary::BinaryBytes(m); }

std::shared_ptr<p2p::Peer> FakePeer(const std::string& key = "10.0.0.9") {
  return std::make_shared<p2p::Peer>(p2p::Peer::Token{}, false, ::types::NodeInfo{}, key);
}

std::shared_ptr<NewRoundStepMessage> StepMsg(uint64_t h, uint64_t r, uint8_t step) {
  auto m = std::make_shared<NewRoundStepMessage>();
  m->Height = h;
  m->Round = r;
  m->Step = step;
  return m;
}

std::shared_ptr<VoteMessage> VoteMsg(uint64_t index, std::shared_ptr<::types::Vote> v) {
  auto m = std::make_shared<VoteMessage>();
  m->ValidatorIndex = index;
  m->Vote = std::move(v);
  return m;
}

// Records what gossip passes send; Fail makes the sends report failure.
struct Recorder {
  struct Sent {
    uint8_t ch;
    std::shared_ptr<const ConsensusMessage> msg;
  };
  std::vector<Sent> sent;
  bool fail = false;

  GossipSendFunc Func() {
    return [this](uint8_t ch, std::shared_ptr<const ConsensusMessage> msg) {
      sent.push_back(Sent{ch, std::move(msg)});
      return !fail;
    };
  }
  template <class M>
  std::vector<const M*> Of(uint8_t ch) const {
    std::vector<const M*> out;
    for (const auto& s : sent) {
      if (s.ch != ch) continue;
      if (const auto* m = dynamic_cast<const M*>(s.msg.get())) out.push_back(m);
    }
    return out;
  }
};

// Runs passes until one sends nothing; how many sent.
template <class Pass>
int Drain(Pass pass, int limit = 1000) {
  int n = 0;
  while (n < limit && pass()) ++n;
  return n;
}

// Signed sends from key 10 (sequences from `first`), enough of them to span several parts.
std::vector<std::shared_ptr<::types::Tx>> Sends(int count, uint64_t first = 1) {
  std::vector<std::shared_ptr<::types::Tx>> txs;
  for (int i = 0; i < count; ++i) {
    txs.push_back(
        state::testing::Send({{10, 1, first + static_cast<uint64_t>(i)}}, {{Addr(20), 1}}));
  }
  return txs;
}

// Commits the next block by the other validators' commit votes, its parts arriving after;
// this node signs its own commit as it finalizes. Returns the block's parts.
std::shared_ptr<::types::PartSet> CommitNext(Chain& c,
                                             std::vector<std::shared_ptr<::types::Tx>> txs = {}) {
  const uint64_t h = c.cs->GetRoundState().Height;
  auto [block, parts] = c.NextBlock(std::move(txs));
  c.VoteFrom(c.others, h, 0, ::types::VoteTypeCommit, block->Hash(), parts->Header());
  c.cs->RunActionCommit(h);
  for (uint64_t i = 0; i < parts->Total(); ++i) {
    EXPECT_TRUE(c.cs->AddProposalBlockPart(h, 0, parts->GetPart(i)).second.IsNil());
  }
  EXPECT_TRUE(c.cs->TryFinalizeCommit(h));
  return parts;
}

uint64_t IndexOf(const Chain& c, uint8_t key) {
  return c.cs->GetRoundState().Validators->GetByAddress(Addr(key)).first;
}

class ReactorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = std::make_unique<Chain>();
    r_ = NewConsensusReactor(c_->cs, c_->store, c_->reactor, false);
  }
  void TearDown() override {
    r_.reset();
    c_.reset();
  }
  // A peer whose state says it is at (h, r, step), known to the reactor.
  std::pair<std::shared_ptr<p2p::Peer>, std::shared_ptr<PeerState>> PeerAt(uint64_t h, uint64_t r,
                                                                           uint8_t step) {
    auto peer = FakePeer();
    auto ps = std::make_shared<PeerState>(peer->Key);
    ps->ApplyNewRoundStepMessage(*StepMsg(h, r, step));
    peer->Data.Set(kPeerStateKey, ps);
    return {peer, ps};
  }

  common::FakeClock clock_;
  common::ScopedClock scoped_{&clock_};
  std::unique_ptr<Chain> c_;
  std::shared_ptr<ConsensusReactor> r_;
};

TEST_F(ReactorTest, ChannelsAndLifecycle) {
  std::vector<p2p::ChannelDescriptor> chs = r_->GetChannels();
  ASSERT_EQ(chs.size(), 3u);
  EXPECT_EQ(chs[0].Id, ConsensusStateChannel);
  EXPECT_EQ(chs[1].Id, ConsensusDataChannel);
  EXPECT_EQ(chs[2].Id, ConsensusVoteChannel);

  // Not running: peers are not taken on.
  auto peer = FakePeer();
  r_->AddPeer(peer);
  EXPECT_EQ(peer->Data.Get(kPeerStateKey), nullptr);

  r_->Start(nullptr);
  r_->Start(nullptr);
  EXPECT_TRUE(r_->IsRunning());
  EXPECT_TRUE(c_->cs->IsStarted());
  EXPECT_EQ(LogCapture::Get().Count(Lvl::Info, "Starting ConsensusReactor"), 1u);
  r_->AddPeer(peer);
  auto ps = std::static_pointer_cast<PeerState>(peer->Data.Get(kPeerStateKey));
  ASSERT_NE(ps, nullptr);
  EXPECT_EQ(ps->Key, peer->Key);
  EXPECT_EQ(ps->GetRoundState().Height, 0u);
  // This peer never runs: both of its threads end at their first look.
  const std::string text = peer->String();
  EXPECT_TRUE(WithinRealSeconds(5, [&] {
    return LogCapture::Get().Has(Lvl::Info, "Stopping gossipDataRoutine for " + text + ".") &&
           LogCapture::Get().Has(Lvl::Info, "Stopping gossipVotesRoutine for " + text + ".");
  }));

  r_->Stop();
  r_->Stop();
  EXPECT_FALSE(r_->IsRunning());
  EXPECT_TRUE(c_->cs->IsStopped());
  EXPECT_EQ(LogCapture::Get().Count(Lvl::Info, "Stopping ConsensusReactor"), 1u);
  r_->Start(nullptr);  // not restartable
  EXPECT_FALSE(r_->IsRunning());
}

TEST_F(ReactorTest, SyncModeIgnoresPeersUntilSwitchToConsensus) {
  auto r = NewConsensusReactor(c_->cs, c_->store, c_->reactor, true);
  r->Start(nullptr);
  EXPECT_TRUE(r->IsSyncing());
  EXPECT_FALSE(c_->cs->IsStarted());
  auto peer = FakePeer();
  r->AddPeer(peer);  // still gets a state
  auto ps = std::static_pointer_cast<PeerState>(peer->Data.Get(kPeerStateKey));
  ASSERT_NE(ps, nullptr);

  auto [block, parts] = c_->NextBlock();
  r->Receive(ConsensusStateChannel, peer, Enc(StepMsg(1, 0, RoundStepPropose)));
  r->Receive(ConsensusVoteChannel, peer,
             Enc(VoteMsg(IndexOf(*c_, c_->others[0]),
                         SignedVote(c_->others[0], 1, 0, ::types::VoteTypePrevote, block->Hash(),
                                    parts->Header()))));
  r->Receive(ConsensusDataChannel, peer, {0xFF});  // not even decoded
  EXPECT_EQ(ps->GetRoundState().Height, 0u);
  EXPECT_EQ(c_->cs->GetRoundState().Prevotes->BitArray()->String(), "BA{4:____}");

  // Block sync hands over: the state after its last block, the machine started.
  auto next = c_->cs->GetState();
  ASSERT_TRUE(state::ExecBlock(*next, *block, parts->Header()).IsNil());
  next->Save();
  c_->store->SaveBlock(*block, *parts, *block->Validation);
  r->SwitchToConsensus(next);
  EXPECT_FALSE(r->IsSyncing());
  EXPECT_TRUE(c_->cs->IsStarted());
  EXPECT_EQ(c_->cs->GetRoundState().Height, 2u);
  r->Receive(ConsensusStateChannel, peer, Enc(StepMsg(2, 0, RoundStepPropose)));
  EXPECT_EQ(ps->GetRoundState().Height, 2u);
  r->Stop();
}

// Bad input from a peer is logged and dropped, or throws (which stops that peer), and
// changes nothing either way.
TEST_F(ReactorTest, ReceiveRefusesOrDropsBadInput) {
  r_->Start(nullptr);
  auto commitStep = [](uint64_t total, std::shared_ptr<common::BitArray> ba) {
    auto m = std::make_shared<CommitStepMessage>();
    m->Height = 1;
    m->BlockParts = ::types::PartSetHeader{total, Bytes(32, 1)};
    m->BlockBitArray = std::move(ba);
    return m;
  };
  auto hasVote = [](uint64_t height, uint8_t type) {
    auto m = std::make_shared<HasVoteMessage>();
    m->Height = height;
    m->Type = type;
    return m;
  };
  auto badPart = std::make_shared<PartMessage>();
  badPart->Height = 1;
  badPart->Type = 3;
  badPart->Part = std::make_shared<::types::Part>();

  enum Outcome { kDropped, kThrows };
  struct Case {
    std::string name;
    uint8_t ch;
    Bytes bz;
    Outcome outcome;
    std::string warning;  // the warning logged for a dropped message, if any
  };
  const std::vector<Case> cases = {
      {"empty", ConsensusStateChannel, {}, kDropped, "Error decoding message"},
      {"unregistered type", ConsensusDataChannel, {0x05, 0x00}, kDropped, "Error decoding message"},
      {"fields end early", ConsensusStateChannel, {0x01, 0x01}, kDropped, "Error decoding message"},
      {"no message on 0x20", ConsensusStateChannel, {0x00}, kDropped, "Unknown message type <nil>"},
      {"no message on 0x21", ConsensusDataChannel, {0x00}, kDropped, "Unknown message type <nil>"},
      {"no message on 0x22", ConsensusVoteChannel, {0x00}, kDropped, "Unknown message type <nil>"},
      {"a vote on 0x20", ConsensusStateChannel, Enc(VoteMsg(0, SignedVote(1, 1, 0, 1, {}, {}))),
       kDropped, "Unknown message type consensus.VoteMessage"},
      {"a step on 0x22", ConsensusVoteChannel, Enc(StepMsg(1, 0, 1)), kDropped,
       "Unknown message type consensus.NewRoundStepMessage"},
      {"unknown channel", 0x23, Enc(StepMsg(1, 0, 1)), kDropped, "Unknown channel 23"},
      {"unknown part type", ConsensusDataChannel, Enc(badPart), kDropped, "Unknown part type 3"},
      {"has vote of unknown type at another height", ConsensusStateChannel, Enc(hasVote(7, 9)),
       kDropped, ""},
      {"step 0", ConsensusStateChannel, Enc(StepMsg(1, 0, 0)), kThrows, ""},
      {"step 7", ConsensusStateChannel, Enc(StepMsg(9, 0, 7)), kThrows, ""},
      {"absent proposal", ConsensusDataChannel, {0x11, 0x00}, kThrows, ""},
      {"absent part", ConsensusDataChannel, {0x12, 0x01, 0x01, 0x00, 0x01, 0x00}, kThrows, ""},
      {"absent vote", ConsensusVoteChannel, {0x13, 0x00, 0x00}, kThrows, ""},
      {"commit step without its array", ConsensusStateChannel, Enc(commitStep(2, nullptr)), kThrows,
       ""},
      {"commit step with too few bits", ConsensusStateChannel,
       Enc(commitStep(3, common::NewBitArray(2))), kThrows, ""},
      {"commit step beyond any part set", ConsensusStateChannel,
       Enc(commitStep(::types::kMaxPartSetTotal + 1,
                      common::NewBitArray(::types::kMaxPartSetTotal + 1))),
       kThrows, ""},
      {"has vote of unknown type at the peer's height", ConsensusStateChannel, Enc(hasVote(1, 9)),
       kThrows, ""},
      {"vote of unknown type", ConsensusVoteChannel,
       Enc(VoteMsg(0, SignedVote(c_->self, 1, 0, 7, {}, {}))), kThrows, ""},
  };
  for (bool debug : {true, false}) {
    // The outcome must not depend on whether the debug line with the message's text is
    // written.
    logger::Root().SetHandler(logger::LvlFilterHandler(
        debug ? Lvl::Debug : Lvl::Info,
        std::shared_ptr<logger::Handler>(&LogCapture::Get(), [](logger::Handler*) {})));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (debug ? " (debug)" : ""));
      auto [peer, ps] = PeerAt(1, 0, RoundStepPropose);
      ps->EnsureVoteBitArrays(1, 4);
      const std::string before = binary::JSONString(ps->GetRoundState());
      LogCapture::Get().Clear();
      if (c.outcome == kThrows) {
        EXPECT_THROW(r_->Receive(c.ch, peer, c.bz), common::Panic);
      } else {
        EXPECT_NO_THROW(r_->Receive(c.ch, peer, c.bz));
        if (!c.warning.empty()) {
          EXPECT_TRUE(LogCapture::Get().Has(Lvl::Warn, c.warning));
        }
      }
      EXPECT_EQ(binary::JSONString(ps->GetRoundState()), before);
    }
  }
  LogCapture::Get().Install();
  const RoundState rs = c_->cs->GetRoundState();
  EXPECT_EQ(rs.Proposal, nullptr);
  EXPECT_EQ(rs.Prevotes->BitArray()->String(), "BA{4:____}");

  // A peer the reactor never took on: its messages, whatever they are, are dropped.
  auto stranger = FakePeer("10.0.0.10");
  EXPECT_NO_THROW(r_->Receive(ConsensusDataChannel, stranger, {0x11, 0x00}));
  r_->Stop();
}

TEST_F(ReactorTest, ReceiveStateMessages) {
  r_->Start(nullptr);
  auto [peer, ps] = PeerAt(0, 0, RoundStepNewHeight);
  auto nrs = StepMsg(3, 2, RoundStepPrevote);
  nrs->SecondsSinceStartTime = static_cast<uint64_t>(int64_t{-2});
  r_->Receive(ConsensusStateChannel, peer, Enc(nrs));
  PeerRoundState prs = ps->GetRoundState();
  EXPECT_EQ(prs.Height, 3u);
  EXPECT_EQ(prs.Round, 2u);
  EXPECT_EQ(prs.Step, RoundStepPrevote);
  EXPECT_EQ(SubNanos(prs.StartTime, common::Time::Now()), 2'000'000'000);

  auto cs = std::make_shared<CommitStepMessage>();
  cs->Height = 3;
  cs->BlockParts = ::types::PartSetHeader{2, Bytes(32, 5)};
  cs->BlockBitArray = common::NewBitArray(2);
  cs->BlockBitArray->SetIndex(1, true);
  r_->Receive(ConsensusStateChannel, peer, Enc(cs));
  prs = ps->GetRoundState();
  EXPECT_TRUE(prs.ProposalBlockParts.Equals(cs->BlockParts));
  EXPECT_EQ(prs.ProposalBlockBitArray->String(), "BA{2:_X}");

  ps->EnsureVoteBitArrays(3, 4);
  auto has = std::make_shared<HasVoteMessage>();
  has->Height = 3;
  has->Round = 2;
  has->Type = ::types::VoteTypePrecommit;
  has->Index = 2;
  r_->Receive(ConsensusStateChannel, peer, Enc(has));
  EXPECT_EQ(ps->GetRoundState().Precommits->String(), "BA{4:__X_}");
  r_->Stop();
}

TEST_F(ReactorTest, ReceiveProposalAndParts) {
  r_->Start(nullptr);
  auto [block, parts] = c_->NextBlock(Sends(60));
  ASSERT_GT(parts->Total(), 1u);
  auto [peer, ps] = PeerAt(1, 0, RoundStepPropose);

  // Signed by someone other than the round's proposer: refused by the machine; the peer is
  // still taken to hold it.
  auto forged = std::make_shared<ProposalMessage>();
  uint8_t notProposer = c_->self == c_->Proposer() ? c_->others[0] : c_->self;
  for (uint8_t k : c_->others) {
    if (k != c_->Proposer()) notProposer = k;
  }
  forged->Proposal = SignedProposal(notProposer, 1, 0, parts->Header());
  LogCapture::Get().Clear();
  r_->Receive(ConsensusDataChannel, peer, Enc(forged));
  EXPECT_EQ(LogCapture::Get().ErrorOf("Error in Receive()"), ErrInvalidProposalSignature.String());
  EXPECT_EQ(c_->cs->GetRoundState().Proposal, nullptr);
  EXPECT_TRUE(ps->GetRoundState().Proposal);

  auto [peer2, ps2] = PeerAt(1, 0, RoundStepPropose);
  auto good = std::make_shared<ProposalMessage>();
  good->Proposal = SignedProposal(c_->Proposer(), 1, 0, parts->Header());
  r_->Receive(ConsensusDataChannel, peer2, Enc(good));
  ASSERT_NE(c_->cs->GetRoundState().Proposal, nullptr);
  for (uint64_t i = 0; i < parts->Total(); ++i) {
    auto pm = std::make_shared<PartMessage>();
    pm->Height = 1;
    pm->Round = 0;
    pm->Type = partTypeProposalBlock;
    pm->Part = parts->GetPart(i);
    r_->Receive(ConsensusDataChannel, peer2, Enc(pm));
  }
  EXPECT_TRUE(ps2->GetRoundState().ProposalBlockBitArray->IsFull());
  ASSERT_NE(c_->cs->GetRoundState().ProposalBlock, nullptr);
  EXPECT_EQ(c_->cs->GetRoundState().ProposalBlock->Hash(), block->Hash());

  // A part whose trail does not prove it: the machine's error.
  auto wrong = std::make_shared<PartMessage>();
  wrong->Height = 1;
  wrong->Type = partTypeProposalPOL;
  wrong->Part = parts->GetPart(0);
  LogCapture::Get().Clear();
  r_->Receive(ConsensusDataChannel, peer2, Enc(wrong));
  EXPECT_EQ(LogCapture::Get().ErrorOf("Error in Receive()"),
            ::types::ErrPartSetUnexpectedIndex.String());
  r_->Stop();
}

TEST_F(ReactorTest, ReceiveVotes) {
  r_->Start(nullptr);
  auto [block, parts] = c_->NextBlock();
  const uint8_t a = c_->others[0];
  const uint64_t ia = IndexOf(*c_, a);
  auto prevote = [&](uint8_t key, const Bytes& hash) {
    return SignedVote(key, 1, 0, ::types::VoteTypePrevote, hash,
                      hash.empty() ? ::types::PartSetHeader() : parts->Header());
  };
  auto [peer, ps] = PeerAt(1, 0, RoundStepPrevote);

  // Added, and the peer holds it.
  r_->Receive(ConsensusVoteChannel, peer, Enc(VoteMsg(ia, prevote(a, block->Hash()))));
  EXPECT_TRUE(c_->cs->GetRoundState().Prevotes->BitArray()->GetIndex(ia));
  EXPECT_TRUE(ps->GetRoundState().Prevotes->GetIndex(ia));

  // The same vote from another peer: not added, but that peer holds it too.
  auto [peer2, ps2] = PeerAt(1, 0, RoundStepPrevote);
  r_->Receive(ConsensusVoteChannel, peer2, Enc(VoteMsg(ia, prevote(a, block->Hash()))));
  EXPECT_TRUE(ps2->GetRoundState().Prevotes->GetIndex(ia));

  // An index past the set, or of another validator: refused; nothing is marked.
  const uint8_t b = c_->others[1];
  const uint64_t ib = IndexOf(*c_, b);
  for (uint64_t index : {uint64_t{4}, kMax, IndexOf(*c_, c_->others[2])}) {
    auto [p, s] = PeerAt(1, 0, RoundStepPrevote);
    LogCapture::Get().Clear();
    r_->Receive(ConsensusVoteChannel, p, Enc(VoteMsg(index, prevote(b, {}))));
    EXPECT_TRUE(LogCapture::Get().Has(Lvl::Warn, "Error attempting to add vote")) << index;
    EXPECT_EQ(s->GetRoundState().Prevotes->String(), "BA{4:____}");
  }
  EXPECT_FALSE(c_->cs->GetRoundState().Prevotes->BitArray()->GetIndex(ib));

  // Votes of other heights are dropped without a word, a commit of the height below too
  // while the machine is not at a new height's start... (here it is, but has no last
  // commits to take it into).
  LogCapture::Get().Clear();
  r_->Receive(ConsensusVoteChannel, peer, Enc(VoteMsg(ib, SignedVote(b, 2, 0, 1, {}, {}))));
  r_->Receive(ConsensusVoteChannel, peer, Enc(VoteMsg(ib, SignedVote(b, kMax, 0, 3, {}, {}))));
  EXPECT_FALSE(LogCapture::Get().Has(Lvl::Warn, "Error attempting to add vote"));

  // A second, different prevote of the same validator is evidence for the pool.
  r_->Receive(ConsensusVoteChannel, peer, Enc(VoteMsg(ia, prevote(a, {}))));
  EXPECT_TRUE(LogCapture::Get().Has(Lvl::Warn, "Found conflicting vote. Publish evidence"));
  auto pooled = c_->pool->GetProposalTxs();
  ASSERT_EQ(pooled->size(), 1u);
  auto* dupeout = dynamic_cast<const ::types::DupeoutTx*>(pooled->at(0).get());
  ASSERT_NE(dupeout, nullptr);
  EXPECT_EQ(dupeout->Address, Addr(a));
  EXPECT_EQ(dupeout->VoteA.BlockHash, block->Hash());
  EXPECT_TRUE(dupeout->VoteB.BlockHash.empty());
  r_->Stop();
}

// A commit for the block just committed still counts while the next height waits for its
// start; any other vote of the height below does not.
TEST(ReactorLateCommitTest, LateCommitsOnlyAtTheNewHeightsStart) {
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  // Seven validators: five others commit height 1, the sixth is late.
  Chain c(Chain::kNotProposer, {1, 2, 3, 4, 5, 6, 7});
  auto [block, parts] = c.NextBlock();
  const std::vector<uint8_t> five(c.others.begin(), c.others.begin() + 5);
  const uint8_t late = c.others[5];
  c.VoteFrom(five, 1, 0, ::types::VoteTypeCommit, block->Hash(), parts->Header());
  c.cs->RunActionCommit(1);
  for (uint64_t i = 0; i < parts->Total(); ++i) c.cs->AddProposalBlockPart(1, 0, parts->GetPart(i));
  ASSERT_TRUE(c.cs->TryFinalizeCommit(1));
  ASSERT_EQ(c.cs->GetRoundState().Step, RoundStepNewHeight);

  auto r = NewConsensusReactor(c.cs, c.store, c.reactor, false);
  r->Start(nullptr);
  auto peer = FakePeer();
  auto ps = std::make_shared<PeerState>(peer->Key);
  ps->ApplyNewRoundStepMessage(*StepMsg(2, 0, RoundStepNewHeight));
  peer->Data.Set(kPeerStateKey, ps);
  const uint64_t index = IndexOf(c, late);
  auto lateCommit = SignedVote(late, 1, 0, ::types::VoteTypeCommit, block->Hash(), parts->Header());
  auto latePrevote =
      SignedVote(late, 1, 0, ::types::VoteTypePrevote, block->Hash(), parts->Header());
  r->Receive(ConsensusVoteChannel, peer, Enc(VoteMsg(index, latePrevote)));
  EXPECT_FALSE(c.cs->GetRoundState().LastCommits->BitArray()->GetIndex(index));
  r->Receive(ConsensusVoteChannel, peer, Enc(VoteMsg(index, lateCommit)));
  EXPECT_TRUE(c.cs->GetRoundState().LastCommits->BitArray()->GetIndex(index));
  // The peer's arrays are those of the node's height; its last commits come later.
  EXPECT_NE(ps->GetRoundState().Commits, nullptr);
  r->Stop();
}

// --- gossip passes ---

TEST_F(ReactorTest, DataGossipSendsTheProposalThenItsBlockAndPOLParts) {
  auto [block, parts] = c_->NextBlock(Sends(60));
  ASSERT_GT(parts->Total(), 1u);
  auto pol = ::types::NewPartSetFromData(Bytes(5000, 7));
  ASSERT_TRUE(
      c_->cs->SetProposal(SignedProposal(c_->Proposer(), 1, 0, parts->Header(), pol->Header()))
          .IsNil());
  for (uint64_t i = 0; i < parts->Total(); ++i)
    c_->cs->AddProposalBlockPart(1, 0, parts->GetPart(i));
  for (uint64_t i = 0; i < pol->Total(); ++i) c_->cs->AddProposalPOLPart(1, 0, pol->GetPart(i));

  // Another round: nothing for it.
  PeerState other("other");
  other.ApplyNewRoundStepMessage(*StepMsg(1, 1, RoundStepPropose));
  Recorder none;
  EXPECT_FALSE(r_->GossipDataPass(other, none.Func()));
  EXPECT_TRUE(none.sent.empty());

  PeerState ps("peer");
  ps.ApplyNewRoundStepMessage(*StepMsg(1, 0, RoundStepPropose));
  Recorder rec;
  // The sends fail: every item is marked as held all the same, and none is sent twice.
  rec.fail = true;
  const int sent = Drain([&] { return r_->GossipDataPass(ps, rec.Func()); });
  EXPECT_EQ(sent, static_cast<int>(1 + parts->Total() + pol->Total()));
  ASSERT_EQ(rec.Of<ProposalMessage>(ConsensusDataChannel).size(), 1u);
  EXPECT_EQ(rec.sent[0].msg->TypeName(), ProposalMessage::kTypeName);  // first
  std::set<uint64_t> blockParts, polParts;
  for (const PartMessage* m : rec.Of<PartMessage>(ConsensusDataChannel)) {
    EXPECT_EQ(m->Height, 1u);
    EXPECT_EQ(m->Round, 0u);
    (m->Type == partTypeProposalBlock ? blockParts : polParts).insert(m->Part->Index);
  }
  EXPECT_EQ(blockParts.size(), parts->Total());
  EXPECT_EQ(polParts.size(), pol->Total());
  const PeerRoundState prs = ps.GetRoundState();
  EXPECT_TRUE(prs.ProposalBlockBitArray->IsFull());
  EXPECT_TRUE(prs.ProposalPOLBitArray->IsFull());
}

class StoredChainTest : public ReactorTest {
 protected:
  void SetUp() override {
    ReactorTest::SetUp();
    parts1_ = CommitNext(*c_, Sends(60));
    CommitNext(*c_);
    CommitNext(*c_);
    ASSERT_EQ(c_->cs->GetRoundState().Height, 4u);
    ASSERT_GT(parts1_->Total(), 2u);
  }
  std::shared_ptr<::types::PartSet> parts1_;
};

TEST_F(StoredChainTest, DataGossipCatchesUpFromTheStore) {
  auto peerAtOne = [&](const ::types::PartSetHeader& header) {
    auto ps = std::make_unique<PeerState>("peer");
    ps->ApplyNewRoundStepMessage(*StepMsg(1, 3, RoundStepCommit));
    CommitStepMessage cs;
    cs.Height = 1;
    cs.BlockParts = header;
    cs.BlockBitArray = common::NewBitArray(header.Total);
    ps->ApplyCommitStepMessage(cs);
    return ps;
  };

  auto ps = peerAtOne(parts1_->Header());
  Recorder rec;
  EXPECT_EQ(Drain([&] { return r_->GossipDataPass(*ps, rec.Func()); }),
            static_cast<int>(parts1_->Total()));
  std::set<uint64_t> indices;
  for (const PartMessage* m : rec.Of<PartMessage>(ConsensusDataChannel)) {
    EXPECT_EQ(m->Height, 1u);
    EXPECT_EQ(m->Round, 3u);  // the peer's round
    EXPECT_EQ(m->Type, partTypeProposalBlock);
    EXPECT_EQ(m->Part->Bytes, parts1_->GetPart(m->Part->Index)->Bytes);
    indices.insert(m->Part->Index);
  }
  EXPECT_EQ(indices.size(), parts1_->Total());

  // A peer assembling another block of that height is sent nothing from the store.
  LogCapture::Get().Clear();
  auto other = peerAtOne(::types::PartSetHeader{parts1_->Total(), Bytes(32, 9)});
  Recorder none;
  EXPECT_FALSE(r_->GossipDataPass(*other, none.Func()));
  EXPECT_TRUE(none.sent.empty());
  EXPECT_TRUE(LogCapture::Get().Has(Lvl::Debug, "Peer ProposalBlockParts mismatch, sleeping"));

  // A part the store lost is reported and skipped; the thread goes on with the others.
  c_->store->DB()->Delete(blockchain::calcBlockPartKey(1, 1));
  auto lossy = peerAtOne(parts1_->Header());
  Recorder some;
  int sent = 0;
  for (int i = 0; i < 200; ++i) sent += r_->GossipDataPass(*lossy, some.Func()) ? 1 : 0;
  EXPECT_EQ(sent, static_cast<int>(parts1_->Total()) - 1);
  EXPECT_TRUE(LogCapture::Get().Has(Lvl::Warn, "Could not load part"));
  EXPECT_FALSE(lossy->GetRoundState().ProposalBlockBitArray->GetIndex(1));

  // Heights the store cannot have, the top one included, give nothing and fail nothing.
  for (uint64_t h : {uint64_t{0}, uint64_t{4}, uint64_t{9}, kMax}) {
    PeerState far("far");
    far.ApplyNewRoundStepMessage(*StepMsg(h, 0, RoundStepCommit));
    Recorder nothing;
    EXPECT_FALSE(r_->GossipDataPass(far, nothing.Func())) << h;
    EXPECT_TRUE(nothing.sent.empty()) << h;
  }
}

// Commits rebuilt for a peer behind: each is a valid commit vote of the peer's height.
void ExpectValidCommits(const Recorder& rec, uint64_t height, const Chain& c, size_t count) {
  auto votes = rec.Of<VoteMessage>(ConsensusVoteChannel);
  EXPECT_EQ(votes.size(), count);
  std::shared_ptr<state::State> genesis = c.genesis;
  auto set = NewVoteSet(height, 0, ::types::VoteTypeCommit, genesis->BondedValidators);
  for (const VoteMessage* m : votes) {
    EXPECT_EQ(m->Vote->Height, height);
    EXPECT_EQ(m->Vote->Type, ::types::VoteTypeCommit);
    auto [addr, val] = genesis->BondedValidators->GetByIndex(m->ValidatorIndex);
    AddVoteResult r = set->Add(addr, m->Vote);
    EXPECT_TRUE(r.added) << r.err.String();
  }
}

TEST_F(StoredChainTest, VoteGossipCatchesUpCommits) {
  struct Case {
    std::string name;
    uint64_t peerHeight;
    std::string log;
  };
  const std::vector<Case> cases = {
      // Two or more behind: the validation block h + 1 carries.
      {"two behind", 2, "Loaded BlockValidation for catch-up"},
      {"three behind", 1, "Loaded BlockValidation for catch-up"},
      // One behind: this node's last commits.
      {"one behind", 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::Get().Clear();
    PeerState ps("peer");
    ps.ApplyNewRoundStepMessage(*StepMsg(c.peerHeight, 0, RoundStepPropose));
    Recorder rec;
    VoteGossipIdle idle;
    // One pass makes the peer's arrays, then one per commit.
    EXPECT_EQ(Drain([&] { return r_->GossipVotesPass(ps, rec.Func(), idle); }), 1 + 4);
    ExpectValidCommits(rec, c.peerHeight, *c_, 4);
    if (!c.log.empty()) {
      EXPECT_TRUE(LogCapture::Get().Has(Lvl::Debug, c.log));
    }
    // Everything sent: settled until the peer's next height.
    EXPECT_TRUE(ps.GetRoundState().HasAllCatchupCommits);
    Recorder more;
    EXPECT_FALSE(r_->GossipVotesPass(ps, more.Func(), idle));
    EXPECT_TRUE(more.sent.empty());
  }

  // After a restart (or block sync) the node holds no last commits: one behind is served
  // from the seen validation, which holds the other validators' commits.
  auto restarted = NewConsensusState(c_->cs->GetState(), c_->store, c_->reactor);
  ASSERT_EQ(VoteSetSize(restarted->GetRoundState().LastCommits.get()), 0u);
  auto r = NewConsensusReactor(restarted, c_->store, c_->reactor, false);
  PeerState ps("peer");
  ps.ApplyNewRoundStepMessage(*StepMsg(3, 0, RoundStepPropose));
  Recorder rec;
  VoteGossipIdle idle;
  LogCapture::Get().Clear();
  EXPECT_EQ(Drain([&] { return r->GossipVotesPass(ps, rec.Func(), idle); }), 1 + 3);
  ExpectValidCommits(rec, 3, *c_, 3);
  EXPECT_TRUE(LogCapture::Get().Has(Lvl::Debug, "Loaded SeenValidation for catch-up"));
  EXPECT_TRUE(ps.GetRoundState().HasAllCatchupCommits);

  // Peers at heights the store cannot serve get nothing, and nothing fails.
  for (uint64_t h : {uint64_t{4}, uint64_t{5}, kMax}) {
    PeerState far("far");
    far.ApplyNewRoundStepMessage(*StepMsg(h, 0, RoundStepPropose));
    Recorder nothing;
    VoteGossipIdle i;
    Drain([&] { return r_->GossipVotesPass(far, nothing.Func(), i); });
    EXPECT_TRUE(nothing.Of<VoteMessage>(ConsensusVoteChannel).empty()) << h;
  }
}

TEST_F(ReactorTest, VoteGossipAtTheSameHeightAndTheIdleLine) {
  auto [block, parts] = c_->NextBlock();
  c_->VoteFrom(c_->others, 1, 0, ::types::VoteTypePrevote, block->Hash(), parts->Header());
  PeerState ps("peer");
  ps.ApplyNewRoundStepMessage(*StepMsg(1, 0, RoundStepPrevote));
  Recorder rec;
  VoteGossipIdle idle;
  LogCapture::Get().Clear();
  EXPECT_EQ(Drain([&] { return r_->GossipVotesPass(ps, rec.Func(), idle); }), 1 + 3);
  EXPECT_EQ(rec.Of<VoteMessage>(ConsensusVoteChannel).size(), 3u);
  for (const VoteMessage* m : rec.Of<VoteMessage>(ConsensusVoteChannel)) {
    EXPECT_EQ(m->Vote->Type, ::types::VoteTypePrevote);
    EXPECT_EQ(c_->cs->GetRoundState().Prevotes->GetByIndex(m->ValidatorIndex), m->Vote);
  }
  // One idle line per idle stretch, however many passes it lasts.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(r_->GossipVotesPass(ps, rec.Func(), idle));
  EXPECT_EQ(LogCapture::Get().Count(Lvl::Debug, "No votes to send, sleeping"), 1u);
  c_->VoteFrom({c_->others[0]}, 1, 0, ::types::VoteTypePrecommit, block->Hash(), parts->Header());
  EXPECT_TRUE(r_->GossipVotesPass(ps, rec.Func(), idle));
  EXPECT_EQ(rec.Of<VoteMessage>(ConsensusVoteChannel).back()->Vote->Type,
            ::types::VoteTypePrecommit);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(r_->GossipVotesPass(ps, rec.Func(), idle));
  EXPECT_EQ(LogCapture::Get().Count(Lvl::Debug, "No votes to send, sleeping"), 2u);

  // Past the precommit step only commits go out.
  PeerState late("late");
  late.ApplyNewRoundStepMessage(*StepMsg(1, 0, RoundStepCommit));
  Recorder none;
  VoteGossipIdle i2;
  Drain([&] { return r_->GossipVotesPass(late, none.Func(), i2); });
  EXPECT_TRUE(none.Of<VoteMessage>(ConsensusVoteChannel).empty());
}

TEST_F(StoredChainTest, VoteGossipSendsLastCommitsToAPeerAtTheNewHeightsStart) {
  PeerState ps("peer");
  ps.ApplyNewRoundStepMessage(*StepMsg(4, 0, RoundStepNewHeight));
  Recorder rec;
  VoteGossipIdle idle;
  // The last commits' array, four commits, then this height's arrays.
  EXPECT_EQ(Drain([&] { return r_->GossipVotesPass(ps, rec.Func(), idle); }), 1 + 4 + 1);
  ExpectValidCommits(rec, 3, *c_, 4);
  EXPECT_TRUE(ps.GetRoundState().LastCommits->IsFull());
}

}  // namespace
}  // namespace consensus
