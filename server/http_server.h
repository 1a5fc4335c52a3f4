// HTTP/1.1 serving for the client API and the profiling pages.
//
// A Router maps (method, path pattern) to a chain of handlers, with layers that run before
// every route; an HttpServer runs a router on one listening socket, plain or TLS. No Boost
// type appears here: the transport lives in a few translation units of its own.
//
// Threads: a small pool does the socket I/O; handlers run on a bounded pool of worker threads
// (they may wait on node locks), one request per connection at a time. A handler fills a
// Response in memory; the server encodes it whole into a buffer before it sends a byte.
//
// Limits on what a client can make the server hold: a body over maxBodyBytes is answered 413
// and the connection closes; a request (TLS handshake included on a new connection) must
// arrive whole within requestTimeout of the moment the server starts reading it, or the
// connection is closed; beyond maxConnections open connections, new ones are closed at once.
// Timeouts run on common::GetClock(), so a fake clock drives them in tests.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/channel.h"
#include "engine/common/clock.h"
#include "engine/common/error.h"

namespace server {

// One header field as received or to be sent.
struct Header {
  std::string name;
  std::string value;
};

// Header fields in order; names compare without regard to case.
class Headers {
 public:
  // The first value of name, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field called name by one field.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<Header>& All() const { return fields_; }
  void Clear() { fields_.clear(); }

 private:
  std::vector<Header> fields_;
};

struct Request {
  std::string method;     // as sent: "GET", "POST", "OPTIONS", ...
  std::string target;     // as sent: path and query
  std::string path;       // the target's path, percent-decoded
  std::string rawQuery;   // what follows '?', undecoded
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::string body;
  std::string remoteAddr;  // the peer as "host:port" ("[v6]:port")
  bool tls = false;

  // The first value of the query parameter name after form decoding ("+" is a blank,
  // %XX a byte), or "" when absent.
  std::string Query(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  void Write(std::string_view s) { body.append(s); }
};

// Message kinds, numbered by their RFC 6455 opcodes.
enum class MessageType : int { Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// A WebSocket connection taken over from the HTTP server. Blocking calls, meant for one
// reading thread and any number of writing threads (writes are serialised).
class WebSocketConn {
 public:
  using TimePoint = common::Clock::TimePoint;
  virtual ~WebSocketConn() = default;

  // Blocks until one whole data message (Text or Binary) arrives; pings are answered and
  // pongs reported to the pong handler without surfacing here. Fails when the peer closes,
  // the read deadline passes, the message exceeds the read limit or Close was called; the
  // connection is unusable afterwards.
  virtual common::Error ReadMessage(MessageType& type, std::string& out) = 0;
  // The largest message ReadMessage accepts, in bytes.
  virtual void SetReadLimit(size_t bytes) = 0;
  // Once t (on common::GetClock()) has passed, a pending or later read fails and the
  // connection is closed. TimePoint{} clears the deadline.
  virtual void SetReadDeadline(TimePoint t) = 0;
  // f runs on the connection's I/O thread for every pong received. REQUIRES: f neither
  // blocks nor calls ReadMessage or WriteMessage.
  virtual void SetPongHandler(std::function<void()> f) = 0;
  // Sends one Text, Binary or Ping message (data is the payload); blocks until written.
  virtual common::Error WriteMessage(MessageType type, std::string_view data) = 0;
  // Writes not finished by t fail and close the connection; TimePoint{} clears it.
  virtual void SetWriteDeadline(TimePoint t) = 0;
  // Closes the connection without a close message; pending and later calls fail.
  // Idempotent.
  virtual void Close() = 0;
  virtual std::string RemoteAddr() const = 0;
};

struct UpgradeOptions {
  size_t readBufferSize = 1024;
  size_t writeBufferSize = 1024;
  // Whether to accept the request's origin; empty accepts every origin.
  std::function<bool(const Request&)> checkOrigin;
};

// Runs on a thread of its own once the handshake has been sent. The connection then no
// longer belongs to the HTTP server: it does not hold up the server's stop.
using UpgradeHandler = std::function<void(std::shared_ptr<WebSocketConn>)>;

class Context;
using HandlerFunc = std::function<void(Context&)>;

// What one request's chain of handlers shares: the request, the response being built, the
// matched route's path parameters, per-request values and attached errors.
class Context {
 public:
  Request request;
  Response response;

  // Runs the rest of the chain, so a layer sees the outcome when Next returns. A handler
  // that does not call it lets the chain go on after it returns (unless it aborted).
  void Next();
  // Later handlers of the chain do not run.
  void Abort() { aborted_ = true; }
  void AbortWithStatus(int status) {
    response.status = status;
    aborted_ = true;
  }
  bool IsAborted() const { return aborted_; }

  // The path parameter ":name" (or "*name") of the matched route, or "".
  std::string_view Param(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Params() const { return params_; }

  // Values that a route's middlewares leave for its handler.
  void Set(std::string key, std::any value);
  // The value stored under key, or null.
  const std::any* Get(std::string_view key) const;
  template <class T>
  const T* GetAs(std::string_view key) const {
    const std::any* v = Get(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

  // Attaches an error to the request; the access-log line carries them.
  void Error(std::string text) { errors_.push_back(std::move(text)); }
  const std::vector<std::string>& Errors() const { return errors_; }

  // Asks to take the connection over as a WebSocket when the chain has returned: instead of
  // the response, the handshake answer is sent and run is started. Returns why the request
  // is not a valid upgrade (nothing is then taken over; the handler answers it).
  common::Error Upgrade(const UpgradeOptions& opts, UpgradeHandler run);
  bool Upgrading() const { return static_cast<bool>(upgrade_); }

 private:
  friend class Router;
  friend struct ContextAccess;

  const std::vector<HandlerFunc>* chain_ = nullptr;
  size_t next_ = 0;
  bool aborted_ = false;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::pair<std::string, std::any>> values_;
  std::vector<std::string> errors_;
  UpgradeOptions upgradeOpts_;
  UpgradeHandler upgrade_;
};

// Routes requests by method and path. Patterns are absolute paths whose segments are either
// literal, ":name" (one non-empty segment) or, as the last one, "*name" (the rest of the
// path, possibly empty). Where several routes match, a literal segment beats a parameter and
// a parameter beats "*". Registration happens before serving; Serve may then run on many
// threads at once.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A layer that runs, in the order of Use, before every route and also when no route
  // matches (the chain then ends in the 404 answer).
  void Use(HandlerFunc layer);

  // Registers chain for method on pattern. Throws common::Panic when the pattern does not
  // begin with "/", is malformed, or the same method already has the same pattern.
  void Handle(const std::string& method, const std::string& pattern,
              std::vector<HandlerFunc> chain);
  void GET(const std::string& pattern, std::vector<HandlerFunc> chain) {
    Handle("GET", pattern, std::move(chain));
  }
  void POST(const std::string& pattern, std::vector<HandlerFunc> chain) {
    Handle("POST", pattern, std::move(chain));
  }
  void PUT(const std::string& pattern, std::vector<HandlerFunc> chain) {
    Handle("PUT", pattern, std::move(chain));
  }
  void DELETE(const std::string& pattern, std::vector<HandlerFunc> chain) {
    Handle("DELETE", pattern, std::move(chain));
  }

  // Runs the layers and then the matching route for c.request, or the router's own answer
  // (status 404, "404 page not found") when none matches.
  void Serve(Context& c) const;
  // Runs the layers and then last (in place of any route) for c.request: how the server
  // answers a request it refused before routing, such as one whose body is too large.
  void ServeLayers(Context& c, HandlerFunc last) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct HttpServerOptions {
  std::string address;   // a host name or IP; empty: all interfaces
  uint16_t port = 0;     // 0 takes a free port (see HttpServer::Port)
  bool tls = false;      // TLS offering only the application protocol "http/1.1"
  std::string certPath;  // PEM certificate (chain)
  std::string keyPath;   // PEM private key
  size_t maxBodyBytes = 1 << 20;
  size_t maxHeaderBytes = 64 << 10;
  common::Clock::Duration requestTimeout = std::chrono::seconds(30);
  size_t maxConnections = 1000;
  int ioThreads = 2;
  int workerThreads = 16;
  // SIGINT and SIGTERM stop the server by themselves, giving requests in progress as much
  // time as they need.
  bool stopOnSignals = false;
};

class HttpServer {
 public:
  HttpServer(std::shared_ptr<const Router> router, HttpServerOptions opts);
  // Stops at once when still serving, closes taken-over WebSocket connections and joins
  // every thread of the server (their handlers included).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Loads the certificate and key (when tls), then opens the listening socket. Returns the
  // load or listen error. REQUIRES: called once.
  common::Error Listen();
  // Starts accepting and serving on background threads; returns at once.
  // REQUIRES: Listen succeeded; called once.
  void Serve();
  // The port the server listens on. REQUIRES: Listen succeeded.
  uint16_t Port() const;

  // Stops accepting new connections, switches keep-alive off and closes idle connections.
  // Requests in progress get grace to finish (0: as long as they need); connections still
  // open after it are closed. Returns at once; later calls do nothing.
  void Stop(common::Clock::Duration grace);
  // Blocks until serving has ended: the server was stopped, every connection is done and no
  // handler is running.
  void Wait();
  // Closed once serving has ended.
  common::Channel<common::Empty>& Done();

  // Connections open now, taken-over WebSocket connections not included.
  size_t OpenConnections() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace server
