// The API over a test node: a pipe, the codec, polled subscriptions and the HTTP JSON-RPC
// service, called without sockets.
#pragma once

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kelvodb/codec.h"
#include "kelvodb/event_subs.h"
#include "kelvodb/json_service.h"
#include "kelvodb/pipe/pipe_test_util.h"

namespace kelvodb::testing {

// The methods both transports serve besides the subscriptions, in the table's order.
inline const std::vector<std::string> kMethodNames = {
    "kelvodb.getAccounts",
    "kelvodb.getAccount",
    "kelvodb.getStorage",
    "kelvodb.getStorageAt",
    "kelvodb.genPrivAccount",
    "kelvodb.genPrivAccountFromKey",
    "kelvodb.getBlockchainInfo",
    "kelvodb.getGenesisHash",
    "kelvodb.getLatestBlockHeight",
    "kelvodb.getLatestBlock",
    "kelvodb.getBlocks",
    "kelvodb.getBlock",
    "kelvodb.getConsensusState",
    "kelvodb.getValidators",
    "kelvodb.getNetworkInfo",
    "kelvodb.getClientVersion",
    "kelvodb.getMoniker",
    "kelvodb.getChainId",
    "kelvodb.isListening",
    "kelvodb.getListeners",
    "kelvodb.getPeers",
    "kelvodb.getPeer",
    "kelvodb.call",
    "kelvodb.callCode",
    "kelvodb.broadcastTx",
    "kelvodb.getUnconfirmedTxs",
    "kelvodb.signTx",
    "kelvodb.transact",
};

// Captures what the API writes as trace lines while it lives.
class TraceCapture {
 public:
  TraceCapture() : f_(std::tmpfile()) { SetTraceOutput(f_); }
  ~TraceCapture() {
    SetTraceOutput(nullptr);
    std::fclose(f_);
  }
  std::string Text() {
    std::fflush(f_);
    std::string out;
    std::rewind(f_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  FILE* f_;
};

struct Api {
  Api()
      : pipe(pipe::NewPipe(node.Parts())),
        codec(NewTCodec()),
        subs(NewEventSubscriptions(pipe)),
        service(NewKelvoDbJsonService(codec, pipe, subs)) {}

  // POSTs body to the service; the status and the parsed answer.
  struct Answer {
    int status = 0;
    std::string body;
    nlohmann::json json;
  };
  Answer Post(const std::string& body) {
    server::Request req;
    req.method = "POST";
    req.path = "/rpc";
    req.body = body;
    server::Response resp;
    service->Process(req, resp);
    Answer a;
    a.status = resp.status;
    a.body = resp.body;
    a.json = nlohmann::json::parse(resp.body, nullptr, false);
    return a;
  }
  // A request with a string id "1".
  Answer Call(const std::string& method, const std::string& params = "") {
    std::string body = R"({"jsonrpc":"2.0","id":"1","method":")" + method + "\"";
    if (!params.empty()) body += ",\"params\":" + params;
    body += "}";
    return Post(body);
  }

  pipe::testing::TestNode node;
  std::shared_ptr<pipe::Pipe> pipe;
  std::shared_ptr<rpc::Codec> codec;
  std::shared_ptr<EventSubscriptions> subs;
  std::shared_ptr<KelvoDbJsonService> service;
};

}  // namespace kelvodb::testing
