// A fake internet gateway on loopback for the UPnP tests: an SSDP responder on a UDP port of
// 127.0.0.1 and an HTTP server on 127.0.0.1 that serves a device description and answers the
// three SOAP actions, recording every datagram and request it gets.
//
// The fakes use plain blocking sockets of their own, not the module's, so a fault in the
// module's socket layer cannot hide itself on both sides.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/error.h"
#include "engine/p2p/upnp/upnp.h"

namespace p2p::upnp::testing {

struct HTTPRequest {
  std::string head;  // request line and headers, up to and including the empty line
  std::string method, target, body;

  // The value of the first header of that name (any case), or "".
  std::string Header(std::string_view name) const {
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      size_t end = head.find("\r\n", pos + 2);
      std::string_view line(head.data() + pos + 2, end - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos && colon == name.size()) {
        bool same = true;
        for (size_t i = 0; i < colon; ++i) {
          same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                             std::tolower(static_cast<unsigned char>(name[i]));
        }
        if (same) {
          std::string_view v = line.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
          return std::string(v);
        }
      }
      pos = end;
    }
    return "";
  }
};

// "HTTP/1.1 <status> X" with a Content-Length and body.
inline std::string Reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: text/xml\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int port = PortOf(fd);
  ::close(fd);
  return port;
}

// Waits up to 50 ms for fd to be readable.
inline bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 50) > 0;
}

// An HTTP server on 127.0.0.1:0. The handler's result is written back as it is; an empty
// result keeps the connection open and silent until the server stops.
class FakeHTTPServer {
 public:
  using Handler = std::function<std::string(const HTTPRequest&)>;

  explicit FakeHTTPServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback(0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      throw common::Panic("fake HTTP server cannot listen");
    }
    port_ = PortOf(fd_);
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeHTTPServer() {
    stop_.store(true);
    thread_.join();
    std::vector<std::thread> conns;
    {
      std::scoped_lock lock(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    ::close(fd_);
  }
  FakeHTTPServer(const FakeHTTPServer&) = delete;
  FakeHTTPServer& operator=(const FakeHTTPServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<HTTPRequest> Requests() const {
    std::scoped_lock lock(mu_);
    return requests_;
  }

 private:
  void acceptLoop() {
    while (!stop_.load()) {
      if (!Readable(fd_)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::scoped_lock lock(mu_);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string buf;
    char tmp[4096];
    HTTPRequest req;
    size_t headEnd = std::string::npos;
    size_t want = 0;
    while (!stop_.load()) {
      if (headEnd == std::string::npos) {
        headEnd = buf.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
          req.head = buf.substr(0, headEnd + 4);
          std::string cl = req.Header("Content-Length");
          want = headEnd + 4 + (cl.empty() ? 0 : std::stoul(cl));
        }
      }
      if (headEnd != std::string::npos && buf.size() >= want) break;
      if (!Readable(c)) continue;
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) {
        ::close(c);
        return;
      }
      buf.append(tmp, static_cast<size_t>(n));
    }
    if (stop_.load()) {
      ::close(c);
      return;
    }
    req.body = buf.substr(headEnd + 4);
    size_t sp1 = req.head.find(' ');
    size_t sp2 = req.head.find(' ', sp1 + 1);
    req.method = req.head.substr(0, sp1);
    req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::scoped_lock lock(mu_);
      requests_.push_back(req);
    }
    std::string reply = handler_(req);
    if (reply.empty()) {
      // Silent: hold the connection until the client gives up or the server stops.
      while (!stop_.load()) {
        if (Readable(c) && ::recv(c, tmp, sizeof tmp, 0) <= 0) break;
      }
    } else {
      size_t off = 0;
      while (off < reply.size()) {
        ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<HTTPRequest> requests_;
};

// An SSDP responder on 127.0.0.1:0: every datagram it gets is recorded and answered with
// each of the answers, in order, sent back to the sender.
class FakeSSDP {
 public:
  explicit FakeSSDP(std::vector<std::string> answers = {}) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw common::Panic("fake SSDP responder cannot bind");
    }
    port_ = PortOf(fd_);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeSSDP() {
    stop_.store(true);
    thread_.join();
    ::close(fd_);
  }
  FakeSSDP(const FakeSSDP&) = delete;
  FakeSSDP& operator=(const FakeSSDP&) = delete;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Received() const {
    std::scoped_lock lock(mu_);
    return received_;
  }
  void SetAnswers(std::vector<std::string> answers) {
    std::scoped_lock lock(mu_);
    answers_ = std::move(answers);
  }

 private:
  void loop() {
    char buf[65536];
    while (!stop_.load()) {
      if (!Readable(fd_)) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) continue;
      std::vector<std::string> answers;
      {
        std::scoped_lock lock(mu_);
        received_.emplace_back(buf, static_cast<size_t>(n));
        answers = answers_;
      }
      for (const auto& a : answers) {
        ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> answers_;
  std::vector<std::string> received_;
};

// A device description. With serviceUnderWAN the WANIPConnection service sits under the
// WAN device instead of the WAN connection device.
inline std::string Description(const std::string& controlURL = "/ctl/IPConn",
                               const std::string& domain = "schemas-upnp-org",
                               bool serviceUnderWAN = false) {
  const std::string ipConn = "<service><serviceType>urn:" + domain +
                             ":service:WANIPConnection:1</serviceType><serviceId>urn:upnp-org:"
                             "serviceId:WANIPConn1</serviceId><controlURL>" +
                             controlURL + "</controlURL></service>";
  const std::string common =
      "<service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1"
      "</serviceType><controlURL>/ctl/CmnIfCfg</controlURL></service>";
  return "<?xml version=\"1.0\"?>\r\n"
         "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
         "<specVersion><major>1</major><minor>0</minor></specVersion>"
         "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
         "<friendlyName>Fake gateway</friendlyName>"
         "<serviceList><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1"
         "</serviceType><controlURL>/ctl/L3F</controlURL></service></serviceList>"
         "<deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
         "<serviceList>" +
         common + (serviceUnderWAN ? ipConn : "") +
         "</serviceList>"
         "<deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
         "<serviceList>" +
         (serviceUnderWAN ? "" : ipConn) +
         "</serviceList>"
         "</device></deviceList>"
         "</device></deviceList>"
         "</device></root>";
}

// The SOAP reply to GetExternalIPAddress carrying text.
inline std::string ExternalIPReply(const std::string& text) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope "
         "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
         "<u:GetExternalIPAddressResponse "
         "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
         "<NewExternalIPAddress>" +
         text + "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>";
}

inline std::string EmptyActionReply(const std::string& action) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope "
         "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" +
         action + "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"/>" +
         "</s:Body></s:Envelope>";
}

// The SSDP responder and the HTTP server of one gateway. Settings may change at any time.
class FakeGateway {
 public:
  struct Settings {
    std::string descPath = "/rootDesc.xml";
    std::string description = Description();
    int descStatus = 200;
    std::string locationHeader = "LOCATION";
    std::string externalIP = "203.0.113.5";
    std::map<std::string, int> actionStatus;      // action -> status other than 200
    std::map<std::string, std::string> rawReply;  // path or action -> reply as it is
  };

  FakeGateway()
      : http_([this](const HTTPRequest& r) { return handle(r); }),
        ssdp_(std::vector<std::string>{}) {
    ssdp_.SetAnswers({Answer()});
  }

  // The gateway's SSDP answer.
  std::string Answer() const {
    Settings s = Get();
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
           "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
           "USN: uuid:fake::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
           "EXT:\r\nSERVER: Fake/1.0 UPnP/1.0\r\n" +
           s.locationHeader + ": " + http_.Base() + s.descPath + "\r\n\r\n";
  }

  void Set(const std::function<void(Settings&)>& f) {
    {
      std::scoped_lock lock(mu_);
      f(settings_);
    }
    ssdp_.SetAnswers({Answer()});
  }
  Settings Get() const {
    std::scoped_lock lock(mu_);
    return settings_;
  }

  // Options that search this gateway, with 192.0.2.10 as the LAN address and the probe on
  // 127.0.0.1.
  Options Opts() const {
    Options o;
    o.SSDPAddr = ssdp_.Addr();
    o.SSDPLocalAddr = "127.0.0.1:0";
    o.LANAddress = "192.0.2.10";
    o.ProbeListenHost = "127.0.0.1";
    return o;
  }

  FakeHTTPServer& HTTP() { return http_; }
  const FakeHTTPServer& HTTP() const { return http_; }
  FakeSSDP& SSDP() { return ssdp_; }
  std::string ControlURL() const { return http_.Base() + "/ctl/IPConn"; }

  // The recorded SOAP requests for action.
  std::vector<HTTPRequest> Actions(const std::string& action) const {
    std::vector<HTTPRequest> out;
    for (const auto& r : http_.Requests()) {
      if (actionOf(r) == action) out.push_back(r);
    }
    return out;
  }

 private:
  static std::string actionOf(const HTTPRequest& r) {
    std::string a = r.Header("SOAPAction");
    size_t hash = a.find('#');
    if (hash == std::string::npos) return "";
    std::string name = a.substr(hash + 1);
    if (!name.empty() && name.back() == '"') name.pop_back();
    return name;
  }

  std::string handle(const HTTPRequest& r) {
    Settings s = Get();
    if (r.method == "GET") {
      if (auto it = s.rawReply.find(r.target); it != s.rawReply.end()) return it->second;
      if (r.target != s.descPath) return Reply(404, "");
      return s.descStatus == 200 ? Reply(200, s.description) : Reply(s.descStatus, "");
    }
    const std::string action = actionOf(r);
    if (auto it = s.rawReply.find(action); it != s.rawReply.end()) return it->second;
    if (auto it = s.actionStatus.find(action); it != s.actionStatus.end()) {
      return Reply(it->second, "<s:Envelope/>");
    }
    if (action == "GetExternalIPAddress") return Reply(200, ExternalIPReply(s.externalIP));
    if (action == "AddPortMapping" || action == "DeletePortMapping") {
      return Reply(200, EmptyActionReply(action));
    }
    return Reply(404, "");
  }

  mutable std::mutex mu_;
  Settings settings_;
  FakeHTTPServer http_;
  FakeSSDP ssdp_;
};

}  // namespace p2p::upnp::testing
