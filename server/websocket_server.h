// The WebSocket endpoint of the client API: WebSocketServer registers it and upgrades
// connections, SessionManager admits at most maxSessions sessions at once and gives each a
// small id from an IdPool.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/common/channel.h"
#include "engine/common/error.h"
#include "server/serve_process.h"
#include "server/websocket_session.h"

namespace server {

// Free ids, handed out in order: first 1, 2, ..., n ascending, then freed ids oldest-freed
// first. Not locked; the manager guards it.
class IdPool {
 public:
  explicit IdPool(uint64_t n) : n_(n) {}
  // Fails with "Out of IDs" when no id is free.
  common::Error GetId(uint64_t& id);
  void ReleaseId(uint64_t id);

 private:
  uint64_t n_;
  uint64_t next_ = 1;  // ids from here to n_ were never handed out
  std::deque<uint64_t> freed_;
};

IdPool NewIdPool(uint64_t n);

// A queue of capacity 1 on which a listener is told of opened (or closed) sessions.
using SessionChannel = common::Channel<std::shared_ptr<WSSession>>;

class SessionManager : public std::enable_shared_from_this<SessionManager> {
 public:
  SessionManager(uint64_t maxSessions, std::shared_ptr<WebSocketService> service);

  // A new listener queue, appended to the open (close) listeners. Listeners are told in
  // registration order on the thread that opens (closes) the session, which waits while a
  // listener's queue is full.
  std::shared_ptr<SessionChannel> SessionOpenEventChannel();
  std::shared_ptr<SessionChannel> SessionCloseEventChannel();
  // Removes ch from its list (the last one takes its place); false when it is not there.
  bool RemoveSessionOpenEventChannel(const std::shared_ptr<SessionChannel>& ch);
  bool RemoveSessionCloseEventChannel(const std::shared_ptr<SessionChannel>& ch);

  // Empties the table of active sessions; the sessions stay open.
  void Shutdown();

  // Fails with "Already at capacity" or "Out of IDs"; otherwise the session is in the table.
  common::Error createSession(std::shared_ptr<WebSocketConn> conn, std::shared_ptr<WSSession>& out);
  // Drops id from the table and frees it, when it is there. Returns the sessions left.
  size_t removeSession(uint64_t id);
  bool atCapacity();
  size_t ActiveSessions();

  // Tell the listeners about s (waiting while a queue is full).
  void notifyOpen(const std::shared_ptr<WSSession>& s);
  void notifyClose(const std::shared_ptr<WSSession>& s);

 private:
  const uint64_t maxSessions_;
  const std::shared_ptr<WebSocketService> service_;
  std::mutex mtx_;  // guards activeSessions_ and idPool_
  std::map<uint64_t, std::shared_ptr<WSSession>> activeSessions_;
  IdPool idPool_;
  std::mutex listenMu_;  // guards both listener lists
  std::vector<std::shared_ptr<SessionChannel>> openEventChans_;
  std::vector<std::shared_ptr<SessionChannel>> closeEventChans_;
};

std::shared_ptr<SessionManager> NewSessionManager(uint64_t maxSessions,
                                                  std::shared_ptr<WebSocketService> service);

class WebSocketServer final : public Server {
 public:
  WebSocketServer(uint64_t maxSessions, std::shared_ptr<WebSocketService> service);

  bool Running() override { return running_.load(); }
  // Empties the manager's table and clears running; open sessions are not closed.
  void ShutDown() override;
  // Registers GET on "websocket_endpoint". With "allow_origins" set, an upgrade whose
  // "Origin" header is present and not in that list is refused like any bad upgrade.
  void Start(const ServerConfig& config, Router& router) override;

  const std::shared_ptr<server::SessionManager>& SessionManager() const { return sessionManager_; }

 private:
  std::atomic<bool> running_{false};
  std::shared_ptr<server::SessionManager> sessionManager_;
};

std::shared_ptr<WebSocketServer> NewWebSocketServer(uint64_t maxSessions,
                                                    std::shared_ptr<WebSocketService> service);

}  // namespace server
