/*
 * Routes WebSocket upgrades into sessions and keeps the table of those that are active. A request
 * passes a capacity check and the origin check as plain HTTP, so a refusal can still be answered
 * with a status. After the handshake the upgrade callback asks the manager for a session, which
 * checks capacity again, takes an id and stores the session under one lock, and then runs it.
 * Removing the session from the table returns its id to the pool. Listener lists have their own
 * lock, so a slow listener does not block the table.
 */
#include "server/websocket_server.h"

#include <algorithm>

#include "server/logging.h"

namespace server {

namespace {

const char kEstablishFailed[] = "Failed to establish websocket connection: ";
const char kUpgradeFailed[] = "Failed to upgrade to websocket connection: ";

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Constant-time erase that gives up order: removing A from [A, B, C] leaves [C, B], so C is told
// before B from then on.
bool removeSwapLast(std::vector<std::shared_ptr<SessionChannel>>& list,
                    const std::shared_ptr<SessionChannel>& ch) {
  auto it = std::find(list.begin(), list.end(), ch);
  if (it == list.end()) return false;
  *it = std::move(list.back());
  list.pop_back();
  return true;
}

void notifyAll(std::mutex& mu, const std::vector<std::shared_ptr<SessionChannel>>& list,
               const std::shared_ptr<WSSession>& s) {
  // Send may wait on a full queue, so it runs on a copy without the lock. A listener removed
  // meanwhile can still receive this session.
  std::vector<std::shared_ptr<SessionChannel>> copy;
  {
    std::scoped_lock lock(mu);
    copy = list;
  }
  for (const auto& ch : copy) ch->Send(s);
}

}  // namespace

common::Error IdPool::GetId(uint64_t& id) {
  // With n_ = 3 this gives 1, 2, 3 and then turns to the freed ids; with n_ = 0 it gives none. The
  // test for 0 covers the largest n_, where next_++ wraps to 0 and would otherwise pass the first
  // comparison again.
  if (next_ <= n_ && next_ != 0) {
    id = next_++;
    return common::Error();
  }
  if (freed_.empty()) return common::Error("Out of IDs");
  id = freed_.front();
  freed_.pop_front();
  return common::Error();
}

// Duplicates are not detected, so an id must be released once per GetId; removeSession does so
// only when it found the table entry.
void IdPool::ReleaseId(uint64_t id) { freed_.push_back(id); }

IdPool NewIdPool(uint64_t n) { return IdPool(n); }

SessionManager::SessionManager(uint64_t maxSessions, std::shared_ptr<WebSocketService> service)
    : maxSessions_(maxSessions), service_(std::move(service)), idPool_(maxSessions) {}

std::shared_ptr<SessionManager> NewSessionManager(uint64_t maxSessions,
                                                  std::shared_ptr<WebSocketService> service) {
  return std::make_shared<SessionManager>(maxSessions, std::move(service));
}

std::shared_ptr<SessionChannel> SessionManager::SessionOpenEventChannel() {
  auto ch = std::make_shared<SessionChannel>(1);
  std::scoped_lock lock(listenMu_);
  openEventChans_.push_back(ch);
  return ch;
}

std::shared_ptr<SessionChannel> SessionManager::SessionCloseEventChannel() {
  auto ch = std::make_shared<SessionChannel>(1);
  std::scoped_lock lock(listenMu_);
  closeEventChans_.push_back(ch);
  return ch;
}

bool SessionManager::RemoveSessionOpenEventChannel(const std::shared_ptr<SessionChannel>& ch) {
  std::scoped_lock lock(listenMu_);
  return removeSwapLast(openEventChans_, ch);
}

bool SessionManager::RemoveSessionCloseEventChannel(const std::shared_ptr<SessionChannel>& ch) {
  std::scoped_lock lock(listenMu_);
  return removeSwapLast(closeEventChans_, ch);
}

void SessionManager::notifyOpen(const std::shared_ptr<WSSession>& s) {
  notifyAll(listenMu_, openEventChans_, s);
}

void SessionManager::notifyClose(const std::shared_ptr<WSSession>& s) {
  notifyAll(listenMu_, closeEventChans_, s);
}

void SessionManager::Shutdown() {
  std::map<uint64_t, std::shared_ptr<WSSession>> dropped;
  {
    std::scoped_lock lock(mtx_);
    // The ids are not released here, so no later session shares an id with a dropped one that is
    // still open.
    dropped.swap(activeSessions_);
  }
  // The sessions may hold the last reference to this manager; they go outside the lock.
  dropped.clear();
}

// A snapshot that may be stale on return, which is why createSession repeats the comparison under
// the lock that covers its insert.
bool SessionManager::atCapacity() {
  std::scoped_lock lock(mtx_);
  return activeSessions_.size() >= maxSessions_;
}

size_t SessionManager::ActiveSessions() {
  std::scoped_lock lock(mtx_);
  return activeSessions_.size();
}

common::Error SessionManager::createSession(std::shared_ptr<WebSocketConn> conn,
                                            std::shared_ptr<WSSession>& out) {
  std::scoped_lock lock(mtx_);
  if (activeSessions_.size() >= maxSessions_) return common::Error("Already at capacity");
  uint64_t id = 0;
  if (common::Error err = idPool_.GetId(id)) return err;
  out = std::make_shared<WSSession>(shared_from_this(), id, std::move(conn), service_);
  activeSessions_.emplace(id, out);
  return common::Error();
}

size_t SessionManager::removeSession(uint64_t id) {
  // Declared before the lock and so destroyed after it is released: if this is the last reference,
  // the session's destructor runs without mtx_ held.
  std::shared_ptr<WSSession> dropped;
  std::scoped_lock lock(mtx_);
  auto it = activeSessions_.find(id);
  if (it != activeSessions_.end()) {
    dropped = std::move(it->second);
    activeSessions_.erase(it);
    idPool_.ReleaseId(id);
  }
  return activeSessions_.size();
}

WebSocketServer::WebSocketServer(uint64_t maxSessions, std::shared_ptr<WebSocketService> service)
    : sessionManager_(NewSessionManager(maxSessions, std::move(service))) {}

std::shared_ptr<WebSocketServer> NewWebSocketServer(uint64_t maxSessions,
                                                    std::shared_ptr<WebSocketService> service) {
  return std::make_shared<WebSocketServer>(maxSessions, std::move(service));
}

void WebSocketServer::ShutDown() {
  sessionManager_->Shutdown();
  running_.store(false);
}

void WebSocketServer::Start(const ServerConfig& config, Router& router) {
  UpgradeOptions upgrader;
  upgrader.readBufferSize = 1024;
  upgrader.writeBufferSize = 1024;
  // An unset list installs no check, while a list that is set but empty refuses every request
  // carrying an Origin header.
  if (config.CORS.AllowOrigins) {
    // A browser sends the page's origin; without this check any site could drive the API
    // through its visitor's browser. Clients that send no origin are not browsers.
    upgrader.checkOrigin = [allowed = *config.CORS.AllowOrigins](const Request& r) {
      if (!r.headers.Has("Origin")) return true;
      std::string_view origin = r.headers.Get("Origin");
      return std::any_of(allowed.begin(), allowed.end(),
                         [&](const std::string& a) { return equalFoldAscii(a, origin); });
    };
  }
  // The route captures the manager rather than this, so it does not depend on the server object's
  // lifetime. The type is qualified because the accessor of the same name hides it here.
  std::shared_ptr<server::SessionManager> mgr = sessionManager_;
  router.GET(config.WebSocket.WebSocketEndpoint, {[mgr, upgrader](Context& c) {
               if (mgr->atCapacity()) {
                 std::string text = std::string(kEstablishFailed) + "Already at capacity";
                 c.response.status = 503;
                 c.response.headers.Set("Content-Type", "text/plain; charset=utf-8");
                 c.response.body = text;
                 Log().Info(text);
                 return;
               }
               common::Error err = c.Upgrade(upgrader, [mgr](std::shared_ptr<WebSocketConn> conn) {
                 std::shared_ptr<WSSession> s;
                 // The last place may have gone since the first check. The client already has its
                 // 101, so closing the connection is the answer left.
                 if (common::Error e = mgr->createSession(conn, s)) {
                   Log().Info(std::string(kEstablishFailed) + e.Message());
                   conn->Close();
                   return;
                 }
                 Log().Info("New websocket connection.", "sessionId", s->Id());
                 // Blocks on the connection's thread until the session ends.
                 s->Open();
               });
               if (err) {
                 std::string text = std::string(kUpgradeFailed) + err.Message();
                 c.response.status = 400;
                 c.response.headers.Set("Content-Type", "text/plain; charset=utf-8");
                 c.response.body = text;
                 Log().Info(text);
                 return;
               }
               c.response.status = 101;
             }});
  running_.store(true);
}

}  // namespace server
