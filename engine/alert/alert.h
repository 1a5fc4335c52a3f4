// The alert module: its logger and the configuration it keeps. It sends no alerts.
#pragma once

#include "engine/config/config.h"
#include "engine/logger/log.h"

namespace alert {

// Makes the module logger and registers the configuration hook. Idempotent.
// REQUIRES: logger::Init() ran first.
void Init();

// The module logger ("module" "alert"); the root logger before Init.
const logger::Logger& Log();

// The configuration stored by the hook; null before config::ApplyConfig.
config::ConfigPtr Config();

}  // namespace alert
