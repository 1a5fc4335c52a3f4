// The engine's logging set-up: one process-wide root handler and a child logger per module.
//
// Init installs a terminal-format handler on standard output at level "debug" and registers
// a configuration hook that rebuilds it at the level "log_level" when the configuration is
// applied. A module logger made before that follows the new level, since children forward
// to whatever handler the root holds when they log.
#pragma once

#include <string>
#include <string_view>

#include "engine/common/error.h"
#include "engine/logger/format.h"
#include "engine/logger/handler.h"
#include "engine/logger/log.h"

namespace logger {

// Registers the configuration hook, points config::Prompt's warning at the "config" module
// logger and installs the start-up root handler. Idempotent; call it before any module that
// logs is initialised.
void Init();

// A child of the root logger carrying kv, e.g. logger::New("module", "p2p").
template <class... KV>
Logger New(const KV&... kv) {
  return Root().New(kv...);
}

// The handler the root logger holds now.
HandlerPtr CurrentRootHandler();

// A child of the root logger carrying kv whose own handler passes records of level cap and
// more severe to the root handler installed at this moment; later root handlers do not
// affect it.
template <class... KV>
Logger NewCapped(Lvl cap, const KV&... kv) {
  Logger l = Root().New(kv...);
  l.SetHandler(LvlFilterHandler(cap, CurrentRootHandler()));
  return l;
}

// Rebuilds the root handler: a filter at "log_level" of the stored configuration ("debug"
// when none is stored) over the standard-output stream in terminal format.
void Reset();

// The level for "crit", "error"/"eror", "warn", "info", "debug"/"dbug" (lower case only);
// any other text ends the process with "Invalid log level %v: %v".
Lvl getLevel(const std::string& text);

// The level for an accepted name; otherwise the error "Unknown level: <text>".
common::Error LvlFromString(std::string_view text, Lvl& out);

namespace internal {
// Forgets the configuration stored by the hook (tests only).
void ForgetConfigForTest();
}  // namespace internal

}  // namespace logger
