// The handlers a logger can write through: streams, files, level filters and fan-out.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "engine/logger/format.h"
#include "engine/logger/log.h"

namespace logger {

// Writes each record formatted by fmt to f, one write per line; lines from different
// threads (and from other handlers on the same FILE) never interleave. Write errors are
// ignored. REQUIRES: f stays open for the life of the process.
HandlerPtr StreamHandler(FILE* f, Format fmt);

// Appends formatted records to the file at path, created with mode 0600 when missing.
// Returns null and sets err when the file cannot be opened.
HandlerPtr FileHandler(const std::string& path, Format fmt, common::Error& err);

// Passes records of lvl and every more severe level to h.
HandlerPtr LvlFilterHandler(Lvl lvl, HandlerPtr h);

// Passes every record to each of hs in turn.
HandlerPtr MultiHandler(std::vector<HandlerPtr> hs);

// Drops every record.
HandlerPtr DiscardHandler();

}  // namespace logger
