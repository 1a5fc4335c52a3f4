// Listener: accepts inbound TCP connections for the switch and works out the node's internal
// address (where it listens) and external address (where others should dial it).
//
// DefaultListener accepts on its own thread and hands each connection to a queue of 10; while
// the queue is full, accepting waits (later arrivals wait in the system's backlog). Stop
// closes the socket; the accept thread then ends, closes the queue and closes every
// connection still in it.
//
// The external address comes from UPnP when listening on all interfaces (host empty or
// "0.0.0.0"), otherwise (or when UPnP gives none) from the host's first non-loopback IPv4
// interface. The UPnP steps go through UPNPDiscovery, which yields nothing until a gateway
// client is installed with SetUPNPDiscovery.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/common/channel.h"
#include "engine/common/error.h"
#include "engine/p2p/net_address.h"
#include "engine/p2p/socket.h"

namespace p2p {

inline constexpr size_t kNumBufferedConnections = 10;
inline constexpr int kDefaultExternalPort = 8770;
inline constexpr std::string_view kUPNPPortMappingDescription = "torvane";

using ConnQueue = common::Channel<std::shared_ptr<TCPConn>>;

class Listener {
 public:
  virtual ~Listener() = default;
  // The accepted connections, closed when the listener has stopped. One receiver: the switch.
  virtual ConnQueue& Connections() = 0;
  virtual NetAddress ExternalAddress() const = 0;
  virtual NetAddress InternalAddress() const = 0;
  virtual void Stop() = 0;
  virtual std::string String() const = 0;
};

// An internet gateway found by UPnP discovery.
class UPNPGateway {
 public:
  virtual ~UPNPGateway() = default;
  // The gateway's external IP.
  virtual common::Error GetExternalAddress(common::Bytes& ip) = 0;
  // Maps externalPort to internalPort on this host; mappedPort is what the gateway reports.
  virtual common::Error AddPortMapping(const std::string& protocol, int externalPort,
                                       int internalPort, const std::string& description,
                                       int timeout, int& mappedPort) = 0;
};

struct UPNPCapabilities {
  bool PortMapping = false;
  bool Hairpin = false;
};

// What the listener needs of UPnP. Empty functions behave as a network without a gateway.
struct UPNPDiscovery {
  std::function<common::Error(UPNPCapabilities& caps)> Probe;
  std::function<std::shared_ptr<UPNPGateway>(common::Error& err)> Discover;
};

// Installs the process-wide UPnP client used by NewDefaultListener. Call before listening.
void SetUPNPDiscovery(UPNPDiscovery d);
UPNPDiscovery GetUPNPDiscovery();

class DefaultListener final : public Listener {
 public:
  // Use NewDefaultListener.
  struct Token {};
  DefaultListener(Token, std::shared_ptr<TCPListener> listener, NetAddress intAddr,
                  NetAddress extAddr);
  // Stops and waits for the accept thread.
  ~DefaultListener() override;

  ConnQueue& Connections() override { return connections_; }
  NetAddress ExternalAddress() const override { return extAddr_; }
  NetAddress InternalAddress() const override { return intAddr_; }
  const std::shared_ptr<TCPListener>& NetListener() const { return listener_; }
  // Closes the socket once; does not wait for the accept thread. Any thread.
  void Stop() override;
  // "Listener(@%v)" with the external address.
  std::string String() const override;

 private:
  friend std::shared_ptr<Listener> NewDefaultListener(const std::string& protocol,
                                                      const std::string& lAddr,
                                                      bool requireUPNPHairpin,
                                                      const UPNPDiscovery& upnp);
  void listenRoutine();

  std::shared_ptr<TCPListener> listener_;
  const NetAddress intAddr_;
  const NetAddress extAddr_;
  ConnQueue connections_{kNumBufferedConnections};
  common::Channel<common::Empty> quit_;  // closed by Stop: a full queue no longer holds us
  std::atomic<uint32_t> stopped_{0};
  std::thread thread_;
};

// A started listener on lAddr ("host:port"; protocol "tcp"). Aborts when lAddr does not split
// or resolve, when listening fails, and with "Could not determine external address!" when no
// external address can be found.
std::shared_ptr<Listener> NewDefaultListener(const std::string& protocol, const std::string& lAddr,
                                             bool requireUPNPHairpin);
// The same with an explicit UPnP client instead of the process-wide one.
std::shared_ptr<Listener> NewDefaultListener(const std::string& protocol, const std::string& lAddr,
                                             bool requireUPNPHairpin, const UPNPDiscovery& upnp);

// Host and port of addr; a text that does not split or a port that is not decimal aborts.
void splitHostPort(std::string_view addr, std::string& host, int& port);
// The UPnP external address for the ports, or none (every failure is logged at debug).
std::optional<NetAddress> getUPNPExternalAddress(int externalPort, int internalPort,
                                                 const UPNPDiscovery& upnp);
// The host's first non-loopback IPv4 interface address with port, or none. Aborts when the
// interfaces cannot be listed: "Could not fetch interface addresses: %v".
std::optional<NetAddress> getNaiveExternalAddress(int port);

}  // namespace p2p
