// The node as a program on a base directory, a lone validator on loopback with no peers, on a
// sped-up clock: it commits what its pool holds and leaves out what a block refuses, and it
// survives being killed at any moment, inside the commit included.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/binary/reflect.h"
#include "engine/blockchain/store.h"
#include "engine/common/bytes.h"
#include "engine/config/config.h"
#include "engine/db/level_db.h"
#include "engine/db/mem_db.h"
#include "engine/init/init.h"
#include "engine/node/node_test_util.h"
#include "engine/state/exec_block.h"
#include "engine/state/genesis.h"
#include "engine/state/state.h"
#include "engine/state/tx_cache.h"

namespace node {
namespace {

using namespace std::chrono_literals;
using namespace node::testing;
using state::testing::Call;
using state::testing::Send;

void ConfigureForReading() {
  init::InitModules();
  if (!config::GlobalConfig()) {
    auto c = std::make_shared<config::MapConfig>();
    c->Set("chain_id", std::string(kChain));
    c->Set("log_level", std::string("warn"));
    config::ApplyConfig(c);
  }
}

std::string TxLine(const std::shared_ptr<types::Tx>& tx) {
  return "TX " + common::HexUpper(binary::BinaryBytes(tx));
}

// "@@ COMMIT <height> <hash>" lines of a run, by height.
std::map<uint64_t, std::string> Commits(const std::vector<std::string>& lines) {
  std::map<uint64_t, std::string> out;
  for (const std::string& l : lines) {
    if (l.rfind("@@ COMMIT ", 0) != 0) continue;
    size_t sp = l.find(' ', 10);
    out[std::stoull(l.substr(10, sp - 10))] = l.substr(sp + 1);
  }
  return out;
}

bool IsCommitAbove(const std::string& line, uint64_t height) {
  if (line.rfind("@@ COMMIT ", 0) != 0) return false;
  return std::stoull(line.substr(10, line.find(' ', 10) - 10)) > height;
}

struct Stored {
  std::vector<std::shared_ptr<types::Block>> blocks;  // heights 1..n
  std::shared_ptr<state::State> state;
};

// Reads what the stopped program left in dir/data.
Stored ReadStores(const std::string& dir) {
  ConfigureForReading();
  common::Error err;
  auto storeDB = db::NewLevelDB(dir + "/data/blockstore.db", err);
  EXPECT_TRUE(err.IsNil()) << err.String();
  auto stateDB = db::NewLevelDB(dir + "/data/state.db", err);
  EXPECT_TRUE(err.IsNil()) << err.String();
  Stored out;
  if (!storeDB || !stateDB) return out;
  blockchain::BlockStore store(storeDB);
  for (uint64_t h = 1; h <= store.Height(); ++h) out.blocks.push_back(store.LoadBlock(h));
  out.state = state::LoadState(stateDB);
  return out;
}

// The blocks executed from genesis on a fresh in-memory store.
std::shared_ptr<state::State> Reexecute(const std::string& dir, const Stored& s) {
  auto st = state::MakeGenesisStateFromFile(db::NewMemDB(), dir + "/genesis.json");
  st->Save();
  for (const auto& b : s.blocks) {
    EXPECT_TRUE(state::ExecBlock(*st, *b, b->MakePartSet()->Header()).IsNil())
        << "block " << b->Header->Height;
    st->Save();
  }
  return st;
}

class NodeProcessTest : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> Run(std::map<std::string, std::string> env = {}) {
    env.emplace("KELVODB_CLOCK_SCALE", "20");
    auto p = std::make_unique<ChildProcess>(KELVODB_NODE_PROGRAM,
                                            std::vector<std::string>{dir_.Path()}, env);
    return p;
  }
  common::TempDir dir_{"kelvodb-nodeproc"};
};

TEST_F(NodeProcessTest, CommitsPooledSendsAndCallsAndLeavesOutWhatBlocksRefuse) {
  WriteBaseDir(dir_.Path());
  ConfigureForReading();
  // Init code that returns the one-byte runtime code STOP.
  const common::Bytes init = {0x60, 0x00, 0x60, 0x00, 0x53, 0x60, 0x01, 0x60, 0x00, 0xF3};
  const common::Bytes contract = state::NewContractAddress(Addr(11), 1);
  auto send1 = Send({{10, 100, 1}}, {{Addr(20), 100}});
  auto create = Call({11, 10, 1}, common::Bytes(), 10, 100000, init);
  auto callIt = Call({11, 15, 3}, contract, 10, 1000, {});
  auto noCode = Call({12, 20, 1}, Addr(60), 10, 1000, {});
  auto failedCreate = Call({13, 20, 1}, common::Bytes(), 10, 1000, common::Bytes{0x0C});
  auto afterFailed = Send({{13, 30, 3}}, {{Addr(20), 30}});
  auto send2 = Send({{10, 7, 2}}, {{Addr(21), 7}});
  const std::vector<std::shared_ptr<types::Tx>> txs = {send1,        create,      callIt, noCode,
                                                       failedCreate, afterFailed, send2};

  auto p = Run();
  ASSERT_TRUE(p->WaitForLine([](const std::string& l) { return l == "@@ STARTED"; }, 20s));
  size_t from = 0;
  for (const auto& tx : txs) {
    p->Send(TxLine(tx));
    auto at =
        p->WaitForLine([](const std::string& l) { return l.rfind("@@ TX ", 0) == 0; }, 10s, from);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(p->Lines()[*at], "@@ TX OK");
    from = *at + 1;
  }
  // Several blocks after the last one the pool could have held them.
  const uint64_t height = Commits(p->Lines()).empty() ? 0 : Commits(p->Lines()).rbegin()->first;
  ASSERT_TRUE(
      p->WaitForLine([&](const std::string& l) { return IsCommitAbove(l, height + 3); }, 30s));
  p->Kill(SIGTERM);
  int status = p->Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  Stored s = ReadStores(dir_.Path());
  std::set<std::string> committed;
  for (const auto& b : s.blocks) {
    for (const auto& tx : b->Data->Txs) committed.insert(tx->String());
  }
  for (const std::shared_ptr<types::Tx>& tx :
       std::vector<std::shared_ptr<types::Tx>>{send1, create, callIt, failedCreate, send2}) {
    EXPECT_TRUE(committed.count(tx->String())) << tx->String();
  }
  EXPECT_FALSE(committed.count(noCode->String()));
  EXPECT_FALSE(committed.count(afterFailed->String()));
  ASSERT_NE(s.state, nullptr);
  EXPECT_EQ(s.state->GetAccount(Addr(20))->Balance, 100u);
  EXPECT_EQ(s.state->GetAccount(Addr(21))->Balance, 7u);
  EXPECT_EQ(s.state->GetAccount(contract)->Code, common::Bytes{0x00});
  EXPECT_EQ(Reexecute(dir_.Path(), s)->Hash(), s.state->Hash());
}

// Twenty SIGKILLs: at random moments, and at each point inside the commit. After every
// restart the chain goes on, no committed block ever changes, and the state is what the
// stored blocks make of the genesis state.
TEST_F(NodeProcessTest, SurvivesKillsAtAnyMoment) {
  WriteBaseDir(dir_.Path());
  ConfigureForReading();
  std::mt19937_64 rng(std::random_device{}());
  const char* points[] = {"commit-vote-signed", "block-saved", "state-saved"};
  std::map<uint64_t, std::string> seen;  // every commit announced, by height
  uint64_t top = 0;
  uint64_t sequence = 1;  // of key 10's sends
  std::string lastPoint;  // where the previous run was killed, if at a point
  // What start-up must do after a kill at each point.
  const std::map<std::string, std::string> recovery = {
      {"commit-vote-signed", "Recovered commit vote"},
      {"block-saved", "Applied the stored block the state lacked"},
  };
  auto logged = [](const ChildProcess& p, const std::string& text) {
    for (const std::string& l : p.Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  };

  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::map<std::string, std::string> env;
    const bool atPoint = run % 3 == 1;
    if (atPoint) {
      // The second time: the run's first block shows the chain went on.
      env["KELVODB_NODE_CRASH_AT"] = std::string(points[(run / 3) % 3]) + ":2";
    }
    auto p = Run(env);
    ASSERT_TRUE(p->WaitForLine([](const std::string& l) { return l == "@@ STARTED"; }, 20s));
    // Some traffic for the blocks; a send lost with the pool is simply sent again later.
    p->Send(TxLine(Send({{10, 1, sequence}}, {{Addr(20), 1}})));
    // The chain must go on: a new block within a bound, then a random moment more.
    ASSERT_TRUE(p->WaitForLine([&](const std::string& l) { return IsCommitAbove(l, top); }, 30s))
        << "no block after restart";
    if (auto r = recovery.find(lastPoint); r != recovery.end()) {
      EXPECT_TRUE(logged(*p, r->second)) << "after a kill at " << lastPoint;
    }
    lastPoint =
        atPoint ? env["KELVODB_NODE_CRASH_AT"].substr(0, env["KELVODB_NODE_CRASH_AT"].rfind(':'))
                : "";
    if (!atPoint) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
      p->Kill(SIGKILL);
    } else {
      // The program kills itself at the point, inside the next commit.
      p->WaitForLine([](const std::string&) { return false; }, 15s);
    }
    int status = p->Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    for (const auto& [h, hash] : Commits(p->Lines())) {
      auto [it, fresh] = seen.emplace(h, hash);
      EXPECT_EQ(it->second, hash) << "block " << h << " changed";
      top = std::max(top, h);
    }
    // The send took effect when the state holds key 10's new sequence; otherwise resend it.
    Stored s = ReadStores(dir_.Path());
    ASSERT_NE(s.state, nullptr);
    auto acc = s.state->GetAccount(Addr(10));
    if (acc && acc->Sequence >= sequence) sequence = acc->Sequence + 1;
  }

  // A last clean run, then everything stored is checked.
  auto p = Run();
  ASSERT_TRUE(p->WaitForLine([&](const std::string& l) { return IsCommitAbove(l, top); }, 30s));
  p->Kill(SIGTERM);
  p->Wait();
  for (const auto& [h, hash] : Commits(p->Lines())) seen.emplace(h, hash);
  Stored s = ReadStores(dir_.Path());
  ASSERT_GE(s.blocks.size(), top);
  for (const auto& [h, hash] : seen) {
    ASSERT_LE(h, s.blocks.size());
    EXPECT_EQ(common::HexUpper(s.blocks[h - 1]->Hash()), hash) << "block " << h;
  }
  ASSERT_NE(s.state, nullptr);
  EXPECT_EQ(s.state->LastBlockHeight, s.blocks.size());
  EXPECT_EQ(Reexecute(dir_.Path(), s)->Hash(), s.state->Hash());
}

}  // namespace
}  // namespace node
