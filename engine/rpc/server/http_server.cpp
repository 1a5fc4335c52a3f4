/*
 * Runs an RPC handler behind its own HTTP listener. The transport's router sends each request
 * through a ContextWriter into the handler wrapped by RecoverAndLogHandler, which turns exceptions
 * into answers and logs the outcome. StartHTTPServer builds the listener in a fixed order: parse
 * the address, bind, serve, then start the thread that waits for the end of serving. Close undoes
 * this in the order stop, join, destroy, because that thread uses the server through a raw
 * pointer.
 */
#include "engine/rpc/server/http_server.h"

#include <chrono>
#include <exception>
#include <utility>

#include "engine/common/clock.h"
#include "engine/common/time.h"
#include "engine/rpc/server/handlers.h"
#include "engine/rpc/server/log.h"
#include "server/http_server.h"
#include "server/throw_stack.h"

namespace rpc::server {

namespace {

// The request's URL as the log shows it: under "/unsafe/" the query (which can carry private
// keys) is left out.
std::string loggedURL(const ::server::Request& r) {
  // rfind with position 0 tests only for the prefix. A target without "?" is kept whole, as substr
  // then gets npos.
  if (r.path.rfind("/unsafe/", 0) == 0) return r.target.substr(0, r.target.find('?'));
  return r.target;
}

// Holds its own copies of the request's texts, so it can be emitted after the handler has
// returned.
struct requestLog {
  std::string method;
  std::string url;
  std::string remoteAddr;
  common::Clock::TimePoint start;

  void emit(int status) const {
    // Whole milliseconds, rounded toward zero: 1,999,999 ns is logged as 1.
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::nanoseconds>(common::GetClock().Now() - start)
            .count() /
        1000000;
    Log().Debug("Served RPC HTTP response", "method", method, "url", url, "status", status,
                "duration", ms, "remoteAddr", remoteAddr);
  }
};

// Splits "host:port" ("[v6]:port") into its parts; false unless the port is a decimal number
// below 65536.
bool splitHostPort(const std::string& addr, std::string& host, uint16_t& port) {
  std::string portText;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    // The size test comes before the index, so "[::1]" is refused without reading past its end.
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return false;
    }
    host = addr.substr(1, close - 1);
    portText = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    // More than one colon without brackets is refused, since "::1:80" does not show where the host
    // ends.
    if (colon == std::string::npos || addr.find(':') != colon) return false;
    // The host may be empty: ":8080" gives "" and 8080.
    host = addr.substr(0, colon);
    portText = addr.substr(colon + 1);
  }
  // At most five digits keep p at or below 99999, so the sum cannot overflow before the range
  // check.
  if (portText.empty() || portText.size() > 5) return false;
  uint32_t p = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + static_cast<uint32_t>(c - '0');
  }
  if (p > 65535) return false;
  port = static_cast<uint16_t>(p);
  return true;
}

}  // namespace

Handler RecoverAndLogHandler(Handler h) {
  return [h = std::move(h)](ResponseWriter& w, const ::server::Request& r) {
    ResponseWriterWrapper rww(w);
    // Shared with the takeover callback, which can run after this handler has returned.
    auto entry = std::make_shared<requestLog>(
        requestLog{r.method, loggedURL(r), r.remoteAddr, common::GetClock().Now()});
    // A taken-over connection keeps the request open for its whole life: it is logged when
    // it ends, with the status of the upgrade.
    rww.SetTakeoverDone([entry] { entry->emit(200); });

    rww.Header().Set("Access-Control-Allow-Origin", std::string(r.headers.Get("Origin")));
    rww.Header().Set("Access-Control-Allow-Credentials", "true");
    rww.Header().Set("Access-Control-Expose-Headers", "X-Server-Time");
    rww.Header().Set("X-Server-Time", std::to_string(common::Time::Now().sec));

    // Logs the abort, then replaces the answer with a 500. ResetBody runs first because h may have
    // written part of a body before it threw.
    auto internalError = [&](const std::string& what, const std::string& stack) {
      Log().Error("Panic in RPC HTTP handler", "error", what, "stack", stack);
      rww.ResetBody();
      rww.Header().Set("Content-Type", "application/json");
      rww.WriteHeader(500);
      binary::JSONWriter jw;
      types::NewRPCResponse(nullptr, "Internal Server Error: " + what).WriteJSON(jw);
      rww.Write(jw.out);
    };
    try {
      // h gets the wrapper, not w, so that the status and any takeover are known here afterwards.
      h(rww, r);
    } catch (const types::RPCResponse& res) {
      rww.ResetBody();
      WriteRPCResponse(rww, res);
    } catch (const std::exception& e) {
      internalError(e.what(), ::server::ThrowStackFor(&e));
    } catch (...) {
      internalError("unknown abort", ::server::CurrentStack());
    }
    // The takeover callback emits the entry for such a connection; going on would log it twice.
    if (rww.TookOver()) return;
    // -1 means that no status was set, which HTTP servers answer as 200.
    if (rww.Status == -1) rww.Status = 200;
    entry->emit(rww.Status);
  };
}

HTTPListener::~HTTPListener() { Close(); }

std::string HTTPListener::Addr() const {
  // Puts back the brackets splitHostPort removed: "::1" and port 80 give "[::1]:80".
  if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + std::to_string(Port());
  return host_ + ":" + std::to_string(Port());
}

// Asks the server, so a listener started on port 0 reports the port it was bound to; after Close
// it is 0.
uint16_t HTTPListener::Port() const { return srv_ ? srv_->Port() : 0; }

void HTTPListener::Close() {
  // The first caller does the work; a later or concurrent one returns at once, possibly before the
  // shutdown is complete.
  if (closed_.exchange(true)) return;
  if (srv_) srv_->Stop(std::chrono::milliseconds(100));
  // Stop must come first: this thread waits on the server's Done channel and would otherwise never
  // end. It must be joined before srv_ is reset.
  if (serving_.joinable()) serving_.join();
  srv_.reset();  // closes taken-over connections and joins their threads
}

types::Result<std::shared_ptr<HTTPListener>> StartHTTPServer(const std::string& listenAddr,
                                                             Handler handler) {
  Log().Info("Starting RPC HTTP server on " + listenAddr);
  // One error for both a malformed address and a failed bind; the cause from Listen is not passed
  // on.
  const common::Error failed("Failed to listen to " + listenAddr);
  ::server::HttpServerOptions opts;
  if (!splitHostPort(listenAddr, opts.address, opts.port)) return {nullptr, failed};
  opts.maxBodyBytes = 1 << 20;
  opts.requestTimeout = std::chrono::seconds(30);
  opts.maxConnections = 1000;

  auto router = std::make_shared<::server::Router>();
  Handler served = RecoverAndLogHandler(std::move(handler));
  // Every method and every path: the engine's own multiplexer routes.
  for (const char* method :
       {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS", "CONNECT", "TRACE"}) {
    router->Handle(method, "/*path", {[served](::server::Context& c) {
                     ContextWriter w(c);
                     served(w, c.request);
                   }});
  }
  // Uses new because the constructor is private: this function is a friend, std::make_shared is
  // not.
  std::shared_ptr<HTTPListener> l(new HTTPListener());
  l->host_ = opts.address;
  l->srv_ = std::make_unique<::server::HttpServer>(std::move(router), opts);
  if (common::Error err = l->srv_->Listen()) {
    l->srv_.reset();
    // Nothing is left to stop, so the destructor's Close returns immediately.
    l->closed_ = true;
    return {nullptr, failed};
  }
  l->srv_->Serve();
  ::server::HttpServer* srv = l->srv_.get();
  l->serving_ = std::thread([srv] {
    srv->Done().Receive();
    // Also logged after an ordinary Close, not only when serving ends unexpectedly.
    Log().Crit("RPC HTTP server stopped", "result", common::Error("the listener was closed"));
  });
  return {std::move(l), common::Error()};
}

}  // namespace rpc::server
