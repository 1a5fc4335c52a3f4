// The module logger of the engine RPC server ("module" = "rpcserver").
#pragma once

#include "engine/logger/logger.h"

namespace rpc::server {

const logger::Logger& Log();

}  // namespace rpc::server
