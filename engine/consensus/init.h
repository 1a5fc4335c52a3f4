// Start-up of module consensus.
#pragma once

#include "engine/logger/log.h"

namespace consensus {

// Runs the lower modules' start-up (state, consensus/types) and makes the module logger
// ("module" = "consensus"). Idempotent; call it before building a ConsensusState.
void Init();

// The module logger (a root child before Init).
const logger::Logger& Log();

}  // namespace consensus
