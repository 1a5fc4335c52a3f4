/*
 * Opens the listening socket, settles which address other nodes should dial, and passes accepted
 * connections to a queue from a thread of its own. NewDefaultListener does the setup in a fixed
 * order: parse, bind, find the external address, then start listenRoutine. Binding comes before
 * the address search because the search needs the real port. Stop and listenRoutine share
 * stopped_, quit_ and the socket: Stop only signals through them, and the accept thread itself
 * closes the queue and what is left in it.
 */
#include "engine/p2p/listener.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "engine/common/clock.h"
#include "engine/logger/logger.h"

namespace p2p {
namespace {

const logger::Logger& plog() {
  static const logger::Logger l = logger::New("module", "p2p");
  return l;
}

std::mutex gUPNPMu;
UPNPDiscovery gUPNP;  // guarded by gUPNPMu

// A full descriptor table must not turn the accept loop into a busy loop.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

}  // namespace

void SetUPNPDiscovery(UPNPDiscovery d) {
  std::scoped_lock lock(gUPNPMu);
  gUPNP = std::move(d);
}

// Hands out a copy, so Probe and Discover run later without gUPNPMu held.
UPNPDiscovery GetUPNPDiscovery() {
  std::scoped_lock lock(gUPNPMu);
  return gUPNP;
}

void splitHostPort(std::string_view addr, std::string& host, int& port) {
  std::string portText;
  if (common::Error err = SplitHostPort(addr, host, portText)) throw common::Panic(err.Message());
  int value = 0;
  const char* end = portText.data() + portText.size();
  // from_chars stops at the first character that does not belong to the number, so the ptr != end
  // test is what refuses "12ab": it reads 12 and stops at 'a'. port is written only on success,
  // while host may already be filled when the port is refused.
  auto [ptr, ec] = std::from_chars(portText.data(), end, value);
  if (portText.empty() || ec != std::errc() || ptr != end) {
    throw common::Panic("invalid port \"" + portText + "\" in address " + std::string(addr));
  }
  port = value;
}

// Discovers the gateway, asks it for its IP, then maps the port. A failure at any step gives no
// address, which lets NewDefaultListener fall back to the interface list.
std::optional<NetAddress> getUPNPExternalAddress(int externalPort, int internalPort,
                                                 const UPNPDiscovery& upnp) {
  plog().Debug("Getting UPNP external address");
  common::Error err;
  std::shared_ptr<UPNPGateway> gw;
  if (upnp.Discover) {
    gw = upnp.Discover(err);
  } else {
    err = common::Error("UPnP discovery is not available");
  }
  // A null gateway without an error becomes an error here, so gw is non-null past the next check.
  if (!gw && !err) err = common::Error("UPnP discovery found no gateway");
  if (err) {
    plog().Debug("Could not get UPNP extrernal address", "error", err);
    return std::nullopt;
  }
  common::Bytes ip;
  if ((err = gw->GetExternalAddress(ip))) {
    plog().Debug("Could not get UPNP external address", "error", err);
    return std::nullopt;
  }
  // Port 0 names no port to ask the gateway for. With lAddr ":0" and a socket that got port 5000,
  // the request is 8770 outside to 5000 inside.
  if (externalPort == 0) externalPort = kDefaultExternalPort;
  int mapped = 0;
  if ((err = gw->AddPortMapping("tcp", externalPort, internalPort,
                                std::string(kUPNPPortMappingDescription), 0, mapped))) {
    plog().Debug("Could not get UPNP external address", "error", err);
    return std::nullopt;
  }
  plog().Debug("Got UPNP external address", "address", IPText(ip));
  // The gateway may report another port than the one asked for, so the address carries mapped, not
  // externalPort.
  return NewNetAddressIPPort(ip, static_cast<uint16_t>(mapped));
}

std::optional<NetAddress> getNaiveExternalAddress(int port) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    common::Panicf("Could not fetch interface addresses: %s", std::strerror(errno));
  }
  // Setting found ends the loop, so the system's order of interfaces decides which address wins,
  // and the list is freed on the way out.
  std::optional<NetAddress> found;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    // getifaddrs leaves ifa_addr null for an interface entry without an address.
    if (a->ifa_addr == nullptr) continue;
    common::Bytes ip;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
      ip.assign(b, b + 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      // An IPv6 entry counts only when it wraps an IPv4 address, whose four bytes are the last of
      // the sixteen.
      if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) continue;
      const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr) + 12;
      ip.assign(b, b + 4);
    } else {
      continue;
    }
    if (ip[0] == 127) continue;
    found = NewNetAddressIPPort(ip, static_cast<uint16_t>(port));
  }
  ::freeifaddrs(list);
  return found;
}

std::shared_ptr<Listener> NewDefaultListener(const std::string& protocol, const std::string& lAddr,
                                             bool requireUPNPHairpin) {
  return NewDefaultListener(protocol, lAddr, requireUPNPHairpin, GetUPNPDiscovery());
}

std::shared_ptr<Listener> NewDefaultListener(const std::string& protocol, const std::string& lAddr,
                                             bool requireUPNPHairpin, const UPNPDiscovery& upnp) {
  std::string lHost;
  int lPort = 0;
  splitHostPort(lAddr, lHost, lPort);
  if (protocol != "tcp" && protocol != "tcp4" && protocol != "tcp6") {
    throw common::Panic("listen " + protocol + ": unknown network " + protocol);
  }
  NetAddress intAddr = NewNetAddressString(lAddr);
  SockAddr bindAddr = intAddr.IP.empty()
                          ? SockAddr::FromIPPort(common::Bytes{0, 0, 0, 0}, intAddr.Port)
                          : intAddr.ToSockAddr();
  common::Error err;
  std::shared_ptr<TCPListener> listener = TCPListener::Listen(bindAddr, err);
  if (err) throw common::Panic(err.Message());

  // The socket's own address: the real port also when lAddr asked for port 0.
  NetAddress actual = NewNetAddress(listener->Addr());
  int listenerPort = actual.Port;
  plog().Debug("Local listener", "ip", actual.IPString(), "port", listenerPort);

  std::optional<NetAddress> extAddr;
  if (lHost.empty() || lHost == "0.0.0.0") {
    bool skipUPNP = false;
    // A failed probe or a gateway without hairpin support skips UPnP and leaves extAddr to the
    // interface list. Without requireUPNPHairpin no probe is made.
    if (requireUPNPHairpin) {
      UPNPCapabilities caps;
      common::Error probeErr =
          upnp.Probe ? upnp.Probe(caps) : common::Error("UPnP discovery is not available");
      if (probeErr) {
        plog().Warn("Failed to probe UPNP", "error", probeErr);
        skipUPNP = true;
      } else if (!caps.Hairpin) {
        skipUPNP = true;
      }
    }
    // lPort is the port asked for and may be 0; listenerPort is the one the socket really has.
    if (!skipUPNP) extAddr = getUPNPExternalAddress(lPort, listenerPort, upnp);
  }
  if (!extAddr) extAddr = getNaiveExternalAddress(listenerPort);
  if (!extAddr) {
    listener->Close();
    throw common::Panic("Could not determine external address!");
  }

  auto l = std::make_shared<DefaultListener>(DefaultListener::Token{}, std::move(listener),
                                             std::move(intAddr), std::move(*extAddr));
  // Started only after construction, so the thread finds its members ready. It holds a raw pointer
  // because a shared_ptr would keep the object alive and its destructor, which ends the thread,
  // would not run.
  l->thread_ = std::thread([raw = l.get()] { raw->listenRoutine(); });
  return l;
}

DefaultListener::DefaultListener(Token, std::shared_ptr<TCPListener> listener, NetAddress intAddr,
                                 NetAddress extAddr)
    : listener_(std::move(listener)), intAddr_(std::move(intAddr)), extAddr_(std::move(extAddr)) {}

// The join is needed even after an earlier Stop, which does not wait: the thread uses the members
// until it ends.
DefaultListener::~DefaultListener() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void DefaultListener::Stop() {
  uint32_t expected = 0;
  // The exchange lets one caller through. stopped_ is set before the socket closes, so when Accept
  // returns because of the close, listenRoutine sees a stop and not a failure to retry.
  if (!stopped_.compare_exchange_strong(expected, 1)) return;
  quit_.Close();
  listener_->Close();
}

std::string DefaultListener::String() const { return "Listener(@" + extAddr_.String() + ")"; }

void DefaultListener::listenRoutine() {
  for (;;) {
    common::Error err;
    std::shared_ptr<TCPConn> conn = listener_->Accept(err);
    // Checked whatever Accept returned: a connection that arrived just as Stop ran is closed here.
    if (stopped_.load() != 0) {
      if (conn) conn->Close();
      break;
    }
    if (!conn) {
      plog().Warn("Accept failed", "error", err);
      // Waits on quit_ instead of sleeping, so Stop cuts the delay short.
      quit_.ReceiveFor(kAcceptRetryDelay);
      continue;
    }
    bool sent = false;
    // Blocks until the queue has room or Stop closes quit_. The result is the index in this list,
    // so quit_ has to stay first for the test below.
    int which = common::Select({quit_.RecvCase(), connections_.SendCase(&conn, &sent)});
    if (which == 0 || !sent) {
      conn->Close();
      break;
    }
  }
  // Closed before draining, so nothing can be added behind the loop and the receiver learns of the
  // end.
  connections_.Close();
  // Connections nobody will take are closed, not left to the peer's timeout.
  while (std::optional<std::shared_ptr<TCPConn>> c = connections_.TryReceive()) {
    if (*c) (*c)->Close();
  }
}

}  // namespace p2p
