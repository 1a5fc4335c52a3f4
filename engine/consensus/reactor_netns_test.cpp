// Validator nodes of one chain, each the node program in a network namespace of its own, on a
// sped-up clock: they agree on every block, keep committing while more than two thirds of the
// power is up and stop otherwise, a node that was stopped catches up through gossip, and a
// transaction pooled by a node without peers is committed once it connects. And a node on
// loopback that a hostile peer sends bad, oversized and out-of-range messages: it ignores or
// stops that peer and keeps committing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/binary/codec.h"
#include "engine/blockchain/store.h"
#include "engine/common/bytes.h"
#include "engine/common/os.h"
#include "engine/common/temp_dir.h"
#include "engine/consensus/init.h"
#include "engine/consensus/messages.h"
#include "engine/db/level_db.h"
#include "engine/mempool/block_budget.h"
#include "engine/mempool/init.h"
#include "engine/mempool/reactor.h"
#include "engine/p2p/switch_test_util.h"
#include "engine/state/exec_test_util.h"
#include "engine/state/priv_validator.h"
#include "test/netns/netns.h"

namespace consensus {
namespace {

using namespace std::chrono_literals;
using common::Bytes;
using state::testing::Addr;

// Protocol time runs this many times faster than real time in the node programs.
constexpr char kClockScale[] = "KELVODB_CLOCK_SCALE=20";
constexpr int kP2PPort = 46656;

std::string Laddr(int host) {
  return netns::Network::Address(host) + ":" + std::to_string(kP2PPort);
}

struct NodeDir {
  std::string dir;
  uint8_t key = 0;         // the node's validator key; 0: a fresh key no genesis names
  std::vector<int> seeds;  // hosts it dials at start
};

// Writes config.toml, genesis.json (the validators' keys, power 10 each) and
// priv_validator.json into d.dir, for the node listening on laddr.
void WriteNodeDir(const NodeDir& d, const std::string& laddr, const std::string& moniker,
                  const std::vector<uint8_t>& validators) {
  mempool::Init();  // key records are written with their type bytes
  ASSERT_TRUE(common::EnsureDir(d.dir).IsNil());
  std::shared_ptr<state::PrivValidator> pv;
  if (d.key == 0) {
    pv = state::GenPrivValidator();
  } else {
    pv = std::make_shared<state::PrivValidator>();
    pv->Address = Addr(d.key);
    pv->PubKey = state::testing::EdKey(d.key);
    pv->PrivKey =
        *std::dynamic_pointer_cast<account::PrivKeyEd25519>(state::testing::Key(d.key)->PrivKey);
  }
  pv->SetFile(d.dir + "/priv_validator.json");
  pv->Save();

  std::string seeds;
  for (int s : d.seeds) seeds += (seeds.empty() ? "" : ",") + Laddr(s);
  std::string config = "moniker = \"" + moniker + "\"\n";
  config += "node_laddr = \"" + laddr + "\"\n";
  config += "seeds = \"" + seeds + "\"\n";
  config += "fast_sync = false\n";
  config += "db_backend = \"leveldb\"\n";
  config += "log_level = \"info\"\n";
  config += "rpc_laddr = \"127.0.0.1:46657\"\n";
  common::MustWriteFile(d.dir + "/config.toml", common::ToBytes(config));

  std::string genesis =
      "{\"chain_id\": \"" + std::string(state::testing::kChain) + "\", \"accounts\": [";
  for (uint8_t k = 10; k < 14; ++k) {
    if (k > 10) genesis += ", ";
    genesis += "{\"address\": \"" + common::HexUpper(Addr(k)) + "\", \"amount\": 1000000}";
  }
  genesis += "], \"validators\": [";
  for (size_t i = 0; i < validators.size(); ++i) {
    if (i > 0) genesis += ", ";
    genesis += "{\"pub_key\": [1, \"" +
               common::HexUpper(state::testing::EdKey(validators[i]).bytes) +
               "\"], \"amount\": 10, \"unbond_to\": [{\"address\": \"" +
               common::HexUpper(Addr(200)) + "\", \"amount\": 10}]}";
  }
  genesis += "]}";
  common::MustWriteFile(d.dir + "/genesis.json", common::ToBytes(genesis));
}

// "@@ COMMIT <height> <hash>" lines, by height.
std::map<uint64_t, std::string> CommitsIn(const std::string& out) {
  std::map<uint64_t, std::string> commits;
  size_t at = 0;
  while ((at = out.find("@@ COMMIT ", at)) != std::string::npos) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) break;  // a line still being written
    std::string line = out.substr(at + 10, end - at - 10);
    size_t sp = line.find(' ');
    commits[std::stoull(line.substr(0, sp))] = line.substr(sp + 1);
    at = end;
  }
  return commits;
}

// A chain of node programs, one per host, each restartable on its base directory.
class NodeNet {
 public:
  NodeNet(int hosts, std::vector<NodeDir> dirs, const std::vector<uint8_t>& validators)
      : net_(hosts), dirs_(std::move(dirs)), procs_(hosts, nullptr), commits_(hosts) {
    for (int k = 0; k < hosts; ++k) {
      dirs_[k].dir = net_.Dir() + "/node" + std::to_string(k);
      WriteNodeDir(dirs_[k], Laddr(k), "node" + std::to_string(k), validators);
    }
  }

  // Starts host k's node and waits until it runs.
  ::testing::AssertionResult Start(int k) {
    procs_[k] = &net_.Start(k, {KELVODB_NODE_PROGRAM, dirs_[k].dir}, {kClockScale});
    if (!net_.WaitForOutput(
            *procs_[k], [](const std::string& out) { return out.find("@@ STARTED\n") != out.npos; },
            30s)) {
      return ::testing::AssertionFailure() << "node " << k << " did not start\n" << Dump(k);
    }
    return ::testing::AssertionSuccess();
  }
  // SIGKILL; the commits it announced are kept.
  void Kill(int k) {
    Collect(k);
    net_.Kill(*procs_[k]);
    procs_[k] = nullptr;
  }
  bool Running(int k) const { return procs_[k] != nullptr; }
  netns::Network::Process& Proc(int k) { return *procs_[k]; }
  netns::Network& Net() { return net_; }
  const std::string& Dir(int k) const { return dirs_[k].dir; }

  // Every commit host k announced, over all its runs.
  const std::map<uint64_t, std::string>& Commits(int k) {
    Collect(k);
    return commits_[k];
  }
  uint64_t Height(int k) {
    const auto& c = Commits(k);
    return c.empty() ? 0 : c.rbegin()->first;
  }

  // Waits (real time) until every host in `hosts` announced a commit at `height` or above.
  ::testing::AssertionResult WaitForHeight(const std::vector<int>& hosts, uint64_t height,
                                           std::chrono::milliseconds timeout) {
    for (int k : hosts) {
      const bool ok = net_.WaitForOutput(
          *procs_[k],
          [&](const std::string& out) {
            auto c = CommitsIn(out);
            return !c.empty() && c.rbegin()->first >= height;
          },
          timeout);
      if (!ok && Height(k) < height) {
        return ::testing::AssertionFailure()
               << "node " << k << " at height " << Height(k) << ", wanted " << height << "\n"
               << Dump(k);
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Every height two hosts announced has one hash.
  ::testing::AssertionResult Agree() {
    std::map<uint64_t, std::string> seen;
    for (int k = 0; k < static_cast<int>(procs_.size()); ++k) {
      for (const auto& [h, hash] : Commits(k)) {
        auto [it, fresh] = seen.emplace(h, hash);
        if (it->second != hash) {
          return ::testing::AssertionFailure() << "height " << h << ": " << it->second << " and "
                                               << hash << " (node " << k << ")";
        }
      }
    }
    return ::testing::AssertionSuccess();
  }

  std::string Dump(int k) {
    if (!procs_[k]) return "node " + std::to_string(k) + " is not running";
    std::string out = netns::Network::ReadStdout(*procs_[k]);
    if (out.size() > 6000) out = out.substr(out.size() - 6000);
    return "node " + std::to_string(k) + " stdout (tail):\n" + out;
  }

 private:
  void Collect(int k) {
    if (!procs_[k]) return;
    for (const auto& [h, hash] : CommitsIn(netns::Network::ReadStdout(*procs_[k]))) {
      commits_[k][h] = hash;
    }
  }

  netns::Network net_;
  std::vector<NodeDir> dirs_;
  std::vector<netns::Network::Process*> procs_;
  std::vector<std::map<uint64_t, std::string>> commits_;
};

class GossipNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = netns::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

// Four validators of equal power: all agree; three keep the chain going; the fourth catches
// up on what it missed once restarted; two cannot decide anything.
TEST_F(GossipNetTest, ValidatorsAgreeCommitWithMoreThanTwoThirdsAndCatchUp) {
  // Node k dials the nodes started before it.
  std::vector<NodeDir> dirs(4);
  for (int k = 0; k < 4; ++k) {
    dirs[k].key = static_cast<uint8_t>(k + 1);
    for (int s = 0; s < k; ++s) dirs[k].seeds.push_back(s);
  }
  NodeNet n(4, dirs, {1, 2, 3, 4});
  for (int k = 0; k < 4; ++k) ASSERT_TRUE(n.Start(k));
  ASSERT_TRUE(n.WaitForHeight({0, 1, 2, 3}, 3, 60s));
  EXPECT_TRUE(n.Agree());

  // Three of four hold more than two thirds.
  n.Kill(3);
  const uint64_t missed = n.Height(0) + 3;
  ASSERT_TRUE(n.WaitForHeight({0, 1, 2}, missed, 40s));

  // Back, the fourth commits every height it missed from its peers' stores, and follows.
  ASSERT_TRUE(n.Start(3));
  ASSERT_TRUE(n.WaitForHeight({3}, missed, 40s));
  ASSERT_TRUE(n.WaitForHeight({0, 1, 2, 3}, n.Height(0) + 2, 40s));
  for (uint64_t h = 1; h <= n.Height(3); ++h) {
    EXPECT_EQ(n.Commits(3).count(h), 1u) << "node 3 never committed height " << h;
  }

  // Two of four do not: at most a height already decided still finishes.
  n.Kill(3);
  n.Kill(2);
  std::this_thread::sleep_for(1s);
  const uint64_t stalled = std::max(n.Height(0), n.Height(1));
  std::this_thread::sleep_for(5s);  // several rounds of protocol time
  EXPECT_LE(std::max(n.Height(0), n.Height(1)), stalled + 1);
  EXPECT_TRUE(n.Agree());
}

// The pool's relay walks the pool for every new peer: a transaction a non-validator took
// before it had any peer reaches the validator once they connect, and is committed; the
// non-validator follows the chain from its first block.
TEST_F(GossipNetTest, TransactionPooledBeforeAnyPeerIsCommittedOnceConnected) {
  std::vector<NodeDir> dirs(2);
  dirs[0].key = 0;  // not a validator
  dirs[1].key = 1;
  dirs[1].seeds = {0};
  NodeNet n(2, dirs, {1});
  ASSERT_TRUE(n.Start(0));
  std::shared_ptr<::types::Tx> tx = state::testing::Send({{10, 100, 1}}, {{Addr(20), 100}});
  const std::string line = "TX " + common::HexUpper(binary::BinaryBytes(tx)) + "\n";
  ASSERT_TRUE(n.Net().WriteStdin(n.Proc(0), line));
  ASSERT_TRUE(n.Net().WaitForOutput(
      n.Proc(0), [](const std::string& out) { return out.find("@@ TX OK\n") != out.npos; }, 10s))
      << n.Dump(0);

  ASSERT_TRUE(n.Start(1));
  ASSERT_TRUE(n.WaitForHeight({1}, 4, 40s));
  ASSERT_TRUE(n.WaitForHeight({0}, 4, 40s));
  EXPECT_TRUE(n.Agree());
  n.Kill(0);
  n.Kill(1);

  common::Error err;
  auto db = db::NewLevelDB(n.Dir(1) + "/data/blockstore.db", err);
  ASSERT_TRUE(err.IsNil()) << err.String();
  blockchain::BlockStore store(db);
  int found = 0;
  for (uint64_t h = 1; h <= store.Height(); ++h) {
    std::shared_ptr<::types::Block> block = store.LoadBlock(h);
    for (const auto& t : block->Data->Txs) found += t->String() == tx->String();
  }
  EXPECT_EQ(found, 1);
}

// --- a hostile peer, on loopback ---

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw common::Panic("no free loopback port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// The node program on a base directory, its output in a file there; killed by its pid at the
// latest when the object goes.
class NodeProcess {
 public:
  explicit NodeProcess(const std::string& dir) : out_(dir + "/stdout.log") {
    pid_ = ::fork();
    if (pid_ < 0) throw common::Panic("fork");
    if (pid_ == 0) {
      int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int in = ::open("/dev/null", O_RDONLY);
      if (fd < 0 || in < 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("KELVODB_CLOCK_SCALE", "10", 1);
      ::execl(KELVODB_NODE_PROGRAM, KELVODB_NODE_PROGRAM, dir.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~NodeProcess() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string Output() const {
    common::Bytes b;
    if (common::ReadFile(out_, b)) return "";
    return std::string(b.begin(), b.end());
  }
  // Polls the output (real time) until pred holds on it.
  bool WaitFor(const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred(Output())) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  uint64_t Height() const {
    auto c = CommitsIn(Output());
    return c.empty() ? 0 : c.rbegin()->first;
  }
  std::string Tail() const {
    std::string out = Output();
    return out.size() > 4000 ? out.substr(out.size() - 4000) : out;
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

size_t Occurrences(const std::string& out, const std::string& text) {
  size_t n = 0;
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
  return n;
}

Bytes Enc(const std::shared_ptr<ConsensusMessage>& m) { return binary::BinaryBytes(m); }

TEST(HostilePeerTest, BadMessagesAreIgnoredOrStopTheirPeerAndTheNodeCommitsOn) {
  InitMessages();
  common::TempDir dir("kelvodb-hostile");
  const std::string laddr = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  NodeDir d;
  d.dir = dir.Path();
  d.key = 1;
  WriteNodeDir(d, laddr, "target", {1});
  NodeProcess node(d.dir);
  ASSERT_TRUE(node.WaitFor([](const std::string& out) { return !CommitsIn(out).empty(); }, 30s))
      << node.Tail();

  std::vector<p2p::ChannelDescriptor> chs = ConsensusChannels();
  // The node speaks on every channel of its reactors: peer exchange and block sync too.
  chs.push_back(p2p::testing::Ch(mempool::MempoolChannel, 5, 1, 1 + mempool::kBlockTxBytesBudget));
  chs.push_back(p2p::testing::Ch(0x00, 1, 10, 1 << 20));
  chs.push_back(p2p::testing::Ch(0x40, 5, 10, 1 << 20));
  p2p::testing::Node hostile("127.0.0.1",
                             p2p::testing::Info("hostile", state::testing::kChain, "0.3.0"), chs);
  const p2p::NetAddress target = p2p::NewNetAddressString(laddr);
  auto connect = [&]() -> std::shared_ptr<p2p::Peer> {
    // The node may still hold the previous connection for a moment.
    for (int i = 0; i < 100; ++i) {
      common::Error err;
      if (auto peer = hostile.sw->DialPeerWithAddress(target, err)) return peer;
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  };
  auto send = [](const std::shared_ptr<p2p::Peer>& peer, uint8_t ch, const Bytes& bz) {
    EXPECT_TRUE(peer->SendBytes(ch, std::make_shared<const Bytes>(bz)));
  };
  auto step = [](uint64_t h, uint8_t s) {
    auto m = std::make_shared<NewRoundStepMessage>();
    m->Height = h;
    m->Step = s;
    return m;
  };
  auto commitStep = [](uint64_t total, std::shared_ptr<common::BitArray> ba) {
    auto m = std::make_shared<CommitStepMessage>();
    m->Height = 1;
    m->BlockParts = ::types::PartSetHeader{total, Bytes(32, 1)};
    m->BlockBitArray = std::move(ba);
    return m;
  };
  auto part = std::make_shared<PartMessage>();
  part->Type = 3;
  part->Part = std::make_shared<::types::Part>();
  auto hasVote = std::make_shared<HasVoteMessage>();
  hasVote->Height = 5;
  hasVote->Type = 9;
  auto badTx = state::testing::Send({{10, 1, 99}}, {{Addr(20), 1}});
  Bytes badTxMsg = {mempool::msgTypeTx};
  const Bytes txBytes = binary::BinaryBytes(std::shared_ptr<::types::Tx>(badTx));
  badTxMsg.insert(badTxMsg.end(), txBytes.begin(), txBytes.end());

  // Dropped with a line in the node's log; the connection stays.
  struct Ignored {
    std::string name;
    uint8_t ch;
    Bytes bz;
    std::string logged;
  };
  const std::vector<Ignored> ignored = {
      {"undecodable", ConsensusStateChannel, {0xFF}, "Error decoding message"},
      {"no message", ConsensusDataChannel, {0x00}, "Unknown message type <nil>"},
      {"a step on the vote channel", ConsensusVoteChannel, Enc(step(1, RoundStepPropose)),
       "Unknown message type consensus.NewRoundStepMessage"},
      {"unknown part type", ConsensusDataChannel, Enc(part), "Unknown part type 3"},
      {"undecodable pool message", mempool::MempoolChannel, {0x05}, "Error decoding message"},
      {"refused transaction", mempool::MempoolChannel, badTxMsg, "MempoolReactor received message"},
  };
  auto peer = connect();
  ASSERT_NE(peer, nullptr) << node.Tail();
  for (const auto& c : ignored) {
    SCOPED_TRACE(c.name);
    const size_t before = Occurrences(node.Output(), c.logged);
    send(peer, c.ch, c.bz);
    EXPECT_TRUE(node.WaitFor(
        [&](const std::string& out) { return Occurrences(out, c.logged) > before; }, 10s))
        << node.Tail();
    EXPECT_TRUE(peer->IsRunning());
  }
  hostile.sw->StopPeerGracefully(peer);

  // Each of these stops the peer that sent it.
  struct Stopping {
    std::string name;
    uint8_t ch;
    std::vector<Bytes> msgs;
    std::string reason;  // in the node's log line as it stops the peer
  };
  auto unknownVote = [&](uint64_t h) {
    auto m = std::make_shared<VoteMessage>();
    m->Vote = std::make_shared<::types::Vote>();
    m->Vote->Height = h;
    m->Vote->Type = 7;
    return Enc(m);
  };
  const std::vector<Stopping> stopping = {
      {"step out of range", ConsensusStateChannel, {Enc(step(1, 0x42))}, "Invalid round step 66"},
      {"commit step without its array",
       ConsensusStateChannel,
       {Enc(commitStep(2, nullptr))},
       "CommitStep without a bit array"},
      {"commit step with other bits",
       ConsensusStateChannel,
       {Enc(commitStep(2, common::NewBitArray(70)))},
       "CommitStep bit array of 70 bits for 2 parts"},
      {"unknown vote type at the peer's height",
       ConsensusStateChannel,
       {Enc(step(5, RoundStepPropose)), Enc(hasVote)},
       "Invalid vote type"},
      {"absent proposal",
       ConsensusDataChannel,
       {{msgTypeProposal, 0x00}},
       "Proposal message without a proposal"},
      {"absent part",
       ConsensusDataChannel,
       {{msgTypePart, 0x00, 0x00, 0x01, 0x00}},
       "Part message without a part"},
      {"absent vote",
       ConsensusVoteChannel,
       {{msgTypeVote, 0x00, 0x00}},
       "Vote message without a vote"},
      // Made as it is sent: one of the three is at the node's height when it arrives.
      {"unknown vote type at the node's height", ConsensusVoteChannel, {}, "Unknown vote type"},
      {"oversized part",
       ConsensusDataChannel,
       {Bytes(kMaxDataMsgSize + 1, 0x12)},
       "Message on channel 21 exceeds"},
      {"commit step beyond any part set",
       ConsensusStateChannel,
       {Enc(commitStep(::types::kMaxPartSetTotal + 1,
                       common::NewBitArray(::types::kMaxPartSetTotal + 1)))},
       "CommitStep for 65537 parts"},
      {"oversized state message",
       ConsensusStateChannel,
       {Bytes(kMaxStateMsgSize + 1, 0x02)},
       "Message on channel 20 exceeds"},
      {"oversized vote",
       ConsensusVoteChannel,
       {Bytes(kMaxVoteMsgSize + 1, 0x13)},
       "Message on channel 22 exceeds"},
      {"oversized transaction",
       mempool::MempoolChannel,
       {Bytes(2 + mempool::kBlockTxBytesBudget, 0x01)},
       "Message on channel 30 exceeds"},
      {"transaction message without one",
       mempool::MempoolChannel,
       {{mempool::msgTypeTx, 0x00}},
       "Tx message without a transaction"},
  };
  for (const auto& c : stopping) {
    SCOPED_TRACE(c.name);
    const size_t before = Occurrences(node.Output(), c.reason);
    auto p = connect();
    ASSERT_NE(p, nullptr) << node.Tail();
    std::vector<Bytes> msgs = c.msgs;
    if (msgs.empty()) {
      for (uint64_t ahead = 1; ahead <= 3; ++ahead) {
        msgs.push_back(unknownVote(node.Height() + ahead));
      }
    }
    for (const Bytes& m : msgs) send(p, c.ch, m);
    EXPECT_TRUE(p2p::testing::Eventually([&] { return !p->IsRunning(); }, 10s)) << node.Tail();
    EXPECT_TRUE(node.WaitFor(
        [&](const std::string& out) { return Occurrences(out, c.reason) > before; }, 10s))
        << node.Tail();
  }

  // And the chain goes on.
  const uint64_t height = node.Height();
  EXPECT_TRUE(node.WaitFor(
      [&](const std::string& out) {
        auto c = CommitsIn(out);
        return !c.empty() && c.rbegin()->first >= height + 2;
      },
      30s))
      << node.Tail();
}

}  // namespace
}  // namespace consensus
