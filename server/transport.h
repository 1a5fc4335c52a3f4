// The HTTP server's shared state, for the two translation units that hold Boost code: the
// HTTP connections (http_server.cpp) and the taken-over WebSocket connections
// (websocket_conn.cpp). Nothing else includes this header.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/deadline_queue.h"
#include "server/http_server.h"
#include "server/worker_pool.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

using PlainStream = tcp::socket;
using TlsStream = asio::ssl::stream<tcp::socket>;
using BeastRequest = http::request<http::string_body>;

// A connection the server can be asked to wind down; every call posts to its strand.
class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Closes the connection when it waits for a request of which no byte has arrived.
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;
};

struct HttpServer::Core : std::enable_shared_from_this<HttpServer::Core> {
  Core(std::shared_ptr<const Router> r, HttpServerOptions o);

  void removeConn(uint64_t id);
  // Serving has ended once the server is stopping, the acceptor is closed, and no
  // connection or handler is left. Closes done then. REQUIRES: mu held.
  void checkDoneLocked();
  void handlerStarted();
  void handlerFinished();
  void forceCloseAll();

  std::shared_ptr<const Router> router;
  HttpServerOptions opts;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::strand<asio::io_context::executor_type> acceptStrand;
  tcp::acceptor acceptor;
  std::optional<asio::ssl::context> ssl;
  std::optional<asio::signal_set> signals;
  DeadlineQueue deadlines;
  WorkerPool workers;
  std::vector<std::thread> ioThreads;

  std::atomic<bool> stopping{false};
  mutable std::mutex mu;  // guards what follows
  std::condition_variable wsCv;
  uint64_t nextId = 1;
  std::unordered_map<uint64_t, std::weak_ptr<ConnBase>> conns;
  size_t handlers = 0;
  bool accepting = false;
  bool done = false;
  std::unordered_map<uint64_t, std::weak_ptr<WebSocketConn>> wsConns;
  size_t wsRunning = 0;  // upgrade handlers still running
  common::Channel<common::Empty> doneCh;
};

// Takes s over as a WebSocket: answers the handshake for req and starts run on a thread of
// its own. Called on the connection's strand. Defined in websocket_conn.cpp.
template <class Stream>
void StartWebSocket(std::shared_ptr<HttpServer::Core> core, Stream&& s, BeastRequest req,
                    std::string remote, UpgradeOptions opts, UpgradeHandler run);

}  // namespace server
