/*
 * Routes a request to the handler registered for its exact path or to the catch-all, and, when a
 * connection is taken over as a WebSocket, runs the take-over hook after the handler's own
 * function.
 */
#include "engine/rpc/server/writer.h"

#include <utility>

namespace rpc::server {

common::Error ResponseWriterWrapper::Upgrade(const ::server::UpgradeOptions& opts,
                                             ::server::UpgradeHandler run) {
  // The hook is copied into the closure, so one set after this call does not reach this
  // connection, and the closure needs nothing from the wrapper when it runs.
  common::Error err = w_.Upgrade(opts, [run = std::move(run), done = takeoverDone_](
                                           std::shared_ptr<::server::WebSocketConn> conn) {
    run(std::move(conn));
    if (done) done();
  });
  if (!err) tookOver_ = true;
  return err;
}

void ServeMux::Handle(const std::string& pattern, Handler h) {
  if (pattern.empty() || pattern[0] != '/') {
    throw common::Panic("rpc/server: invalid pattern \"" + pattern + "\"");
  }
  if (pattern == "/") {
    if (catchAll_) throw common::Panic("rpc/server: multiple registrations for /");
    catchAll_ = std::move(h);
    return;
  }
  // emplace leaves an existing entry alone, so the first handler stays registered when a repeat
  // throws.
  if (!exact_.emplace(pattern, std::move(h)).second) {
    throw common::Panic("rpc/server: multiple registrations for " + pattern);
  }
}

void ServeMux::ServeHTTP(ResponseWriter& w, const ::server::Request& r) const {
  if (auto it = exact_.find(r.path); it != exact_.end()) {
    it->second(w, r);
    return;
  }
  if (catchAll_) {
    catchAll_(w, r);
    return;
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

}  // namespace rpc::server
