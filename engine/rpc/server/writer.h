// The engine RPC's side of an HTTP exchange: the response writer handed to its handlers, the
// wrapper that records the status for the request log, and the request multiplexer.
//
// Handlers fill an answer in memory through a ResponseWriter; the transport (server/) sends
// it once the handler has returned. A handler may instead take the connection over as a
// WebSocket (Upgrade), which the transport does after the handler returns.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "engine/common/error.h"
#include "server/http_server.h"

namespace rpc::server {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The answer's header fields; changes after the answer is sent have no effect.
  virtual ::server::Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  // Appends to the body; the status is 200 unless WriteHeader set another.
  virtual void Write(std::string_view data) = 0;
  // Forgets the body written so far (an abort's answer replaces a half-written one).
  virtual void ResetBody() = 0;
  // Asks to take the connection over as a WebSocket once the handler returns; run then gets
  // the connection on a thread of its own. The error says why the request is no valid
  // upgrade; nothing is taken over then and the handler answers the request.
  virtual common::Error Upgrade(const ::server::UpgradeOptions& opts,
                                ::server::UpgradeHandler run) = 0;
};

using Handler = std::function<void(ResponseWriter& w, const ::server::Request& r)>;

// The writer over one request of the transport.
class ContextWriter final : public ResponseWriter {
 public:
  explicit ContextWriter(::server::Context& c) : c_(c) {}
  ::server::Headers& Header() override { return c_.response.headers; }
  void WriteHeader(int status) override { c_.response.status = status; }
  void Write(std::string_view data) override { c_.response.Write(data); }
  void ResetBody() override { c_.response.body.clear(); }
  common::Error Upgrade(const ::server::UpgradeOptions& opts,
                        ::server::UpgradeHandler run) override {
    return c_.Upgrade(opts, std::move(run));
  }

 private:
  ::server::Context& c_;
};

// Passes everything to the wrapped writer and keeps the last status written, -1 until one
// is. A connection taken over through it calls the take-over hook when run returns.
class ResponseWriterWrapper final : public ResponseWriter {
 public:
  explicit ResponseWriterWrapper(ResponseWriter& w) : w_(w) {}

  int Status = -1;

  ::server::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    Status = status;
    w_.WriteHeader(status);
  }
  void Write(std::string_view data) override { w_.Write(data); }
  void ResetBody() override { w_.ResetBody(); }
  common::Error Upgrade(const ::server::UpgradeOptions& opts,
                        ::server::UpgradeHandler run) override;

  // Called on the connection's thread once the taken-over connection's run has returned.
  // REQUIRES: set before the handler runs.
  void SetTakeoverDone(std::function<void()> done) { takeoverDone_ = std::move(done); }
  // Whether the handler asked for a take-over that the request allows.
  bool TookOver() const { return tookOver_; }

 private:
  ResponseWriter& w_;
  std::function<void()> takeoverDone_;
  bool tookOver_ = false;
};

// Routes by the request's (decoded) path: a pattern other than "/" matches exactly that
// path; "/" takes every path nothing else matched. Filled before serving, then only read.
class ServeMux {
 public:
  // Throws common::Panic for a pattern that is empty, does not begin with "/" or is taken.
  void Handle(const std::string& pattern, Handler h);
  // The matching handler's answer, or 404 "404 page not found" when nothing matches.
  void ServeHTTP(ResponseWriter& w, const ::server::Request& r) const;

 private:
  std::map<std::string, Handler, std::less<>> exact_;
  Handler catchAll_;
};

}  // namespace rpc::server
