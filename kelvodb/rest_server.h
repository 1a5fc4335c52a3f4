// The REST resources of the client API: plain GETs for reading, POST bodies for calls,
// transactions and polled event subscriptions, DELETE for ending one. Each route is a short
// chain of middlewares that check path parameters or parse the query string and leave the
// parsed values in the request's context values, then a handler that calls one operation of
// the pipe and writes the result record with the codec.
//
// Errors are answered by status alone: 400 with an empty body for malformed path parameters
// (the error is attached to the request for the access log) and with the parser's text for
// a malformed "q"; 500 with an empty body for undecodable bodies and failures in the node.
#pragma once

#include <atomic>
#include <memory>

#include "kelvodb/event_subs.h"
#include "kelvodb/pipe/pipe.h"
#include "rpc/rpc.h"
#include "server/serve_process.h"

namespace kelvodb {

// The middlewares; each ends the request on a malformed input.
// "filters": the parsed "q", set only when "q" is not empty.
void parseQuery(server::Context& c);
// "addrBts": the 20 bytes of ":address", which must be 40 hex digits.
void addressParam(server::Context& c);
// "keyBts": ":key" decoded from hex (either case, any even length).
void keyParam(server::Context& c);
// "height": ":height" as an unsigned integer; refused when not a signed decimal integer of
// 64 bits or when negative ("Negative number used as height.").
void heightParam(server::Context& c);
// "address": ":address" unchanged.
void peerAddressParam(server::Context& c);

class RestServer final : public server::Server {
 public:
  // REQUIRES: none is null.
  RestServer(std::shared_ptr<rpc::Codec> codec, std::shared_ptr<pipe::Pipe> pipe,
             std::shared_ptr<EventSubscriptions> eventSubs);

  bool Running() override { return running_.load(); }
  // Clears the flag; the routes stay until the process stops serving.
  void ShutDown() override { running_.store(false); }
  // Registers the 30 routes on the router's root.
  void Start(const server::ServerConfig& config, server::Router& router) override;

 private:
  std::shared_ptr<rpc::Codec> codec_;
  std::shared_ptr<pipe::Pipe> pipe_;
  std::shared_ptr<EventSubscriptions> eventSubs_;
  std::atomic<bool> running_{false};
};

std::shared_ptr<RestServer> NewRestServer(std::shared_ptr<rpc::Codec> codec,
                                          std::shared_ptr<pipe::Pipe> pipe,
                                          std::shared_ptr<EventSubscriptions> eventSubs);

}  // namespace kelvodb
