// The program's logging once the client API server starts: a console handler on standard
// output and an optional file handler replace the engine's root handler for every module.
#pragma once

#include <string>

#include "engine/logger/logger.h"
#include "server/server_config.h"

namespace server {

// The module logger, with the pair "module" "kelvo/server".
const logger::Logger& Log();

// The level named "crit", "error" (or "eror"), "warn", "info", "debug" (or "dbug"). Any
// other text, the empty one included, prints "Invalid log level <text>: Unknown level:
// <text>" on standard output without a line end and ends the program with status 1.
logger::Lvl getLevel(const std::string& text);

// Installs the root handler: the console handler (terminal format, standard output, records
// at or above "console_log_level"), then, when "log_file" is not empty, a file handler
// (logfmt, the file opened for appending and created with mode 0644, records at or above
// "file_log_level"). Both level names are checked (getLevel). A log file that cannot be
// opened prints "Error creating log file: <error>" and ends the program with status 1.
void InitLogger(const ServerConfig& config);

// The handler InitLogger installed, or null before it ran.
logger::HandlerPtr RootHandler();

// How the program ends on the set-up errors above. The default flushes standard output and
// ends the process at once with the status, running no destructors, so no thread of the
// node can touch an object destroyed on the way out. The program may install its own (which
// must not return).
using ExitFunc = void (*)(int status);
void SetExitFunc(ExitFunc f);
[[noreturn]] void ExitProgram(int status);

}  // namespace server
