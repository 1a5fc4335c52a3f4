/*
 * Runs the HTTP server with its middleware and the API servers, and carries a stop through to the
 * listeners. Start installs the layers, lets each API server add its routes, opens the port and
 * starts three threads. A request on stopChan_ makes stopRequestRoutine stop the HTTP server;
 * serveRoutine then shuts the API servers down and closes shutDownDone_, and stopEventRoutine
 * signals the listeners. Stop sends that request and waits for the signal. The listener lists are
 * guarded by listenMu_.
 */
#include "server/serve_process.h"

#include <cstdio>

#include "server/logging.h"
#include "server/throw_stack.h"

namespace server {

namespace {

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string clientAddress(const Request& r) {
  std::string_view real = trim(r.headers.Get("X-Real-Ip"));
  if (!real.empty()) return std::string(real);
  std::string_view fwd = r.headers.Get("X-Forwarded-For");
  std::string_view first = trim(fwd.substr(0, fwd.find(',')));
  if (!first.empty()) return std::string(first);
  return r.remoteAddr;
}

void recovered(Context& c, const char* what, const std::string& stack) {
  std::string text = common::Fmt("Panic recovery -> %s\n%s\n", what, stack.c_str());
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  // Drops what the handler had written before it threw, so no partial body goes out with the 500.
  // Headers already set stay.
  c.response.body.clear();
  c.AbortWithStatus(500);
}

// The status is a parameter because, while an exception passes through, the response does not hold
// the 500 yet.
void logRequest(const Context& c, const std::string& path, int status) {
  std::string msg = "[GIN] HTTP: " + clientAddress(c.request);
  std::string errors = join(c.Errors(), "; ");
  Log().Info(msg, "Code", static_cast<int64_t>(status), "Method", c.request.method, "path", path,
             "error", errors);
}

}  // namespace

// Catches only what is thrown inside its own Next, so it has to be the first layer added.
HandlerFunc Recovery() {
  return [](Context& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      // As e is a reference, &e is the address of the thrown object and not of a copy.
      recovered(c, e.what(), ThrowStackFor(&e));
    } catch (...) {
      recovered(c, "unknown exception", CurrentStack());
    }
  };
}

HandlerFunc logHandler() {
  return [](Context& c) {
    // Copied before the handlers run, so the log shows the path that came in even if one of them
    // changes the request.
    std::string path = c.request.path;
    try {
      c.Next();
    } catch (...) {
      // The recovery layer above answers 500; the request is still logged once.
      logRequest(c, path, 500);
      // Passes the same exception on to Recovery; swallowing it here would leave the request
      // without its 500.
      throw;
    }
    logRequest(c, path, c.response.status);
  };
}

// Joins the lists once; all copies of the returned handler share them through s. An absent list
// takes the default, while a list that is present but empty stays empty, and for methods and
// headers that means answering with what the request asked for.
HandlerFunc NewCORSMiddleware(const CORSConfig& cors) {
  struct Settings {
    std::string origins;  // joined by a blank
    bool credentials;
    std::string methods;
    std::string headers;
    std::string expose;
    uint64_t maxAge;
  };
  auto s = std::make_shared<Settings>();
  s->origins = join(cors.AllowOrigins.value_or(std::vector<std::string>{}), " ");
  s->credentials = cors.AllowCredentials;
  s->methods = join(cors.AllowMethods.value_or(
                        std::vector<std::string>{"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"}),
                    ",");
  s->headers = join(cors.AllowHeaders.value_or(std::vector<std::string>{
                        "Origin", "Accept", "Content-Type", "Authorization"}),
                    ",");
  s->expose = join(cors.ExposeHeaders.value_or(std::vector<std::string>{}), ",");
  s->maxAge = cors.MaxAge;
  return [s](Context& c) {
    const Headers& in = c.request.headers;
    Headers& out = c.response.headers;
    // With no origins configured, the request's own Origin is sent back.
    out.Set("Access-Control-Allow-Origin",
            s->origins.empty() ? std::string(in.Get("Origin")) : s->origins);
    if (s->credentials) out.Set("Access-Control-Allow-Credentials", "true");
    if (!s->expose.empty()) out.Set("Access-Control-Expose-Headers", s->expose);
    // Other methods go on to the next handler, as nothing has been aborted.
    if (c.request.method != "OPTIONS") return;
    std::string_view reqMethod = in.Get("Access-Control-Request-Method");
    std::string_view reqHeaders = in.Get("Access-Control-Request-Headers");
    if (!s->methods.empty()) {
      out.Set("Access-Control-Allow-Methods", s->methods);
    } else if (!reqMethod.empty()) {
      out.Set("Access-Control-Allow-Methods", std::string(reqMethod));
    }
    if (!s->headers.empty()) {
      out.Set("Access-Control-Allow-Headers", s->headers);
    } else if (!reqHeaders.empty()) {
      out.Set("Access-Control-Allow-Headers", std::string(reqHeaders));
    }
    if (s->maxAge > 0) {
      // Integer division by 1000000000: a MaxAge of 600000000000 is sent as "600", and a value
      // below the divisor as "0".
      out.Set("Access-Control-Max-Age", std::to_string(s->maxAge / 1000000000ULL));
    }
    c.response.body.clear();
    // Ends an OPTIONS request here for any path. Layers also run when no route matches, so no
    // OPTIONS route is needed.
    c.AbortWithStatus(200);
  };
}

ServeProcess::ServeProcess(std::optional<ServerConfig> config,
                           std::vector<std::shared_ptr<Server>> servers)
    : config_(config ? std::move(*config) : DefaultServerConfig()), servers_(std::move(servers)) {}

std::unique_ptr<ServeProcess> NewServeProcess(std::optional<ServerConfig> config,
                                              std::vector<std::shared_ptr<Server>> servers) {
  return std::make_unique<ServeProcess>(std::move(config), std::move(servers));
}

// Closing quit_ releases stopRequestRoutine if no stop was ever requested. The server must have
// stopped before the joins, since the other two threads wait for that, and srv_ goes last because
// the threads use it. After a failed Start there are no threads and the joins are skipped.
ServeProcess::~ServeProcess() {
  quit_.Close();
  if (srv_ && started_.load()) {
    srv_->Stop(killTime);
    srv_->Wait();
  }
  if (serveThread_.joinable()) serveThread_.join();
  if (stopRequestThread_.joinable()) stopRequestThread_.join();
  if (stopEventThread_.joinable()) stopEventThread_.join();
  srv_.reset();
}

common::Error ServeProcess::Start() {
  router_ = std::make_shared<Router>();
  InitLogger(config_);
  // The order matters: Recovery is outermost, so it also catches what the logging layer rethrows,
  // and logging wraps CORS, so answered OPTIONS requests are logged too.
  router_->Use(Recovery());
  router_->Use(logHandler());
  router_->Use(NewCORSMiddleware(config_.CORS));
  if (config_.Bind.Port == 0) return common::Error("0 is not a valid port.");
  HttpServerOptions opts = transport_;
  opts.address = config_.Bind.Address;
  opts.port = config_.Bind.Port;
  opts.tls = config_.TLS.TLS;
  opts.certPath = config_.TLS.CertPath;
  opts.keyPath = config_.TLS.KeyPath;
  opts.stopOnSignals = true;
  auto srv = std::make_unique<HttpServer>(router_, opts);
  // The routes are added before the port is opened and served, so the first request already finds
  // them.
  for (const auto& s : servers_) s->Start(config_, *router_);
  if (common::Error err = srv->Listen()) return err;
  // Set only after Listen succeeded, so Port() stays 0 when Start fails.
  srv_ = std::move(srv);
  started_.store(true);
  Log().Info("Server started.");
  {
    std::scoped_lock lock(listenMu_);
    // TrySend does not wait, so a listener that never reads cannot hold up the start.
    for (auto& ch : startListenChans_) ch->TrySend(common::Empty{});
  }
  srv_->Serve();
  serveThread_ = std::thread([this] { serveRoutine(); });
  stopRequestThread_ = std::thread([this] { stopRequestRoutine(); });
  stopEventThread_ = std::thread([this] { stopEventRoutine(); });
  return common::Error();
}

void ServeProcess::serveRoutine() {
  srv_->Wait();
  for (const auto& s : servers_) s->ShutDown();
  shutDownDone_.Close();
}

void ServeProcess::stopRequestRoutine() {
  // Select returns the index of the case that fired: 0 is quit_, the other is a stop request. One
  // request is taken and the thread ends.
  switch (common::Select({quit_.RecvCase(), stopChan_.RecvCase()})) {
    case 0:
      return;
    default:
      Log().Info("Close signal sent to server.");
      srv_->Stop(killTime);
  }
}

void ServeProcess::stopEventRoutine() {
  srv_->Done().Receive();
  // The API servers are shut down before anyone hears of the stop, so a listener that goes
  // on to stop the node finds no server still running.
  shutDownDone_.Receive();
  Log().Info("Server stop event fired. Good bye.");
  std::vector<std::shared_ptr<EventChannel>> ls;
  {
    std::scoped_lock lock(listenMu_);
    ls = stopListenChans_;
    // Set under the same lock as the copy above. A new listener is therefore either in the copy or
    // sees stopped_ in StopEventChannel, and cannot miss the event.
    stopped_.store(true);
  }
  for (auto& ch : ls) ch->TrySend(common::Empty{});
}

// Asks for a stop and waits until it is complete; a zero timeout waits without limit. ShutDown
// runs here and again in serveRoutine, so the API servers have to accept a second call.
common::Error ServeProcess::Stop(common::Clock::Duration timeout) {
  for (const auto& s : servers_) s->ShutDown();
  bool limited = timeout != common::Clock::Duration::zero();
  auto deadline = common::GetClock().Now() + timeout;
  // Registered before the request is sent, so the event cannot pass unheard in between.
  std::shared_ptr<EventChannel> l = StopEventChannel();
  // The request waits while an earlier one is still queued, but not once the process has
  // stopped: then nobody takes requests any more and the listener has its signal.
  common::Empty request;
  std::optional<common::Empty> heard;
  int got = limited
                ? common::SelectUntil({l->RecvCase(&heard), stopChan_.SendCase(&request)}, deadline)
                : common::Select({l->RecvCase(&heard), stopChan_.SendCase(&request)});
  // Index 0 means the stop event has already been heard, a negative result means the deadline
  // passed, and otherwise the request was queued and the event is still to come.
  if (got == 0) return common::Error();
  if (got < 0) return common::Error("Timeout when stopping server");
  if (!limited) {
    l->Receive();
    return common::Error();
  }
  // Uses the deadline computed at the start, so both waits together stay within the one timeout.
  if (!l->ReceiveUntil(deadline)) return common::Error("Timeout when stopping server");
  return common::Error();
}

std::shared_ptr<EventChannel> ServeProcess::StartEventChannel() {
  // Room for one event lets TrySend succeed although nobody is receiving yet.
  auto ch = std::make_shared<EventChannel>(1);
  std::scoped_lock lock(listenMu_);
  startListenChans_.push_back(ch);
  return ch;
}

std::shared_ptr<EventChannel> ServeProcess::StopEventChannel() {
  auto ch = std::make_shared<EventChannel>(1);
  std::scoped_lock lock(listenMu_);
  stopListenChans_.push_back(ch);
  // A listener that comes after the stop event hears of it at once.
  if (stopped_.load()) ch->TrySend(common::Empty{});
  return ch;
}

// 0 until Start has opened the port.
uint16_t ServeProcess::Port() const { return srv_ ? srv_->Port() : 0; }

}  // namespace server
