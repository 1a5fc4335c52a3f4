/*
 * Runs each event connection as two loops joined by a bounded queue: read takes the client's
 * requests and changes its subscriptions on the event switch, whose callbacks try to queue a push,
 * and write turns queued responses into JSON and sends them. Start runs write on the calling
 * thread and read on a new one, and returns when both have ended. A loop that fails calls Stop,
 * which frees the other by closing the quit channel and the socket. The manager upgrades requests,
 * counts open connections and keeps each one inside its upgrade callback.
 */
#include "engine/rpc/server/websocket.h"

#include <chrono>
#include <optional>
#include <utility>

#include "engine/binary/json.h"
#include "engine/common/clock.h"
#include "engine/rpc/server/log.h"

namespace rpc::server {

namespace {

// How often the reader may look at the count of lost pushes.
constexpr std::chrono::seconds kCheckPeriod{5};

}  // namespace

// id_ is declared before wsConn_ and so is initialised first, while the pointer still holds the
// socket; with the members swapped it would be read after the move.
WSConnection::WSConnection(std::shared_ptr<::server::WebSocketConn> wsConn)
    : id_(wsConn->RemoteAddr()), wsConn_(std::move(wsConn)) {}

WSConnection::~WSConnection() {
  // Still joinable only if Start was left by an exception after the reader began; destroying a
  // joinable thread would end the process.
  if (reader_.joinable()) {
    Stop();
    reader_.join();
  }
}

void WSConnection::Start(std::shared_ptr<events::EventSwitch> evsw) {
  uint32_t expected = 0;
  if (!started_.compare_exchange_strong(expected, 1)) return;
  // Set before the reader thread exists, because read and handle use evsw_ without a lock.
  evsw_ = std::move(evsw);
  reader_ = std::thread([this] { read(); });
  write();
  reader_.join();
}

void WSConnection::Stop() {
  uint32_t expected = 0;
  if (!stopped_.compare_exchange_strong(expected, 1)) return;
  // Once this returns no callback of ours runs, so nothing pushes into a closed queue.
  if (evsw_) evsw_->RemoveListener(id_);
  quitChan_.Close();
  wsConn_->Close();
}

bool WSConnection::safeWrite(types::WSResponse res) {
  if (stopped_.load() != 0) return false;
  if (writeChan_.TrySend(std::move(res))) {
    // Only losses in a row count: after nine lost pushes, one that finds room starts the count
    // again from 0.
    failedSends_.store(0);
    return true;
  }
  failedSends_.fetch_add(1);
  return false;
}

void WSConnection::read() {
  const common::Clock& clock = common::GetClock();
  // A 5-second clock whose one untaken tick is kept: the next tick the reader finds is the
  // first one at or after nextTick.
  common::Clock::TimePoint nextTick = clock.Now() + kCheckPeriod;
  for (;;) {
    const common::Clock::TimePoint now = clock.Now();
    if (now >= nextTick) {
      // Moves past every tick already missed. With nextTick at 5 s and now at 17 s, 12 / 5 + 1 = 3
      // periods are added, giving 20 s.
      nextTick += ((now - nextTick) / kCheckPeriod + 1) * kCheckPeriod;
      // Ten losses are still allowed, the eleventh is not. The message that woke the reader has
      // been handled before this check runs.
      if (failedSends_.load() > kWSMaxFailedSends) {
        Stop();
        break;
      }
    }
    ::server::MessageType type;
    std::string msg;
    if (wsConn_->ReadMessage(type, msg)) {
      Stop();
      break;
    }
    handle(msg);
  }
  // A subscription handled while the writer was stopping the connection must not outlive it.
  evsw_->RemoveListener(id_);
  // Comes after the listener is removed, so that no callback can still push; a waiting writer then
  // receives an empty res and leaves.
  writeChan_.Close();
}

void WSConnection::handle(const std::string& msg) {
  types::WSRequest req;
  if (common::Error err = types::ReadWSRequest(msg, req)) {
    safeWrite(types::WSResponse{"", {}, "Error unmarshaling data: " + err.Message()});
    return;
  }
  if (req.Type == "subscribe") {
    // At the limit a name already held still passes, since it adds no entry.
    if (subscribed_.size() >= kWSMaxSubscriptions && subscribed_.count(req.Event) == 0) {
      safeWrite(types::WSResponse{
          "", {}, common::Fmt("Too many subscriptions: at most %zu events", kWSMaxSubscriptions)});
      return;
    }
    subscribed_.insert(req.Event);
    Log().Info("New event subscription", "con id", id_, "event", req.Event);
    // The callback keeps a bare this, which holds only because the listener is removed before the
    // connection is destroyed. The event name is copied, as req ends with this call.
    evsw_->AddListenerForEvent(id_, req.Event,
                               [this, event = req.Event](const events::EventData& data) {
                                 safeWrite(types::WSResponse{event, data, ""});
                               });
  } else if (req.Type == "unsubscribe") {
    if (!req.Event.empty()) {
      evsw_->RemoveListenerForEvent(req.Event, id_);
      subscribed_.erase(req.Event);
    } else {
      evsw_->RemoveListener(id_);
      subscribed_.clear();
    }
  } else {
    safeWrite(types::WSResponse{"", {}, "Unknown request type: " + req.Type});
  }
}

void WSConnection::write() {
  for (;;) {
    std::optional<types::WSResponse> res;
    // The result is the position in the list: 0 means quit, while an empty res means the queue was
    // closed.
    const int i = common::Select({quitChan_.RecvCase(), writeChan_.RecvCase(&res)});
    if (i == 0 || !res) break;
    binary::JSONWriter jw;
    res->WriteJSON(jw);
    if (jw.err) {
      Log().Error("Failed to marshal WSResponse to JSON", "error", jw.err);
      continue;
    }
    if (common::Error err = wsConn_->WriteMessage(::server::MessageType::Text, jw.out)) {
      // A failure caused by our own stop is no news.
      if (stopped_.load() == 0) Log().Error("Failed to write response on websocket", "error", err);
      Stop();
      break;
    }
  }
  wsConn_->Close();
}

WebsocketManager::WebsocketManager(std::shared_ptr<events::EventSwitch> evsw)
    : evsw_(std::move(evsw)) {
  opts_.readBufferSize = kWSReadBufferSize;
  opts_.writeBufferSize = kWSWriteBufferSize;
  opts_.checkOrigin = nullptr;  // every origin
}

void WebsocketManager::websocketHandler(ResponseWriter& w, const ::server::Request& r) {
  (void)r;
  auto refuse = [&](int status, const char* text, const common::Error& why) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(status);
    w.Write(text);
    Log().Error("Failed to upgrade to websocket connection", "error", why);
  };
  // Each connection holds two threads: their number is bounded like the HTTP connections'.
  if (open_.load() >= kWSMaxConnections) {
    refuse(503, "Service Unavailable\n", common::Error("too many event connections"));
    return;
  }
  // Keeps the manager alive for as long as the connection runs; the manager must already be owned
  // by a shared_ptr, or this throws.
  std::shared_ptr<WebsocketManager> self = shared_from_this();
  common::Error err = w.Upgrade(opts_, [self](std::shared_ptr<::server::WebSocketConn> conn) {
    self->open_.fetch_add(1);
    conn->SetReadLimit(kWSMaxMessageBytes);
    // Catching here lets the count go down again when starting fails.
    try {
      WSConnection con(conn);
      Log().Info("New websocket connection", "origin", con.ID());
      con.Start(self->evsw_);
    } catch (const std::exception& e) {
      // No thread for the reader: the connection cannot be served.
      Log().Error("Failed to start websocket connection", "error", e.what());
      conn->Close();
    }
    self->open_.fetch_sub(1);
  });
  if (err) refuse(400, "Bad Request\n", err);
}

std::shared_ptr<WebsocketManager> NewWebsocketManager(std::shared_ptr<events::EventSwitch> evsw) {
  return std::make_shared<WebsocketManager>(std::move(evsw));
}

std::shared_ptr<WebsocketManager> RegisterEventsHandler(ServeMux& mux,
                                                        std::shared_ptr<events::EventSwitch> evsw) {
  std::shared_ptr<WebsocketManager> m = NewWebsocketManager(std::move(evsw));
  // The route's copy of m keeps the manager alive even if the caller drops the returned pointer.
  mux.Handle("/events",
             [m](ResponseWriter& w, const ::server::Request& r) { m->websocketHandler(w, r); });
  return m;
}

}  // namespace rpc::server
