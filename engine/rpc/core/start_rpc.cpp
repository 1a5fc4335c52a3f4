/*
 * Hands the node's parts to the route handlers, then puts the event WebSocket and the route table
 * on one multiplexer and serves it over HTTP. The handles are set before the listener starts, so
 * no request can arrive ahead of them.
 */
#include "engine/rpc/core/start_rpc.h"

#include <utility>

#include "engine/node/node.h"
#include "engine/rpc/core/core_internal.h"
#include "engine/rpc/server/handlers.h"
#include "engine/rpc/server/websocket.h"

namespace rpc::core {

rpc::types::Result<std::shared_ptr<server::HTTPListener>> StartRPC(node::Node& n) {
  Init();
  SetHandles(NodeParts{n.BlockStore(), n.ConsensusState(), n.ConsensusReactor(), n.MempoolReactor(),
                       n.Switch(), n.PrivValidator()});
  const std::string listenAddr = detail::cfg()->GetString("rpc_laddr");
  auto mux = std::make_shared<server::ServeMux>();
  server::RegisterEventsHandler(*mux, n.EventSwitch());
  server::RegisterRPCFuncs(*mux, Routes());
  // The lambda holds its own reference to the multiplexer, which keeps it alive after this
  // function returns.
  return server::StartHTTPServer(
      listenAddr,
      [mux](server::ResponseWriter& w, const ::server::Request& r) { mux->ServeHTTP(w, r); });
}

}  // namespace rpc::core
