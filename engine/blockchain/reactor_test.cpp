#include "engine/blockchain/reactor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/binary/codec.h"
#include "engine/blockchain/sync_test_util.h"

namespace blockchain {
namespace {

using namespace std::chrono_literals;
using common::Bytes;
using p2p::testing::Eventually;
using p2p::testing::LogCapture;
using p2p::testing::S;
using p2p::testing::TestReactor;
using testing::Host;
using testing::RecordingHandoff;
using testing::TestChain;

constexpr uint64_t kChainLength = 240;

// Built once: every test reads it, none changes it.
const TestChain& chain() {
  static const TestChain* c = new TestChain(kChainLength);
  return *c;
}

std::string ip(int n) { return "127.0.0." + std::to_string(n); }

template <class T>
std::string wire(const T& msg) {
  return S(binary::BinaryBytes(msg));
}

bool send(const std::shared_ptr<p2p::Peer>& peer, const Bytes& bytes) {
  return peer->SendBytes(BlockchainChannel, std::make_shared<const Bytes>(bytes));
}

// The protocol runs five times faster than real time: ticks of 10 s take 2 s.
class ReactorTest : public ::testing::Test {
 protected:
  ReactorTest() : scoped_(&clock_) {}
  void SetUp() override {
    Init();
    chain();
  }

  // A server: the whole chain, not syncing.
  std::unique_ptr<Host> server(int n) {
    auto r = NewBlockchainReactor(chain().tip, chain().store, false);
    return std::make_unique<Host>(
        ip(n), "server" + std::to_string(n),
        std::vector<std::pair<std::string, std::shared_ptr<p2p::Reactor>>>{{"BLOCKCHAIN", r}});
  }
  // A fresh node that syncs from genesis, with its hand-over.
  std::unique_ptr<Host> fresh(int n, std::shared_ptr<BlockchainReactor>& r,
                              std::shared_ptr<RecordingHandoff>& handoff,
                              std::shared_ptr<BlockStore> store = nullptr,
                              std::shared_ptr<state::State> st = nullptr) {
    if (!store) store = NewBlockStore(db::NewMemDB());
    if (!st) st = testing::Genesis();
    r = NewBlockchainReactor(st, store, true);
    handoff = std::make_shared<RecordingHandoff>();
    r->SetConsensusHandoff(handoff);
    return std::make_unique<Host>(
        ip(n), "fresh",
        std::vector<std::pair<std::string, std::shared_ptr<p2p::Reactor>>>{{"BLOCKCHAIN", r}});
  }
  std::unique_ptr<Host> probe(int n, std::shared_ptr<TestReactor>& r) {
    r = std::make_shared<TestReactor>(
        std::vector<p2p::ChannelDescriptor>{BlockchainChannelDescriptor()});
    return std::make_unique<Host>(
        ip(n), "probe",
        std::vector<std::pair<std::string, std::shared_ptr<p2p::Reactor>>>{{"TEST", r}});
  }

  // Every block of the synced store up to height is the chain's own.
  void expectSameBlocks(const BlockStore& store, uint64_t height) {
    ASSERT_EQ(store.Height(), height);
    for (uint64_t h = 1; h <= height; ++h) {
      ASSERT_EQ(store.LoadBlockMeta(h)->Hash, chain().store->LoadBlockMeta(h)->Hash) << h;
      ASSERT_EQ(store.LoadSeenValidation(h)->Hash(), chain().store->LoadSeenValidation(h)->Hash())
          << h;
    }
  }

  common::ScaledClock clock_{5};
  common::ScopedClock scoped_;
};

TEST_F(ReactorTest, ConstructionChecksTheStoreAgainstTheState) {
  auto genesis = testing::Genesis();
  auto store1 = NewBlockStore(db::NewMemDB());
  const tools::ChainBlock& b1 = chain().blocks[0];
  store1->SaveBlock(*b1.Block, *b1.Parts, *b1.Seen);
  auto state1 = testing::Genesis();
  ASSERT_TRUE(state::ExecBlock(*state1, *b1.Block, b1.Parts->Header()).IsNil());
  state1->Save();

  struct Case {
    const char* name;
    std::shared_ptr<state::State> st;
    std::shared_ptr<BlockStore> store;
    std::string panic;  // empty: accepted
    uint64_t poolStart;
  };
  const std::vector<Case> cases = {
      {"both empty", genesis, NewBlockStore(db::NewMemDB()), "", 1},
      {"level", state1, store1, "", 2},
      {"store one ahead", genesis, store1, "", 2},
      {"store two ahead", genesis, chain().store, "state (0) and store (240) height mismatch", 0},
      {"store behind", state1, NewBlockStore(db::NewMemDB()),
       "state (1) and store (0) height mismatch", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      BlockchainReactor r(c.st, c.store, true);
      EXPECT_TRUE(c.panic.empty());
      EXPECT_EQ(r.Pool().GetStatus().first, c.poolStart);
      EXPECT_FALSE(r.Pool().IsRunning());
    } catch (const common::Panic& e) {
      EXPECT_EQ(e.what(), c.panic);
    }
  }
}

TEST_F(ReactorTest, AnswersFromTheStoreAndIgnoresWhatItCannotServe) {
  LogCapture log;
  auto s = server(2);
  std::shared_ptr<TestReactor> pr;
  auto p = probe(3, pr);
  auto peer = p->Dial(*s);
  ASSERT_TRUE(peer);
  const std::string key = s->Key();

  // A new peer hears the store height first.
  bcStatusResponseMessage status;
  status.Height = kChainLength;
  ASSERT_TRUE(Eventually([&] { return pr->Msgs().size() == 1; }));
  EXPECT_TRUE(pr->HasMsg(BlockchainChannel, key, wire(status)));

  bcStatusRequestMessage statusReq;
  statusReq.Height = 99;  // not used
  bcBlockRequestMessage first, last, zero, beyond;
  first.Height = 1;
  last.Height = kChainLength;
  zero.Height = 0;
  beyond.Height = kChainLength + 1;
  for (const Bytes& b : {binary::BinaryBytes(first), binary::BinaryBytes(last),
                         binary::BinaryBytes(zero), binary::BinaryBytes(beyond), Bytes{0x55, 0x01},
                         Bytes{0x00}, binary::BinaryBytes(statusReq)}) {
    ASSERT_TRUE(send(peer, b));
  }
  // One channel keeps its order: once the status answer is in, nothing else will come.
  ASSERT_TRUE(Eventually([&] { return pr->Msgs().size() >= 4; }));
  common::GetClock().SleepFor(1s);
  std::vector<TestReactor::Msg> msgs = pr->Msgs();
  ASSERT_EQ(msgs.size(), 4u);
  for (uint64_t i : {1, 2}) {
    bcBlockResponseMessage want;
    want.Block = chain().store->LoadBlock(i == 1 ? 1 : kChainLength);
    // Answered from the stored parts: the same bytes as the block encoded afresh.
    EXPECT_EQ(msgs[i].body, wire(want)) << i;
  }
  EXPECT_EQ(msgs[3].body, wire(status));

  EXPECT_TRUE(log.Has("Error decoding message"));
  EXPECT_TRUE(log.Has("Unknown message type <nil>"));
  EXPECT_TRUE(peer->IsRunning());
  EXPECT_EQ(s->sw->Peers()->Size(), 1);
  EXPECT_TRUE(pr->Removals(key).empty());
}

TEST_F(ReactorTest, ABlockRequestThatCannotBeQueuedLoadsNothing) {
  LogCapture log;
  auto counting = std::make_shared<testing::CountingDB>(chain().store->DB());
  auto r = NewBlockchainReactor(chain().tip, NewBlockStore(counting), false);
  // The server sends at one byte a second: its queue to the probe fills and stays full.
  p2p::SwitchConfig slow;
  slow.Connection.SendRate = 1;
  Host s(ip(2), "server", {{"BLOCKCHAIN", r}}, slow);
  std::shared_ptr<TestReactor> pr;
  auto p = probe(3, pr);
  auto peer = p->Dial(s);
  ASSERT_TRUE(peer);
  bcBlockRequestMessage req;
  req.Height = 1;
  constexpr int kRequests = 300;
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(send(peer, binary::BinaryBytes(req)));
  ASSERT_TRUE(Eventually([&] { return log.Count("Received message") >= kRequests; }, 60s));
  // Room for 100 answers and what the first rate-gated batch took out; the rest cost nothing.
  EXPECT_GT(counting->partReads.load(), 0);
  EXPECT_LE(counting->partReads.load(), 130);
}

TEST_F(ReactorTest, StopsAPeerWhoseBlockResponseLacksAMember) {
  auto r = NewBlockchainReactor(chain().tip, chain().store, false);
  // A second reactor on the server only to see why peers go.
  auto watcher = std::make_shared<TestReactor>(std::vector<p2p::ChannelDescriptor>{});
  Host s(ip(2), "server", {{"BLOCKCHAIN", r}, {"WATCH", watcher}});
  struct Case {
    const char* name;
    std::function<void(::types::Block&)> alter;
    bool noBlock;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no block", nullptr, true, "Block response without a block"},
      {"no header", [](::types::Block& b) { b.Header.reset(); }, false,
       "Block response without a block header"},
      {"no validation", [](::types::Block& b) { b.Validation.reset(); }, false,
       "Block response without a block validation"},
      {"no data", [](::types::Block& b) { b.Data.reset(); }, false,
       "Block response without block data"},
  };
  int n = 3;
  size_t removed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<TestReactor> pr;
    auto p = probe(n++, pr);
    auto peer = p->Dial(s);
    ASSERT_TRUE(peer);
    // The server knows the probe by the address it dialled from.
    ASSERT_TRUE(Eventually([&] { return s.sw->Peers()->Size() == 1; }));
    const std::string key = (*s.sw->Peers()->List())[0]->Key;
    bcBlockResponseMessage m;
    if (!c.noBlock) {
      m.Block = chain().store->LoadBlock(1);
      c.alter(*m.Block);
    }
    ASSERT_TRUE(send(peer, binary::BinaryBytes(m)));
    ASSERT_TRUE(Eventually([&] { return watcher->Removals(key).size() > removed; }));
    const std::string why = watcher->Removals(key)[removed++].String();
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_TRUE(Eventually([&] { return !peer->IsRunning(); }));
    EXPECT_EQ(s.sw->Peers()->Size(), 0);
  }
  // The reactor itself goes on serving.
  std::shared_ptr<TestReactor> pr;
  auto p = probe(n, pr);
  ASSERT_TRUE(p->Dial(s));
  EXPECT_TRUE(Eventually([&] { return pr->Msgs().size() == 1; }));
}

TEST_F(ReactorTest, SyncsFromThreeServersAndHandsOverAtTheTip) {
  LogCapture log;
  std::vector<std::unique_ptr<Host>> servers;
  for (int n = 2; n <= 4; ++n) servers.push_back(server(n));
  std::shared_ptr<BlockchainReactor> r;
  std::shared_ptr<RecordingHandoff> handoff;
  auto f = fresh(5, r, handoff);
  for (auto& s : servers) ASSERT_TRUE(f->Dial(*s));

  ASSERT_TRUE(handoff->WaitSwitched(120s)) << r->Pool().RequestsString();
  // The tip waits for a successor that no peer has: consensus brings it.
  std::vector<uint64_t> want;
  for (uint64_t h = 1; h < kChainLength; ++h) want.push_back(h);
  EXPECT_EQ(handoff->Applied(), want);
  expectSameBlocks(*r->Store(), kChainLength - 1);
  EXPECT_EQ(handoff->Switched()->LastBlockHeight, kChainLength - 1);
  EXPECT_EQ(handoff->Switched()->Hash(), chain().stateHashes[kChainLength - 1]);
  // Three peers: the first tick that finds the window caught up switches.
  EXPECT_LT(handoff->CaughtUpFor(), 11s);
  bool logged = false;
  for (const auto& e : log.Entries()) {
    if (e.msg == "Time to switch to consensus reactor!") {
      logged = e.pairs.find("height=" + std::to_string(kChainLength)) != std::string::npos;
    }
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(Eventually([&] { return !r->IsSyncing(); }));
  EXPECT_FALSE(r->Pool().IsRunning());
  EXPECT_EQ(handoff->Switches(), 1);
}

TEST_F(ReactorTest, WithOnePeerSwitchesAfterThreeCaughtUpTicksAndStillAnswers) {
  auto s = server(2);
  std::shared_ptr<BlockchainReactor> r;
  std::shared_ptr<RecordingHandoff> handoff;
  auto f = fresh(3, r, handoff);
  ASSERT_TRUE(f->Dial(*s));

  ASSERT_TRUE(handoff->WaitSwitched(120s)) << r->Pool().RequestsString();
  expectSameBlocks(*r->Store(), kChainLength - 1);
  // Caught up from the last block on, the window is checked every 10 s: the third check in a
  // row hands over.
  EXPECT_GE(handoff->CaughtUpFor(), 20s);
  EXPECT_LE(handoff->CaughtUpFor(), 31s);

  // After the switch the node still answers with its store height.
  std::shared_ptr<TestReactor> pr;
  auto p = probe(4, pr);
  auto peer = p->Dial(*f);
  ASSERT_TRUE(peer);
  bcStatusRequestMessage req;
  ASSERT_TRUE(send(peer, binary::BinaryBytes(req)));
  bcStatusResponseMessage status;
  status.Height = kChainLength - 1;
  EXPECT_TRUE(Eventually([&] { return pr->Msgs().size() == 2; }));
  for (const auto& m : pr->Msgs()) EXPECT_EQ(m.body, wire(status));
}

// A peer that has the chain but answers block requests with altered blocks. kChangedBlock
// alternates between a changed transaction and changed commits.
class LyingServer final : public p2p::BaseReactor {
 public:
  // kOvershoot claims 50 heights past the tip and answers those with the tip's block renumbered.
  enum Lie { kChangedBlock, kNoValidation, kWrongHeight, kOvershoot };
  explicit LyingServer(Lie lie) : lie_(lie) {}

  std::vector<p2p::ChannelDescriptor> GetChannels() override {
    return {BlockchainChannelDescriptor()};
  }
  void AddPeer(const std::shared_ptr<p2p::Peer>& peer) override {
    bcStatusResponseMessage status;
    status.Height = claimed();
    peer->Send(BlockchainChannel, status);
  }
  void Receive(uint8_t, const std::shared_ptr<p2p::Peer>& peer, const Bytes& bytes) override {
    auto [type, msg, err] = DecodeMessage(bytes);
    if (dynamic_cast<bcStatusRequestMessage*>(msg.get()) != nullptr) {
      bcStatusResponseMessage status;
      status.Height = claimed();
      peer->TrySend(BlockchainChannel, status);
      return;
    }
    auto* req = dynamic_cast<bcBlockRequestMessage*>(msg.get());
    if (req == nullptr || req->Height < 1 || req->Height > claimed()) return;
    bcBlockResponseMessage resp;
    // A fresh copy to alter.
    resp.Block = chain().store->LoadBlock(std::min<uint64_t>(req->Height, kChainLength));
    ::types::Block& b = *resp.Block;
    const int n = answered++;
    switch (lie_) {
      case kChangedBlock:
        if (n % 2 == 1) {
          // Refused as the block it is in, and as the evidence for the block before it.
          if (b.Validation->Commits.empty()) {
            b.Validation->Commits.emplace_back();
          } else {
            b.Validation->Commits[0].Round += 1;
          }
        } else if (!b.Data->Txs.empty()) {
          std::dynamic_pointer_cast<::types::SendTx>(b.Data->Txs[0])->Outputs[0]->Amount += 1;
        } else {
          b.Data->Txs.push_back(
              state::testing::Send({{10, 1, 1}}, {{state::testing::Addr(30), 1}}));
        }
        break;
      case kNoValidation:
        b.Validation.reset();
        break;
      case kWrongHeight:
        b.Header->Height += 1000;
        break;
      case kOvershoot:
        b.Header->Height = req->Height;
        break;
    }
    peer->TrySend(BlockchainChannel, resp);
  }

  std::atomic<int> answered{0};

 private:
  uint64_t claimed() const { return lie_ == kOvershoot ? kChainLength + 50 : kChainLength; }

  const Lie lie_;
};

TEST_F(ReactorTest, AlteredBlocksCostARetryAndSyncCompletesFromHonestPeers) {
  LogCapture log;
  std::vector<std::unique_ptr<Host>> hosts;
  for (int n = 2; n <= 4; ++n) hosts.push_back(server(n));
  std::vector<std::shared_ptr<LyingServer>> liars = {
      std::make_shared<LyingServer>(LyingServer::kChangedBlock),
      std::make_shared<LyingServer>(LyingServer::kNoValidation),
      std::make_shared<LyingServer>(LyingServer::kWrongHeight)};
  for (size_t i = 0; i < liars.size(); ++i) {
    hosts.push_back(
        std::make_unique<Host>(ip(5 + static_cast<int>(i)), "liar",
                               std::vector<std::pair<std::string, std::shared_ptr<p2p::Reactor>>>{
                                   {"BLOCKCHAIN", liars[i]}}));
  }
  std::shared_ptr<BlockchainReactor> r;
  std::shared_ptr<RecordingHandoff> handoff;
  auto f = fresh(10, r, handoff);
  // The liars first, so that each is asked for blocks before the honest peers have served all.
  for (size_t i = hosts.size(); i-- > 0;) ASSERT_TRUE(f->Dial(*hosts[i]));

  ASSERT_TRUE(handoff->WaitSwitched(300s)) << r->Pool().RequestsString();
  expectSameBlocks(*r->Store(), kChainLength - 1);
  EXPECT_EQ(handoff->Switched()->Hash(), chain().stateHashes[kChainLength - 1]);
  EXPECT_FALSE(log.Has("Block sync stopped"));

  EXPECT_GE(liars[0]->answered.load(), 2);  // both kinds of change were tried
  EXPECT_GT(liars[1]->answered.load(), 0);
  EXPECT_GT(liars[2]->answered.load(), 0);
  // A block without its validation stops its sender at once; blocks nobody asked for leave
  // their requests unanswered until the sender is stopped for the time-out; a changed block
  // costs its sender its turn in the pool (or its connection, once it sent both blocks of a
  // refused pair).
  EXPECT_FALSE(f->HasPeer(*hosts[4]));
  EXPECT_FALSE(f->HasPeer(*hosts[5]));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(f->HasPeer(*hosts[i])) << i;
}

TEST_F(ReactorTest, APeerClaimingHeightsNobodyHasCannotHoldTheSyncBack) {
  std::vector<std::unique_ptr<Host>> hosts;
  hosts.push_back(server(2));
  hosts.push_back(server(3));
  auto liar = std::make_shared<LyingServer>(LyingServer::kOvershoot);
  hosts.push_back(std::make_unique<Host>(
      ip(4), "liar",
      std::vector<std::pair<std::string, std::shared_ptr<p2p::Reactor>>>{{"BLOCKCHAIN", liar}}));
  std::shared_ptr<BlockchainReactor> r;
  std::shared_ptr<RecordingHandoff> handoff;
  auto f = fresh(5, r, handoff);
  for (auto& h : hosts) ASSERT_TRUE(f->Dial(*h));

  // Its heights past the tip keep the node from being caught up until it is found sending a
  // block and its successor that do not verify together.
  ASSERT_TRUE(handoff->WaitSwitched(600s)) << r->Pool().RequestsString();
  EXPECT_FALSE(f->HasPeer(*hosts[2]));
  expectSameBlocks(*r->Store(), kChainLength - 1);
  EXPECT_EQ(handoff->Switched()->Hash(), chain().stateHashes[kChainLength - 1]);
}

TEST_F(ReactorTest, AVerifiedBlockThatDoesNotExecuteStopsTheSync) {
  LogCapture log;
  // The store holds block 1, the state does not: the pool starts at 2, and block 2 verifies
  // but cannot follow the genesis state.
  auto store = NewBlockStore(db::NewMemDB());
  const tools::ChainBlock& b1 = chain().blocks[0];
  store->SaveBlock(*b1.Block, *b1.Parts, *b1.Seen);
  auto genesis = testing::Genesis();
  const Bytes genesisHash = genesis->Hash();

  auto s = server(2);
  std::shared_ptr<BlockchainReactor> r;
  std::shared_ptr<RecordingHandoff> handoff;
  auto f = fresh(3, r, handoff, store, genesis);
  ASSERT_TRUE(f->Dial(*s));

  ASSERT_TRUE(Eventually([&] { return !r->IsSyncing(); }, 60s));
  bool logged = false;
  for (const auto& e : log.Entries()) {
    if (e.msg == "Block sync stopped") {
      logged = e.pairs.find("Failed to process committed block: ") != std::string::npos;
    }
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(store->Height(), 1u);
  EXPECT_TRUE(handoff->Applied().empty());
  EXPECT_EQ(handoff->Switches(), 0);
  EXPECT_FALSE(r->Pool().IsRunning());
  // The node's own state object was never executed on.
  EXPECT_EQ(genesis->Hash(), genesisHash);
}

}  // namespace
}  // namespace blockchain
