// Node.StartRPC: the engine RPC service assembled over a node and started on "rpc_laddr".
// The node module cannot reach the RPC modules above it, so the start is a function of this
// module taking the node; the program's start-up never calls it.
#pragma once

#include <memory>

#include "engine/rpc/server/http_server.h"
#include "engine/rpc/types/types.h"

namespace node {
class Node;
}

namespace rpc::core {

// Sets the handles from the node's parts (SetHandles: the genesis hash is computed here),
// then, on a new multiplexer, the event WebSocket at "/events" over the node's event switch,
// the route table, and the JSON-RPC endpoint at "/", served on "rpc_laddr". Returns the
// listener, or the listen error ("Failed to listen to %v"). REQUIRES: Init ran and the
// configuration was applied.
rpc::types::Result<std::shared_ptr<server::HTTPListener>> StartRPC(node::Node& n);

}  // namespace rpc::core
