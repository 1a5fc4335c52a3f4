#include "engine/p2p/listener.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "engine/common/clock.h"

namespace p2p {
namespace {

using namespace std::chrono_literals;

// Counts the UPnP calls and answers as a gateway at 203.0.113.7 would.
struct FakeUPNP {
  struct Gateway : UPNPGateway {
    FakeUPNP* f;
    explicit Gateway(FakeUPNP* f) : f(f) {}
    common::Error GetExternalAddress(common::Bytes& ip) override {
      if (f->failExternal) return common::Error("no external address");
      ip = {203, 0, 113, 7};
      return common::Error();
    }
    common::Error AddPortMapping(const std::string& protocol, int externalPort, int internalPort,
                                 const std::string& description, int timeout,
                                 int& mappedPort) override {
      f->mapped = protocol + " " + std::to_string(externalPort) + "->" +
                  std::to_string(internalPort) + " " + description + " " + std::to_string(timeout);
      if (f->failMapping) return common::Error("mapping refused");
      mappedPort = externalPort + 1;
      return common::Error();
    }
  };

  std::atomic<int> discovers{0};
  bool failDiscover = false, failExternal = false, failMapping = false;
  std::string mapped;

  UPNPDiscovery discovery() {
    UPNPDiscovery d;
    d.Discover = [this](common::Error& err) -> std::shared_ptr<UPNPGateway> {
      ++discovers;
      if (failDiscover) {
        err = common::Error("no gateway");
        return nullptr;
      }
      return std::make_shared<Gateway>(this);
    };
    d.Probe = [](UPNPCapabilities& caps) {
      caps.PortMapping = true;
      return common::Error();
    };
    return d;
  }
};

TEST(ListenerTest, LoopbackListenerUsesTheFirstOtherInterfaceAddress) {
  FakeUPNP upnp;
  auto l = NewDefaultListener("tcp", "127.0.0.1:0", false, upnp.discovery());
  auto* dl = dynamic_cast<DefaultListener*>(l.get());
  ASSERT_NE(dl, nullptr);
  // Only listening on all interfaces tries UPnP.
  EXPECT_EQ(upnp.discovers.load(), 0);
  EXPECT_EQ(l->InternalAddress().String(), "127.0.0.1:0");
  uint16_t port = NewNetAddress(dl->NetListener()->Addr()).Port;
  EXPECT_NE(port, 0);
  std::optional<NetAddress> naive = getNaiveExternalAddress(port);
  ASSERT_TRUE(naive.has_value()) << "this machine has no non-loopback IPv4 address";
  EXPECT_EQ(l->ExternalAddress().String(), naive->String());
  EXPECT_NE(l->ExternalAddress().IP[0], 127);
  EXPECT_EQ(l->ExternalAddress().Port, port);
  EXPECT_EQ(l->String(), "Listener(@" + naive->String() + ")");
  l->Stop();
  l->Stop();  // a second stop does nothing
  EXPECT_TRUE(dl->NetListener()->IsClosed());
  // The accept thread ends and closes the queue.
  EXPECT_FALSE(l->Connections().Receive().has_value());
}

TEST(ListenerTest, UPNPExternalAddress) {
  struct Case {
    const char* name;
    bool failDiscover, failExternal, failMapping;
    int externalPort;
    std::string want;     // "" for none
    std::string mapping;  // the mapping asked for, "" when none was asked
  };
  const Case cases[] = {
      {"mapped", false, false, false, 46656, "203.0.113.7:46657", "tcp 46656->5000 torvane 0"},
      {"port 0 asks for 8770", false, false, false, 0, "203.0.113.7:8771",
       "tcp 8770->5000 torvane 0"},
      {"no gateway", true, false, false, 46656, "", ""},
      {"no external IP", false, true, false, 46656, "", ""},
      {"mapping refused", false, false, true, 46656, "", "tcp 46656->5000 torvane 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUPNP upnp;
    upnp.failDiscover = c.failDiscover;
    upnp.failExternal = c.failExternal;
    upnp.failMapping = c.failMapping;
    std::optional<NetAddress> got = getUPNPExternalAddress(c.externalPort, 5000, upnp.discovery());
    EXPECT_EQ(got ? got->String() : "", c.want);
    EXPECT_EQ(upnp.mapped, c.mapping);
  }
  // Until discovery is installed there is no gateway at all.
  EXPECT_FALSE(getUPNPExternalAddress(46656, 5000, UPNPDiscovery{}).has_value());
}

TEST(ListenerTest, QueueHoldsTenAndAcceptingWaitsForRoom) {
  auto l = NewDefaultListener("tcp", "127.0.0.1:0", false, UPNPDiscovery{});
  SockAddr at = dynamic_cast<DefaultListener*>(l.get())->NetListener()->Addr();
  std::vector<std::shared_ptr<TCPConn>> clients;
  for (int i = 0; i < 12; ++i) {
    common::Error err;
    clients.push_back(DialTCP(at, 3s, err));
    ASSERT_FALSE(err) << err.String();
  }
  auto waitLen = [&](size_t n) {
    for (int i = 0; i < 500 && l->Connections().Len() != n; ++i) {
      common::GetClock().SleepFor(10ms);
    }
    return l->Connections().Len();
  };
  EXPECT_EQ(waitLen(10), 10u);
  common::GetClock().SleepFor(50ms);
  EXPECT_EQ(l->Connections().Len(), 10u);  // the eleventh waits in the accept thread
  std::optional<std::shared_ptr<TCPConn>> first = l->Connections().Receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(waitLen(10), 10u);  // and takes the room at once

  // Stop closes the queue and every connection still in it: the clients read end of stream.
  l->Stop();
  for (int i = 0; i < 500 && !(l->Connections().Closed() && l->Connections().Len() == 0); ++i) {
    common::GetClock().SleepFor(10ms);
  }
  EXPECT_TRUE(l->Connections().Closed());
  EXPECT_EQ(l->Connections().Len(), 0u);
  int ended = 0;
  for (auto& c : clients) {
    c->SetReadDeadline(common::GetClock().Now() + 2s);
    uint8_t b;
    common::Error err;
    if (c->Read(&b, 1, err) == 0 && err && err != ErrTimeout) ++ended;
  }
  // All but the one we took (still open here) and the twelfth, which the system's backlog
  // held and which is reset or left unanswered when the socket closes.
  EXPECT_GE(ended, 10);
  (*first)->Close();
}

TEST(ListenerTest, BadAddressesAbort) {
  std::string host;
  int port = 0;
  splitHostPort("[::1]:80", host, port);
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, 80);
  for (const char* bad : {"127.0.0.1", "127.0.0.1:x", "127.0.0.1:", "127.0.0.1:12ab"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(splitHostPort(bad, host, port), common::Panic);
    EXPECT_THROW(NewDefaultListener("tcp", bad, false, UPNPDiscovery{}), common::Panic);
  }
}

// Brings the loopback interface of the calling process's network namespace up.
bool loopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

TEST(ListenerTest, HostWithOnlyLoopbackCannotStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
  // A child in a network namespace of its own, where loopback is the only interface.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0 || !loopbackUp()) ::_exit(10);
    try {
      NewDefaultListener("tcp", "127.0.0.1:0", false, UPNPDiscovery{});
    } catch (const common::Panic& e) {
      ::_exit(std::string(e.what()) == "Could not determine external address!" ? 0 : 11);
    }
    ::_exit(12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace p2p
