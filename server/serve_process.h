// The HTTP server process of the client API: one router on one listening socket (plain or
// TLS) carrying every API server. Each request passes three layers before its route: panic
// recovery, the access log and the cross-origin layer. The process stops on SIGINT or
// SIGTERM (requests in progress finish without a time limit) or on a stop request (they get
// killTime), and signals registered listeners when it has started and when it has stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/common/channel.h"
#include "engine/common/clock.h"
#include "engine/common/error.h"
#include "server/http_server.h"
#include "server/server_config.h"

namespace server {

// What every API server on the process implements.
class Server {
 public:
  virtual ~Server() = default;
  // Whether the server was started and not shut down.
  virtual bool Running() = 0;
  // Called once, when serving ends.
  virtual void ShutDown() = 0;
  // Registers the server's routes; called once, before the process listens. A route the
  // router refuses throws common::Panic, which ends start-up.
  virtual void Start(const ServerConfig& config, Router& router) = 0;
};

// A service that answers one HTTP request.
class HttpService {
 public:
  virtual ~HttpService() = default;
  virtual void Process(Request& request, Response& response) = 0;
};

// The time open connections get when the process is stopped through its stop request.
inline constexpr std::chrono::milliseconds killTime{100};

// A listener queue: capacity 1, receives exactly one empty signal.
using EventChannel = common::Channel<common::Empty>;

class ServeProcess {
 public:
  // Uses DefaultServerConfig() when config is empty. Nothing is started.
  ServeProcess(std::optional<ServerConfig> config, std::vector<std::shared_ptr<Server>> servers);
  // Stops the process when it is still serving and joins its threads.
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  // Sets up logging (InitLogger), builds the router with its three layers, refuses port 0
  // ("0 is not a valid port."), starts every API server in order, listens (TLS when
  // configured) and serves in the background. Returns once the process listens; an error
  // means nothing is served. REQUIRES: called once.
  common::Error Start();

  // Shuts the API servers down, asks the process to stop and waits for its stop event; with
  // a timeout other than 0, at most that long ("Timeout when stopping server"; the stop goes
  // on in the background).
  common::Error Stop(common::Clock::Duration timeout);

  // A queue signalled once the process has started (only for queues made before Start).
  std::shared_ptr<EventChannel> StartEventChannel();
  // A queue signalled once the process has stopped.
  std::shared_ptr<EventChannel> StopEventChannel();

  const ServerConfig& Config() const { return config_; }
  // Limits and thread counts of the transport; address, port and TLS come from the
  // configuration. REQUIRES: changed before Start only.
  HttpServerOptions& TransportOptions() { return transport_; }
  // The port the process listens on. REQUIRES: Start succeeded.
  uint16_t Port() const;

 private:
  void serveRoutine();
  void stopRequestRoutine();
  void stopEventRoutine();
  void signalListeners(std::vector<std::shared_ptr<EventChannel>>& listeners);

  ServerConfig config_;
  std::vector<std::shared_ptr<Server>> servers_;
  common::Channel<common::Empty> stopChan_{1};
  std::mutex listenMu_;  // guards both listener lists
  std::vector<std::shared_ptr<EventChannel>> startListenChans_;
  std::vector<std::shared_ptr<EventChannel>> stopListenChans_;
  HttpServerOptions transport_;
  std::shared_ptr<Router> router_;
  std::unique_ptr<HttpServer> srv_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  common::Channel<common::Empty> quit_;          // closed by the destructor
  common::Channel<common::Empty> shutDownDone_;  // closed once the API servers are shut down
  std::thread serveThread_;
  std::thread stopRequestThread_;
  std::thread stopEventThread_;
};

// server.NewServeProcess.
std::unique_ptr<ServeProcess> NewServeProcess(std::optional<ServerConfig> config,
                                              std::vector<std::shared_ptr<Server>> servers);

// The recovery layer: a handler further down that throws gets status 500 and an empty body,
// and "Panic recovery -> <what>\n<stack at the throw>\n" is written to standard output.
HandlerFunc Recovery();

// The access-log layer: after the rest of the chain, logs at info level "[GIN] HTTP: "
// followed by the client's address ("X-Real-Ip", else the first "X-Forwarded-For" entry,
// else the connection's address) with "Code", "Method", "path" and "error".
HandlerFunc logHandler();

// The cross-origin layer over the CORS section; lists that are not set take their
// defaults when the layer is made. Answers every OPTIONS request itself (200, empty body).
HandlerFunc NewCORSMiddleware(const CORSConfig& cors);

}  // namespace server
