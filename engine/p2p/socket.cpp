/*
 * Runs TCP over raw descriptors that one thread may close while others are inside a system call.
 * Reads, writes and accepts are bracketed by Enter and Leave on a counted descriptor, so Close can
 * shut the socket down at once and leave the release of the number to the last caller. With a
 * deadline set, a call first polls against the process clock and then makes a non-blocking
 * attempt; without one it blocks in the kernel. Dialling shares that poll. The buffered reader and
 * writer sit on top, hold only a reference to their stream, which must outlive them, and keep its
 * first error.
 */
#include "engine/p2p/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/common/clock.h"
#include "engine/p2p/net_address.h"

namespace p2p {

const common::Error ErrTimeout("i/o timeout");
const common::Error ErrConnClosed("use of closed network connection");

namespace {

using Clock = std::chrono::steady_clock;
// Deadlines are stored as raw clock ticks so that they fit in an atomic; this value marks none and
// lets Read and Write skip the poll.
constexpr int64_t kNoDeadline = INT64_MAX;

int64_t toRep(TCPConn::TimePoint t) {
  return t == TCPConn::TimePoint::max() ? kNoDeadline : t.time_since_epoch().count();
}

std::string errnoText(int e) { return std::strerror(e); }

// How long one poll may block before the clock is read again. On the real clock the whole
// remaining time; on a scaled or fake clock, short slices, since its time does not follow
// the kernel's.
int pollSliceMs(Clock::time_point deadline) {
  common::Clock& c = common::GetClock();
  auto remaining = deadline - c.Now();
  if (remaining <= Clock::duration::zero()) return 0;
  // The cast truncates, so one is added to round up: 0.4 ms left gives 1, not a zero timeout that
  // would spin until the deadline.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count() + 1;
  if (&c != &common::RealClock()) ms = std::min<int64_t>(ms, 10);
  // The cap keeps the cast to int from overflowing. A slice shorter than the remaining time does
  // no harm, as waitReady loops.
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

// Waits until fd is ready for events or the deadline passes. On failure err is ErrTimeout or
// the poll error's text.
bool waitReady(int fd, short events, Clock::time_point deadline, common::Error& err) {
  for (;;) {
    // Checked before polling, so a deadline already passed fails even when the socket is ready.
    if (common::GetClock().Now() >= deadline) {
      err = ErrTimeout;
      return false;
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, pollSliceMs(deadline));
    if (r > 0) return true;  // ready, or an error the next call reports
    // A slice that ran out (0) or an interrupted poll goes round again and rereads the clock.
    if (r < 0 && errno != EINTR) {
      err = common::Error(errnoText(errno));
      return false;
    }
  }
}

// The socket's local address, or with peer its remote one; empty when the system has none.
SockAddr socketAddr(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  int r = peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len);
  return r == 0 ? SockAddr(sa, len) : SockAddr();
}

}  // namespace

// ---- SockAddr ----

SockAddr::SockAddr(const sockaddr* sa, socklen_t len) {
  // The kernel reports an address's full length even when it had to truncate it, so the copy is
  // bounded by the storage.
  len = std::min<socklen_t>(len, sizeof(ss_));
  std::memcpy(&ss_, sa, len);
  len_ = len;
}

SockAddr SockAddr::FromIPPort(common::ByteSpan ip, uint16_t port) {
  SockAddr a;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::memcmp(ip.data(), kMapped, 12) == 0) ip = ip.subspan(12);
  if (ip.size() == 4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.ss_);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, ip.data(), 4);
    a.len_ = sizeof(sockaddr_in);
  } else if (ip.size() == 16) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.ss_);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, ip.data(), 16);
    a.len_ = sizeof(sockaddr_in6);
  }
  return a;
}

common::Bytes SockAddr::IP() const {
  if (Family() == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&ss_);
    auto* p = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return common::Bytes(p, p + 4);
  }
  if (Family() == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss_);
    auto* p = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    return common::Bytes(p, p + 16);
  }
  return {};
}

uint16_t SockAddr::Port() const {
  if (Family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss_)->sin_port);
  if (Family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_port);
  return 0;
}

std::string SockAddr::String() const {
  if (!IsIP()) return "family(" + std::to_string(Family()) + ")";
  std::string ip = IPText(IP());
  // Brackets keep the colons of the address apart from the one before the port: ::1 and 80 give
  // [::1]:80.
  if (Family() == AF_INET6 && ip.find(':') != std::string::npos) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(Port());
}

std::shared_ptr<TCPConn> TCPConn::Adopt(int fd) {
  return std::shared_ptr<TCPConn>(new TCPConn(fd));
}

// ---- SharedFd ----

SharedFd::~SharedFd() {
  // No thread can be inside a call any more: they all hold a reference to the owner.
  if (!released_) ::close(fd_);
}

// Takes the same mutex as Close, so a caller is either counted before Close looks at users_ or
// refused. No call can begin on a number already released.
bool SharedFd::Enter() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  ++users_;
  return true;
}

void SharedFd::Leave() {
  std::lock_guard<std::mutex> lock(mu_);
  // The last thread out closes the descriptor. With a reader and a writer blocked, Close only
  // shuts down; the first Leave brings users_ from 2 to 1, the second to 0 and releases it.
  if (--users_ == 0 && closed_ && !released_) {
    released_ = true;
    ::close(fd_);
  }
}

void SharedFd::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  closed_ = true;
  // shutdown, unlike close, wakes threads blocked on the socket right now (on Linux a
  // blocked accept on a listening socket returns EINVAL).
  ::shutdown(fd_, SHUT_RDWR);
  if (users_ == 0) {
    released_ = true;
    ::close(fd_);
  }
}

void SharedFd::ShutdownWrite() {
  std::lock_guard<std::mutex> lock(mu_);
  // Done under the lock: once released, the number may belong to some other file, and the lock
  // keeps Close out meanwhile.
  if (!closed_) ::shutdown(fd_, SHUT_WR);
}

bool SharedFd::IsClosed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

// ---- TCPConn ----

TCPConn::TCPConn(int fd)
    : fd_(fd),
      readDeadline_(kNoDeadline),
      writeDeadline_(kNoDeadline),
      local_(socketAddr(fd, false)),
      remote_(socketAddr(fd, true)) {
  // Small packets (pings, the last fragment of a message) should not wait for Nagle; the
  // connection does its own coalescing.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

TCPConn::~TCPConn() = default;

void TCPConn::Close() { fd_.Close(); }
void TCPConn::CloseWrite() { fd_.ShutdownWrite(); }
bool TCPConn::IsClosed() const { return fd_.IsClosed(); }

void TCPConn::SetDeadline(TimePoint t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}
void TCPConn::SetReadDeadline(TimePoint t) { readDeadline_.store(toRep(t)); }
void TCPConn::SetWriteDeadline(TimePoint t) { writeDeadline_.store(toRep(t)); }

size_t TCPConn::Read(uint8_t* p, size_t len, common::Error& err) {
  // Answered before recv, whose 0 for an empty request would be taken for the end of the stream
  // below.
  if (len == 0) return 0;
  if (!fd_.Enter()) {
    err = ErrConnClosed;
    return 0;
  }
  size_t got = 0;
  for (;;) {
    // Relaxed order is enough, because the value stands alone and publishes no other data.
    int64_t dl = readDeadline_.load(std::memory_order_relaxed);
    if (dl != kNoDeadline &&
        !waitReady(fd_.Get(), POLLIN, TimePoint(TimePoint::duration(dl)), err)) {
      break;
    }
    // Readiness seen by poll can be gone by now. The flag turns that into EAGAIN and another pass
    // through waitReady, where a blocking recv could outlast the deadline.
    ssize_t r = ::recv(fd_.Get(), p, len, dl != kNoDeadline ? MSG_DONTWAIT : 0);
    if (r > 0) {
      got = static_cast<size_t>(r);
      break;
    }
    if (r == 0) {
      // recv returns 0 both when the peer has finished sending and when our own Close shut the
      // socket down; the closed flag tells them apart.
      err = IsClosed() ? ErrConnClosed : common::ErrEOF;
      break;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    err = IsClosed() ? ErrConnClosed : common::Error("read: " + errnoText(errno));
    break;
  }
  fd_.Leave();
  return got;
}

size_t TCPConn::Write(const uint8_t* p, size_t len, common::Error& err) {
  if (!fd_.Enter()) {
    err = ErrConnClosed;
    return 0;
  }
  size_t done = 0;
  // send may take only part: if 60 of 100 bytes go, the next pass offers the 40 from p + 60. The
  // deadline is an instant, so it bounds the whole write, not each part.
  while (done < len) {
    int64_t dl = writeDeadline_.load(std::memory_order_relaxed);
    if (dl != kNoDeadline &&
        !waitReady(fd_.Get(), POLLOUT, TimePoint(TimePoint::duration(dl)), err)) {
      break;
    }
    int flags = MSG_NOSIGNAL | (dl != kNoDeadline ? MSG_DONTWAIT : 0);
    ssize_t r = ::send(fd_.Get(), p + done, len - done, flags);
    if (r >= 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    // done is still returned with the error and counts the bytes the kernel took before it.
    err = IsClosed() ? ErrConnClosed : common::Error("write: " + errnoText(errno));
    break;
  }
  fd_.Leave();
  return done;
}

// ---- dialling ----

std::shared_ptr<TCPConn> DialTCP(const SockAddr& remote, Clock::duration timeout,
                                 common::Error& err, const SockAddr* local) {
  auto fail = [&](const std::string& why) {
    err = common::Error("dial tcp " + remote.String() + ": " + why);
    return std::shared_ptr<TCPConn>();
  };
  if (!remote.IsIP()) return fail("missing address");
  auto now = common::GetClock().Now();
  // Compared by subtraction because now + timeout could overflow. A huge timeout becomes
  // time_point::max(), which in effect means no limit.
  auto deadline =
      timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
  // Non-blocking, so connect returns EINPROGRESS and the wait can be bounded by the deadline
  // instead of the kernel's own timeout.
  int fd = ::socket(remote.Family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("socket: " + errnoText(errno));
  // Callers build the reason from errno before this runs, so close cannot change the text.
  auto closeFail = [&](const std::string& why) {
    ::close(fd);
    return fail(why);
  };
  if (local != nullptr) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, local->Raw(), local->Len()) != 0) return closeFail("bind: " + errnoText(errno));
  }
  if (::connect(fd, remote.Raw(), remote.Len()) != 0) {
    if (errno != EINPROGRESS) return closeFail("connect: " + errnoText(errno));
    common::Error waitErr;
    if (!waitReady(fd, POLLOUT, deadline, waitErr)) {
      return closeFail(waitErr == ErrTimeout ? waitErr.Message() : "poll: " + waitErr.Message());
    }
    // Writable means only that the attempt has ended. SO_ERROR says how: 0 for connected,
    // otherwise the cause, such as ECONNREFUSED.
    int soerr = 0;
    socklen_t sl = sizeof(soerr);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) return closeFail("connect: " + errnoText(soerr));
  }
  // Back to blocking: reads and writes without a deadline block in the kernel.
  int fl = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return TCPConn::Adopt(fd);
}

// ---- listening ----

std::shared_ptr<TCPListener> TCPListener::Listen(const SockAddr& addr, common::Error& err,
                                                 int backlog) {
  auto fail = [&](const std::string& why) {
    err = common::Error("listen tcp " + addr.String() + ": " + why);
    return std::shared_ptr<TCPListener>();
  };
  if (!addr.IsIP()) return fail("missing address");
  int fd = ::socket(addr.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: " + errnoText(errno));
  // Lets a restarted process bind its port again while old connections on it are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, addr.Raw(), addr.Len()) != 0 || ::listen(fd, backlog) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail("bind: " + errnoText(e));
  }
  return std::shared_ptr<TCPListener>(new TCPListener(fd));
}

// The address is read back from the bound socket, so a request for port 0 shows the port the
// kernel chose.
TCPListener::TCPListener(int fd) : fd_(fd), addr_(socketAddr(fd, false)) {}

TCPListener::~TCPListener() = default;

void TCPListener::Close() { fd_.Close(); }
bool TCPListener::IsClosed() const { return fd_.IsClosed(); }

std::shared_ptr<TCPConn> TCPListener::Accept(common::Error& err) {
  if (!fd_.Enter()) {
    err = ErrConnClosed;
    return nullptr;
  }
  std::shared_ptr<TCPConn> out;
  for (;;) {
    int fd = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      out = TCPConn::Adopt(fd);
      break;
    }
    // ECONNABORTED concerns one client that left before it was accepted; the listener itself still
    // works, so the next one is awaited.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    err = IsClosed() ? ErrConnClosed : common::Error("accept: " + errnoText(errno));
    break;
  }
  fd_.Leave();
  return out;
}

// ---- buffered reading and writing ----

BufferedReader::BufferedReader(common::Reader& r, size_t size) : r_(r), buf_(size) {}

size_t BufferedReader::Read(uint8_t* p, size_t len, common::Error& err) {
  if (len == 0) return 0;
  if (pos_ == end_) {
    // Reached only when the buffer is empty, so bytes that came together with an error are
    // delivered before it.
    if (err_) {
      err = err_;
      return 0;
    }
    if (len >= buf_.size()) {
      // The error goes into err_, not err: if data came with it, this call succeeds and the next
      // one reports it.
      size_t n = r_.Read(p, len, err_);
      if (n == 0 && err_) err = err_;
      return n;
    }
    pos_ = 0;
    end_ = r_.Read(buf_.data(), buf_.size(), err_);
    if (end_ == 0) {
      err = err_;
      return 0;
    }
  }
  // Returns what is buffered without reading more: with 300 bytes left, a request for 500 gets
  // 300.
  size_t n = std::min(len, end_ - pos_);
  std::memcpy(p, buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

BufferedWriter::BufferedWriter(common::Writer& w, size_t size) : w_(w), buf_(size) {}

size_t BufferedWriter::Write(const uint8_t* p, size_t len, common::Error& err) {
  size_t done = 0;
  // Loops while the rest does not fit. With 10 of 16 bytes used, a write of 10 copies 6, flushes
  // 16 and leaves 4 for the copy after the loop.
  while (len - done > buf_.size() - n_) {
    if (err_) break;
    if (n_ == 0) {
      // Nothing buffered: a large write goes straight out.
      done += w_.Write(p + done, len - done, err_);
      break;
    }
    size_t k = buf_.size() - n_;
    std::memcpy(buf_.data() + n_, p + done, k);
    n_ += k;
    done += k;
    // The result can be dropped, as a failure stays in err_ and the top of the loop checks it.
    Flush();
  }
  if (err_) {
    err = err_;
    return done;
  }
  // An empty write may come with a null pointer.
  if (len > done) std::memcpy(buf_.data() + n_, p + done, len - done);
  n_ += len - done;
  return len;
}

common::Error BufferedWriter::Flush() {
  if (err_) return err_;
  if (n_ == 0) return {};
  size_t w = w_.Write(buf_.data(), n_, err_);
  if (err_) {
    // Keep what did not go out, as a buffered writer does, so nothing is reordered.
    if (w > 0 && w < n_) std::memmove(buf_.data(), buf_.data() + w, n_ - w);
    // If 10 of 16 bytes went out, the 6 left now sit at the front and Buffered still counts them.
    n_ -= std::min(w, n_);
    return err_;
  }
  n_ = 0;
  return {};
}

}  // namespace p2p
