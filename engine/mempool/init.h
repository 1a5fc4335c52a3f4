// Start-up of module mempool.
#pragma once

#include "engine/logger/log.h"

namespace mempool {

// Runs state::Init, registers the channel's messages (TxMessage 0x01) and creates the module
// logger ("module" = "mempool"). Idempotent.
void Init();

// The module logger (a root child before Init).
const logger::Logger& Log();

}  // namespace mempool
