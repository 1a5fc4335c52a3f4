/*
 * Discover sends the search text over UDP, filters the answers through gatewayLocation and hands
 * the first usable location to getServiceURL, which fetches the XML description and walks it down
 * to a control URL and URN domain. Those two strings and a LAN address are fixed in a upnpNAT,
 * whose requests build a SOAP body and post it through soapRequest. Probe chains it all: discover,
 * read the external address, map a port, listen, dial back in through the gateway, then unmap.
 * Errors are common::Error values that test true when something failed.
 */
#include "engine/p2p/upnp/upnp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine/common/clock.h"
#include "engine/logger/logger.h"
#include "engine/p2p/upnp/netio.h"
#include "engine/p2p/upnp/xml.h"

namespace p2p::upnp {

const common::Error ErrDiscoveryFailed("UPnP port discovery failed.");
const common::Error ErrNoInternetGatewayDevice("No InternetGatewayDevice");
const common::Error ErrNoWANDevice("No WANDevice");
const common::Error ErrNoWANConnectionDevice("No WANConnectionDevice");
const common::Error ErrNoWANIPConnection("No WANIPConnection");
const common::Error ErrNoLocalIP("cannot find local IP address");

namespace {

const logger::Logger& ulog() {
  // Built on first use, so it does not depend on the order in which other files' globals are
  // initialised. The initialisation is thread-safe, and the probe's accepting thread logs through
  // it too.
  static const logger::Logger l = logger::New("module", "upnp");
  return l;
}

constexpr std::string_view kGatewayType = "InternetGatewayDevice:1";

// Case-insensitive search of needle (lower case) in hay.
size_t findNoCase(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    // The cast matters because answers can hold any byte: std::tolower is undefined for a negative
    // char. Only hay is lowered, so a needle with an upper-case letter would not match that
    // letter.
    while (k < needle.size() && std::tolower(static_cast<unsigned char>(hay[i + k])) == needle[k]) {
      ++k;
    }
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// The result is a view into s, so it lives only as long as the caller's buffer; gatewayLocation
// copies it into a string before the buffer is reused.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// The description's records: the parts of the device tree this module reads.
struct Service {
  std::string ServiceType;
  std::string ControlURL;
};
struct Device {
  std::string DeviceType;
  // A vector of the still incomplete Device is allowed since C++17. Children are held by value, so
  // a Device owns its whole subtree.
  std::vector<Device> DeviceList;
  std::vector<Service> ServiceList;
};

// A missing element and an empty one both give "". A device without a deviceType therefore fails
// the later type checks instead of needing a check of its own.
std::string childText(const XMLElement& e, std::string_view local) {
  const XMLElement* c = e.Child(local);
  return c != nullptr ? c->Text : std::string();
}

// Depth is bounded by the XML reader's own bound.
Device readDevice(const XMLElement& e) {
  Device d;
  d.DeviceType = childText(e, "deviceType");
  // Nested devices and services are reached only through their deviceList and serviceList
  // wrappers. Repeated wrappers add to the same vector, in document order, and other elements are
  // skipped.
  for (const auto& c : e.Children) {
    if (c->Local == "deviceList") {
      for (const auto& dev : c->Children) {
        if (dev->Local == "device") d.DeviceList.push_back(readDevice(*dev));
      }
    } else if (c->Local == "serviceList") {
      for (const auto& svc : c->Children) {
        if (svc->Local == "service") {
          d.ServiceList.push_back(
              Service{childText(*svc, "serviceType"), childText(*svc, "controlURL")});
        }
      }
    }
  }
  return d;
}

// Only direct children are looked at, and the first match wins. The pointer refers into d, so d
// must outlive it and its lists must not change meanwhile.
const Device* getChildDevice(const Device& d, std::string_view deviceType) {
  for (const Device& c : d.DeviceList) {
    if (contains(c.DeviceType, deviceType)) return &c;
  }
  return nullptr;
}

const Service* getChildService(const Device& d, std::string_view serviceType) {
  for (const Service& s : d.ServiceList) {
    if (contains(s.ServiceType, serviceType)) return &s;
  }
  return nullptr;
}

// IPv4 is tried first, so the size of out tells the family: 4 or 16 bytes in network order. On
// failure out is left as it was, which is why GetExternalAddress clears it beforehand.
bool parseIPText(const std::string& text, common::Bytes& out) {
  uint8_t buf[16];
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1) {
    out.assign(buf, buf + 4);
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    out.assign(buf, buf + 16);
    return true;
  }
  return false;
}

std::string ipText(const common::Bytes& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.size() == 4) return ::inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
  if (ip.size() == 16) return ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  // Reached for any size other than 4 or 16, the empty address included. The text is no IP
  // literal, so an address string made from it is turned down by ParseIPPort.
  return "<nil>";
}

// Opens the action element and binds the prefix u to the service's namespace. The caller appends
// the arguments and the closing tag, which must name the same function for the XML to be well
// formed.
std::string bodyStart(const std::string& function, const std::string& domain) {
  return "<u:" + function + " xmlns:u=\"urn:" + domain + ":service:WANIPConnection:1\">\r\n";
}

// makeUPNPListener: the gateway, the probe's listener and the external IP.
common::Error makeUPNPListener(const Options& opts, std::shared_ptr<upnpNAT>& nat, Socket& listener,
                               common::Bytes& ext) {
  common::Error err;
  nat = Discover(err, opts);
  if (!nat) return common::Errorf("NAT upnp could not be discovered: %s", err.String().c_str());
  ulog().Debug(common::Fmt("ourIP: %s", nat->OurIP().c_str()));
  if ((err = nat->GetExternalAddress(ext))) {
    return common::Errorf("External address error: %s", err.String().c_str());
  }
  ulog().Debug(common::Fmt("External address: %s", ipText(ext).c_str()));
  int mapped = 0;
  // The lease time 0 asks for a mapping without expiry, so it does not lapse while the hairpin
  // test runs; Probe removes it afterwards with DeletePortMapping.
  if ((err = nat->AddPortMapping("tcp", opts.ProbeExternalPort, opts.ProbeInternalPort,
                                 "Torvane UPnP Probe", 0, mapped))) {
    return common::Errorf("Port mapping error: %s", err.String().c_str());
  }
  ulog().Debug(common::Fmt("Port mapping mapped: %d", mapped));
  // An IPv6 literal needs brackets to keep its colons apart from the port's: "::1" with port 8001
  // becomes "[::1]:8001". An empty host gives ":8001", which is the IPv4 unspecified address.
  const std::string laddr =
      opts.ProbeListenHost.find(':') != std::string::npos
          ? "[" + opts.ProbeListenHost + "]:" + std::to_string(opts.ProbeInternalPort)
          : opts.ProbeListenHost + ":" + std::to_string(opts.ProbeInternalPort);
  SockAddr addr;
  if (!ParseIPPort(laddr, addr)) {
    return common::Errorf("Error establishing listener: listen tcp %s: bad address", laddr.c_str());
  }
  listener = ListenTCP(addr, err);
  if (!listener.Valid()) {
    return common::Errorf("Error establishing listener: %s", err.String().c_str());
  }
  return {};
}

// testHairpin: whether "test data" sent to extAddr arrives on listener within the wait.
bool testHairpin(Socket& listener, const std::string& extAddr) {
  struct Shared {
    std::atomic<bool> result{false};
    std::atomic<bool> stop{false};
  };
  // The two flags are the only state both threads write, hence atomics. The thread holds its own
  // reference to them but borrows listener, which stays valid because finish joins the thread
  // before this function returns.
  auto shared = std::make_shared<Shared>();
  std::thread acceptor([&listener, shared] {
    common::Error err;
    // TimePoint::max() leaves the wait without a time limit, so without a connection it is the
    // stop flag that ends it. A single connection is accepted; a later one is not looked at.
    Socket conn = listener.Accept(TimePoint::max(), err, &shared->stop);
    if (!conn.Valid()) {
      ulog().Info(common::Fmt("Listener.Accept() error: %s", err.String().c_str()));
      return;
    }
    ulog().Debug(common::Fmt("Accepted incoming connection: %s -> %s",
                             conn.LocalAddr().String().c_str(),
                             conn.RemoteAddr().String().c_str()));
    uint8_t buf[1024];
    // The same flag is passed here, so a peer that connects and then sends nothing cannot hold up
    // the join in finish.
    size_t n = conn.ReadSome(buf, sizeof buf, TimePoint::max(), err, &shared->stop);
    if (n == 0) {
      ulog().Info(common::Fmt("Incoming connection read error: %s", err.String().c_str()));
      return;
    }
    ulog().Debug(common::Fmt("Incoming connection read %zu bytes: %s", n,
                             common::HexUpper(common::ByteSpan(buf, n)).c_str()));
    // The bytes of this one read must equal the nine of "test data" exactly. An unrelated host
    // that connects to the mapped port and sends something else does not count as a hairpin.
    if (std::string_view(reinterpret_cast<const char*>(buf), n) == kHairpinText) {
      shared->result.store(true);
    }
  });
  // The accepting half ends when told to, so no thread outlives the probe.
  auto finish = [&] {
    // The flag has to be set before the join, because the thread's waits have no deadline and the
    // join could block forever. Reading result after the join means the thread's last store is
    // seen. Each return below goes through finish once: destroying a std::thread that is still
    // joinable terminates the process.
    shared->stop.store(true);
    acceptor.join();
    return shared->result.load();
  };

  auto& clock = common::GetClock();
  SockAddr to;
  common::Error err;
  if (!ParseIPPort(extAddr, to)) {
    ulog().Info(
        common::Fmt("Outgoing connection dial error: dial tcp %s: bad address", extAddr.c_str()));
    finish();
    return false;
  }
  // Dialling and writing each get a fresh kHTTPTimeout, so a slow connect does not eat into the
  // time for the write.
  Socket out = DialTCP(to, clock.Now() + kHTTPTimeout, err);
  if (!out.Valid()) {
    ulog().Info(common::Fmt("Outgoing connection dial error: %s", err.String().c_str()));
    finish();
    return false;
  }
  if ((err = out.WriteAll(kHairpinText.data(), kHairpinText.size(), clock.Now() + kHTTPTimeout))) {
    ulog().Info(common::Fmt("Outgoing connection write error: %s", err.String().c_str()));
    finish();
    return false;
  }
  ulog().Debug(common::Fmt("Outgoing connection wrote %zu bytes", kHairpinText.size()));
  // A successful write only means the local stack took the bytes. The pause gives them time to
  // pass through the gateway and reach the acceptor before finish tells it to stop.
  clock.SleepFor(kHairpinWait);
  bool result = finish();
  out.Close();
  return result;
}

}  // namespace

std::string searchRequest() {
  return "M-SEARCH * HTTP/1.1\r\n"
         "HOST: 239.255.255.250:1900\r\n"
         "ST: ssdp:all\r\n"
         "MAN: \"ssdp:discover\"\r\n"
         "MX: 2\r\n"
         "\r\n";
}

std::string gatewayLocation(std::string_view answer) {
  // The search asks for ssdp:all, so other kinds of device answer too; this drops those that do
  // not mention the gateway type.
  if (!contains(answer, kGatewayType)) return "";
  constexpr std::string_view kHeader = "\r\nlocation:";
  // The leading line break in the needle ties the match to the start of a header line, so a header
  // whose name merely ends in "location" is not taken. For an answer starting "HTTP/1.1 200
  // OK\r\nLOCATION:" the match is at 15, and the value starts 11 characters later, at 26.
  size_t at = findNoCase(answer, kHeader);
  if (at == std::string_view::npos) return "";
  std::string_view rest = answer.substr(at + kHeader.size());
  size_t end = rest.find("\r\n");
  // A value without its line end may have been cut off by the receive buffer, so it is treated as
  // no location rather than used in part.
  if (end == std::string_view::npos) return "";
  return std::string(trimSpace(rest.substr(0, end)));
}

std::shared_ptr<upnpNAT> Discover(common::Error& err, const Options& opts) {
  SockAddr ssdp, local;
  // The family is read only after a successful parse. Both ends must be IPv4, since the socket
  // bound to local is the one that sends to ssdp.
  if (!ParseIPPort(opts.SSDPAddr, ssdp) || ssdp.Family() != AF_INET) {
    err = common::Error("address " + opts.SSDPAddr + ": not an IPv4 address and port");
    return nullptr;
  }
  if (!ParseIPPort(opts.SSDPLocalAddr, local) || local.Family() != AF_INET) {
    err = common::Error("address " + opts.SSDPLocalAddr + ": not an IPv4 address and port");
    return nullptr;
  }
  Socket sock = ListenUDP(local, err);
  if (!sock.Valid()) return nullptr;
  // One deadline for the whole search: a later pass's send fails once it has passed.
  const TimePoint deadline = common::GetClock().Now() + kSearchTimeout;
  const std::string search = searchRequest();
  char answer[kSSDPAnswerSize];
  for (int pass = 0; pass < kSearchPasses; ++pass) {
    if ((err = sock.SendTo(search.data(), search.size(), ssdp, deadline))) return nullptr;
    for (;;) {
      // A separate variable keeps a failed read from becoming Discover's result. The read error
      // only ends this pass, and the next pass's send decides. After the deadline that send fails
      // with the timeout, so ErrDiscoveryFailed is left for the case where all three sends worked
      // and each pass ended in a read error.
      common::Error readErr;
      size_t n = sock.RecvFrom(answer, sizeof answer, deadline, readErr);
      if (readErr) break;
      // The view is limited to the n bytes received: the buffer is not zero-terminated and may
      // still hold the tail of a longer, earlier answer.
      std::string location = gatewayLocation(std::string_view(answer, n));
      if (location.empty()) continue;
      std::string url, domain;
      // The first answer with a location settles the search. If its description cannot be used,
      // that error is returned and no other gateway is waited for.
      if ((err = getServiceURL(location, url, domain))) return nullptr;
      std::string ourIP = opts.LANAddress;
      if (ourIP.empty()) {
        common::Bytes ip;
        if ((err = localIPv4(ip))) return nullptr;
        ourIP = ipText(ip);
      }
      err = common::Error();
      return std::make_shared<upnpNAT>(std::move(url), std::move(ourIP), std::move(domain));
    }
  }
  err = ErrDiscoveryFailed;
  return nullptr;
}

common::Error localIPv4(common::Bytes& ip) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return common::Error(std::strerror(errno));
  common::Error err = ErrNoLocalIP;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is checked before the
    // family is read.
    if (a->ifa_addr == nullptr) continue;
    const uint8_t* v4 = nullptr;
    if (a->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const uint8_t*>(
          &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) continue;
      // A v4-mapped IPv6 address carries its IPv4 part in the last 4 of its 16 bytes, hence the
      // offset 12. Other IPv6 addresses were skipped just above.
      v4 = reinterpret_cast<const uint8_t*>(&in6->sin6_addr) + 12;
    } else {
      continue;
    }
    // The bytes are in network order, so v4[0] is the first decimal part and 127 marks the whole
    // loopback range.
    if (v4[0] == 127) continue;
    ip.assign(v4, v4 + 4);
    err = common::Error();
    // Leaves by break, not return, so that the list is freed on this path too. The copy into ip
    // was made before that, as v4 points into the list.
    break;
  }
  ::freeifaddrs(list);
  return err;
}

std::string combineURL(std::string_view location, std::string_view controlURL) {
  // The search for the path starts behind "://", whose own slashes would otherwise match. With
  // "http" the scheme ends at 4 and the search starts at 7. When either search finds nothing,
  // slash is npos and substr keeps the whole location.
  size_t scheme = location.find("://");
  size_t slash =
      scheme == std::string_view::npos ? std::string_view::npos : location.find('/', scheme + 3);
  std::string out(location.substr(0, slash));
  out.append(controlURL);
  return out;
}

common::Error getServiceURL(const std::string& location, std::string& url, std::string& urnDomain) {
  HTTPResponse resp;
  if (common::Error err = HTTPDo("GET", location, {}, "", resp)) return err;
  if (resp.StatusCode >= 400) return common::Error(std::to_string(resp.StatusCode));
  std::unique_ptr<XMLElement> root;
  if (common::Error err = ParseXML(resp.Body, root)) return err;
  const XMLElement* rootDevice = root->Child("device");
  // dev owns the copied tree, and wan, conn, svc and type below all point into it. Without a
  // device element it is an empty Device, which ends as ErrNoInternetGatewayDevice.
  Device dev = rootDevice != nullptr ? readDevice(*rootDevice) : Device();
  if (!contains(dev.DeviceType, kGatewayType)) return ErrNoInternetGatewayDevice;
  const Device* wan = getChildDevice(dev, "WANDevice:1");
  if (wan == nullptr) return ErrNoWANDevice;
  const Device* conn = getChildDevice(*wan, "WANConnectionDevice:1");
  if (conn == nullptr) return ErrNoWANConnectionDevice;
  // Some gateways put the service under the WAN device itself.
  const Service* svc = getChildService(*conn, "WANIPConnection:1");
  if (svc == nullptr) svc = getChildService(*wan, "WANIPConnection:1");
  if (svc == nullptr) return ErrNoWANIPConnection;
  // urn:<domain>:service:WANIPConnection:1; the type holds at least one colon.
  const std::string& type = svc->ServiceType;
  // For "urn:schemas-upnp-org:service:WANIPConnection:1" first is 3 and second is 20, so 16
  // characters from position 4 are taken: "schemas-upnp-org". Without a second colon the rest of
  // the text is taken.
  size_t first = type.find(':');
  size_t second = type.find(':', first + 1);
  urnDomain = type.substr(first + 1, second == std::string::npos ? second : second - first - 1);
  url = combineURL(location, svc->ControlURL);
  return {};
}

common::Error soapRequest(const std::string& url, const std::string& function,
                          const std::string& body, const std::string& urnDomain,
                          HTTPResponse& resp) {
  std::string envelope;
  envelope.reserve(256 + body.size());
  envelope.append("<?xml version=\"1.0\" ?>")
      .append("<s:Envelope xmlns:s=\"")
      .append(kSOAPEnvelopeNS)
      .append("\" s:encodingStyle=\"")
      .append(kSOAPEncodingNS)
      .append("\">\r\n<s:Body>")
      .append(body)
      .append("</s:Body></s:Envelope>");
  const HTTPHeaders headers = {
      {"Content-Type", "text/xml ; charset=\"utf-8\""},
      {"User-Agent", "Darwin/10.0.0, UPnP/1.0, MiniUPnPc/1.3"},
      {"SOAPAction", "\"urn:" + urnDomain + ":service:WANIPConnection:1#" + function + "\""},
      {"Connection", "Close"},
      {"Cache-Control", "no-cache"},
      {"Pragma", "no-cache"},
  };
  if (common::Error err = HTTPDo("POST", url, headers, envelope, resp)) return err;
  if (resp.StatusCode >= 400) {
    return common::Error("Error " + std::to_string(resp.StatusCode) + " for " + function);
  }
  return {};
}

common::Error upnpNAT::getExternalIPAddress(std::string& externalIPAddress) {
  const std::string body =
      bodyStart("GetExternalIPAddress", urnDomain_) + "</u:GetExternalIPAddress>";
  HTTPResponse resp;
  if (common::Error err =
          soapRequest(serviceURL_, "GetExternalIPAddress", body, urnDomain_, resp)) {
    return err;
  }
  std::unique_ptr<XMLElement> root;
  if (common::Error err = ParseXML(resp.Body, root)) return err;
  const std::string_view envNS = kSOAPEnvelopeNS;
  // Names are compared by namespace and local part, so the gateway may choose any prefix for its
  // envelope.
  if (root->Local != "Envelope" || root->Space != envNS) {
    return common::Error("GetExternalIPAddress reply is not a SOAP envelope");
  }
  const XMLElement* soapBody = root->Child("Body", &envNS);
  if (soapBody == nullptr) return common::Error("GetExternalIPAddress reply has no Body");
  const XMLElement* reply = soapBody->Child("GetExternalIPAddressResponse");
  if (reply == nullptr) {
    return common::Error("GetExternalIPAddress reply has no GetExternalIPAddressResponse");
  }
  externalIPAddress = childText(*reply, "NewExternalIPAddress");
  return {};
}

common::Error upnpNAT::GetExternalAddress(common::Bytes& addr) {
  std::string text;
  if (common::Error err = getExternalIPAddress(text)) return err;
  // Cleared first, so a reply that is no IP text leaves addr empty instead of holding the caller's
  // old value. When the request itself fails, addr is not touched.
  addr.clear();
  parseIPText(text, addr);
  return {};
}

common::Error upnpNAT::AddPortMapping(const std::string& protocol, int externalPort,
                                      int internalPort, const std::string& description, int timeout,
                                      int& mappedExternalPort) {
  const std::string body =
      bodyStart("AddPortMapping", urnDomain_) + "<NewRemoteHost></NewRemoteHost><NewExternalPort>" +
      std::to_string(externalPort) + "</NewExternalPort><NewProtocol>" + protocol +
      "</NewProtocol>" + "<NewInternalPort>" + std::to_string(internalPort) +
      "</NewInternalPort><NewInternalClient>" + ourIP_ +
      "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>" + description +
      "</NewPortMappingDescription><NewLeaseDuration>" + std::to_string(timeout) +
      "</NewLeaseDuration></u:AddPortMapping>";
  HTTPResponse resp;
  if (common::Error err = soapRequest(serviceURL_, "AddPortMapping", body, urnDomain_, resp)) {
    return err;
  }
  // The reply says nothing this node uses.
  mappedExternalPort = externalPort;
  return {};
}

common::Error upnpNAT::DeletePortMapping(const std::string& protocol, int externalPort,
                                         int /*internalPort*/) {
  // The mapping is named by remote host, external port and protocol, so these must be the values
  // AddPortMapping sent, the empty remote host included. The internal port is not part of that key
  // and goes unused.
  const std::string body = bodyStart("DeletePortMapping", urnDomain_) +
                           "<NewRemoteHost></NewRemoteHost><NewExternalPort>" +
                           std::to_string(externalPort) + "</NewExternalPort><NewProtocol>" +
                           protocol + "</NewProtocol></u:DeletePortMapping>";
  HTTPResponse resp;
  return soapRequest(serviceURL_, "DeletePortMapping", body, urnDomain_, resp);
}

UPNPCapabilities Probe(common::Error& err, const Options& opts) {
  ulog().Debug("Probing for UPnP!");
  UPNPCapabilities caps;
  std::shared_ptr<upnpNAT> nat;
  Socket listener;
  common::Bytes ext;
  if ((err = makeUPNPListener(opts, nat, listener, ext))) return UPNPCapabilities();
  caps.PortMapping = true;
  // When the gateway's reply held no IP text, ext is empty and the target reads "<nil>:8001" with
  // the default port. The hairpin test then fails at parsing, and PortMapping stays true.
  caps.Hairpin =
      testHairpin(listener, common::Fmt("%s:%d", ipText(ext).c_str(), opts.ProbeExternalPort));
  // The removal runs whatever the hairpin test found. Its failure is reported through err while
  // caps is still returned, so a caller can see an error together with valid capabilities.
  if (common::Error del =
          nat->DeletePortMapping("tcp", opts.ProbeExternalPort, opts.ProbeInternalPort)) {
    ulog().Warn(common::Fmt("Port mapping delete error: %s", del.String().c_str()));
    err = del;
  }
  listener.Close();
  return caps;
}

}  // namespace p2p::upnp
