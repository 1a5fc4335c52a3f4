/*
 * Answers JSON-RPC requests arriving on WebSocket sessions and pushes events to the sessions that
 * subscribed. Process parses a message, looks up the handler by method name, queues the answer,
 * and then opens the gate of a subscription that request may have made. Each subscribing session
 * has one SessionSubs record, reached by session pointer through sessions_ and by subscription id
 * through owners_. The service mutex and a record's own mutex are never held together. Because a
 * session can close in the middle of a subscribe, the closed flag is read both before and after
 * the pipe is asked.
 */
#include "kelvodb/websocket_service.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <vector>

#include "engine/common/io.h"
#include "kelvodb/pipe/types.h"
#include "kelvodb/serve.h"

namespace kelvodb {

// Pushes of one subscription wait here until its answer is queued.
struct KelvoDbWsService::PushGate {
  std::mutex mu;  // guards what follows; held while a push is handed to the session
  // Goes from false to true once and never back; from then on pushes are written directly.
  bool open = false;
  std::vector<std::string> held;
  size_t heldBytes = 0;
};

// What one session holds. Once closed is true no id is added and no gate is stored, so the close
// hook's cleanup is final.
struct KelvoDbWsService::SessionSubs {
  std::mutex mu;  // guards what follows
  bool closed = false;
  std::vector<std::string> ids;
  std::shared_ptr<PushGate> pending;  // of the subscription being answered
};

namespace {

// One event's data as a result value.
struct EventValue {
  events::EventData data;
  void WriteJSON(binary::JSONWriter& w) const { pipe::WriteEventJSON(data, w); }
};

// Encodes resp into out; failures are returned, never thrown.
common::Error encode(rpc::Codec& codec, const rpc::RPCResponse& resp, std::string& out) {
  try {
    common::BufferWriter buf;
    if (common::Error err = codec.Encode(resp, buf)) return err;
    // Reached only after a successful Encode, so an encoding error leaves out unchanged.
    out.assign(buf.bytes().begin(), buf.bytes().end());
    return common::Error();
  } catch (const std::exception& e) {
    return common::Error(e.what());
  }
}

void traceResponse(const rpc::RPCResponse& resp, const std::string& encoded) {
  // The encoded record is the trace text unless it carries a key.
  if (resp.Redacts()) {
    TraceLine("Response: " + rpc::TraceText(resp));
  } else {
    TraceLine("Response: " + encoded);
  }
}

// Works in place at any depth and swaps a matching value whole, without descending into it:
// {"params":{"priv_key":"AB"}} becomes {"params":{"priv_key":"<hidden>"}}, and a list under
// "priv_accounts" turns into the same single string.
void redact(nlohmann::json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "priv_key" || it.key() == "priv_accounts") {
        it.value() = "<hidden>";
      } else {
        redact(it.value());
      }
    }
  } else if (j.is_array()) {
    for (auto& e : j) redact(e);
  }
}

const char kWrongObject[] = "Passing wrong object to websocket events";

}  // namespace

std::string RequestTraceText(std::string_view message) {
  // With the last argument false, malformed text yields a discarded value instead of an exception.
  nlohmann::json j = nlohmann::json::parse(message, nullptr, false);
  if (j.is_discarded()) {
    return "(a message that is not JSON, " + std::to_string(message.size()) + " bytes)";
  }
  redact(j);
  // The replace handler substitutes invalid UTF-8 in strings; the default handler would throw, and
  // tracing would then stop the request from being answered.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

KelvoDbWsService::KelvoDbWsService(std::shared_ptr<rpc::Codec> codec,
                                   std::shared_ptr<pipe::Pipe> pipe)
    : codec_(std::move(codec)), pipe_(std::move(pipe)) {
  defaultHandlers_ = KelvoDbMethods(codec_, pipe_).getMethods();
  // Capturing the bare this is enough because the table is a member and its handlers are called
  // from Process on the same object.
  defaultHandlers_["kelvodb.eventSubscribe"] = [this](const rpc::RPCRequest& r, const std::any& q) {
    return EventSubscribe(r, q);
  };
  defaultHandlers_["kelvodb.eventUnsubscribe"] =
      [this](const rpc::RPCRequest& r, const std::any& q) { return EventUnsubscribe(r, q); };
}

std::shared_ptr<KelvoDbWsService> NewKelvoDbWsService(std::shared_ptr<rpc::Codec> codec,
                                                      std::shared_ptr<pipe::Pipe> pipe) {
  // Shared ownership is required: without it weak_from_this() is empty, the close hook would do
  // nothing and each push would return early.
  return std::make_shared<KelvoDbWsService>(std::move(codec), std::move(pipe));
}

void KelvoDbWsService::Process(std::string_view message,
                               const std::shared_ptr<server::WSSession>& session) {
  TraceLine("REQUEST: " + RequestTraceText(message));
  rpc::RPCRequest req;
  if (common::Error err = rpc::ReadRequest(message, true, req)) {
    // The id is a default one, since a record that failed to parse has no id to echo.
    writeError("Failed to parse request: " + err.Message() + " . Raw: " + std::string(message),
               rpc::RPCId(), kParseError, *session);
    return;
  }
  // A record without "jsonrpc" ends here too, with an empty version in the message.
  if (req.JSONRPC != "2.0") {
    writeError("Wrong protocol version: " + req.JSONRPC, req.Id, kInvalidRequest, *session);
    return;
  }
  auto it = defaultHandlers_.find(req.Method);
  if (it == defaultHandlers_.end()) {
    writeError("Method not found: " + req.Method, req.Id, kMethodNotFound, *session);
    return;
  }
  // EventSubscribe casts the any back to exactly std::shared_ptr<server::WSSession>, so the shared
  // pointer itself must go in, not a raw pointer or a reference.
  HandlerResult r = it->second(req, std::any(session));
  if (r.err) {
    writeError(r.err.Message(), req.Id, r.code, *session);
  } else {
    writeResponse(req.Id, r.result, *session);
  }
  // Comes after the answer is queued, which is what puts the answer ahead of the held pushes. For
  // a request that made no subscription it finds no pending gate and returns.
  openPendingGate(session);
}

void KelvoDbWsService::writeError(const std::string& msg, const rpc::RPCId& id, int64_t code,
                                  server::WSSession& session) {
  rpc::RPCResponse resp = rpc::NewRPCErrorResponse(id, code, msg);
  std::string bytes;
  if (common::Error err = encode(*codec_, resp, bytes)) {
    // An error record is the last resort, so there is nothing left to send when even that cannot
    // be encoded.
    throw common::Panic("Failed to marshal standard error response." + err.Message());
  }
  session.Write(std::move(bytes));
}

void KelvoDbWsService::writeResponse(const rpc::RPCId& id, const rpc::Value& result,
                                     server::WSSession& session) {
  rpc::RPCResponse resp = rpc::NewRPCResponse(id, result);
  std::string bytes;
  common::Error err = encode(*codec_, resp, bytes);
  traceResponse(resp, bytes);
  if (err) {
    writeError("Internal error: " + err.Message(), id, kInternalError, session);
    return;
  }
  session.Write(std::move(bytes));
}

std::shared_ptr<KelvoDbWsService::SessionSubs> KelvoDbWsService::subsOf(
    const std::shared_ptr<server::WSSession>& session) {
  // Held from the lookup to the insertion, so two callers cannot create two records, or two hooks,
  // for one session.
  std::scoped_lock lock(mu_);
  auto it = sessions_.find(session.get());
  if (it != sessions_.end()) return it->second;
  auto subs = std::make_shared<SessionSubs>();
  std::weak_ptr<KelvoDbWsService> weak = weak_from_this();
  const server::WSSession* key = session.get();
  // The hook holds the service weakly, so an open session does not keep it alive. The raw session
  // pointer serves as a map key and is not dereferenced.
  bool added = session->AddCloseHook([weak, key, subs] {
    if (auto self = weak.lock()) self->sessionClosed(key, subs);
  });
  if (!added) return nullptr;
  sessions_.emplace(key, subs);
  return subs;
}

void KelvoDbWsService::sessionClosed(const server::WSSession* key,
                                     const std::shared_ptr<SessionSubs>& subs) {
  {
    std::scoped_lock lock(mu_);
    auto it = sessions_.find(key);
    // The record is compared as well as the key, because a later session may have been allocated
    // at the same address.
    if (it != sessions_.end() && it->second == subs) sessions_.erase(it);
  }
  std::vector<std::string> ids;
  {
    std::scoped_lock lock(subs->mu);
    // Setting closed and taking the ids under one lock leaves EventSubscribe two outcomes: its id
    // is in the list taken here, or it sees closed and cleans up itself.
    subs->closed = true;
    ids.swap(subs->ids);
    subs->pending.reset();
  }
  {
    std::scoped_lock lock(mu_);
    for (const std::string& id : ids) owners_.erase(id);
  }
  // Called with no lock held, so the pipe's own locking cannot interlock with the mutexes here.
  for (const std::string& id : ids) pipe_->Events().Unsubscribe(id);
}

void KelvoDbWsService::openPendingGate(const std::shared_ptr<server::WSSession>& session) {
  std::shared_ptr<SessionSubs> subs;
  {
    std::scoped_lock lock(mu_);
    auto it = sessions_.find(session.get());
    if (it == sessions_.end()) return;
    subs = it->second;
  }
  std::shared_ptr<PushGate> gate;
  {
    std::scoped_lock lock(subs->mu);
    // Moving the pointer out empties the slot, so a gate is opened once and later requests on the
    // session skip it.
    gate = std::move(subs->pending);
  }
  if (!gate) return;
  // Held through the whole flush, so a push arriving meanwhile cannot be written before the older
  // ones.
  std::scoped_lock lock(gate->mu);
  gate->open = true;
  for (std::string& m : gate->held) session->Write(std::move(m));
  gate->held.clear();
  gate->heldBytes = 0;
}

HandlerResult KelvoDbWsService::EventSubscribe(const rpc::RPCRequest& req,
                                               const std::any& requester) {
  const auto* sp = std::any_cast<std::shared_ptr<server::WSSession>>(&requester);
  if (sp == nullptr || *sp == nullptr) {
    return {rpc::Value(), kInternalError, common::Error(kWrongObject)};
  }
  const std::shared_ptr<server::WSSession>& session = *sp;
  EventIdParam param;
  if (common::Error err = codec_->DecodeBytes(rpc::Target(param), req.Params)) {
    return {rpc::Value(), kInvalidParams, err};
  }
  auto [subId, idErr] = generateSubId();
  if (idErr) return {rpc::Value(), kInternalError, idErr};

  std::shared_ptr<SessionSubs> subs = subsOf(session);
  if (subs == nullptr) return {rpc::Value(), kInternalError, common::Error("Session is closed")};
  {
    std::scoped_lock lock(subs->mu);
    if (subs->closed) return {rpc::Value(), kInternalError, common::Error("Session is closed")};
    // Checked and appended under one lock, so concurrent requests cannot share the last place:
    // with 99 ids this one becomes the 100th, with 100 it is refused before the pipe is asked.
    if (subs->ids.size() >= kMaxSessionSubscriptions) {
      return {rpc::Value(), kInternalError,
              common::Errorf("Too many subscriptions on this session: at most %zu",
                             kMaxSessionSubscriptions)};
    }
    // Recorded before the pipe knows the id, so a close in between finds it in the list.
    subs->ids.push_back(subId);
  }
  {
    std::scoped_lock lock(mu_);
    owners_[subId] = subs;
  }

  auto gate = std::make_shared<PushGate>();
  // The callback is stored on the event side, which this service reaches through pipe_; strong
  // pointers here could keep the service and the session alive through their own subscription.
  std::weak_ptr<KelvoDbWsService> weakSvc = weak_from_this();
  std::weak_ptr<server::WSSession> weakSession = session;
  auto push = [weakSvc, weakSession, gate, subId = subId](const events::EventData& data) {
    auto self = weakSvc.lock();
    auto s = weakSession.lock();
    if (!self || !s) return;
    try {
      rpc::RPCResponse resp =
          rpc::NewRPCResponse(rpc::RPCId::String(subId), rpc::Value::Of(EventValue{data}));
      std::string bytes;
      if (common::Error err = encode(*self->codec_, resp, bytes)) {
        Log().Warn("Dropped an event push that could not be encoded", "subId", subId, "error",
                   err.Message());
        return;
      }
      traceResponse(resp, bytes);
      std::scoped_lock lock(gate->mu);
      if (!gate->open) {
        // The answer is still on its way; a burst past the session's own limit is dropped.
        if (gate->heldBytes + bytes.size() > server::kWSOverflowBytes) return;
        gate->heldBytes += bytes.size();
        gate->held.push_back(std::move(bytes));
        return;
      }
      s->Write(std::move(bytes));
    } catch (const std::exception& e) {
      Log().Warn("Dropped an event push", "subId", subId, "error", std::string_view(e.what()));
    }
  };
  auto r = pipe_->Events().Subscribe(subId, param.EventId, std::move(push));
  bool closed = false;
  {
    std::scoped_lock lock(subs->mu);
    closed = subs->closed;
    // A failed subscribe gives its place back. After a close the list has already been taken by
    // the hook.
    if (r.err && !closed) std::erase(subs->ids, subId);
    // Process opens this gate after writing the answer; a direct caller of EventSubscribe gets a
    // gate that stays shut, with pushes only held.
    if (!r.err && !closed) subs->pending = gate;
  }
  if (r.err || closed) {
    std::scoped_lock lock(mu_);
    owners_.erase(subId);
  }
  if (r.err) {
    if (closed) pipe_->Events().Unsubscribe(subId);
    return {rpc::Value(), kInternalError, r.err};
  }
  if (closed) {
    // The session closed while this subscription was being made, after its hook ended the
    // ones it knew.
    pipe_->Events().Unsubscribe(subId);
    return {rpc::Value(), kInternalError, common::Error("Session is closed")};
  }
  return {rpc::Value::Of(pipe::EventSub{subId}), 0, common::Error()};
}

HandlerResult KelvoDbWsService::EventUnsubscribe(const rpc::RPCRequest& req, const std::any&) {
  SubIdParam param;
  if (common::Error err = codec_->DecodeBytes(rpc::Target(param), req.Params)) {
    return {rpc::Value(), kInvalidParams, err};
  }
  auto r = pipe_->Events().Unsubscribe(param.SubId);
  if (r.err) return {rpc::Value(), kInternalError, r.err};
  // It no longer counts against the session that made it, whichever session ended it.
  std::shared_ptr<SessionSubs> owner;
  {
    std::scoped_lock lock(mu_);
    auto it = owners_.find(param.SubId);
    if (it != owners_.end()) {
      // Gives null when the owning session's record is gone, and then there is no count to
      // correct.
      owner = it->second.lock();
      owners_.erase(it);
    }
  }
  if (owner) {
    std::scoped_lock lock(owner->mu);
    // Does nothing when the owner closed meanwhile and its ids were already taken.
    std::erase(owner->ids, param.SubId);
  }
  return {rpc::Value::Of(pipe::EventUnsub{r.value}), 0, common::Error()};
}

}  // namespace kelvodb
