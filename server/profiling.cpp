/*
 * Serves plain-text pages about the running process from a small HTTP server of its own.
 * ProfilingRouter builds the routes, and StartProfiling puts them behind a server with one I/O
 * thread and one worker thread. The process figures are read from /proc again at each request, so
 * nothing is cached or shared between requests.
 */
#include "server/profiling.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace server {

namespace {

std::string readProc(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  // Copies until end of file rather than by size, because files under /proc report a size of 0. A
  // file that cannot be opened gives an empty string.
  s << f.rdbuf();
  return s.str();
}

// The lines of /proc/self/status an operator looks at first.
std::string statusLines() {
  std::istringstream in(readProc("/proc/self/status"));
  std::string out, line;
  while (std::getline(in, line)) {
    for (const char* k : {"VmPeak:", "VmSize:", "VmHWM:", "VmRSS:", "Threads:"}) {
      // rfind with position 0 can match only at the start of the line, so this is a prefix test.
      if (line.rfind(k, 0) == 0) {
        out += line;
        out += '\n';
      }
    }
  }
  return out;
}

void text(Context& c, int status, std::string body) {
  c.response.status = status;
  c.response.headers.Set("Content-Type", "text/plain; charset=utf-8");
  c.response.headers.Set("X-Content-Type-Options", "nosniff");
  c.response.body = std::move(body);
}

}  // namespace

std::shared_ptr<Router> ProfilingRouter() {
  auto r = std::make_shared<Router>();
  r->GET("/debug/pprof/", {[](Context& c) {
           text(c, 200,
                "/debug/pprof/\n\n"
                "process:\n" +
                    statusLines() +
                    "\npages:\n"
                    "  cmdline  the command line, arguments separated by NUL bytes\n"
                    "  profile  CPU profile: not available in this build\n"
                    "  symbol   symbol lookup: not available in this build\n");
         }});
  r->GET("/debug/pprof/cmdline", {[](Context& c) {
           std::string cmd = readProc("/proc/self/cmdline");
           // The kernel ends the last argument with a NUL too. Dropping it leaves NUL as a
           // separator: "a\0b\0" is sent as "a\0b".
           if (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
           text(c, 200, std::move(cmd));
         }});
  r->GET("/debug/pprof/profile",
         {[](Context& c) { text(c, 501, "CPU profiling is not available in this build\n"); }});
  auto symbol = [](Context& c) { text(c, 200, "num_symbols: 0\n"); };
  r->GET("/debug/pprof/symbol", {symbol});
  r->POST("/debug/pprof/symbol", {symbol});
  return r;
}

void StartProfiling(const std::string& host, uint16_t port) {
  HttpServerOptions o;
  o.address = host;
  o.port = port;
  o.ioThreads = 1;
  o.workerThreads = 1;
  o.maxConnections = 64;
  // Lives until the process ends, as the pages do.
  auto* srv = new HttpServer(ProfilingRouter(), o);
  // Listen comes before Serve, so a port that is taken is known while srv can still be deleted
  // here.
  if (common::Error err = srv->Listen()) {
    std::fflush(stdout);
    std::printf("%s\n", err.Message().c_str());
    std::fflush(stdout);
    delete srv;
    return;
  }
  srv->Serve();
}

}  // namespace server
