// The program: kelvodb [base directory]. Without exactly one argument the base directory is
// $HOME/.kelvodb. Runs the node and the client API until the HTTP server process stops
// (SIGINT, SIGTERM), then waits for the node thread to stop the node and exits 0.
//
// Every exit leaves through std::_Exit after flushing standard output: the node's threads
// run until the process ends, so no static object may be destroyed under them.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/common/error.h"
#include "engine/init/init.h"
#include "engine/node/node.h"
#include "kelvodb/serve.h"
#include "server/logging.h"
#include "server/profiling.h"

namespace {

kelvodb::NodeThread* runningNode = nullptr;

void printLine(const std::string& text) {
  std::fflush(stdout);
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Stops the node (when it runs) before the process ends with status.
[[noreturn]] void quit(int status) {
  if (runningNode != nullptr) {
    runningNode->Stop();
    runningNode->Join();
  }
  std::fflush(stdout);
  std::_Exit(status);
}

std::string baseDirectory(int argc, char** argv) {
  if (argc == 2) return argv[1];
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.kelvodb";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string baseDir = baseDirectory(argc, argv);
  kelvodb::Served served;
  try {
    init::InitModules();
    node::Init();
    kelvodb::Init();
    // The profiling pages are for this host's operator: loopback only.
    server::StartProfiling("127.0.0.1", 6060);
    auto [s, err] = kelvodb::ServeKelvoDB(baseDir);
    if (err) {
      printLine(err.Message());
      quit(1);
    }
    served = std::move(s);
  } catch (const std::exception& e) {
    printLine(e.what());
    quit(1);
  }
  runningNode = served.node.get();
  // The logging set-up's own exits (a bad level name, a log file that cannot be opened)
  // stop the node first too.
  server::SetExitFunc(&quit);

  if (common::Error err = served.process->Start()) {
    printLine(err.Message());
    quit(1);
  }
  std::shared_ptr<server::EventChannel> stopped = served.process->StopEventChannel();
  printLine("DONTMINDME55891");
  stopped->Receive();
  // The node thread was signalled first; the process ends once it has stopped the node.
  served.node->Join();
  runningNode = nullptr;
  quit(0);
}
