#include "server/websocket_session.h"

#include <exception>

#include "engine/common/clock.h"
#include "server/logging.h"
#include "server/websocket_server.h"

namespace server {

std::string MessageTypeName(int opcode) {
  switch (opcode) {
    case 2:
      return "Binary";
    case 8:
      return "Close";
    case 9:
      return "Ping";
    case 10:
      return "Pong";
    default:
      return "Unknown ID: " + std::to_string(opcode);
  }
}

WSSession::WSSession(std::shared_ptr<SessionManager> manager, uint64_t id,
                     std::shared_ptr<WebSocketConn> conn, std::shared_ptr<WebSocketService> service)
    : sessionManager_(std::move(manager)),
      id_(id),
      wsConn_(std::move(conn)),
      service_(std::move(service)) {}

WSSession::~WSSession() {
  if (!writer_.joinable()) return;
  // Only when Open was cut short; the writer may hold the last reference itself.
  if (writer_.get_id() == std::this_thread::get_id()) {
    writer_.detach();
  } else {
    writer_.join();
  }
}

void WSSession::Open() {
  opened_.store(true);
  std::shared_ptr<WSSession> self = shared_from_this();
  if (auto mgr = sessionManager_.lock()) mgr->notifyOpen(self);
  writer_ = std::thread([self] { self->writePump(); });
  readPump();
  // The writer ends on the stop notice or on its next failed write (the read deadline closes
  // the connection at the latest), so the session's threads never outlive this call.
  writer_.join();
}

void WSSession::readPump() {
  std::shared_ptr<WSSession> self = shared_from_this();
  WebSocketConn* conn = wsConn_.get();
  conn->SetReadLimit(kWSReadLimit);
  conn->SetReadDeadline(common::GetClock().Now() + kWSPongWait);
  // The connection drops the handler when it closes, so holding it by pointer is enough.
  conn->SetPongHandler([conn] { conn->SetReadDeadline(common::GetClock().Now() + kWSPongWait); });
  for (;;) {
    MessageType type;
    std::string msg;
    if (common::Error err = conn->ReadMessage(type, msg)) {
      Log().Debug("Socket closed. Removing.", "error", err.Message());
      break;
    }
    if (type != MessageType::Text) {
      Log().Info("Receiving non text-message from client, closing.", "type",
                 MessageTypeName(static_cast<int>(type)));
      break;
    }
    try {
      service_->Process(msg, self);
    } catch (const std::exception& e) {
      Log().Error("Websocket service failed. Closing.", "sessionId", id_, "error",
                  std::string_view(e.what()));
      break;
    } catch (...) {
      Log().Error("Websocket service failed. Closing.", "sessionId", id_);
      break;
    }
  }
  writeCloseChan_.Close();
}

bool WSSession::takeQueued(std::string& out) {
  std::scoped_lock lock(queueMu_);
  if (queue_.empty()) return false;
  out = std::move(queue_.front());
  queue_.pop_front();
  if (queue_.size() >= kWSWriteQueue) overflowBytes_ -= queue_[kWSWriteQueue - 1].size();
  return true;
}

void WSSession::writePump() {
  common::Clock& clock = common::GetClock();
  auto nextPing = clock.Now() + kWSPingPeriod;
  auto ping = [&]() -> bool {
    auto now = clock.Now();
    while (nextPing <= now) nextPing += kWSPingPeriod;
    wsConn_->SetWriteDeadline(now + kWSWriteWait);
    if (wsConn_->WriteMessage(MessageType::Ping, "")) {
      Log().Debug("Failed to write ping message to socket. Closing.");
      return false;
    }
    return true;
  };
  std::string msg;
  for (;;) {
    if (!takeQueued(msg)) {
      int got = common::SelectUntil({writeCloseChan_.RecvCase(), wake_.RecvCase()}, nextPing);
      if (got == 0) break;
      if (got < 0 && !ping()) break;
      continue;
    }
    if (writeCloseChan_.Closed()) break;
    // A steady stream of messages must not hold the pings back: the client's pongs are what
    // keeps its read deadline ahead.
    if (clock.Now() >= nextPing && !ping()) break;
    if (wsConn_->WriteMessage(MessageType::Text, msg)) {
      Log().Info("Writing to socket failed. Closing.");
      break;
    }
  }
  {
    std::scoped_lock lock(queueMu_);
    writerEnded_ = true;
    queue_.clear();
    overflowBytes_ = 0;
  }
  Close();
}

common::Error WSSession::Write(std::string message) {
  bool overflowed = false;
  {
    std::scoped_lock lock(queueMu_);
    if (!writerEnded_ && !closed_.load()) {
      if (queue_.size() < kWSWriteQueue) {
        queue_.push_back(std::move(message));
      } else if (message.size() <= kWSOverflowBytes - overflowBytes_) {
        overflowBytes_ += message.size();
        queue_.push_back(std::move(message));
      } else {
        overflowed = true;
        writerEnded_ = true;
        queue_.clear();
        overflowBytes_ = 0;
      }
      if (!overflowed) {
        wake_.TrySend(common::Empty{});
        return common::Error();
      }
    }
  }
  if (overflowed) {
    // Closing the connection fails a write in progress; the writer then ends and closes the
    // session on its own thread, never on this one, which may be firing events.
    Log().Info("Outgoing queue of the session is full. Closing.", "sessionId", id_);
    writeCloseChan_.Close();
    wsConn_->Close();
  } else {
    Log().Warn("Attempting to write to closed session.", "sessionId", id_);
  }
  return common::Error("Session is closed");
}

void WSSession::Close() {
  if (closed_.exchange(true)) return;
  wsConn_->Close();
  std::shared_ptr<SessionManager> mgr = sessionManager_.lock();
  size_t remaining = mgr ? mgr->removeSession(id_) : 0;
  Log().Debug("Closing websocket connection.", "sessionId", id_, "remaining",
              static_cast<uint64_t>(remaining));
  std::vector<std::function<void()>> hooks;
  {
    std::scoped_lock lock(hooksMu_);
    hooksRun_ = true;
    hooks.swap(hooks_);
  }
  for (auto& f : hooks) f();
  if (mgr) mgr->notifyClose(shared_from_this());
}

bool WSSession::AddCloseHook(std::function<void()> f) {
  std::scoped_lock lock(hooksMu_);
  if (hooksRun_) return false;
  hooks_.push_back(std::move(f));
  return true;
}

}  // namespace server
