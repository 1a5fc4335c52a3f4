// Block sync between node programs, each in a network namespace of its own: a chain of 1,000
// blocks built offline on a one-validator genesis is loaded into servers, and a fresh node
// downloads it, hands over to consensus and then follows the heights the validator commits.
//
// The nodes run on a clock ten times faster than real time (KELVODB_BLOCKSYNC_TEST_SCALE sets
// another factor); every process and namespace goes with the Network, also when a test fails.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/account/init.h"
#include "engine/binary/init.h"
#include "engine/blockchain/store.h"
#include "engine/common/clock.h"
#include "engine/common/os.h"
#include "engine/common/temp_dir.h"
#include "engine/db/db.h"
#include "engine/db/level_db.h"
#include "engine/logger/logger.h"
#include "engine/state/exec_test_util.h"
#include "engine/state/init.h"
#include "engine/state/priv_validator.h"
#include "engine/state/state.h"
#include "engine/types/types_init.h"
#include "test/netns/netns.h"

namespace blockchain {
namespace {

using namespace std::chrono_literals;
using netns::Network;

constexpr uint64_t kChainLength = 1000;

double clockScale() {
  const char* s = std::getenv("KELVODB_BLOCKSYNC_TEST_SCALE");
  return s != nullptr && *s != '\0' ? std::strtod(s, nullptr) : 10.0;
}

std::string stripColors(const std::string& s) {
  static const std::regex ansi("\x1b\\[[0-9;]*m");
  return std::regex_replace(s, ansi, "");
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(stripColors(l));
  return out;
}

// "@@ COMMIT <height> <hash>" lines of a node program, by height.
std::map<uint64_t, std::string> commits(const Network::Process& p) {
  std::map<uint64_t, std::string> out;
  for (const std::string& l : lines(Network::ReadStdout(p))) {
    std::istringstream in(l);
    std::string at, word, hash;
    uint64_t height = 0;
    if (in >> at >> word >> height >> hash && at == "@@" && word == "COMMIT") out[height] = hash;
  }
  return out;
}

const std::string kSwitched = "Time to switch to consensus reactor!";

class BlocksyncNetns : public ::testing::Test {
 protected:
  // The chain is built once, into a directory whose private validator is the genesis
  // validator; each test copies its stores.
  static void SetUpTestSuite() {
    if (!netns::Unavailable().empty()) return;
    logger::Init();
    binary::Init();
    db::Init();
    account::Init();
    types::Init();
    state::Init();
    chainDir_ = new common::TempDir("blocksync-chain");
    validator_ = state::GenPrivValidator();
    genesis_ = "{\"chain_id\": \"" + std::string(state::testing::kChain) +
               "\", \"accounts\": [{\"address\": \"" + common::HexUpper(state::testing::Addr(10)) +
               "\", \"amount\": 1000000}], \"validators\": [{\"pub_key\": [1, \"" +
               common::HexUpper(validator_->PubKey.bytes) +
               "\"], \"amount\": 10, \"unbond_to\": [{\"address\": \"" +
               common::HexUpper(state::testing::Addr(200)) + "\", \"amount\": 10}]}]}";
    writeBase(chainDir_->Path(), "127.0.0.1", "", false, validator_);
    netns::CommandResult r = netns::RunCommand(
        {KELVODB_MAKE_CHAIN, chainDir_->Path(), std::to_string(kChainLength), "10", "7"});
    chainOutput_ = r.output;
    chainBuilt_ = r.status == 0 && r.output.find("@@ CHAIN " + std::to_string(kChainLength) +
                                                 " ") != std::string::npos;
  }
  static void TearDownTestSuite() {
    delete chainDir_;
    chainDir_ = nullptr;
  }

  void SetUp() override {
    std::string why = netns::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(chainBuilt_) << chainOutput_;
  }

  static void writeBase(const std::string& dir, const std::string& ip, const std::string& seeds,
                        bool fastSync, std::shared_ptr<state::PrivValidator> pv) {
    common::MustWriteFile(dir + "/genesis.json", common::ToBytes(genesis_));
    std::string config = "moniker = \"sync-test\"\n";
    config += "node_laddr = \"" + ip + ":46656\"\n";
    config += "seeds = \"" + seeds + "\"\n";
    config += std::string("fast_sync = ") + (fastSync ? "true" : "false") + "\n";
    config += "db_backend = \"leveldb\"\n";
    config += "log_level = \"info\"\n";
    config += "rpc_laddr = \"127.0.0.1:46657\"\n";
    common::MustWriteFile(dir + "/config.toml", common::ToBytes(config));
    if (!pv) pv = state::GenPrivValidator();
    pv->SetFile(dir + "/priv_validator.json");
    pv->Save();
  }

  // A base directory for host k, with the chain's stores when loaded.
  std::string node(int k, const std::string& seeds, bool fastSync, bool validator, bool loaded) {
    const std::string dir = net_->Dir() + "/node" + std::to_string(k);
    EXPECT_EQ(netns::RunCommand({"mkdir", "-p", dir}).status, 0);
    writeBase(dir, Network::Address(k), seeds, fastSync, validator ? validator_ : nullptr);
    if (loaded) {
      netns::CommandResult r = netns::RunCommand({"cp", "-a", chainDir_->Path() + "/data", dir});
      EXPECT_EQ(r.status, 0) << r.output;
    }
    return dir;
  }

  Network::Process& start(int k, const std::string& dir) {
    std::ostringstream scale;
    scale << clockScale();
    Network::Process& p =
        net_->Start(k, {KELVODB_NODE_PROGRAM, dir}, {"KELVODB_CLOCK_SCALE=" + scale.str()});
    EXPECT_TRUE(expect(p, "@@ STARTED", 30s)) << dump(p);
    return p;
  }

  bool expect(const Network::Process& p, const std::string& text,
              std::chrono::milliseconds timeout) {
    return net_->WaitForOutput(
        p, [&](const std::string& out) { return out.find(text) != std::string::npos; }, timeout);
  }
  static std::string dump(const Network::Process& p) {
    std::string out = Network::ReadStdout(p);
    if (out.size() > 6000) out = "..." + out.substr(out.size() - 6000);
    return "stdout (tail):\n" + stripColors(out) + "\nstderr:\n" + Network::ReadStderr(p);
  }

  // Watches p's output (every 10 ms, real time) until the switch line shows: when the first
  // and the last block response arrived, and whether it switched within the timeout.
  struct SyncWatch {
    bool switched = false;
    size_t blocks = 0;
    std::chrono::steady_clock::time_point firstBlockAt{}, lastBlockAt{}, switchedAt{};
  };
  static SyncWatch watchSync(const Network::Process& p, std::chrono::milliseconds timeout) {
    auto& real = common::RealClock();
    const auto deadline = real.Now() + timeout;
    SyncWatch w;
    while (!w.switched && real.Now() < deadline) {
      size_t n = 0;
      for (const std::string& l : lines(Network::ReadStdout(p))) {
        if (l.find("[bcBlockResponseMessage ") != std::string::npos) ++n;
        if (l.find(kSwitched) != std::string::npos) w.switched = true;
      }
      const auto now = real.Now();
      if (n != w.blocks) {
        if (w.blocks == 0) w.firstBlockAt = now;
        w.blocks = n;
        w.lastBlockAt = now;
      }
      if (w.switched) {
        w.switchedAt = now;
      } else {
        real.SleepFor(10ms);
      }
    }
    return w;
  }
  static double nodeSeconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count() * clockScale();
  }

  // The switch line of p's log, or empty.
  static std::string switchLine(const Network::Process& p) {
    for (const std::string& l : lines(Network::ReadStdout(p))) {
      if (l.find(kSwitched) != std::string::npos) return l;
    }
    return "";
  }

  // After the nodes are gone: the block hashes of both stores agree up to the lower height,
  // and the state of dir is the one its last block promised. Returns dir's store height.
  static uint64_t compareStores(const std::string& dir, const std::string& reference) {
    common::Error err;
    auto bsA = NewBlockStore(db::NewLevelDB(dir + "/data/blockstore.db", err));
    EXPECT_TRUE(err.IsNil()) << err.String();
    auto bsB = NewBlockStore(db::NewLevelDB(reference + "/data/blockstore.db", err));
    EXPECT_TRUE(err.IsNil()) << err.String();
    const uint64_t common = std::min(bsA->Height(), bsB->Height());
    for (uint64_t h = 1; h <= common; ++h) {
      EXPECT_EQ(bsA->LoadBlockMeta(h)->Hash, bsB->LoadBlockMeta(h)->Hash) << "height " << h;
      if (bsA->LoadBlockMeta(h)->Hash != bsB->LoadBlockMeta(h)->Hash) break;
    }
    auto st = state::LoadState(db::NewLevelDB(dir + "/data/state.db", err));
    EXPECT_TRUE(err.IsNil()) << err.String();
    EXPECT_TRUE(st);
    if (st && st->LastBlockHeight >= 1 && st->LastBlockHeight <= bsB->Height()) {
      EXPECT_EQ(st->Hash(), bsB->LoadBlockMeta(st->LastBlockHeight)->Header->StateHash);
    }
    return bsA->Height();
  }

  std::unique_ptr<Network> net_;

  static common::TempDir* chainDir_;
  static std::shared_ptr<state::PrivValidator> validator_;
  static std::string genesis_;
  static std::string chainOutput_;
  static bool chainBuilt_;
};

common::TempDir* BlocksyncNetns::chainDir_ = nullptr;
std::shared_ptr<state::PrivValidator> BlocksyncNetns::validator_;
std::string BlocksyncNetns::genesis_;
std::string BlocksyncNetns::chainOutput_;
bool BlocksyncNetns::chainBuilt_ = false;

TEST_F(BlocksyncNetns, FreshNodeSyncsFromThreeServersThenFollowsTheValidator) {
  net_ = std::make_unique<Network>(4);
  const std::string v = Network::Address(0) + ":46656";
  std::vector<std::string> dirs;
  dirs.push_back(node(0, "", false, true, true));
  dirs.push_back(node(1, v, false, false, true));
  dirs.push_back(node(2, v, false, false, true));
  const std::string seeds =
      v + "," + Network::Address(1) + ":46656," + Network::Address(2) + ":46656";
  dirs.push_back(node(3, seeds, true, false, false));
  std::vector<Network::Process*> procs;
  for (int k = 0; k < 3; ++k) procs.push_back(&start(k, dirs[k]));
  ASSERT_TRUE(expect(*procs[0], "@@ COMMIT " + std::to_string(kChainLength + 1) + " ", 60s))
      << dump(*procs[0]);

  procs.push_back(&start(3, dirs[3]));
  Network::Process& fresh = *procs[3];
  SyncWatch w = watchSync(fresh, 240s);
  ASSERT_TRUE(w.switched) << dump(fresh);
  const std::string line = switchLine(fresh);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex("height=(\\d+)"))) << line;
  const uint64_t switchHeight = std::stoull(m[1]);
  EXPECT_GE(switchHeight, kChainLength);
  // The pace of the download here, for the record, in the nodes' own (scaled) time.
  const double download = nodeSeconds(w.lastBlockAt - w.firstBlockAt);
  std::printf(
      "[ SYNC     ] %zu block responses in %.1f s of node time (%.0f blocks/s); switch "
      "%.1f s after the last\n",
      w.blocks, download, w.blocks / std::max(download, 0.001),
      nodeSeconds(w.switchedAt - w.lastBlockAt));

  // Then it follows: two heights past the switch, each as the validator committed it.
  const uint64_t followTo = switchHeight + 2;
  ASSERT_TRUE(expect(fresh, "@@ COMMIT " + std::to_string(followTo) + " ", 120s)) << dump(fresh);
  ASSERT_TRUE(expect(*procs[0], "@@ COMMIT " + std::to_string(followTo) + " ", 60s))
      << dump(*procs[0]);
  std::map<uint64_t, std::string> mine = commits(fresh), validator = commits(*procs[0]);
  for (const auto& [h, hash] : mine) {
    if (validator.count(h)) {
      EXPECT_EQ(hash, validator[h]) << "height " << h;
    }
  }
  EXPECT_TRUE(net_->Running(fresh)) << dump(fresh);

  for (auto* p : procs) net_->Kill(*p);
  const uint64_t height = compareStores(dirs[3], dirs[0]);
  EXPECT_GE(height, followTo);
  for (int k = 1; k < 3; ++k) compareStores(dirs[k], dirs[0]);

  // Against the per-peer rate limit: the size of what was sent per block.
  common::Error err;
  auto store = NewBlockStore(db::NewLevelDB(dirs[0] + "/data/blockstore.db", err));
  ASSERT_TRUE(err.IsNil()) << err.String();
  uint64_t bytes = 0;
  for (uint64_t h = 1; h <= kChainLength; ++h) bytes += store->LoadBlockBytes(h).size() + 2;
  std::printf("[ SYNC     ] block responses of %.0f bytes on average\n",
              static_cast<double>(bytes) / kChainLength);
}

TEST_F(BlocksyncNetns, FreshNodeWithOnePeerSwitchesAboutThirtySecondsAfterCatchingUp) {
  net_ = std::make_unique<Network>(2);
  // The server holds the chain but is not its validator: the chain stands still.
  const std::string server = node(0, "", false, false, true);
  const std::string freshDir = node(1, Network::Address(0) + ":46656", true, false, false);
  Network::Process& s = start(0, server);
  Network::Process& fresh = start(1, freshDir);

  // The last block arrives, then three switch ticks 10 s apart find the node caught up. Log
  // stamps have whole seconds of real time: the test watches the output itself.
  SyncWatch w = watchSync(fresh, 240s);
  ASSERT_TRUE(w.switched) << dump(fresh);
  const double waited = nodeSeconds(w.switchedAt - w.lastBlockAt);
  EXPECT_GE(waited, 19.0) << dump(fresh);
  EXPECT_LE(waited, 33.0) << dump(fresh);
  EXPECT_NE(switchLine(fresh).find("height=" + std::to_string(kChainLength)), std::string::npos)
      << switchLine(fresh);

  EXPECT_TRUE(net_->Running(fresh)) << dump(fresh);
  net_->Kill(fresh);
  net_->Kill(s);
  // Sync stops one short of the tip (the last block has no commits after it); the consensus
  // gossip may then bring that block too before the nodes are killed.
  const uint64_t height = compareStores(freshDir, server);
  EXPECT_GE(height, kChainLength - 1);
  EXPECT_LE(height, kChainLength);
}

}  // namespace
}  // namespace blockchain
