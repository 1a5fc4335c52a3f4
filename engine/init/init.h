// The one start-up function of the engine's lower half.
#pragma once

namespace init {

// Initialises every module in dependency order, before any thread reads a record or the
// configuration is applied: the logger, the codec, the stores, then the modules that register
// type bytes (keys, transactions) and configuration hooks. The hooks therefore run, at
// config::ApplyConfig, in the order logger, db, types, consensus/types, alert. Idempotent.
void InitModules();

}  // namespace init
