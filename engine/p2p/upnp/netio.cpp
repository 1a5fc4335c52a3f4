/*
 * Wraps non-blocking TCP and UDP sockets so that their operations can wait up to a deadline. An
 * operation tries its system call and, when that would block, calls waitReady and tries again;
 * waitReady sleeps in poll for slices sized by pollSliceMs and rereads the stop flag and the clock
 * between them. Failures come back as an error, or through err together with a 0 count or an
 * invalid Socket. The address functions turn text or host names into the SockAddr that the dial
 * and listen functions take.
 */
#include "engine/p2p/upnp/netio.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "engine/common/clock.h"
#include "engine/common/io.h"

namespace p2p::upnp {

const common::Error ErrTimeout("i/o timeout");
const common::Error ErrStopped("use of closed network connection");

namespace {

using Clock = std::chrono::steady_clock;

// Takes the number rather than reading errno itself, so DialTCP can also pass the value it got
// from SO_ERROR.
std::string errnoText(int e) { return std::strerror(e); }

// How long one poll may block before the clock and the stop flag are read again. The whole
// remaining time on the real clock without a stop flag; otherwise short slices, since a
// scaled or fake clock does not follow the kernel's time.
int pollSliceMs(TimePoint deadline, bool hasStop) {
  common::Clock& c = common::GetClock();
  // The maximum time point means no deadline: poll blocks without limit (-1), or for 10 ms at a
  // time when a stop flag has to be watched.
  if (deadline == TimePoint::max()) return hasStop ? 10 : -1;
  auto remaining = deadline - c.Now();
  if (remaining <= Clock::duration::zero()) return 0;
  // The cast cuts off the fraction, so 1 is added: 0.4 ms left becomes 1 rather than 0, which
  // would make waitReady spin until the deadline.
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count() + 1;
  if (hasStop || &c != &common::RealClock()) ms = std::min<int64_t>(ms, 10);
  // The clamp keeps the cast to int in range for a far deadline. Waking too early does no harm, as
  // waitReady just polls again.
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

// Waits until fd is ready for events; false with err set on timeout, stop or poll failure.
bool waitReady(int fd, short events, TimePoint deadline, const std::atomic<bool>* stop,
               common::Error& err) {
  for (;;) {
    // The stop flag is tested before the clock, so a stopped wait reports ErrStopped even if its
    // deadline has passed as well.
    if (stop != nullptr && stop->load()) {
      err = ErrStopped;
      return false;
    }
    if (deadline != TimePoint::max() && common::GetClock().Now() >= deadline) {
      err = ErrTimeout;
      return false;
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, pollSliceMs(deadline, stop != nullptr));
    if (r > 0) return true;  // ready, or an error the next call reports
    // A result of 0 is merely the end of a slice, and EINTR a signal; both go round again to the
    // checks above.
    if (r < 0 && errno != EINTR) {
      err = common::Error("poll: " + errnoText(errno));
      return false;
    }
  }
}

int newSocket(int family, int type, common::Error& err, const char* what) {
  // Non-blocking mode is what makes deadlines work: a blocking call would sleep in the kernel,
  // where neither the clock nor the stop flag is looked at. SOCK_CLOEXEC keeps the descriptor from
  // being inherited by a program started with exec.
  int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) err = common::Error(std::string(what) + ": socket: " + errnoText(errno));
  return fd;
}

}  // namespace

std::string SockAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (Family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (Family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    // The brackets set the port apart from the colons of the address, as in "[::1]:1900", the form
    // ParseIPPort reads back.
    std::string out = "[";
    out.append(buf).append("]:").append(std::to_string(ntohs(in6->sin6_port)));
    return out;
  }
  return "";
}

bool ParseIPPort(std::string_view text, SockAddr& out) {
  // The last colon is the separator, since an IPv6 address has colons of its own: "[::1]:80"
  // splits into "[::1]" and "80".
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(text.substr(0, colon));
  std::string_view portText = text.substr(colon + 1);
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole text must be digits, up to 65535. Port 0 passes; binding to it lets the system
  // choose a port.
  if (portText.empty() || ec != std::errc() || ptr != portText.data() + portText.size() ||
      port > 65535) {
    return false;
  }
  // A bad port leaves out untouched, but a bad address fails after this reset, so out is usable
  // only after true.
  out = SockAddr();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.ss);
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &in6->sin6_addr) != 1) {
      return false;
    }
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    out.len = sizeof(sockaddr_in6);
    return true;
  }
  auto* in = reinterpret_cast<sockaddr_in*>(&out.ss);
  // ":1900" stands for all IPv4 interfaces. A host name fails in inet_pton below, which is how
  // HTTPDo learns that it needs a lookup.
  if (host.empty()) {
    in->sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (::inet_pton(AF_INET, host.c_str(), &in->sin_addr) != 1) {
    return false;
  }
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<uint16_t>(port));
  out.len = sizeof(sockaddr_in);
  return true;
}

common::Error ResolveHostPort(const std::string& host, uint16_t port, SockAddr& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type. AI_NUMERICSERV
  // says that the service is a plain number, so no service name is looked up.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    // getaddrinfo returns its own error codes, which need gai_strerror rather than strerror.
    return common::Error("lookup " + host + ": " + (rc != 0 ? ::gai_strerror(rc) : "no address"));
  }
  out = SockAddr();
  // Takes the first address of the list. It must be copied before the list is freed, and the
  // length is held to the size of the storage.
  std::memcpy(&out.ss, res->ai_addr, std::min<size_t>(res->ai_addrlen, sizeof out.ss));
  out.len = static_cast<socklen_t>(std::min<size_t>(res->ai_addrlen, sizeof out.ss));
  ::freeaddrinfo(res);
  return {};
}

Socket& Socket::operator=(Socket&& o) noexcept {
  // Ownership moves with the descriptor, and the source is left at -1 so that its Close does
  // nothing. On self-assignment, Close would throw away the very descriptor to be kept.
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Socket::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close harmless: the kernel may already have given the same number to another
  // open file.
  fd_ = -1;
}

SockAddr Socket::LocalAddr() const {
  SockAddr a;
  // The length goes in as the room available and comes back as the size of the address. After a
  // bind to port 0, this call tells which port was chosen.
  a.len = sizeof a.ss;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a.ss), &a.len) != 0) {
    return SockAddr();
  }
  return a;
}

SockAddr Socket::RemoteAddr() const {
  SockAddr a;
  a.len = sizeof a.ss;
  // Fails for a socket without a peer, such as a listening one, and then gives an empty SockAddr.
  if (fd_ < 0 || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&a.ss), &a.len) != 0) {
    return SockAddr();
  }
  return a;
}

common::Error Socket::WriteAll(const void* p, size_t len, TimePoint deadline) {
  const auto* b = static_cast<const uint8_t*>(p);
  size_t done = 0;
  common::Error err;
  while (done < len) {
    // send may accept only part: of 10000 bytes it may take 4096, and the next round sends 5904
    // from offset 4096. MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error
    // instead of a SIGPIPE, which by default ends the process.
    ssize_t n = ::send(fd_, b + done, len - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitReady(fd_, POLLOUT, deadline, nullptr, err)) return err;
      continue;
    }
    return common::Error("write: " + errnoText(errno));
  }
  return {};
}

size_t Socket::ReadSome(void* p, size_t len, TimePoint deadline, common::Error& err,
                        const std::atomic<bool>* stop) {
  // The one case where 0 comes back with err untouched; otherwise 0 means that err is set.
  if (len == 0) return 0;
  for (;;) {
    // Tested before each recv, not just while waiting, so a peer that keeps sending cannot hold
    // off a stop.
    if (stop != nullptr && stop->load()) {
      err = ErrStopped;
      return 0;
    }
    ssize_t n = ::recv(fd_, p, len, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      err = common::ErrEOF;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitReady(fd_, POLLIN, deadline, stop, err)) return 0;
      continue;
    }
    err = common::Error("read: " + errnoText(errno));
    return 0;
  }
}

common::Error Socket::SendTo(const void* p, size_t len, const SockAddr& to, TimePoint deadline) {
  common::Error err;
  for (;;) {
    // Unlike WriteAll, this looks at the clock before the first attempt, so a passed deadline
    // fails even when the socket could send at once.
    if (common::GetClock().Now() >= deadline) {
      return common::Error("write udp " + LocalAddr().String() + "->" + to.String() + ": " +
                           ErrTimeout.Message());
    }
    ssize_t n = ::sendto(fd_, p, len, MSG_NOSIGNAL, to.Raw(), to.len);
    // A datagram is sent whole or not at all, so there is no remainder to loop over.
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitReady(fd_, POLLOUT, deadline, nullptr, err)) return err;
      continue;
    }
    return common::Error("write udp " + LocalAddr().String() + "->" + to.String() + ": " +
                         errnoText(errno));
  }
}

size_t Socket::RecvFrom(void* p, size_t len, TimePoint deadline, common::Error& err) {
  for (;;) {
    ssize_t n = ::recvfrom(fd_, p, len, 0, nullptr, nullptr);
    // An empty datagram is valid, so 0 is a success here and no end of stream; callers must tell
    // failure by err. A datagram longer than len is cut to len and the rest is lost.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitReady(fd_, POLLIN, deadline, nullptr, err)) return 0;
      continue;
    }
    err = common::Error("read udp " + LocalAddr().String() + ": " + errnoText(errno));
    return 0;
  }
}

Socket Socket::Accept(TimePoint deadline, common::Error& err, const std::atomic<bool>* stop) {
  for (;;) {
    // An accepted socket does not take over the listener's non-blocking mode on Linux, so both
    // flags are asked for again.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return Socket(fd);
    // ECONNABORTED means that this client gave up while queued; the listener itself is fine and
    // goes on to the next one.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitReady(fd_, POLLIN, deadline, stop, err)) return Socket();
      continue;
    }
    err = common::Error("accept tcp " + LocalAddr().String() + ": " + errnoText(errno));
    return Socket();
  }
}

Socket DialTCP(const SockAddr& addr, TimePoint deadline, common::Error& err) {
  const std::string what = "dial tcp " + addr.String();
  Socket s(newSocket(addr.Family(), SOCK_STREAM, err, what.c_str()));
  if (!s.Valid()) return Socket();
  if (::connect(s.Fd(), addr.Raw(), addr.len) != 0) {
    // A non-blocking connect normally reports EINPROGRESS. After EINTR the attempt also carries on
    // in the background, so both cases wait for its outcome instead of calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) {
      err = common::Error(what + ": " + errnoText(errno));
      return Socket();
    }
    if (!waitReady(s.Fd(), POLLOUT, deadline, nullptr, err)) return Socket();
    int soErr = 0;
    socklen_t l = sizeof soErr;
    // poll also wakes for a failed attempt, so being ready does not mean being connected. SO_ERROR
    // holds the real outcome, for example a refused connection.
    if (::getsockopt(s.Fd(), SOL_SOCKET, SO_ERROR, &soErr, &l) != 0) soErr = errno;
    if (soErr != 0) {
      err = common::Error(what + ": " + errnoText(soErr));
      return Socket();
    }
  }
  return s;
}

Socket ListenUDP(const SockAddr& addr, common::Error& err) {
  const std::string what = "listen udp " + addr.String();
  Socket s(newSocket(addr.Family(), SOCK_DGRAM, err, what.c_str()));
  if (!s.Valid()) return Socket();
  // A bound datagram socket can receive at once, so there is no listen step as in ListenTCP.
  if (::bind(s.Fd(), addr.Raw(), addr.len) != 0) {
    err = common::Error(what + ": " + errnoText(errno));
    return Socket();
  }
  return s;
}

Socket ListenTCP(const SockAddr& addr, common::Error& err) {
  const std::string what = "listen tcp " + addr.String();
  Socket s(newSocket(addr.Family(), SOCK_STREAM, err, what.c_str()));
  if (!s.Valid()) return Socket();
  // SO_REUSEADDR has to be set before bind; it lets a restarted process take its port again while
  // old connections linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(s.Fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // listen runs only if bind succeeded, so errno belongs to the call that failed. Up to about 16
  // connections may queue for Accept.
  if (::bind(s.Fd(), addr.Raw(), addr.len) != 0 || ::listen(s.Fd(), 16) != 0) {
    err = common::Error(what + ": " + errnoText(errno));
    return Socket();
  }
  return s;
}

}  // namespace p2p::upnp
