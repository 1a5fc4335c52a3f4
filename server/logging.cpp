/*
 * Builds the root log handler from the configuration and ends the process when that cannot be
 * done. InitLogger turns both level names into levels before it opens a file, collects the
 * handlers in a list and publishes the combined one in two places: rootHandler, guarded by rootMu,
 * and the logger library's root. Set-up errors are printed on standard output and then go through
 * ExitProgram, which calls the function held in exitFunc.
 */
#include "server/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace server {

namespace {

[[noreturn]] void quickExit(int status) {
  // _Exit does not flush stdio buffers, so without this call an error message just printed could
  // be lost.
  std::fflush(stdout);
  std::_Exit(status);
}

std::atomic<ExitFunc> exitFunc{quickExit};
std::mutex rootMu;
logger::HandlerPtr rootHandler;  // guarded by rootMu

}  // namespace

const logger::Logger& Log() {
  // Allocated once and never freed, so code that logs while static objects are being destroyed
  // still finds it.
  static const logger::Logger* log = new logger::Logger(logger::New("module", "kelvo/server"));
  return *log;
}

// Null puts the default back, so exitFunc always holds something callable.
void SetExitFunc(ExitFunc f) { exitFunc.store(f == nullptr ? quickExit : f); }

void ExitProgram(int status) {
  exitFunc.load()(status);
  quickExit(status);  // an exit function that returned
}

logger::Lvl getLevel(const std::string& text) {
  logger::Lvl lvl = logger::Lvl::Debug;
  if (common::Error err = logger::LvlFromString(text, lvl)) {
    std::fflush(stdout);
    std::printf("Invalid log level %s: %s", text.c_str(), err.Message().c_str());
    ExitProgram(1);
  }
  return lvl;
}

void InitLogger(const ServerConfig& config) {
  logger::Lvl consoleLvl = getLevel(config.Logging.ConsoleLogLevel);
  logger::Lvl fileLvl = getLevel(config.Logging.FileLogLevel);
  std::vector<logger::HandlerPtr> hs;
  hs.push_back(logger::LvlFilterHandler(consoleLvl,
                                        logger::StreamHandler(stdout, logger::TerminalFormat())));
  if (!config.Logging.LogFile.empty()) {
    const std::string& path = config.Logging.LogFile;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "a");
    if (f == nullptr) {
      // errno is read before the close below, which may overwrite it.
      std::string e = std::strerror(errno);
      // Only an ASCII capital at the front changes: "Permission denied" becomes "permission
      // denied".
      if (!e.empty() && e[0] >= 'A' && e[0] <= 'Z') e[0] = static_cast<char>(e[0] - 'A' + 'a');
      if (fd >= 0) ::close(fd);
      std::fflush(stdout);
      std::printf("Error creating log file: open %s: %s\n", path.c_str(), e.c_str());
      ExitProgram(1);
    }
    // The file stays open for the life of the process, as the handler requires.
    hs.push_back(
        logger::LvlFilterHandler(fileLvl, logger::StreamHandler(f, logger::LogfmtFormat())));
  }
  logger::HandlerPtr h = logger::MultiHandler(std::move(hs));
  {
    std::scoped_lock lock(rootMu);
    rootHandler = h;
  }
  logger::Root().SetHandler(std::move(h));
}

logger::HandlerPtr RootHandler() {
  std::scoped_lock lock(rootMu);
  return rootHandler;
}

}  // namespace server
