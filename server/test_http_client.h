// A blocking HTTP/1.1 client over a raw loopback socket, for the server's tests and
// benchmark: it sends bytes exactly as given and reads answers without any library between.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

namespace server::testing {

struct HttpAnswer {
  int status = 0;                              // 0 when the connection ended before a whole answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
  bool HasHeader(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

// Whole milliseconds from now to deadline; 0 or less once it has passed.
inline int MsUntil(std::chrono::steady_clock::time_point deadline) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count());
}

// A connected TCP socket to host:port with TCP_NODELAY set, or -1. A receive buffer other
// than 0 is set before connecting.
inline int ConnectTCP(uint16_t port, const char* host = "127.0.0.1", int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Writes all of data; false when the peer is gone (the write failed).
inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Waits at most timeoutMs for data and appends what one receive gives to buf: 1 when data
// came, 0 at the end of the stream (or a receive error), -1 when nothing came in time.
inline int RecvSome(int fd, int timeoutMs, std::string& buf) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeoutMs);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return -1;
  char tmp[65536];
  ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) return 0;
  buf.append(tmp, static_cast<size_t>(n));
  return 1;
}

// The status code of an answer's head (the bytes before the blank line), its headers put
// into a.headers; -1, with no headers taken, when the status line is too short for a code.
inline int ParseAnswerHead(const std::string& head, HttpAnswer& a) {
  size_t lineEnd = head.find("\r\n");
  std::string status = head.substr(0, lineEnd);
  if (status.size() < 12) return -1;
  int code = std::atoi(status.c_str() + 9);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      a.headers[name] = line.substr(v);
    }
    pos = e + 2;
  }
  return code;
}

class RawClient {
 public:
  RawClient() = default;
  explicit RawClient(uint16_t port, const char* host = "127.0.0.1") { Connect(port, host); }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  RawClient(RawClient&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) { o.fd_ = -1; }

  bool Connect(uint16_t port, const char* host = "127.0.0.1") {
    Close();
    fd_ = ConnectTCP(port, host);
    return fd_ >= 0;
  }
  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }

  // False when the peer is gone (the write failed).
  bool Send(std::string_view data) { return SendAll(fd_, data); }

  // Reads one answer (Content-Length bodies). Gives up after timeoutMs without data.
  HttpAnswer Read(int timeoutMs = 10000) {
    HttpAnswer a;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(timeoutMs)) return a;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    int code = ParseAnswerHead(head, a);
    if (code < 0) return a;
    if (code == 100) return Read(timeoutMs);  // an interim answer; the real one follows
    size_t len = a.HasHeader("content-length") ? std::stoul(a.Header("content-length")) : 0;
    while (buf_.size() < len) {
      if (!fill(timeoutMs)) return a;
    }
    a.body = buf_.substr(0, len);
    buf_.erase(0, len);
    a.status = code;
    return a;
  }

  HttpAnswer Get(const std::string& target, const std::string& extraHeaders = "") {
    Send("GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extraHeaders + "\r\n");
    return Read();
  }
  HttpAnswer Post(const std::string& target, const std::string& body,
                  const std::string& extraHeaders = "") {
    Send("POST " + target + " HTTP/1.1\r\nHost: test\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body);
    return Read();
  }

  // True when the server closes the connection (end of stream or reset) within timeoutMs;
  // data that arrives first is kept for Read.
  bool ClosedWithin(int timeoutMs) {
    if (fd_ < 0) return true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int left = MsUntil(deadline);
      if (left <= 0) return false;
      int r = RecvSome(fd_, left, buf_);
      if (r < 0) return false;
      if (r == 0) return true;
    }
  }

 private:
  bool fill(int timeoutMs) { return fd_ >= 0 && RecvSome(fd_, timeoutMs, buf_) > 0; }

  int fd_ = -1;
  std::string buf_;
};

}  // namespace server::testing
