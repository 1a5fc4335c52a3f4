// JSON-RPC 2.0 over HTTP: one request record in the body of a POST to "json_rpc_endpoint",
// one response record in the answer, always with status 200 (only an error record that
// cannot be encoded gets 500). The service answers the 28 methods of the table and three of
// its own: "kelvodb.eventSubscribe", "kelvodb.eventUnsubscribe", "kelvodb.eventPoll".
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "kelvodb/event_subs.h"
#include "kelvodb/methods.h"
#include "rpc/rpc.h"
#include "server/serve_process.h"

namespace kelvodb {

class KelvoDbJsonService final : public server::HttpService {
 public:
  KelvoDbJsonService(std::shared_ptr<rpc::Codec> codec, std::shared_ptr<pipe::Pipe> pipe,
                     std::shared_ptr<EventSubscriptions> eventSubs);

  // Reads one request from the body (text after the first JSON value is ignored), checks
  // "jsonrpc", dispatches and writes the response record, encoded whole before it is set.
  void Process(server::Request& request, server::Response& response) override;

  HandlerResult EventSubscribe(const rpc::RPCRequest& req, const std::any& requester);
  // Ends the listener only; the buffer stays until the reaper drops it, and polls of it keep
  // answering until then. True for any id.
  HandlerResult EventUnsubscribe(const rpc::RPCRequest& req, const std::any& requester);
  HandlerResult EventPoll(const rpc::RPCRequest& req, const std::any& requester);

  // The number of methods answered (tests).
  size_t NumMethods() const { return defaultHandlers_.size(); }

 private:
  void writeError(const std::string& msg, const rpc::RPCId& id, int64_t code, server::Response& w);
  void writeResponse(const rpc::RPCId& id, const rpc::Value& result, server::Response& w);

  std::shared_ptr<rpc::Codec> codec_;
  std::shared_ptr<pipe::Pipe> pipe_;
  std::shared_ptr<EventSubscriptions> eventSubs_;
  MethodTable defaultHandlers_;
};

std::shared_ptr<KelvoDbJsonService> NewKelvoDbJsonService(
    std::shared_ptr<rpc::Codec> codec, std::shared_ptr<pipe::Pipe> pipe,
    std::shared_ptr<EventSubscriptions> eventSubs);

// Puts the service on POST "json_rpc_endpoint".
class JsonRpcServer final : public server::Server {
 public:
  explicit JsonRpcServer(std::shared_ptr<server::HttpService> service)
      : service_(std::move(service)) {}
  bool Running() override { return running_.load(); }
  // Clears the flag; the route stays until the process stops serving.
  void ShutDown() override { running_.store(false); }
  void Start(const server::ServerConfig& config, server::Router& router) override;

 private:
  std::shared_ptr<server::HttpService> service_;
  std::atomic<bool> running_{false};
};

}  // namespace kelvodb
