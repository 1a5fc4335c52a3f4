/*
 * Holds the module's logger and configuration in one shared state object. Init sets the logger and
 * registers a hook that stores the configuration under the mutex; Config copies the pointer out
 * under the same mutex.
 */
#include "engine/alert/alert.h"

#include <mutex>

#include "engine/logger/logger.h"

namespace alert {
namespace {

struct Module {
  std::mutex mu;
  config::ConfigPtr config;  // guarded by mu
  logger::Logger log;        // set once by Init
};
Module& module() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static Module* m = new Module;
  return *m;
}

}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    module().log = logger::New("module", "alert");
    config::OnConfig([](const config::ConfigPtr& c) {
      auto& m = module();
      std::scoped_lock lock(m.mu);
      m.config = c;
    });
  });
}

const logger::Logger& Log() { return module().log; }

config::ConfigPtr Config() {
  auto& m = module();
  std::scoped_lock lock(m.mu);
  return m.config;
}

}  // namespace alert
