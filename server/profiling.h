// Run-time pages about the process over HTTP, for an operator on the same host: what the
// process is (command line, memory, threads). There is no CPU profiler in this build, and
// the pages say so rather than serve an empty profile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/http_server.h"

namespace server {

// The pages: "/debug/pprof/" (an index with the process's memory and thread figures),
// "/debug/pprof/cmdline" (the arguments, separated by NUL bytes), "/debug/pprof/profile"
// (501: no CPU profiler), "/debug/pprof/symbol" (no symbol table: "num_symbols: 0").
std::shared_ptr<Router> ProfilingRouter();

// Serves ProfilingRouter() on host:port from threads that run until the process ends. When
// the port cannot be opened (another process holds it), the error is printed as one line on
// standard output and nothing else happens. The program calls it once at start; loopback
// only by default, as the pages are for this host's operator.
void StartProfiling(const std::string& host = "127.0.0.1", uint16_t port = 6060);

}  // namespace server
