// A blocking WebSocket client over a raw loopback socket for the session tests: it sends
// frames exactly as given (masked, as a client must) and reads the server's frames without
// any library in between.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/http_server.h"
#include "server/test_http_client.h"

namespace server::testing {

struct WsFrame {
  int opcode = -1;  // -1: the connection ended (or nothing came in time)
  std::string payload;
};

class WsClient {
 public:
  WsClient() = default;
  ~WsClient() { Close(); }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects and sends the upgrade request for path; returns the server's answer (status 101
  // when the connection is now a WebSocket). A receive buffer other than 0 is set before
  // connecting (a small one makes a client that stops reading back up quickly).
  HttpAnswer Open(uint16_t port, const std::string& path, const std::string& extraHeaders = "",
                  int receiveBuffer = 0) {
    Close();
    fd_ = ConnectTCP(port, "127.0.0.1", receiveBuffer);
    if (fd_ < 0) return HttpAnswer{};
    Send("GET " + path +
         " HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
         extraHeaders + "\r\n");
    return readAnswer();
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
    pos_ = 0;
  }

  bool Send(std::string_view data) { return SendAll(fd_, data); }

  // One final frame of opcode with payload, masked.
  bool SendFrame(int opcode, std::string_view payload) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    size_t n = payload.size();
    if (n < 126) {
      f += static_cast<char>(0x80 | n);
    } else if (n <= 0xFFFF) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xFF);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i)
        f += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(mask, 4);
    for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return Send(f);
  }
  bool SendText(std::string_view s) { return SendFrame(0x1, s); }

  // The next frame from the server, waiting at most timeoutMs for its bytes.
  WsFrame ReadFrame(int timeoutMs = 10000) {
    WsFrame out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      std::string_view b(buf_.data() + pos_, buf_.size() - pos_);
      if (b.size() >= 2) {
        size_t len = static_cast<uint8_t>(b[1]) & 0x7F;
        size_t head = 2;
        if (len == 126) {
          head = 4;
          if (b.size() >= head) {
            len =
                (static_cast<size_t>(static_cast<uint8_t>(b[2])) << 8) | static_cast<uint8_t>(b[3]);
          }
        } else if (len == 127) {
          head = 10;
          if (b.size() >= head) {
            len = 0;
            for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<uint8_t>(b[i]);
          }
        }
        if (b.size() >= head && b.size() >= head + len) {
          out.opcode = b[0] & 0x0F;
          out.payload = std::string(b.substr(head, len));
          pos_ += head + len;
          return out;
        }
      }
      int left = MsUntil(deadline);
      if (left <= 0 || !fill(left)) return out;
    }
  }

  // True when the server ends the connection within timeoutMs; frames that come first are
  // skipped.
  bool ClosedWithin(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int left = MsUntil(deadline);
      if (left <= 0) return false;
      if (!fill(left)) return ended_;
      buf_.clear();
      pos_ = 0;
    }
  }

  int Fd() const { return fd_; }

 private:
  HttpAnswer readAnswer() {
    HttpAnswer a;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(10000)) return a;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    int code = ParseAnswerHead(head, a);
    if (code < 0) return a;
    a.status = code;
    if (a.status != 101) {
      size_t len = a.HasHeader("content-length") ? std::stoul(a.Header("content-length")) : 0;
      while (buf_.size() < len) {
        if (!fill(10000)) break;
      }
      a.body = buf_.substr(0, len);
      buf_.erase(0, std::min(len, buf_.size()));
    }
    return a;
  }

  // False on time-out or end of stream (ended_ tells which).
  bool fill(int timeoutMs) {
    if (fd_ < 0) {
      ended_ = true;
      return false;
    }
    // What was handed out goes first, so the buffer holds only what is still to be read.
    buf_.erase(0, pos_);
    pos_ = 0;
    int r = RecvSome(fd_, timeoutMs, buf_);
    if (r == 0) ended_ = true;
    return r > 0;
  }

  int fd_ = -1;
  bool ended_ = false;
  std::string buf_;
  size_t pos_ = 0;  // bytes of buf_ already handed out
};

// A connection with nothing behind it: reads fail, writes vanish.
class NullConn final : public WebSocketConn {
 public:
  common::Error ReadMessage(MessageType&, std::string&) override {
    return common::Error("use of closed network connection");
  }
  void SetReadLimit(size_t) override {}
  void SetReadDeadline(TimePoint) override {}
  void SetPongHandler(std::function<void()>) override {}
  common::Error WriteMessage(MessageType, std::string_view) override { return common::Error(); }
  void SetWriteDeadline(TimePoint) override {}
  void Close() override {}
  std::string RemoteAddr() const override { return ""; }
};

}  // namespace server::testing
