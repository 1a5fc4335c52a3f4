// Start-up of module consensus/types.
#pragma once

#include "engine/config/config.h"

namespace consensus::types {

// Registers the module's configuration hook, which keeps the applied configuration.
// Idempotent. Runs after the types module's Init and before the configuration is applied.
void Init();

// The configuration the hook received, or null before it was applied.
config::ConfigPtr GetConfig();

}  // namespace consensus::types
