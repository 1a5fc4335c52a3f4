// UPnP port mapping: find the internet gateway on the LAN (an SSDP search), read its device
// description for the control URL of its WANIPConnection service, and ask it over SOAP for
// its external address and to map or unmap a port. Probe also tests whether a connection to
// the external address comes back in (a hairpin connection).
//
// Everything here runs on the caller's thread (the hairpin probe's accepting half excepted)
// and keeps no state between calls. Answers come from any host on the LAN, so every request
// has a time limit (kHTTPTimeout) and every reply a size limit (kMaxBodySize).
//
// Where the search goes and what the module takes as this host's LAN address are Options,
// so tests run against a fake gateway on loopback.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/p2p/upnp/http.h"

namespace p2p::upnp {

inline constexpr std::string_view kSSDPAddr = "239.255.255.250:1900";
inline constexpr std::chrono::seconds kSearchTimeout{3};
inline constexpr size_t kSSDPAnswerSize = 1024;
inline constexpr int kSearchPasses = 3;
inline constexpr int kProbePort = 8001;
inline constexpr std::chrono::seconds kHairpinWait{1};
inline constexpr std::string_view kHairpinText = "test data";
inline constexpr std::string_view kSOAPEnvelopeNS = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view kSOAPEncodingNS = "http://schemas.xmlsoap.org/soap/encoding/";

extern const common::Error ErrDiscoveryFailed;          // "UPnP port discovery failed."
extern const common::Error ErrNoInternetGatewayDevice;  // "No InternetGatewayDevice"
extern const common::Error ErrNoWANDevice;              // "No WANDevice"
extern const common::Error ErrNoWANConnectionDevice;    // "No WANConnectionDevice"
extern const common::Error ErrNoWANIPConnection;        // "No WANIPConnection"
extern const common::Error ErrNoLocalIP;                // "cannot find local IP address"

struct Options {
  // Where the search is sent ("ip:port", IPv4).
  std::string SSDPAddr = std::string(kSSDPAddr);
  // The local end of the search socket: an ephemeral port of all interfaces by default.
  std::string SSDPLocalAddr = ":0";
  // This host's LAN IPv4 address in dotted decimal; empty: the first non-loopback IPv4
  // interface address (localIPv4).
  std::string LANAddress;
  // The probe listens on ProbeListenHost:ProbeInternalPort (all interfaces when the host is
  // empty) and asks the gateway to map ProbeExternalPort to it.
  std::string ProbeListenHost;
  int ProbeInternalPort = kProbePort;
  int ProbeExternalPort = kProbePort;
};

// An internet gateway's port-mapping service.
class NAT {
 public:
  virtual ~NAT() = default;
  // Maps externalPort on the gateway to internalPort on this host for timeout seconds (0: no
  // expiry). mappedExternalPort is the port mapped.
  virtual common::Error AddPortMapping(const std::string& protocol, int externalPort,
                                       int internalPort, const std::string& description,
                                       int timeout, int& mappedExternalPort) = 0;
  virtual common::Error DeletePortMapping(const std::string& protocol, int externalPort,
                                          int internalPort) = 0;
  // The gateway's external IP (4 bytes for IPv4, 16 for IPv6). A reply whose address is no
  // IP text gives no bytes and no error.
  virtual common::Error GetExternalAddress(common::Bytes& addr) = 0;
};

// The gateway found by Discover.
class upnpNAT final : public NAT {
 public:
  upnpNAT(std::string serviceURL, std::string ourIP, std::string urnDomain)
      : serviceURL_(std::move(serviceURL)),
        ourIP_(std::move(ourIP)),
        urnDomain_(std::move(urnDomain)) {}

  common::Error AddPortMapping(const std::string& protocol, int externalPort, int internalPort,
                               const std::string& description, int timeout,
                               int& mappedExternalPort) override;
  common::Error DeletePortMapping(const std::string& protocol, int externalPort,
                                  int internalPort) override;
  common::Error GetExternalAddress(common::Bytes& addr) override;

  const std::string& ServiceURL() const { return serviceURL_; }
  const std::string& OurIP() const { return ourIP_; }
  const std::string& URNDomain() const { return urnDomain_; }

  // The text of the reply's NewExternalIPAddress. Errors: the request's, and a reply that
  // does not decode or lacks the Envelope, Body or GetExternalIPAddressResponse element.
  common::Error getExternalIPAddress(std::string& externalIPAddress);

 private:
  const std::string serviceURL_;
  const std::string ourIP_;
  const std::string urnDomain_;
};

struct UPNPCapabilities {
  bool PortMapping = false;
  bool Hairpin = false;
};

// The first gateway that answers the search, or null and the error: the socket's, a send's
// (a timeout once the search's 3 s have passed, which is how a LAN without gateway ends),
// the description's, the LAN address's, or ErrDiscoveryFailed.
std::shared_ptr<upnpNAT> Discover(common::Error& err, const Options& opts = Options());

// Maps the probe port, tests a hairpin connection through it and removes the mapping again.
// On a discovery, address, mapping or listen failure both capabilities are false and err
// says which ("NAT upnp could not be discovered: %v", "External address error: %v", "Port
// mapping error: %v", "Error establishing listener: %v"); a failed removal is the error
// beside the capabilities found.
UPNPCapabilities Probe(common::Error& err, const Options& opts = Options());

// --- the steps, for tests ---

// The control URL and the URN domain of the WANIPConnection service in the description at
// location (an http:// URL).
common::Error getServiceURL(const std::string& location, std::string& url, std::string& urnDomain);
// location's scheme and authority followed by controlURL; a location with no path after its
// authority is the base as a whole.
std::string combineURL(std::string_view location, std::string_view controlURL);
// This host's first non-loopback IPv4 interface address, in 4 bytes, or ErrNoLocalIP.
common::Error localIPv4(common::Bytes& ip);
// POSTs the SOAP envelope around body to url; a status of 400 or more is the error
// "Error <status> for <function>".
common::Error soapRequest(const std::string& url, const std::string& function,
                          const std::string& body, const std::string& urnDomain,
                          HTTPResponse& resp);
// The location header's value in one SSDP answer of a gateway, or "" when the answer is not
// a gateway's or carries no usable location.
std::string gatewayLocation(std::string_view answer);

// The search text sent to the SSDP endpoint.
std::string searchRequest();

}  // namespace p2p::upnp
