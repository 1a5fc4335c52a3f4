// Small blocking sockets for the UPnP client: TCP and UDP sockets whose waits end at
// deadlines of the process clock (common::GetClock()), and the TCP listener of the hairpin
// probe. This module sits below the peer-to-peer socket layer, so it keeps its own.
//
// A Socket owns its descriptor and is used by one thread at a time. A wait may also end when
// a stop flag the caller passes becomes true: that is how a second thread ends a wait,
// without closing a descriptor another thread is blocked on.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/common/error.h"

namespace p2p::upnp {

using TimePoint = std::chrono::steady_clock::time_point;

extern const common::Error ErrTimeout;  // "i/o timeout"
extern const common::Error ErrStopped;  // "use of closed network connection"

// An IPv4 or IPv6 socket address.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;

  const sockaddr* Raw() const { return reinterpret_cast<const sockaddr*>(&ss); }
  int Family() const { return ss.ss_family; }
  // "1.2.3.4:80", "[::1]:80", "" when empty.
  std::string String() const;
};

// Parses "ip:port" (an IPv6 literal in brackets; an empty host is the IPv4 unspecified
// address). False for anything else, host names included.
bool ParseIPPort(std::string_view text, SockAddr& out);
// host (an IP literal or a name, looked up) and port as a socket address; the first address
// the lookup gives. Errors: "lookup <host>: <reason>".
common::Error ResolveHostPort(const std::string& host, uint16_t port, SockAddr& out);

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { Close(); }
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  void Close();

  // The bound and the connected address (empty when unknown).
  SockAddr LocalAddr() const;
  SockAddr RemoteAddr() const;

  // TCP: writes all of p unless an error or the deadline stops it.
  common::Error WriteAll(const void* p, size_t len, TimePoint deadline);
  // TCP: between 1 and len bytes; at the end of the stream 0 and common::ErrEOF.
  size_t ReadSome(void* p, size_t len, TimePoint deadline, common::Error& err,
                  const std::atomic<bool>* stop = nullptr);

  // UDP: one datagram to `to`.
  common::Error SendTo(const void* p, size_t len, const SockAddr& to, TimePoint deadline);
  // UDP: one datagram, cut to len bytes.
  size_t RecvFrom(void* p, size_t len, TimePoint deadline, common::Error& err);

  // TCP listener: the next connection, or an invalid socket and the error.
  Socket Accept(TimePoint deadline, common::Error& err, const std::atomic<bool>* stop);

 private:
  int fd_ = -1;
};

// A TCP connection to addr, giving up at the deadline. Errors: "dial tcp <addr>: <reason>",
// or ErrTimeout's text.
Socket DialTCP(const SockAddr& addr, TimePoint deadline, common::Error& err);
// A UDP socket bound to addr. Errors: "listen udp <addr>: <reason>".
Socket ListenUDP(const SockAddr& addr, common::Error& err);
// A TCP socket bound to addr and listening. Errors: "listen tcp <addr>: <reason>".
Socket ListenTCP(const SockAddr& addr, common::Error& err);

}  // namespace p2p::upnp
