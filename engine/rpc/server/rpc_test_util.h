// Test kit of the engine RPC: a log handler that keeps every record as a logfmt line, and a
// fake WebSocket connection driven by the test.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/common/channel.h"
#include "engine/logger/format.h"
#include "engine/logger/logger.h"
#include "server/http_server.h"

namespace rpc::server::testing {

// Keeps the last records of every level as logfmt lines ("lvl=dbug msg=... key=value").
class LogLines final : public logger::Handler {
 public:
  static LogLines& Get() {
    static LogLines* l = new LogLines;
    return *l;
  }
  // Makes this the root handler (again, after a configuration replaced it).
  void Install() {
    logger::Root().SetHandler(std::shared_ptr<logger::Handler>(this, [](logger::Handler*) {}));
  }
  void Log(const logger::Record& r) override {
    std::string line;
    logger::LogfmtFormat()(r, line);
    std::scoped_lock lock(mu_);
    lines_.push_back(std::move(line));
    if (lines_.size() > kKeep) lines_.pop_front();
  }
  std::vector<std::string> Lines() const {
    std::scoped_lock lock(mu_);
    return {lines_.begin(), lines_.end()};
  }
  // Lines that contain every one of parts.
  std::vector<std::string> Matching(const std::vector<std::string>& parts) const {
    std::vector<std::string> out;
    for (const std::string& l : Lines()) {
      if (std::all_of(parts.begin(), parts.end(),
                      [&](const std::string& p) { return l.find(p) != std::string::npos; })) {
        out.push_back(l);
      }
    }
    return out;
  }
  bool Has(const std::vector<std::string>& parts) const { return !Matching(parts).empty(); }
  void Clear() {
    std::scoped_lock lock(mu_);
    lines_.clear();
  }

 private:
  static constexpr size_t kKeep = 200000;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

// A WebSocket connection whose client is the test: Deliver hands the reader a message, the
// writer's messages are kept in Sent, and a writer can be held inside WriteMessage.
class FakeWebSocket final : public ::server::WebSocketConn {
 public:
  explicit FakeWebSocket(std::string remote = "127.0.0.1:5555") : remote_(std::move(remote)) {}

  void Deliver(std::string msg) { in_.Send(std::move(msg)); }
  // Runs on the reader's thread after a message was taken and before it is returned.
  void SetBeforeReturn(std::function<void()> f) { beforeReturn_ = std::move(f); }
  // While held, a WriteMessage waits inside until Release lets it (or Close ends it).
  void Hold() {
    std::scoped_lock lock(mu_);
    held_ = true;
  }
  void Release(int writes) {
    std::scoped_lock lock(mu_);
    allowed_ += writes;
    cv_.notify_all();
  }
  // Writes that have entered WriteMessage (finished or not).
  int Entered() const {
    std::scoped_lock lock(mu_);
    return entered_;
  }
  std::vector<std::string> Sent() const {
    std::scoped_lock lock(mu_);
    return sent_;
  }
  bool Closed() const {
    std::scoped_lock lock(mu_);
    return closed_;
  }

  common::Error ReadMessage(::server::MessageType& type, std::string& out) override {
    std::optional<std::string> m = in_.Receive();
    if (!m) return common::Error("closed");
    if (beforeReturn_) beforeReturn_();
    type = ::server::MessageType::Text;
    out = std::move(*m);
    return common::Error();
  }
  void SetReadLimit(size_t) override {}
  void SetReadDeadline(TimePoint) override {}
  void SetPongHandler(std::function<void()>) override {}
  common::Error WriteMessage(::server::MessageType, std::string_view data) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.wait(lock, [&] { return closed_ || !held_ || allowed_ > 0; });
    if (closed_) return common::Error("closed");
    if (held_) --allowed_;
    sent_.emplace_back(data);
    return common::Error();
  }
  void SetWriteDeadline(TimePoint) override {}
  void Close() override {
    {
      std::scoped_lock lock(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    in_.Close();
  }
  std::string RemoteAddr() const override { return remote_; }

 private:
  const std::string remote_;
  common::Channel<std::string> in_{100};
  std::function<void()> beforeReturn_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int allowed_ = 0;
  int entered_ = 0;
  bool closed_ = false;
  std::vector<std::string> sent_;
};

}  // namespace rpc::server::testing
