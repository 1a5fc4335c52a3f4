/*
 * Turns one HTTP body into one JSON-RPC answer. Process parses the record, checks the version,
 * looks the method up in a table filled by the constructor, and passes the handler's result to
 * writeResponse or its error to writeError. The table joins the shared pipe methods with three
 * event methods bound to this object, which read their params with readTextParam instead of the
 * codec. writeResponse also writes the trace lines and falls back to writeError when encoding
 * fails; writeError in turn falls back to plain text.
 */
#include "kelvodb/json_service.h"

#include <nlohmann/json.hpp>

#include "engine/binary/json.h"

namespace kelvodb {

namespace {

// Reads a member that must be a text (or null) from the event methods' params, which are read
// with a plain JSON reader, not the codec: absent members stay empty, unknown ones are
// ignored.
common::Error readTextParam(const std::string& params, const char* member, std::string& out) {
  nlohmann::json g;
  try {
    // Empty text is not JSON, so a request without params ends in the error below, while the text
    // null passes and leaves out untouched.
    g = nlohmann::json::parse(params);
  } catch (const nlohmann::json::exception& e) {
    return common::Error(e.what());
  }
  if (g.is_null()) return common::Error();
  if (!g.is_object()) {
    return common::Errorf("cannot read %s into the parameter record",
                          binary::detail::JSONKind(g).c_str());
  }
  auto it = g.find(member);
  if (it == g.end() || it->is_null()) return common::Error();
  if (!it->is_string()) {
    return common::Errorf("cannot read %s into member \"%s\" (want a string)",
                          binary::detail::JSONKind(*it).c_str(), member);
  }
  out = it->get<std::string>();
  return common::Error();
}

}  // namespace

KelvoDbJsonService::KelvoDbJsonService(std::shared_ptr<rpc::Codec> codec,
                                       std::shared_ptr<pipe::Pipe> pipe,
                                       std::shared_ptr<EventSubscriptions> eventSubs)
    : codec_(std::move(codec)), pipe_(std::move(pipe)), eventSubs_(std::move(eventSubs)) {
  // Uses the members because the constructor's parameters have been moved from. The temporary
  // KelvoDbMethods may go after this statement, since its handlers hold their own shared pointers.
  defaultHandlers_ = KelvoDbMethods(codec_, pipe_).getMethods();
  // The event handlers capture the bare this pointer, so they must not run after the service is
  // gone, and a copy of the table still calls this object.
  defaultHandlers_["kelvodb.eventSubscribe"] = [this](const rpc::RPCRequest& r, const std::any& q) {
    return EventSubscribe(r, q);
  };
  defaultHandlers_["kelvodb.eventUnsubscribe"] =
      [this](const rpc::RPCRequest& r, const std::any& q) { return EventUnsubscribe(r, q); };
  defaultHandlers_["kelvodb.eventPoll"] = [this](const rpc::RPCRequest& r, const std::any& q) {
    return EventPoll(r, q);
  };
}

void KelvoDbJsonService::Process(server::Request& request, server::Response& response) {
  rpc::RPCRequest req;
  // No id can be relied on when the record cannot be read, so the answer carries a default RPCId,
  // which is written as "".
  if (common::Error err = rpc::ReadRequest(request.body, false, req)) {
    writeError("Failed to parse request: " + err.Message(), rpc::RPCId(), kParseError, response);
    return;
  }
  // Checked before the lookup, so a request with a wrong version and an unknown method gets
  // kInvalidRequest. A missing "jsonrpc" fails here too.
  if (req.JSONRPC != "2.0") {
    writeError("Wrong protocol version: " + req.JSONRPC, req.Id, kInvalidRequest, response);
    return;
  }
  auto it = defaultHandlers_.find(req.Method);
  if (it == defaultHandlers_.end()) {
    writeError("Method not found: " + req.Method, req.Id, kMethodNotFound, response);
    return;
  }
  HandlerResult r = it->second(req, std::any(&response));
  if (r.err) {
    writeError(r.err.Message(), req.Id, r.code, response);
  } else {
    writeResponse(req.Id, r.result, response);
  }
}

void KelvoDbJsonService::writeError(const std::string& msg, const rpc::RPCId& id, int64_t code,
                                    server::Response& w) {
  rpc::RPCResponse resp = rpc::NewRPCErrorResponse(id, code, msg);
  common::BufferWriter buf;
  // Another error record could fail in the same way, so this path ends in plain text instead of
  // calling writeError again.
  if (common::Error err = codec_->Encode(resp, buf)) {
    w.status = 500;
    w.headers.Set("Content-Type", "text/plain; charset=utf-8");
    w.body = "Failed to marshal standard error response: " + err.Message() + "\n";
    return;
  }
  w.status = 200;
  w.body.assign(buf.bytes().begin(), buf.bytes().end());
}

void KelvoDbJsonService::writeResponse(const rpc::RPCId& id, const rpc::Value& result,
                                       server::Response& w) {
  rpc::RPCResponse resp = rpc::NewRPCResponse(id, result);
  // Encoded whole before anything is set, so a failure leaves no partial record in front
  // of the error record.
  common::BufferWriter buf;
  common::Error err = codec_->Encode(resp, buf);
  // The raw text may be traced only if the response has nothing to redact; otherwise, and after a
  // failed encoding, rpc::TraceText supplies the text.
  if (!err && !resp.Redacts()) {
    // The trace texts are the encoded record and its result member: no second encoding.
    std::string_view text(reinterpret_cast<const char*>(buf.bytes().data()), buf.bytes().size());
    binary::JSONWriter tail;
    tail.out.append(",\"error\":null,\"id\":");
    id.WriteJSON(tail);
    tail.out.append(",\"jsonrpc\":\"2.0\"}");
    constexpr std::string_view kHead = "{\"result\":";
    // Cuts out the result by length, which relies on the codec writing result, error, id and
    // jsonrpc in this order without spaces. For result 5 and id "1" the record has 50 characters,
    // the head 10 and the tail 39, so one character is left: the 5.
    std::string_view member =
        text.substr(kHead.size(), text.size() - kHead.size() - tail.out.size());
    TraceLine("Result: " + std::string(member));
    TraceLine("Response: " + std::string(text));
  } else {
    TraceLine("Result: " + rpc::TraceText(result));
    TraceLine("Response: " + rpc::TraceText(resp));
  }
  // Handled after tracing, so a result that cannot be encoded still leaves its two trace lines.
  if (err) {
    writeError("Internal error: " + err.Message(), id, kInternalError, w);
    return;
  }
  w.status = 200;
  w.body.assign(buf.bytes().begin(), buf.bytes().end());
}

HandlerResult KelvoDbJsonService::EventSubscribe(const rpc::RPCRequest& req, const std::any&) {
  std::string eventId;
  if (common::Error err = readTextParam(req.Params, "event_id", eventId)) {
    return {rpc::Value(), kInvalidParams, err};
  }
  // An absent or null "event_id" arrives here as an empty string; only a wrong type or unreadable
  // params are refused above.
  auto [subId, err] = eventSubs_->add(eventId);
  if (err) return {rpc::Value(), kInternalError, err};
  return {rpc::Value::Of(pipe::EventSub{subId}), 0, common::Error()};
}

HandlerResult KelvoDbJsonService::EventUnsubscribe(const rpc::RPCRequest& req, const std::any&) {
  std::string subId;
  if (common::Error err = readTextParam(req.Params, "sub_id", subId)) {
    return {rpc::Value(), kInvalidParams, err};
  }
  // Goes through the pipe rather than eventSubs_->remove(), which would end the subscription
  // together with its buffer.
  auto r = pipe_->Events().Unsubscribe(subId);
  if (r.err) return {rpc::Value(), kInternalError, r.err};
  return {rpc::Value::Of(pipe::EventUnsub{r.value}), 0, common::Error()};
}

HandlerResult KelvoDbJsonService::EventPoll(const rpc::RPCRequest& req, const std::any&) {
  std::string subId;
  if (common::Error err = readTextParam(req.Params, "sub_id", subId)) {
    return {rpc::Value(), kInvalidParams, err};
  }
  // A poll hands over the buffered events and empties the buffer, so a client sees each event in
  // one answer only. An unknown id comes back as kInternalError, not kInvalidParams.
  auto [events, err] = eventSubs_->poll(subId);
  if (err) return {rpc::Value(), kInternalError, err};
  return {rpc::Value::Of(pipe::PollResponse{std::move(events)}), 0, common::Error()};
}

std::shared_ptr<KelvoDbJsonService> NewKelvoDbJsonService(
    std::shared_ptr<rpc::Codec> codec, std::shared_ptr<pipe::Pipe> pipe,
    std::shared_ptr<EventSubscriptions> eventSubs) {
  return std::make_shared<KelvoDbJsonService>(std::move(codec), std::move(pipe),
                                              std::move(eventSubs));
}

void JsonRpcServer::Start(const server::ServerConfig& config, server::Router& router) {
  // The route captures its own shared pointer instead of this, so the service lives as long as the
  // route even if the JsonRpcServer goes first.
  std::shared_ptr<server::HttpService> service = service_;
  router.POST(config.HTTP.JsonRpcEndpoint,
              {[service](server::Context& c) { service->Process(c.request, c.response); }});
  running_.store(true);
}

}  // namespace kelvodb
