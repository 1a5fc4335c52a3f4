// WebSocket sessions of the client API: one taken-over connection with a read loop, which
// hands every text message to the service, and a writer thread, the only one that writes to
// the connection, which sends queued messages and keep-alive pings.
//
// Timing (on common::GetClock()): the read deadline is 10 s after the start and after every
// pong, nothing else moves it; a ping with an empty payload goes out every 9 s under a 10 s
// write deadline, and text messages are written under the deadline the last ping set.
//
// Write never waits, since pushed events call it on the node's event-firing thread: beyond
// the 10 queued messages, further ones wait in an overflow of at most 1 MiB; a message that
// does not fit closes the session, so a client that cannot keep up loses its session and the
// firing thread goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/common/channel.h"
#include "engine/common/error.h"
#include "server/http_server.h"

namespace server {

class WSSession;
class SessionManager;

// The service behind the sessions.
class WebSocketService {
 public:
  virtual ~WebSocketService() = default;
  // Called by a session's read loop for each text message, one at a time per session and in
  // arrival order. A throw ends that session.
  virtual void Process(std::string_view message, const std::shared_ptr<WSSession>& session) = 0;
};

inline constexpr size_t kWSReadLimit = 2048;  // bytes per message read
inline constexpr std::chrono::seconds kWSPongWait{10};
inline constexpr std::chrono::seconds kWSPingPeriod{9};
inline constexpr std::chrono::seconds kWSWriteWait{10};
inline constexpr size_t kWSWriteQueue = 10;                  // messages queued for the writer
inline constexpr size_t kWSOverflowBytes = size_t{1} << 20;  // beyond them, at most this much

// "Binary", "Close", "Ping", "Pong" for their RFC 6455 opcodes, else "Unknown ID: <n>".
std::string MessageTypeName(int opcode);

class WSSession : public std::enable_shared_from_this<WSSession> {
 public:
  // Made by SessionManager::createSession.
  WSSession(std::shared_ptr<SessionManager> manager, uint64_t id,
            std::shared_ptr<WebSocketConn> conn, std::shared_ptr<WebSocketService> service);
  ~WSSession();
  WSSession(const WSSession&) = delete;
  WSSession& operator=(const WSSession&) = delete;

  // Tells the open listeners, starts the writer thread and runs the read loop on the calling
  // thread; returns once the read loop has ended and the writer thread with it (the session
  // is then closed). REQUIRES: called once.
  void Open();

  // Queues one message for the writer; never waits. A closed session, or one whose writer has
  // ended, refuses it with "Session is closed" (and a warning in the log); so does a session
  // whose overflow the message does not fit into, which is then closed.
  common::Error Write(std::string message);

  // Closes the connection (no close message), leaves the manager (freeing the id), runs the
  // close hooks and tells the close listeners. Later calls do nothing.
  void Close();

  // Runs f once on the closing thread, after the session has left its manager and before
  // the close listeners are told. False, and f is dropped, once the session is closed.
  // REQUIRES: f does not call back into this session's Close.
  bool AddCloseHook(std::function<void()> f);

  uint64_t Id() const { return id_; }
  bool Opened() const { return opened_.load(); }
  bool Closed() const { return closed_.load(); }

 private:
  void readPump();
  void writePump();
  // Takes the oldest queued message; false when none is queued.
  bool takeQueued(std::string& out);

  // Weak: the manager's table holds its sessions, so a strong link back would keep both
  // alive for ever once the table is dropped with sessions in it.
  const std::weak_ptr<SessionManager> sessionManager_;
  const uint64_t id_;
  const std::shared_ptr<WebSocketConn> wsConn_;
  const std::shared_ptr<WebSocketService> service_;

  std::mutex queueMu_;  // guards what follows up to writerEnded_
  std::deque<std::string> queue_;
  size_t overflowBytes_ = 0;  // bytes of the messages queued beyond the first kWSWriteQueue
  bool writerEnded_ = false;  // set once the writer thread ends or the session overflowed
  common::Channel<common::Empty> wake_{1};
  // Closed by the read loop when it ends (or on overflow): the writer stops. Closing never
  // waits, also when the writer has already ended.
  common::Channel<common::Empty> writeCloseChan_;

  std::atomic<bool> opened_{false};
  std::atomic<bool> closed_{false};
  std::mutex hooksMu_;  // guards hooks_ and hooksRun_
  std::vector<std::function<void()>> hooks_;
  bool hooksRun_ = false;
  std::thread writer_;
};

}  // namespace server
