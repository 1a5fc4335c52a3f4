// What the route table leaves to single handlers: the window of "blockchain", a chain without
// blocks, the genesis hash fixed when the service starts and the genesis document read once,
// peers in "net_info" and "dump_consensus_state", the bounds of "list_accounts",
// "dump_storage" and "list_names", an aborting route beside the table, and the start's listen
// error.
#include "engine/rpc/server/handlers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/blockchain/store.h"
#include "engine/common/os.h"
#include "engine/consensus/block_events.h"
#include "engine/consensus/peer_state.h"
#include "engine/consensus/state.h"
#include "engine/db/mem_db.h"
#include "engine/mempool/mempool.h"
#include "engine/mempool/reactor.h"
#include "engine/p2p/net_address.h"
#include "engine/p2p/peer.h"
#include "engine/p2p/peer_set.h"
#include "engine/p2p/reactor.h"
#include "engine/p2p/switch.h"
#include "engine/rpc/core/live_node_test_util.h"
#include "engine/state/genesis.h"
#include "engine/state/priv_validator.h"
#include "engine/types/names.h"

namespace rpc::core {
namespace {

using namespace rpc::core::testing;
using nlohmann::json;

NodeParts liveParts() {
  node::Node& n = LiveNode::Get().Node();
  return NodeParts{n.BlockStore(),     n.ConsensusState(), n.ConsensusReactor(),
                   n.MempoolReactor(), n.Switch(),         n.PrivValidator()};
}

// Puts the live node's handles back however a test ends.
struct RestoreHandles {
  ~RestoreHandles() { SetHandles(liveParts()); }
};

TEST(BlockchainWindowTest, DefaultWindowExplicitWindowsAndTheCap) {
  struct Case {
    uint64_t min, max, store;
    uint64_t wantMin, wantMax;
  };
  const Case cases[] = {
      {0, 0, 100, 80, 100},                                 // 21 blocks by default
      {0, 0, 5, 1, 5},                                      // at least height 1
      {0, 0, 0, 1, 0},                                      // an empty chain: nothing
      {50, 40, 100, 50, 40},                                // min above max: nothing
      {1, 1000000, 100, 1, 100},                            // max lowered to the store
      {0, 50, 100, 30, 50},                                 // min from the given max
      {1, 1000, 5000, 1, 1000},                             // 1,000 metas: all of them
      {1, 1001, 5000, 2, 1001},                             // more: the top 1,000
      {1, 0, 5000, 4001, 5000},  {0, 0, 5000, 4980, 5000},  // the default window is unchanged
  };
  for (const Case& tc : cases) {
    HeightWindow w = BlockchainWindow(tc.min, tc.max, tc.store);
    EXPECT_EQ(w.minHeight, tc.wantMin) << tc.min << " " << tc.max << " " << tc.store;
    EXPECT_EQ(w.maxHeight, tc.wantMax) << tc.min << " " << tc.max << " " << tc.store;
  }
}

TEST(HandlersTest, AChainWithoutBlocks) {
  RestoreHandles restore;
  const std::string genesisFile = LiveNode::Get().Dir().Join("genesis.json");
  auto st = state::MakeGenesisStateFromFile(db::NewMemDB(), genesisFile);
  st->Save();
  auto store = blockchain::NewBlockStore(db::NewMemDB());
  auto pool = mempool::NewMempoolReactor(mempool::NewMempool(st->Copy()));
  auto cs = consensus::NewConsensusState(st, store, pool);
  std::shared_ptr<p2p::Switch> sw(p2p::NewSwitch().release());
  SetHandles(NodeParts{store, cs, nullptr, pool, sw, state::GenPrivValidator()});

  auto status = Status();
  ASSERT_FALSE(status.Err) << status.Err.String();
  EXPECT_EQ(status.Value->LatestBlockHeight, 0u);
  EXPECT_TRUE(status.Value->LatestBlockHash.empty());
  EXPECT_EQ(status.Value->LatestBlockTime, 0);
  auto chain = BlockchainInfo(0, 0);
  EXPECT_EQ(chain.Value->LastHeight, 0u);
  EXPECT_TRUE(chain.Value->BlockMetas.empty());
  EXPECT_EQ(GetBlock(1).Err.String(), "height must be less than the current blockchain height");
  auto net = NetInfo();
  EXPECT_FALSE(net.Value->Listening);
  EXPECT_TRUE(net.Value->Listeners.empty());
}

TEST(HandlersTest, GenesisHashIsFixedAtStartAndTheDocumentReadOnce) {
  RestoreHandles restore;
  const std::string file = LiveNode::Get().Dir().Join("genesis.json");
  const std::string kept = file + ".kept";
  std::filesystem::copy_file(file, kept, std::filesystem::copy_options::overwrite_existing);
  struct PutBack {
    std::string from, to;
    ~PutBack() { std::filesystem::rename(from, to); }
  } putBack{kept, file};

  SetHandles(liveParts());
  const common::Bytes hash = Status().Value->GenesisHash;
  ASSERT_EQ(Genesis().Value->ChainID, state::testing::kChain);
  // Neither answer looks at the file again.
  common::MustWriteFile(file, common::ToBytes("{\"chain_id\": 5}"));
  EXPECT_EQ(Status().Value->GenesisHash, hash);
  EXPECT_EQ(Genesis().Value->ChainID, state::testing::kChain);

  // A start on a document that does not parse: "status" answers that build's error, and the
  // failed read of "genesis" keeps nothing, so a mended file is read by the next call.
  SetHandles(liveParts());
  auto status = Status();
  EXPECT_EQ(status.Err.Message().rfind("Couldn't read GenesisDoc: ", 0), 0u) << status.Err.String();
  EXPECT_EQ(status.Value, nullptr);
  auto bad = Genesis();
  EXPECT_EQ(bad.Err.String(), "Expected string but got type float64");
  std::filesystem::remove(file);
  auto missing = Genesis();
  EXPECT_TRUE(missing.Err);
  std::filesystem::copy_file(kept, file);
  auto good = Genesis();
  ASSERT_FALSE(good.Err) << good.Err.String();
  EXPECT_EQ(good.Value->ChainID, state::testing::kChain);
  EXPECT_EQ(Status().Err, status.Err);  // built once, at the start

  // Over HTTP the error is an answer like any other, not an abort.
  Answer a = GetURL("/status");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Error(), status.Err.Message());

  std::filesystem::remove(file);
  SetHandles(liveParts());
  EXPECT_EQ(Status().Err.Message().rfind("Couldn't read GenesisDoc file: ", 0), 0u);
}

// Listing the whole ledger is bounded: at the bound the answer holds everything; one entry
// past it (in number, or for accounts in code bytes) is refused with an error, since the
// answer has no field that could mark a cut list.
TEST(HandlersTest, ListAccountsAndDumpStorageAreBounded) {
  RestoreHandles restore;
  const std::string genesisFile = LiveNode::Get().Dir().Join("genesis.json");
  auto store = blockchain::NewBlockStore(db::NewMemDB());
  std::shared_ptr<p2p::Switch> sw(p2p::NewSwitch().release());
  auto serve = [&](const std::shared_ptr<state::State>& st) {
    st->Save();
    auto pool = mempool::NewMempoolReactor(mempool::NewMempool(st->Copy()));
    SetHandles(NodeParts{store, consensus::NewConsensusState(st->Copy(), store, pool), nullptr,
                         pool, sw, state::GenPrivValidator()});
  };
  auto addressOf = [](uint8_t tag, uint32_t i) {
    common::Bytes a(20, tag);
    for (int b = 0; b < 4; ++b) a[19 - b] = static_cast<uint8_t>(i >> (8 * b));
    return a;
  };
  auto put = [](state::State& st, common::Bytes address, common::Bytes code) {
    account::Account acc;
    acc.Address = std::move(address);
    acc.Balance = 1;
    acc.Code = std::move(code);
    st.UpdateAccount(acc);
  };
  auto word = [](uint32_t i) {
    common::Bytes w(32, 0);
    for (int b = 0; b < 4; ++b) w[31 - b] = static_cast<uint8_t>(i >> (8 * b));
    return w;
  };

  auto st = state::MakeGenesisStateFromFile(db::NewMemDB(), genesisFile);
  // A contract holding exactly the most items a dump answers.
  const common::Bytes contract = addressOf(0xCC, 0);
  auto storage = st->LoadStorage({});
  for (uint32_t i = 0; i < kMaxDumpedStorageItems; ++i) {
    storage->Set(binary::BasicValue(word(i)), binary::BasicValue(word(i + 1)));
  }
  account::Account c;
  c.Address = contract;
  c.StorageRoot = storage->Save();
  st->UpdateAccount(c);
  // Plain accounts up to the most a list answers.
  st->Save();
  size_t accounts = 0;
  st->GetAccounts()->Iterate([&](const auto&, const auto&) {
    ++accounts;
    return false;
  });
  for (uint32_t i = 0; accounts < kMaxListedAccounts; ++i, ++accounts) {
    put(*st, addressOf(0xAA, i), {});
  }
  serve(st);
  auto listed = ListAccounts();
  ASSERT_FALSE(listed.Err) << listed.Err.String();
  EXPECT_EQ(listed.Value->Accounts.size(), kMaxListedAccounts);
  auto dumped = DumpStorage(contract);
  ASSERT_FALSE(dumped.Err) << dumped.Err.String();
  ASSERT_EQ(dumped.Value->StorageItems.size(), kMaxDumpedStorageItems);
  EXPECT_EQ(dumped.Value->StorageItems.front().Key, word(0));
  EXPECT_EQ(dumped.Value->StorageItems.back().Value, word(kMaxDumpedStorageItems));

  // One more of each.
  put(*st, addressOf(0xAB, 0), {});
  storage->Set(binary::BasicValue(word(kMaxDumpedStorageItems)), binary::BasicValue(word(1)));
  c.StorageRoot = storage->Save();
  st->UpdateAccount(c);
  serve(st);
  listed = ListAccounts();
  EXPECT_EQ(listed.Err.String(), "Too many accounts to list: more than 10000");
  EXPECT_EQ(listed.Value, nullptr);
  dumped = DumpStorage(contract);
  EXPECT_EQ(dumped.Err.String(), "Too many storage items to dump: more than 10000");
  EXPECT_EQ(dumped.Value, nullptr);

  // Few accounts, but code past the byte bound together.
  auto code = state::MakeGenesisStateFromFile(db::NewMemDB(), genesisFile);
  put(*code, addressOf(0xDD, 0), common::Bytes(kMaxListedAccountsCodeBytes - 1, 0x60));
  put(*code, addressOf(0xDD, 1), common::Bytes(1, 0x60));
  serve(code);
  listed = ListAccounts();
  ASSERT_FALSE(listed.Err) << listed.Err.String();
  put(*code, addressOf(0xDD, 2), common::Bytes(1, 0x60));
  serve(code);
  EXPECT_EQ(ListAccounts().Err.String(), "Too much account code to list: more than 4194304 bytes");
}

// The name registry is listed under the same kind of bounds: a number of entries, and the
// bytes of their data together (each entry may carry up to the registry's data limit).
TEST(HandlersTest, ListNamesIsBounded) {
  RestoreHandles restore;
  const std::string genesisFile = LiveNode::Get().Dir().Join("genesis.json");
  auto store = blockchain::NewBlockStore(db::NewMemDB());
  std::shared_ptr<p2p::Switch> sw(p2p::NewSwitch().release());
  struct Case {
    const char* what;
    size_t names;     // entries registered
    size_t dataEach;  // data bytes of each but the last
    size_t dataLast;  // data bytes of the last
    std::string err;  // empty: the whole registry is answered
  };
  constexpr size_t kFull = ::types::MaxDataLength;
  constexpr size_t kFullEntries = kMaxListedNamesDataBytes / kFull;
  const Case cases[] = {
      {"at the count bound", kMaxListedNames, 0, 1, ""},
      {"one past the count bound", kMaxListedNames + 1, 0, 1,
       "Too many names to list: more than 10000"},
      {"full entries at the data bound", kFullEntries, kFull, kFull, ""},
      {"one data byte past the bound", kFullEntries + 1, kFull, 1,
       "Too much name data to list: more than 4194304 bytes"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto st = state::MakeGenesisStateFromFile(db::NewMemDB(), genesisFile);
    size_t genesisNames = 0;
    st->GetNames()->Iterate([&](const auto&, const auto&) {
      ++genesisNames;
      return false;
    });
    ASSERT_EQ(genesisNames, 0u) << "the cases count every entry";
    for (size_t i = 0; i < tc.names; ++i) {
      auto entry = std::make_shared<::types::NameRegEntry>();
      const std::string digits = std::to_string(i);
      entry->Name = "name" + std::string(6 - digits.size(), '0') + digits;
      entry->Owner = common::Bytes(20, 0xEE);
      entry->Data = std::string(i + 1 == tc.names ? tc.dataLast : tc.dataEach, 'd');
      entry->Expires = 1000;
      st->UpdateNameRegEntry(std::move(entry));
    }
    st->Save();
    auto pool = mempool::NewMempoolReactor(mempool::NewMempool(st->Copy()));
    SetHandles(NodeParts{store, consensus::NewConsensusState(st->Copy(), store, pool), nullptr,
                         pool, sw, state::GenPrivValidator()});
    auto listed = ListNames();
    if (tc.err.empty()) {
      ASSERT_FALSE(listed.Err) << listed.Err.String();
      ASSERT_EQ(listed.Value->Names.size(), tc.names);
      EXPECT_EQ(listed.Value->Names.front()->Name, "name000000");
      EXPECT_EQ(listed.Value->Names.back()->Data.size(), tc.dataLast);
    } else {
      EXPECT_EQ(listed.Err.String(), tc.err);
      EXPECT_EQ(listed.Value, nullptr);
    }
  }
}

// Takes every channel the node talks on and drops everything: a message on a channel the
// visitor lacks would end the connection.
class sinkReactor final : public p2p::BaseReactor {
 public:
  std::vector<p2p::ChannelDescriptor> GetChannels() override {
    std::vector<p2p::ChannelDescriptor> out;
    for (uint8_t id : {0x00, 0x20, 0x21, 0x22, 0x30, 0x40}) {
      p2p::ChannelDescriptor d;
      d.Id = id;
      d.Priority = 1;
      out.push_back(d);
    }
    return out;
  }
};

TEST(HandlersTest, PeersAreListedAndTheirConsensusStateShown) {
  node::Node& n = LiveNode::Get().Node();
  auto peer = p2p::NewSwitch();
  ::types::NodeInfo info;
  info.Moniker = "visitor";
  info.ChainID = state::testing::kChain;
  info.Version = "0.3.0";
  peer->SetNodeInfo(info);
  peer->AddReactor("SINK", std::make_shared<sinkReactor>());
  peer->Start();
  struct StopPeer {
    p2p::Switch& sw;
    ~StopPeer() { sw.Stop(); }
  } stop{*peer};
  common::Error err;
  peer->DialPeerWithAddress(n.Switch()->Listeners()[0]->InternalAddress(), err);
  ASSERT_FALSE(err) << err.String();
  std::shared_ptr<p2p::Peer> seen;
  ASSERT_TRUE(Eventually([&] {
    auto list = n.Switch()->Peers()->List();
    if (list->empty() || !list->front()->Data.Get(consensus::kPeerStateKey)) return false;
    seen = list->front();
    return true;
  }));

  Answer net = GetURL("/net_info");
  ASSERT_EQ(net.Result().at("peers").size(), 1u) << net.body;
  EXPECT_EQ(net.Result().at("peers")[0].at("node_info").at("moniker"), "visitor");
  EXPECT_EQ(net.Result().at("peers")[0].at("is_outbound"), false);

  Answer dump = GetURL("/dump_consensus_state");
  ASSERT_EQ(dump.Result().at("peer_round_states").size(), 1u) << dump.body;
  const std::string text = dump.Result().at("peer_round_states")[0];
  EXPECT_EQ(text.rfind(seen->Key + ":{\"Height\":", 0), 0u) << text;

  // A peer without the consensus reactor's bookkeeping is left out, not a failure.
  auto ps = seen->Data.Get(consensus::kPeerStateKey);
  seen->Data.Delete(consensus::kPeerStateKey);
  Answer without = GetURL("/dump_consensus_state");
  seen->Data.Set(consensus::kPeerStateKey, ps);
  EXPECT_EQ(without.Error(), "");
  EXPECT_EQ(without.Result().at("peer_round_states"), json::array());
}

Result<std::shared_ptr<ctypes::ResponseCall>> aborts() { throw common::Panic("an internal fault"); }

TEST(HandlersTest, AnAbortingRouteBesideTheTableIs500AndLogged) {
  server::FuncMap table = Routes();
  table["aborts"] = server::NewRPCFunc(aborts, {});
  auto mux = std::make_shared<server::ServeMux>();
  server::RegisterRPCFuncs(*mux, table);
  auto srv = server::StartHTTPServer(
      "127.0.0.1:0",
      [mux](server::ResponseWriter& w, const ::server::Request& r) { mux->ServeHTTP(w, r); });
  ASSERT_FALSE(srv.Err);
  LogLines::Get().Clear();
  for (bool url : {true, false}) {
    ::server::testing::RawClient c(srv.Value->Port());
    Answer a =
        Parse(url ? c.Get("/aborts")
                  : c.Post("/", R"({"jsonrpc":"2.0","method":"aborts","params":[],"id":2})"));
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(
        a.body,
        R"({"result":{},"error":"Internal Server Error: an internal fault","id":"","jsonrpc":"2.0"})");
    EXPECT_EQ(a.raw.Header("access-control-allow-credentials"), "true");
    EXPECT_EQ(a.raw.Header("access-control-expose-headers"), "X-Server-Time");
    EXPECT_TRUE(a.raw.HasHeader("x-server-time"));
    EXPECT_TRUE(a.raw.HasHeader("access-control-allow-origin"));
    ::server::testing::RawClient d(srv.Value->Port());
    EXPECT_EQ(Parse(d.Get("/get_block?height=1")).status, 200);
  }
  EXPECT_EQ(LogLines::Get().Matching({"msg=\"Served RPC HTTP response\"", "status=500"}).size(),
            2u);
  EXPECT_EQ(LogLines::Get().Matching({"lvl=eror", "msg=\"Panic in RPC HTTP handler\""}).size(), 2u);
  srv.Value->Close();
}

TEST(HandlersTest, StartRPCReturnsTheListenError) {
  RestoreHandles restore;
  auto second = StartRPC(LiveNode::Get().Node());
  EXPECT_EQ(second.Err.String(), "Failed to listen to " + LiveNode::Get().RPCAddr());
  EXPECT_EQ(second.Value, nullptr);
  // The running service is untouched.
  EXPECT_EQ(GetURL("/status").Error(), "");
}

}  // namespace
}  // namespace rpc::core
