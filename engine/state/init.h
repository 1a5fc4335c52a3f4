// Start-up of module state.
#pragma once

#include "engine/logger/log.h"

namespace state {

// Runs types::Init (keys, signatures and transactions registered with the codec) and creates
// the module logger ("module" = "state"). Idempotent; must run before any other operation of
// the module. Called by the start-up function, and by tests.
void Init();

// The module logger (a root child before Init).
const logger::Logger& Log();

}  // namespace state
