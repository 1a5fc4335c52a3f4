// The pipe over the assembled node: the node's parts behind the pipe's own interfaces.
#pragma once

#include <memory>

#include "engine/node/node.h"
#include "kelvodb/pipe/pipe.h"

namespace kelvodb::pipe {

// The node's parts as the pipe reads them. REQUIRES: n was built by node::NewNode.
NodeParts NodePartsOf(const std::shared_ptr<node::Node>& n);

// NewPipe(NodePartsOf(n)).
std::shared_ptr<Pipe> NewPipe(const std::shared_ptr<node::Node>& n);

}  // namespace kelvodb::pipe
