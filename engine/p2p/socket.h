// TCP sockets for the peer-to-peer layer: addresses, dialling with a timeout, listening on an
// explicit address, and connections that several threads may use at once.
//
// A connection is shared (std::shared_ptr) between the threads that read and write it. Close
// shuts the socket down in both directions, which wakes any thread blocked in Read, Write or
// Accept; the descriptor itself is released only once no thread is inside one of those calls,
// so a descriptor number is never reused under a thread that still holds it.
//
// Writes never raise SIGPIPE (MSG_NOSIGNAL): a peer that went away is a write error.
//
// Deadlines are instants of the process clock (common::GetClock()). A read or write still
// blocked at its deadline fails with ErrTimeout; the deadline stays in force until changed.
// A deadline set while a call is already blocked without one applies from the next call.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/common/io.h"

namespace p2p {

extern const common::Error ErrTimeout;     // "i/o timeout"
extern const common::Error ErrConnClosed;  // "use of closed network connection"

// A socket address: IPv4, IPv6 or (from outside TCP) anything else the system reports.
class SockAddr {
 public:
  SockAddr() = default;
  // REQUIRES: len <= sizeof(sockaddr_storage).
  SockAddr(const sockaddr* sa, socklen_t len);
  // From an IP of 4 bytes, 16 bytes (IPv4-mapped 16-byte addresses become IPv4) and a port.
  // An IP of any other length gives an address of no family.
  static SockAddr FromIPPort(common::ByteSpan ip, uint16_t port);

  // AF_INET, AF_INET6, another family, or AF_UNSPEC for an empty address.
  int Family() const { return ss_.ss_family; }
  bool IsIP() const { return Family() == AF_INET || Family() == AF_INET6; }
  const sockaddr* Raw() const { return reinterpret_cast<const sockaddr*>(&ss_); }
  socklen_t Len() const { return len_; }

  // 4 bytes for IPv4, 16 for IPv6, empty otherwise.
  common::Bytes IP() const;
  uint16_t Port() const;
  // "1.2.3.4:80", "[::1]:80"; for other families "family(N)".
  std::string String() const;

 private:
  sockaddr_storage ss_{};
  socklen_t len_ = 0;
};

// A descriptor shared by the threads that make system calls on it. Close shuts it down at
// once (waking blocked calls); the descriptor itself is closed when the last thread inside a
// call leaves, or on destruction.
class SharedFd {
 public:
  explicit SharedFd(int fd) : fd_(fd) {}
  ~SharedFd();
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;

  // A thread that wants the descriptor enters and leaves around its system call. Enter
  // fails once closed. REQUIRES: each successful Enter is matched by one Leave.
  bool Enter();
  void Leave();
  // Idempotent.
  void Close();
  // Ends sending on an open descriptor.
  void ShutdownWrite();
  bool IsClosed() const;
  // Valid between Enter and Leave, and before Close.
  int Get() const { return fd_; }

 private:
  const int fd_;
  mutable std::mutex mu_;  // guards users_, closed_, released_
  int users_ = 0;          // threads inside a system call on fd_
  bool closed_ = false;
  bool released_ = false;  // fd_ has been closed
};

// One TCP connection. Read and Write may run on different threads at the same time; Close,
// the deadlines and the addresses may be used from any thread.
class TCPConn final : public common::Reader, public common::Writer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Takes ownership of a connected stream socket.
  static std::shared_ptr<TCPConn> Adopt(int fd);
  ~TCPConn() override;
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  // Delivers between 1 and len bytes from one receive. At the end of the stream: 0 and
  // common::ErrEOF; after Close: 0 and ErrConnClosed (or the error the shutdown caused).
  size_t Read(uint8_t* p, size_t len, common::Error& err) override;
  // Writes all len bytes unless an error stops it; returns how many went out.
  size_t Write(const uint8_t* p, size_t len, common::Error& err) override;

  // TimePoint::max() (the default) means no deadline.
  void SetDeadline(TimePoint t);
  void SetReadDeadline(TimePoint t);
  void SetWriteDeadline(TimePoint t);

  // Idempotent. Wakes blocked readers and writers; they then fail.
  void Close();
  // Ends this side's sending (the peer reads end of stream); reading goes on.
  void CloseWrite();
  bool IsClosed() const;

  const SockAddr& LocalAddr() const { return local_; }
  const SockAddr& RemoteAddr() const { return remote_; }

 private:
  explicit TCPConn(int fd);

  SharedFd fd_;
  std::atomic<int64_t> readDeadline_;
  std::atomic<int64_t> writeDeadline_;
  SockAddr local_, remote_;
};

// Connects to remote, giving up after timeout (measured on the process clock). With local,
// the socket is bound to that address first (for example 127.0.0.N:0 to appear as a
// distinct host on loopback). Errors: "dial tcp <addr>: <reason>", or ErrTimeout's text.
std::shared_ptr<TCPConn> DialTCP(const SockAddr& remote,
                                 std::chrono::steady_clock::duration timeout, common::Error& err,
                                 const SockAddr* local = nullptr);

// A listening TCP socket. Accept runs on one thread; Close from any thread wakes it.
class TCPListener {
 public:
  // Binds to exactly addr (port 0 picks a free port; Addr() tells which) and listens.
  // Errors: "listen tcp <addr>: <reason>".
  static std::shared_ptr<TCPListener> Listen(const SockAddr& addr, common::Error& err,
                                             int backlog = 128);
  ~TCPListener();
  TCPListener(const TCPListener&) = delete;
  TCPListener& operator=(const TCPListener&) = delete;

  // The next connection. After Close: null and ErrConnClosed.
  std::shared_ptr<TCPConn> Accept(common::Error& err);
  // Idempotent.
  void Close();
  bool IsClosed() const;
  // The address actually bound.
  const SockAddr& Addr() const { return addr_; }

 private:
  explicit TCPListener(int fd);

  SharedFd fd_;
  SockAddr addr_;
};

// Buffered reading over a Reader, for a reader thread that takes a stream in small pieces.
// A read at least as large as the buffer, made while the buffer is empty, bypasses it.
// The first error is kept and returned by every later call.
class BufferedReader final : public common::Reader {
 public:
  BufferedReader(common::Reader& r, size_t size);
  size_t Read(uint8_t* p, size_t len, common::Error& err) override;
  size_t Buffered() const { return end_ - pos_; }

 private:
  common::Reader& r_;
  common::Bytes buf_;
  size_t pos_ = 0, end_ = 0;
  common::Error err_;
};

// Buffered writing over a Writer. Bytes go out when the buffer fills or on Flush; a write at
// least as large as the buffer, made while it is empty, goes straight through. The first write
// error is kept: Flush and every later Write fail with it.
class BufferedWriter final : public common::Writer {
 public:
  BufferedWriter(common::Writer& w, size_t size);
  size_t Write(const uint8_t* p, size_t len, common::Error& err) override;
  common::Error Flush();
  size_t Buffered() const { return n_; }

 private:
  common::Writer& w_;
  common::Bytes buf_;
  size_t n_ = 0;
  common::Error err_;
};

}  // namespace p2p
