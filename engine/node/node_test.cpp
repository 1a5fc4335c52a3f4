// Node assembly in this process: first and later starts, the node information, the heights
// of store and state at start-up, seed dialling, and the address book with the peer exchange.
#include "engine/node/node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "engine/blockchain/store.h"
#include "engine/config/torvane/config.h"
#include "engine/consensus/state_test_util.h"
#include "engine/db/db.h"
#include "engine/db/mem_db.h"
#include "engine/init/init.h"
#include "engine/node/node_test_util.h"
#include "engine/p2p/listener.h"
#include "engine/p2p/pex/addrbook.h"
#include "engine/p2p/pex/pex_reactor.h"
#include "engine/p2p/reactor.h"
#include "engine/p2p/switch.h"
#include "engine/state/exec_block.h"
#include "engine/state/genesis.h"
#include "engine/state/state.h"

namespace node {
namespace {

using namespace std::chrono_literals;
using consensus::testing::LogCapture;
using logger::Lvl;
using namespace node::testing;

// Applies the configuration of dir, with a clean slate of open stores.
std::shared_ptr<config::MapConfig> Configure(const std::string& dir) {
  init::InitModules();
  Init();
  db::internal::ResetForTest();
  auto c = config::torvane::GetConfig(dir);
  config::ApplyConfig(c);
  LogCapture::Get().Install();
  LogCapture::Get().Clear();
  return c;
}

class NodeTest : public ::testing::Test {
 protected:
  void TearDown() override { db::internal::ResetForTest(); }
  common::TempDir dir_{"kelvodb-node"};
};

TEST_F(NodeTest, FirstStartBuildsAndSavesWhatTheSecondLoads) {
  WriteBaseDir(dir_.Path());
  std::filesystem::remove(dir_.Join("priv_validator.json"));
  auto c = Configure(dir_.Path());
  EXPECT_EQ(c->GetString("chain_id"), "torvane_testnet_5");  // the default, until the node
  common::Bytes address, stateHash;
  {
    auto n = NewNode();
    EXPECT_TRUE(LogCapture::Get().Has(Lvl::Info, "Generated PrivValidator"));
    EXPECT_TRUE(common::FileExists(dir_.Join("priv_validator.json")));
    EXPECT_EQ(c->GetString("chain_id"), kChain);  // the ledger's
    address = n->PrivValidator()->Address;
    auto stored = state::LoadState(db::GetDB("state"));
    ASSERT_NE(stored, nullptr);  // the genesis state was saved
    stateHash = stored->Hash();
    EXPECT_EQ(n->ConsensusState()->GetRoundState().Height, 1u);
    EXPECT_NE(n->Switch()->Reactor(kReactorMempool), nullptr);
    EXPECT_TRUE(n->EventSwitch()->IsRunning());
  }
  Configure(dir_.Path());
  auto n = NewNode();
  EXPECT_TRUE(LogCapture::Get().Has(Lvl::Info, "Loaded PrivValidator"));
  EXPECT_FALSE(LogCapture::Get().Has(Lvl::Info, "Generated PrivValidator"));
  EXPECT_EQ(n->PrivValidator()->Address, address);
  EXPECT_EQ(n->ConsensusState()->GetState()->Hash(), stateHash);
}

TEST_F(NodeTest, NodeInformation) {
  WriteBaseDir(dir_.Path());
  auto c = Configure(dir_.Path());
  auto n = NewNode();
  // Without a listener: no host and no ports, whatever "rpc_laddr" holds.
  c->Set("rpc_laddr", std::string("0.0.0.0:x"));
  types::NodeInfo bare = makeNodeInfo(*n->Switch());
  EXPECT_EQ(bare.Moniker, "test-node");
  EXPECT_EQ(bare.ChainID, kChain);
  EXPECT_EQ(bare.Version, "0.3.0");
  EXPECT_EQ(bare.Host, "");
  EXPECT_EQ(bare.P2PPort, 0);
  EXPECT_EQ(bare.RPCPort, 0);

  const int port = FreeLoopbackPort();
  auto listener = p2p::NewDefaultListener("tcp", "127.0.0.1:" + std::to_string(port), false);
  const p2p::NetAddress ext = listener->ExternalAddress();
  n->AddListener(listener);
  EXPECT_TRUE(LogCapture::Get().HasPrefix("Added Listener("));
  struct Case {
    const char* rpcLaddr;
    int wantPort;  // -1: aborts
    const char* wantAbort;
  };
  const Case cases[] = {
      {"0.0.0.0:46657", 46657, ""},
      {"0.0.0.0:70000", 4464, ""},  // cut to 16 bits
      {"[::1]:80", 80, ""},
      {"0.0.0.0:x", -1, "Expected numeric RPC.ListenAddr port but got x"},
      {"0.0.0.0", -1, "Expected numeric RPC.ListenAddr port but got "},
  };
  for (const Case& tc : cases) {
    c->Set("rpc_laddr", std::string(tc.rpcLaddr));
    if (tc.wantPort < 0) {
      try {
        makeNodeInfo(*n->Switch());
        ADD_FAILURE() << tc.rpcLaddr << " did not abort";
      } catch (const common::Panic& e) {
        EXPECT_EQ(std::string(e.what()), tc.wantAbort);
      }
      continue;
    }
    types::NodeInfo ni = makeNodeInfo(*n->Switch());
    EXPECT_EQ(ni.Host, ext.IPString()) << tc.rpcLaddr;
    EXPECT_EQ(ni.P2PPort, ext.Port) << tc.rpcLaddr;
    EXPECT_EQ(ni.RPCPort, tc.wantPort) << tc.rpcLaddr;
  }
}

// A crash between the store's save and the state's leaves the store one block ahead: that
// block is applied at start-up. Any other distance is refused.
TEST_F(NodeTest, StoreAheadOfTheStateByOneIsBroughtLevel) {
  BaseDirOptions o;
  o.validatorKey = 1;
  WriteBaseDir(dir_.Path(), o);
  state::testing::KeyMap keys = state::testing::ValidatorKeys({1});

  struct Case {
    const char* name;
    int storeBlocks;  // blocks in the store
    int stateBlocks;  // blocks applied to the saved state
    bool starts;
  };
  const Case cases[] = {
      {"level", 1, 1, true},
      {"store one ahead", 2, 1, true},
      {"store two ahead", 2, 0, false},
      {"store behind", 0, 1, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove_all(dir_.Join("data"));
    Configure(dir_.Path());
    {
      auto stateDB = db::GetDB("state");
      auto st = state::MakeGenesisStateFromFile(stateDB, dir_.Join("genesis.json"));
      st->Save();
      // The chain as it went on, over a store of its own: a copy would share the state's.
      auto chain = state::MakeGenesisStateFromFile(db::NewMemDB(), dir_.Join("genesis.json"));
      chain->Save();
      auto store = blockchain::NewBlockStore(db::GetDB("blockstore"));
      for (int h = 1; h <= std::max(tc.storeBlocks, tc.stateBlocks); ++h) {
        auto b = state::testing::NextBlock(*chain, keys);
        // The seen validation: the commit of this block, as the next block will carry it.
        ASSERT_TRUE(state::testing::Apply(*chain, *b).IsNil());
        if (h <= tc.storeBlocks) {
          auto next = state::testing::NextBlock(*chain, keys);
          store->SaveBlock(*b, *b->MakePartSet(), *next->Validation);
        }
        if (h <= tc.stateBlocks) {
          ASSERT_TRUE(state::testing::Apply(*st, *b).IsNil());
        }
      }
    }
    if (!tc.starts) {
      try {
        NewNode();
        ADD_FAILURE() << "started";
      } catch (const common::Panic& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Cannot start: the block store ends at height", 0),
                  0u)
            << e.what();
      }
      continue;
    }
    auto n = NewNode();
    EXPECT_EQ(n->ConsensusState()->GetState()->LastBlockHeight,
              static_cast<uint64_t>(tc.storeBlocks));
    EXPECT_EQ(n->ConsensusState()->GetRoundState().Height,
              static_cast<uint64_t>(tc.storeBlocks) + 1);
    // Saved: the next start finds the state level with the store.
    EXPECT_EQ(state::LoadState(db::GetDB("state"))->LastBlockHeight,
              static_cast<uint64_t>(tc.storeBlocks));
  }
}

// Takes any message on its channels and does nothing with it.
struct SinkReactor final : p2p::Reactor {
  std::vector<p2p::ChannelDescriptor> channels;
  void AddPeer(const std::shared_ptr<p2p::Peer>&) override {}
  std::vector<p2p::ChannelDescriptor> GetChannels() override { return channels; }
  void Receive(uint8_t, const std::shared_ptr<p2p::Peer>&, const common::Bytes&) override {}
  void RemovePeer(const std::shared_ptr<p2p::Peer>&, const common::Error&) override {}
  void Start(p2p::Switch*) override {}
  void Stop() override {}
};

// Seeds are used as written: " 127.0.0.1:1" (with its blank) is no address and fails like a
// failed dial, while the seed that listens is connected; the node keeps running.
TEST_F(NodeTest, DialSeedDialsEveryEntryAsWritten) {
  const int seedPort = FreeLoopbackPort();
  BaseDirOptions o;
  o.fastSync = true;  // no consensus in this test
  o.seeds = "127.0.0.1:" + std::to_string(seedPort) + ", 127.0.0.1:1";
  WriteBaseDir(dir_.Path(), o);
  Configure(dir_.Path());
  auto n = NewNode();

  auto seed = p2p::NewSwitch();
  types::NodeInfo info;
  info.Moniker = "seed";
  info.ChainID = kChain;
  info.Version = "0.3.0";
  seed->SetNodeInfo(info);
  seed->AddListener(p2p::NewDefaultListener("tcp", "127.0.0.1:" + std::to_string(seedPort), false));
  // The node's reactors talk to the seed as soon as it connects, and a message on a channel
  // the seed lacks would make it drop the node.
  auto seedPex = p2p::pex::NewPEXReactor(p2p::pex::NewAddrBook(dir_.Join("seed-addrbook.json")));
  seed->AddReactor(kReactorPEX, seedPex);
  auto sink = std::make_shared<SinkReactor>();
  for (const auto& [name, r] : n->Switch()->Reactors()) {
    if (name == kReactorPEX) continue;
    for (const auto& ch : r->GetChannels()) sink->channels.push_back(ch);
  }
  seed->AddReactor("SINK", sink);
  seed->Start();

  n->Start();
  EXPECT_TRUE(LogCapture::Get().Has(Lvl::Info, "Starting Node"));
  n->DialSeed();
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until &&
         !(LogCapture::Get().Has(Lvl::Info, "Connected to seed") &&
           LogCapture::Get().Has(Lvl::Error, "Error dialing seed"))) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(LogCapture::Get().Has(Lvl::Info, "Connected to seed"));
  EXPECT_EQ(LogCapture::Get().Count(Lvl::Error, "Error dialing seed"), 1u);
  EXPECT_EQ(n->Switch()->NumPeers().outbound, 1);
  // The connected seed was offered to the book, which keeps no loopback address.
  EXPECT_TRUE(LogCapture::Get().Has(
      Lvl::Warn, "Cannot add non-routable address 127.0.0.1:" + std::to_string(seedPort)));
  n->Stop();
  EXPECT_TRUE(LogCapture::Get().Has(Lvl::Info, "Stopping Node"));
  seed->Stop();
  seedPex->Wait();
}

// Ensure-peers of n's peer exchange over its real switch and book, except that it believes
// the node has all the outbound peers it wants, and a dial is only counted: a test never
// dials the routable addresses it puts in the book.
std::shared_ptr<std::atomic<int>> NeverDial(Node& n) {
  auto dials = std::make_shared<std::atomic<int>>(0);
  p2p::pex::EnsurePeersEnv env;
  env.numPeers = [] {
    p2p::Switch::PeerCounts c;
    c.outbound = p2p::pex::kMinNumOutboundPeers;
    return c;
  };
  env.isDialing = [](const p2p::NetAddress&) { return false; };
  env.hasPeer = [](const std::string&) { return false; };
  env.pickAddress = [book = n.AddrBook()](int64_t bias) { return book->PickAddress(bias); };
  env.dial = [dials](const p2p::NetAddress&) {
    ++*dials;
    return common::Error("not dialled in tests");
  };
  env.markAttempt = [](const p2p::NetAddress&) {};
  n.PEXReactor()->SetEnsurePeersEnv(std::move(env));
  return dials;
}

// The peer exchange is the first reactor, on channel 0x00; the listener's external address is
// the node's own in the book; the book loads at Start and is saved at Stop, after the
// switch has stopped.
TEST_F(NodeTest, AddressBookIsOursAndSavedAtStop) {
  WriteBaseDir(dir_.Path());
  Configure(dir_.Path());
  auto n = NewNode();
  ASSERT_NE(n->PEXReactor(), nullptr);
  EXPECT_EQ(n->Switch()->Reactor(kReactorPEX), n->PEXReactor());
  auto channels = n->PEXReactor()->GetChannels();
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(channels[0].Id, p2p::pex::PexChannel);
  const std::string file = dir_.Join("addrbook.json");
  EXPECT_EQ(n->AddrBook()->FilePath(), file);
  auto dials = NeverDial(*n);

  auto listener =
      p2p::NewDefaultListener("tcp", "127.0.0.1:" + std::to_string(FreeLoopbackPort()), false);
  const p2p::NetAddress ext = listener->ExternalAddress();
  n->AddListener(listener);
  auto ours = n->AddrBook()->OurAddresses();
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_EQ(ours[0].String(), ext.String());

  n->Start();
  EXPECT_TRUE(LogCapture::Get().Has(Lvl::Info, "Starting AddrBook"));
  const p2p::NetAddress heard = p2p::NewNetAddressString("1.2.3.4:46656");
  n->AddrBook()->AddAddress(heard, heard);
  EXPECT_FALSE(common::FileExists(file));  // the periodic save is minutes away
  const std::string key = n->AddrBook()->Key();
  n->Stop();
  EXPECT_TRUE(LogCapture::Get().Has(Lvl::Info, "Stopping AddrBook"));
  ASSERT_TRUE(common::FileExists(file));
  EXPECT_EQ(dials->load(), 0);

  // What the next start of the node loads.
  auto again = p2p::pex::NewAddrBook(file);
  again->Start();
  EXPECT_EQ(again->Key(), key);
  EXPECT_EQ(again->Size(), 1);
  EXPECT_TRUE(again->Lookup(heard).has_value());
  again->Stop();
}

// A listener on one interface takes its external address from that interface: the UPnP
// client the node installs (used only when listening on all interfaces) is never asked.
TEST_F(NodeTest, LoopbackListenerLeavesUPnPAlone) {
  WriteBaseDir(dir_.Path());
  Configure(dir_.Path());
  const p2p::UPNPDiscovery installed = p2p::GetUPNPDiscovery();
  EXPECT_TRUE(installed.Probe && installed.Discover);
  auto calls = std::make_shared<std::atomic<int>>(0);
  p2p::UPNPDiscovery counting;
  counting.Probe = [calls](p2p::UPNPCapabilities&) {
    ++*calls;
    return common::Error("no gateway in tests");
  };
  counting.Discover = [calls](common::Error& err) -> std::shared_ptr<p2p::UPNPGateway> {
    ++*calls;
    err = common::Error("no gateway in tests");
    return nullptr;
  };
  p2p::SetUPNPDiscovery(counting);
  struct Restore {
    p2p::UPNPDiscovery d;
    ~Restore() { p2p::SetUPNPDiscovery(d); }
  } restore{installed};

  auto n = NewNode();
  NeverDial(*n);
  n->AddListener(
      p2p::NewDefaultListener("tcp", "127.0.0.1:" + std::to_string(FreeLoopbackPort()), false));
  n->Start();
  n->Stop();
  EXPECT_EQ(calls->load(), 0);
}

}  // namespace
}  // namespace node
