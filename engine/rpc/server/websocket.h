// The event WebSocket at "/events": a client subscribes to event names of the node's event
// switch and gets every fired event of those names pushed as a JSON message.
//
// Each connection is one listener on the switch, its id the client's remote address. The
// reader thread takes the client's requests; pushes run on the firing threads and only ever
// try the connection's queue (10 responses), so a slow client loses pushes instead of
// holding up the node; one that lost more than 10 in a row is dropped at its next message
// after the 5-second check. The writer (the upgrade's thread) sends the queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "engine/common/channel.h"
#include "engine/events/event_switch.h"
#include "engine/rpc/server/writer.h"
#include "engine/rpc/types/types.h"

namespace rpc::server {

inline constexpr size_t kWSReadBufferSize = 1024;
inline constexpr size_t kWSWriteBufferSize = 1024;
// The largest client message read; longer ones end the connection.
inline constexpr size_t kWSMaxMessageBytes = 4096;
inline constexpr size_t kWSWriteChanCapacity = 10;
// Pushes lost in a row beyond which the reader's check drops the connection.
inline constexpr uint64_t kWSMaxFailedSends = 10;
// Event connections open at once; more upgrades are refused with 503.
inline constexpr size_t kWSMaxConnections = 1000;
// Event names one connection may be subscribed to at once; each is an entry on the switch.
inline constexpr size_t kWSMaxSubscriptions = 1000;

class WSConnection {
 public:
  // id = the connection's remote address; an empty queue, flags clear.
  explicit WSConnection(std::shared_ptr<::server::WebSocketConn> wsConn);
  // Stops and joins the reader if Start ran.
  ~WSConnection();
  WSConnection(const WSConnection&) = delete;
  WSConnection& operator=(const WSConnection&) = delete;

  // Once: keeps evsw, starts the reader on a thread of its own and runs the writer on the
  // calling thread until the connection has ended (the reader is joined too).
  void Start(std::shared_ptr<events::EventSwitch> evsw);
  // Once: removes the listener from every event of the switch, gives the stop signal and
  // closes the socket (a writer blocked on a client that does not read is released).
  void Stop();
  // The push: queues res if there is room (the count of lost pushes goes back to 0), else
  // drops it and counts it; never waits. Dropped as well once the connection is stopped.
  bool safeWrite(types::WSResponse res);

  const std::string& ID() const { return id_; }
  uint64_t FailedSends() const { return failedSends_.load(); }

 private:
  void read();
  void write();
  void handle(const std::string& msg);

  const std::string id_;
  const std::shared_ptr<::server::WebSocketConn> wsConn_;
  common::Channel<types::WSResponse> writeChan_{kWSWriteChanCapacity};
  common::Channel<common::Empty> quitChan_;
  std::atomic<uint64_t> failedSends_{0};
  std::atomic<uint32_t> started_{0};
  std::atomic<uint32_t> stopped_{0};
  std::shared_ptr<events::EventSwitch> evsw_;
  std::thread reader_;
  std::set<std::string> subscribed_;  // the reader's own record of its subscriptions
};

class WebsocketManager : public std::enable_shared_from_this<WebsocketManager> {
 public:
  explicit WebsocketManager(std::shared_ptr<events::EventSwitch> evsw);

  // Upgrades the request (every origin accepted) and runs the connection on the upgrade's
  // thread. A failed upgrade is answered 400 and logged ("Failed to upgrade to websocket
  // connection").
  void websocketHandler(ResponseWriter& w, const ::server::Request& r);

  size_t OpenConnections() const { return open_.load(); }

 private:
  ::server::UpgradeOptions opts_;
  std::shared_ptr<events::EventSwitch> evsw_;
  std::atomic<size_t> open_{0};
};

std::shared_ptr<WebsocketManager> NewWebsocketManager(std::shared_ptr<events::EventSwitch> evsw);

// Registers a new manager's handler at "/events"; returns the manager.
std::shared_ptr<WebsocketManager> RegisterEventsHandler(ServeMux& mux,
                                                        std::shared_ptr<events::EventSwitch> evsw);

}  // namespace rpc::server
