// Serving the engine RPC: the recovering and logging layer every request passes through, and
// the HTTP server on its own listener.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "engine/common/error.h"
#include "engine/rpc/server/writer.h"
#include "engine/rpc/types/types.h"

namespace server {
class HttpServer;
}

namespace rpc::server {

// For each request: sets the cross-origin headers ("Access-Control-Allow-Origin" = the
// request's "Origin", credentials "true", "X-Server-Time" exposed and set in whole Unix
// seconds), runs h, and turns an abort into an answer: a thrown rpc::types::RPCResponse is
// sent as it is, anything else is logged ("Panic in RPC HTTP handler") and answered 500 with
// "Internal Server Error: %v". Then logs "Served RPC HTTP response" at debug level; the URL of
// a route under "/unsafe/" without its query. A connection taken over as a WebSocket is
// logged when it ends.
Handler RecoverAndLogHandler(Handler h);

// The engine RPC's HTTP server: one listener, a serving thread that reports the end of
// serving ("RPC HTTP server stopped"), one thread per connection in the transport's pools.
// Limits: a body of at most 1 MiB (more is answered 413), a request arriving whole within
// 30 s, at most 1,000 open connections.
class HTTPListener {
 public:
  ~HTTPListener();  // Close
  HTTPListener(const HTTPListener&) = delete;
  HTTPListener& operator=(const HTTPListener&) = delete;

  // The bound address as "host:port".
  std::string Addr() const;
  uint16_t Port() const;
  // Stops serving: requests in progress get 100 ms, WebSocket connections are closed, every
  // thread of the server is joined. Idempotent.
  void Close();

 private:
  friend types::Result<std::shared_ptr<HTTPListener>> StartHTTPServer(const std::string&, Handler);
  HTTPListener() = default;

  std::string host_;
  std::unique_ptr<::server::HttpServer> srv_;
  std::thread serving_;
  std::atomic<bool> closed_{false};
};

// Logs "Starting RPC HTTP server on %v", listens on listenAddr ("host:port") and serves
// RecoverAndLogHandler(handler) in the background. When the address cannot be bound (or is no
// host:port), returns the error "Failed to listen to %v" and starts no thread.
types::Result<std::shared_ptr<HTTPListener>> StartHTTPServer(const std::string& listenAddr,
                                                             Handler handler);

}  // namespace rpc::server
