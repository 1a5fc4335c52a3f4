/*
 * Registers one configuration hook per process and keeps the configuration it last received, under
 * a mutex that the hook and the readers share, so either can run on any thread.
 */
#include "engine/consensus/types/init.h"

#include <mutex>

namespace consensus::types {
namespace {

struct ModuleConfig {
  std::mutex mu;
  config::ConfigPtr config;
};

ModuleConfig& State() {
  static ModuleConfig state;
  return state;
}

}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    config::OnConfig([](const config::ConfigPtr& c) {
      std::scoped_lock lock(State().mu);
      State().config = c;
    });
  });
}

config::ConfigPtr GetConfig() {
  std::scoped_lock lock(State().mu);
  return State().config;
}

}  // namespace consensus::types
