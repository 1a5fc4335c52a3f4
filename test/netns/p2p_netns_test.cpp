// Two copies of the switch test program, each in a network namespace of its own, talk over
// the bridge: every channel both ways, a broadcast, and removal when one copy is killed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test/netns/netns.h"

namespace netns {
namespace {

using namespace std::chrono_literals;

// The added newline means a line counts only once it is completely written. It also lets "peers "
// stand for an empty list, since any key would come between the space and the newline.
bool contains(const std::string& out, const std::string& line) {
  return out.find(line + "\n") != std::string::npos;
}

// Starts two nodes and keeps pointers to their Process entries, which stay valid as long as net_
// lives. Destroying net_ ends both nodes, also after a failed assertion.
class TwoNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    net_ = std::make_unique<Network>(2);
    for (int k = 0; k < 2; ++k) {
      nodes_[k] = &net_->Start(
          k, {KELVODB_P2P_TEST_NODE, Network::Address(k) + ":46656", "node" + std::to_string(k)});
    }
    // Both nodes must be listening before a test sends "dial". The node prints this line after
    // starting its switch.
    for (int k = 0; k < 2; ++k) {
      ASSERT_TRUE(expect(k, "listening " + Network::Address(k) + ":46656")) << dump(k);
    }
  }

  // Searches all output since the start, so an old line matches at once. Texts such as "from0on30"
  // name sender and channel to keep each expected line distinct.
  bool expect(int k, const std::string& line, std::chrono::milliseconds timeout = 10s) {
    return net_->WaitForOutput(
        *nodes_[k], [&](const std::string& out) { return contains(out, line); }, timeout);
  }
  void command(int k, const std::string& line) {
    ASSERT_TRUE(net_->WriteStdin(*nodes_[k], line + "\n")) << dump(k);
  }
  std::string dump(int k) {
    return "node" + std::to_string(k) + " stdout:\n" + Network::ReadStdout(*nodes_[k]) +
           "\nstderr (tail):\n" + tail(Network::ReadStderr(*nodes_[k]));
  }
  // Keeps the last 4000 characters, where a failure's log lines are likely to be.
  static std::string tail(const std::string& s) {
    return s.size() > 4000 ? s.substr(s.size() - 4000) : s;
  }

  std::unique_ptr<Network> net_;
  Network::Process* nodes_[2] = {};
};

TEST_F(TwoNodes, EveryChannelBothWaysBroadcastAndRemovalOnKill) {
  const std::string a = Network::Address(0), b = Network::Address(1);
  command(1, "dial " + a + ":46656");
  ASSERT_TRUE(expect(1, "dialed " + a)) << dump(1);
  ASSERT_TRUE(expect(1, "added " + a + " node0")) << dump(1);
  ASSERT_TRUE(expect(0, "added " + b + " node1")) << dump(0);

  // Hex ids of the six channels the node's reactor registers; 55, used below, is not among them.
  for (const char* ch : {"00", "30", "40", "20", "21", "22"}) {
    std::string c = ch;
    command(0, "send " + b + " " + c + " from0on" + c);
    command(1, "send " + a + " " + c + " from1on" + c);
    EXPECT_TRUE(expect(0, "sent " + c + " 1")) << dump(0);
    EXPECT_TRUE(expect(1, "sent " + c + " 1")) << dump(1);
    EXPECT_TRUE(expect(1, "recv " + c + " " + a + " from0on" + c)) << dump(1);
    EXPECT_TRUE(expect(0, "recv " + c + " " + b + " from1on" + c)) << dump(0);
  }
  // A channel nobody registered is refused on the sending side.
  command(0, "send " + b + " 55 nowhere");
  EXPECT_TRUE(expect(0, "sent 55 0")) << dump(0);

  command(1, "broadcast 22 to-everyone");
  // One success out of one peer, as the sender does not count itself.
  EXPECT_TRUE(expect(1, "broadcast 22 1/1")) << dump(1);
  EXPECT_TRUE(expect(0, "recv 22 " + b + " to-everyone")) << dump(0);

  command(0, "peers");
  EXPECT_TRUE(expect(0, "peers " + b)) << dump(0);

  // The killed copy's connection ends; the other removes it for that error.
  net_->Kill(*nodes_[1]);
  // The reason follows the key on this line and its text is not fixed, so only the start is
  // matched, without contains.
  EXPECT_TRUE(net_->WaitForOutput(
      *nodes_[0],
      [&](const std::string& out) { return out.find("removed " + b + " ") != out.npos; }, 10s))
      << dump(0);
  command(0, "peers");
  EXPECT_TRUE(expect(0, "peers ")) << dump(0);
  command(0, "quit");
  ASSERT_TRUE(net_->WaitExit(*nodes_[0], 10s)) << dump(0);
  // Status 0 shows that "quit" led to an orderly stop; a node ended by a signal would give -1.
  EXPECT_EQ(nodes_[0]->exitStatus, 0) << dump(0);
}

}  // namespace
}  // namespace netns
