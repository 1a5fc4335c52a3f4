// Three copies of the peer-exchange test program, each in a network namespace of its own on
// 198.51.100.0/24 (routable to the address book): A and C are seeded with B only, and A
// learns C from B and dials it. Then A sends C bytes the reactor must survive or stop for.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "engine/common/clock.h"
#include "test/netns/netns.h"

namespace netns {
namespace {

using namespace std::chrono_literals;

bool hasLine(const std::string& out, const std::string& line) {
  return out.find(line + "\n") != std::string::npos;
}

class PexNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    net_ = std::make_unique<Network>(3);
  }

  Network::Process& start(int k, const std::string& seeds = "") {
    std::vector<std::string> argv = {KELVODB_PEX_TEST_NODE, addr(k), std::string("node") + name(k),
                                     net_->Dir() + "/addrbook" + name(k) + ".json"};
    if (!seeds.empty()) argv.push_back(seeds);
    nodes_[k] = &net_->Start(k, argv);
    EXPECT_TRUE(expect(k, "listening " + addr(k))) << dump(k);
    return *nodes_[k];
  }
  static std::string ip(int k) { return Network::Address(k); }
  static std::string addr(int k) { return ip(k) + ":46656"; }
  static std::string name(int k) { return std::string(1, static_cast<char>('A' + k)); }

  bool expect(int k, const std::string& line, std::chrono::milliseconds timeout = 10s) {
    return net_->WaitForOutput(
        *nodes_[k], [&](const std::string& out) { return hasLine(out, line); }, timeout);
  }
  // Polls the process's log (standard error) until it holds text.
  bool expectLog(int k, const std::string& text, std::chrono::milliseconds timeout = 10s) {
    auto& clock = common::GetClock();
    const auto deadline = clock.Now() + timeout;
    while (Network::ReadStderr(*nodes_[k]).find(text) == std::string::npos) {
      if (clock.Now() >= deadline) return false;
      clock.SleepFor(20ms);
    }
    return true;
  }
  void command(int k, const std::string& line) {
    ASSERT_TRUE(net_->WriteStdin(*nodes_[k], line + "\n")) << dump(k);
  }
  // Asks for the book until it lists addr.
  bool bookHas(int k, const std::string& a, std::chrono::milliseconds timeout = 10s) {
    for (auto waited = 0ms; waited < timeout; waited += 200ms) {
      command(k, "book");
      if (net_->WaitForOutput(
              *nodes_[k],
              [&](const std::string& out) {
                size_t at = out.rfind("book ");
                return at != std::string::npos &&
                       out.substr(at, out.find('\n', at) - at).find(a) != std::string::npos;
              },
              200ms)) {
        return true;
      }
    }
    return false;
  }
  std::string dump(int k) {
    if (nodes_[k] == nullptr) return "";
    std::string err = Network::ReadStderr(*nodes_[k]);
    if (err.size() > 6000) err = err.substr(err.size() - 6000);
    return "node" + name(k) + " stdout:\n" + Network::ReadStdout(*nodes_[k]) +
           "\nstderr (tail):\n" + err;
  }

  std::unique_ptr<Network> net_;
  Network::Process* nodes_[3] = {};
};

TEST_F(PexNamespaces, ALearnsCFromBAndDialsIt) {
  constexpr int A = 0, B = 1, C = 2;
  start(B);
  start(C, addr(B));
  ASSERT_TRUE(expect(C, "seed " + addr(B) + " ok")) << dump(C);
  // C told B its own address when it dialled B.
  ASSERT_TRUE(bookHas(B, addr(C))) << dump(B);

  start(A, addr(B));
  ASSERT_TRUE(expect(A, "seed " + addr(B) + " ok")) << dump(A);
  ASSERT_TRUE(bookHas(A, addr(C))) << dump(A);
  // The first ensure-peers run comes within 15 s, the next 30 s later.
  ASSERT_TRUE(expect(A, "added " + ip(C) + " out", 60s)) << dump(A);
  ASSERT_TRUE(expect(C, "added " + ip(A) + " in")) << dump(C);
  EXPECT_TRUE(bookHas(A, addr(B))) << dump(A);

  // An unregistered type byte is logged and dropped; the single byte 0x00 decodes to
  // nothing; a message of zero bytes stops the peer.
  command(A, "send " + ip(C) + " 03");
  EXPECT_TRUE(expectLog(C, "Error decoding message")) << dump(C);
  command(A, "send " + ip(C) + " 00");
  EXPECT_TRUE(expectLog(C, "Unknown message type <nil>")) << dump(C);
  command(C, "peers");
  EXPECT_TRUE(expect(C, "peers " + ip(A) + "/in," + ip(B) + "/out")) << dump(C);
  command(A, "send " + ip(C) + " -");
  EXPECT_TRUE(net_->WaitForOutput(
      *nodes_[C],
      [&](const std::string& out) { return out.find("removed " + ip(A) + " ") != out.npos; }, 10s))
      << dump(C);

  for (int k : {A, B, C}) command(k, "quit");
  for (int k : {A, B, C}) {
    ASSERT_TRUE(net_->WaitExit(*nodes_[k], 15s)) << dump(k);
    EXPECT_EQ(nodes_[k]->exitStatus, 0) << dump(k);
  }
  // The saved book loads again: A restarts and still knows C.
  start(A);
  EXPECT_TRUE(bookHas(A, addr(C))) << dump(A);
  command(A, "quit");
  EXPECT_TRUE(net_->WaitExit(*nodes_[A], 15s)) << dump(A);
}

}  // namespace
}  // namespace netns
