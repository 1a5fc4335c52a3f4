// JSON-RPC 2.0 over WebSocket: one request record per text message, one answer per message
// on the same session, and subscribed node events pushed to the session as extra response
// records whose id is the subscription id. The service answers the 28 methods of the table
// and two of its own, "kelvodb.eventSubscribe" and "kelvodb.eventUnsubscribe".
//
// Subscriptions belong to the session that made them: they end when it closes, and one
// session holds at most kMaxSessionSubscriptions. The answer to a subscription is queued
// before any push for its id, since clients drop messages whose id they have not seen. Pushes
// run on the node's event-firing thread and never wait or throw there: a push that cannot be
// encoded is dropped with a log line.
#pragma once

#include <any>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kelvodb/methods.h"
#include "rpc/rpc.h"
#include "server/websocket_session.h"

namespace kelvodb {

inline constexpr size_t kMaxSessionSubscriptions = 100;

class KelvoDbWsService final : public server::WebSocketService,
                               public std::enable_shared_from_this<KelvoDbWsService> {
 public:
  // Use NewKelvoDbWsService. REQUIRES: codec and pipe are not null.
  KelvoDbWsService(std::shared_ptr<rpc::Codec> codec, std::shared_ptr<pipe::Pipe> pipe);

  // Traces the message ("REQUEST: ..." without private keys), reads it whole as one request
  // record (text after it is an error), dispatches and writes the answer to the session.
  void Process(std::string_view message,
               const std::shared_ptr<server::WSSession>& session) override;

  // requester: the std::shared_ptr<server::WSSession> that asks.
  HandlerResult EventSubscribe(const rpc::RPCRequest& req, const std::any& requester);
  // Ends the subscription of any session that presents its id; true for any id.
  HandlerResult EventUnsubscribe(const rpc::RPCRequest& req, const std::any& requester);

  // The number of methods answered (tests).
  size_t NumMethods() const { return defaultHandlers_.size(); }

  struct SessionSubs;
  struct PushGate;

 private:
  void writeError(const std::string& msg, const rpc::RPCId& id, int64_t code,
                  server::WSSession& session);
  void writeResponse(const rpc::RPCId& id, const rpc::Value& result, server::WSSession& session);
  // The session's subscriptions, made (with the close hook that ends them) on first use;
  // null when the session is already closed.
  std::shared_ptr<SessionSubs> subsOf(const std::shared_ptr<server::WSSession>& session);
  void sessionClosed(const server::WSSession* key, const std::shared_ptr<SessionSubs>& subs);
  // Lets the pushes of the subscription just answered on session through.
  void openPendingGate(const std::shared_ptr<server::WSSession>& session);

  std::shared_ptr<rpc::Codec> codec_;
  std::shared_ptr<pipe::Pipe> pipe_;
  MethodTable defaultHandlers_;
  std::mutex mu_;  // guards sessions_ and owners_
  std::unordered_map<const server::WSSession*, std::shared_ptr<SessionSubs>> sessions_;
  // The session's subscriptions each live subscription id counts against.
  std::unordered_map<std::string, std::weak_ptr<SessionSubs>> owners_;
};

std::shared_ptr<KelvoDbWsService> NewKelvoDbWsService(std::shared_ptr<rpc::Codec> codec,
                                                      std::shared_ptr<pipe::Pipe> pipe);

// The text "REQUEST: " shows for message: the JSON with every "priv_key" and "priv_accounts"
// value replaced, or only its length when it is not JSON.
std::string RequestTraceText(std::string_view message);

}  // namespace kelvodb
