/*
 * Keeps the root handler's level in step with the configuration. Init registers a hook that stores
 * the configuration it receives and calls Reset, which reads the level from the stored one and
 * puts a fresh filter over a single shared stdout handler. The stored pointer is shared state
 * under the module's mutex, so the hook and Reset each lock it briefly.
 */
#include "engine/logger/logger.h"

#include <cstdio>
#include <mutex>

#include "engine/common/os.h"
#include "engine/config/config.h"

namespace logger {
namespace {

struct Module {
  std::mutex mu;
  config::ConfigPtr config;  // guarded by mu
};
Module& module() {
  static Module* m = new Module;
  return *m;
}

// One stdout stream for every rebuilt root handler.
HandlerPtr stdoutHandler() {
  static HandlerPtr h = StreamHandler(stdout, TerminalFormat());
  return h;
}

}  // namespace

// Leaves out untouched when text is not an accepted name.
common::Error LvlFromString(std::string_view text, Lvl& out) {
  if (text == "crit") {
    out = Lvl::Crit;
  } else if (text == "error" || text == "eror") {
    out = Lvl::Error;
  } else if (text == "warn") {
    out = Lvl::Warn;
  } else if (text == "info") {
    out = Lvl::Info;
  } else if (text == "debug" || text == "dbug") {
    out = Lvl::Debug;
  } else {
    return common::Error("Unknown level: " + std::string(text));
  }
  return common::Error();
}

Lvl getLevel(const std::string& text) {
  Lvl lvl = Lvl::Debug;
  if (common::Error err = LvlFromString(text, lvl)) {
    common::Exit(common::Fmt("Invalid log level %s: %s", text.c_str(), err.Message().c_str()));
  }
  return lvl;
}

HandlerPtr CurrentRootHandler() { return Root().GetHandler(); }

void Reset() {
  std::string text = "debug";
  {
    auto& m = module();
    std::scoped_lock lock(m.mu);
    if (m.config) text = m.config->GetString("log_level");
  }
  Root().SetHandler(LvlFilterHandler(getLevel(text), stdoutHandler()));
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    config::OnConfig([](const config::ConfigPtr& c) {
      {
        auto& m = module();
        // The inner block ends this lock before Reset, which takes the same non-recursive mutex
        // and would otherwise deadlock.
        std::scoped_lock lock(m.mu);
        m.config = c;
      }
      Reset();
    });
    // The config module sits below the logger, so it cannot make this logger itself.
    static const Logger* configLog = new Logger(Root().New("module", "config"));
    config::SetPromptWarner(
        [](const std::string& msg, const std::string& err) { configLog->Warn(msg, "err", err); });
    // Gives the root a level filter at once, without waiting for a configuration to arrive.
    Reset();
  });
}

namespace internal {
void ForgetConfigForTest() {
  auto& m = module();
  std::scoped_lock lock(m.mu);
  m.config.reset();
}
}  // namespace internal

}  // namespace logger
