/*
 * Checks the namespace fixture from outside, using `ip` output, raw sockets and pids rather than
 * the fixture's own state. Forked children enter a host's namespace and exchange "pong" over TCP,
 * reporting through exit codes that name the step that failed. Other tests follow started
 * processes through their files and pids, and check which stale names CleanupStale removes.
 * Several tests put the Network in an inner scope and copy out names, pids or paths first, so they
 * can look for leftovers after the destructor has run.
 */
#include "test/netns/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "engine/common/error.h"

namespace netns {
namespace {

using namespace std::chrono_literals;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which
// must be the test body.
#define SKIP_UNLESS_AVAILABLE()            \
  do {                                     \
    std::string why = Unavailable();       \
    if (!why.empty()) GTEST_SKIP() << why; \
  } while (0)

// Matches whole names only. Looking for "kvnt7-0-h1" in a line "kvnt7-0-h10 (id: 3)" finds the
// text, but the next character is '0', so the search moves on.
bool namespaceListed(const std::string& name) {
  std::string list = RunCommand({"ip", "netns", "list"}).output;
  size_t at = 0;
  while ((at = list.find(name, at)) != std::string::npos) {
    bool startOk = at == 0 || list[at - 1] == '\n';
    size_t end = at + name.size();
    bool endOk = end == list.size() || list[end] == '\n' || list[end] == ' ';
    if (startOk && endOk) return true;
    at = end;
  }
  return false;
}

// An ended child that was not reaped still counts as existing, so a false result shows that the
// fixture also waited for it.
bool pidExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// In a forked child: enter ns, then run body; the child's exit status is body's result.
pid_t forkInNamespace(const std::string& ns, int (*body)(const char*), const char* arg) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // `ip netns add` keeps a handle to the namespace under this path. setns moves only the child, so
  // the test process stays in its own network. Exit status 90 lies outside the codes the bodies
  // return.
  int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(90);
  ::_exit(body(arg));
}

// -1 also covers death by a signal, such as the alarm the socket bodies set.
int waitStatus(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

sockaddr_in sockAddr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

constexpr uint16_t kPort = 47001;

// Accepts one connection on ip:kPort and writes "pong" to it.
int serveOnce(const char* ip) {
  // Each failing step has its own code: 10 bind, 11 listen, 12 accept, 13 write.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = sockAddr(ip, kPort);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 10;
  if (::listen(s, 1) != 0) return 11;
  ::alarm(20);  // a test that goes wrong must not leave this child behind
  int c = ::accept(s, nullptr, nullptr);
  if (c < 0) return 12;
  return ::write(c, "pong", 4) == 4 ? 0 : 13;
}

// Connects to ip:kPort (retrying while the server starts) and expects "pong".
int dialOnce(const char* ip) {
  ::alarm(20);
  // Up to 200 tries with 10 ms between them give the server about two seconds to start listening.
  // Each try takes a new socket, since one whose connect failed cannot portably be used again.
  for (int attempt = 0; attempt < 200; ++attempt) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = sockAddr(ip, kPort);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char buf[4] = {};
      size_t got = 0;
      // TCP may deliver the four bytes in pieces, so read until all have come; an early end of
      // stream gives 21.
      while (got < 4) {
        ssize_t n = ::read(s, buf + got, 4 - got);
        if (n <= 0) return 21;
        got += static_cast<size_t>(n);
      }
      return std::string(buf, 4) == "pong" ? 0 : 22;
    }
    ::close(s);
    ::usleep(10000);
  }
  return 20;
}

TEST(NetworkTest, HostsReachEachOtherAndTheMachineStaysAsItWas) {
  SKIP_UNLESS_AVAILABLE();
  // Taken before the Network exists, to compare with the same listings while it is up.
  std::string linksBefore = RunCommand({"ip", "-o", "link", "show"}).output;
  std::string routesBefore = RunCommand({"ip", "route", "show"}).output;
  std::string bridgeName;
  std::vector<std::string> hostNames;
  {
    Network net(3);
    bridgeName = net.BridgeNamespace();
    for (int k = 0; k < 3; ++k) hostNames.push_back(net.Namespace(k));
    EXPECT_EQ(net.Address(0), "198.51.100.1");
    EXPECT_EQ(net.Address(2), "198.51.100.3");

    for (int k = 0; k < 3; ++k) {
      CommandResult r = net.Run(k, {"ip", "-o", "addr", "show"});
      ASSERT_EQ(r.status, 0) << r.output;
      EXPECT_NE(r.output.find("inet 127.0.0.1/8"), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("inet " + net.Address(k) + "/24"), std::string::npos) << r.output;
      // No host may see another's address, which would mean the namespaces are not separate.
      for (int j = 0; j < 3; ++j) {
        if (j != k) {
          EXPECT_EQ(r.output.find("inet " + net.Address(j) + "/"), std::string::npos);
        }
      }
    }

    // Host 2 serves, host 0 dials it across the bridge; loopback works inside host 1.
    std::string ip2 = net.Address(2);
    // Either child may run first because dialOnce retries. ip2's buffer stays readable in the
    // children, as fork copies the memory.
    pid_t server = forkInNamespace(net.Namespace(2), serveOnce, ip2.c_str());
    pid_t client = forkInNamespace(net.Namespace(0), dialOnce, ip2.c_str());
    EXPECT_EQ(waitStatus(client), 0);
    EXPECT_EQ(waitStatus(server), 0);
    // The same port serves again without a clash, since this pair runs in another namespace.
    pid_t loServer = forkInNamespace(net.Namespace(1), serveOnce, "127.0.0.1");
    pid_t loClient = forkInNamespace(net.Namespace(1), dialOnce, "127.0.0.1");
    EXPECT_EQ(waitStatus(loClient), 0);
    EXPECT_EQ(waitStatus(loServer), 0);

    // Compared while the Network is still alive: a check after teardown would miss interfaces that
    // were added and then removed.
    EXPECT_EQ(RunCommand({"ip", "-o", "link", "show"}).output, linksBefore);
    EXPECT_EQ(RunCommand({"ip", "route", "show"}).output, routesBefore);
  }
  EXPECT_FALSE(namespaceListed(bridgeName));
  for (const auto& n : hostNames) EXPECT_FALSE(namespaceListed(n)) << n;
}

TEST(NetworkTest, ProcessesTalkThroughTheirFilesAndEndWithTheNetwork) {
  SKIP_UNLESS_AVAILABLE();
  pid_t catPid = -1, sleepPid = -1;
  std::string dir;
  {
    Network net(1);
    dir = net.Dir();
    auto& cat = net.Start(0, {"cat"});
    // The shell expands the variable from its environment, which shows that Start passed it on,
    // then execs sleep, so the pid stays the same.
    auto& sleeper = net.Start(0, {"sh", "-c", "echo \"$KVNT_GREETING\" >&2; exec sleep 1000"},
                              {"KVNT_GREETING=hello from the namespace"});
    // The references die with net, so the pids are copied for the checks after the scope.
    catPid = cat.pid;
    sleepPid = sleeper.pid;
    ASSERT_TRUE(net.WriteStdin(cat, "first line\n"));
    EXPECT_TRUE(net.WaitForOutput(
        cat, [](const std::string& s) { return s == "first line\n"; }, 10s));
    // Waits up to 500 times 10 ms, about five seconds, because WaitForOutput looks only at
    // standard output.
    for (int i = 0; i < 500 && Network::ReadStderr(sleeper).empty(); ++i) ::usleep(10000);
    EXPECT_EQ(Network::ReadStderr(sleeper), "hello from the namespace\n");

    // Closing stdin ends cat by itself; the sleeper waits for the destructor.
    net.CloseStdin(cat);
    EXPECT_TRUE(net.WaitExit(cat, 10s));
    EXPECT_EQ(cat.exitStatus, 0);
    // stdinFd is already -1, so this returns false without a write.
    EXPECT_FALSE(net.WriteStdin(cat, "late"));
    EXPECT_TRUE(net.Running(sleeper));
  }
  EXPECT_FALSE(pidExists(catPid));
  EXPECT_FALSE(pidExists(sleepPid));
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(NetworkTest, KilledProcessIsReapedAtOnce) {
  SKIP_UNLESS_AVAILABLE();
  Network net(1);
  auto& p = net.Start(0, {"sleep", "1000"});
  // Saved first, as Kill sets p.pid to -1.
  pid_t pid = p.pid;
  net.Kill(p);
  EXPECT_EQ(p.pid, -1);
  EXPECT_FALSE(pidExists(pid));
  EXPECT_FALSE(net.Running(p));
  net.Kill(p);  // a second kill of an ended process does nothing
}

TEST(NetworkTest, StaleNamespacesOfEndedRunsAreRemoved) {
  SKIP_UNLESS_AVAILABLE();
  // A pid that certainly ended: a child we made and reaped.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(waitStatus(dead), 0);
  // Follows the fixture's own naming: prefix, owner pid, network number, host.
  std::string stale = "kvnt" + std::to_string(dead) + "-0-h0";
  // A live owner (ourselves) keeps its namespaces.
  std::string live = "kvnt" + std::to_string(::getpid()) + "-999-h0";
  ASSERT_EQ(RunCommand({"ip", "netns", "add", stale}).status, 0);
  ASSERT_EQ(RunCommand({"ip", "netns", "add", live}).status, 0);
  CleanupStale();
  EXPECT_FALSE(namespaceListed(stale));
  EXPECT_TRUE(namespaceListed(live));
  RunCommand({"ip", "netns", "del", live});
  // Does its work only if CleanupStale left the namespace behind; otherwise the command fails and
  // the result is ignored.
  RunCommand({"ip", "netns", "del", stale});
}

TEST(NetworkTest, RefusesHostCountsOutsideTheSubnet) {
  SKIP_UNLESS_AVAILABLE();
  // The count is checked before anything is created, so these throws leave nothing to remove.
  EXPECT_THROW(Network(0), common::Panic);
  EXPECT_THROW(Network(255), common::Panic);
}

}  // namespace
}  // namespace netns
