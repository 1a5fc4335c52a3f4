/*
 * Registers the module's types and installs its logger once, however many times Init is called.
 */
#include "engine/state/init.h"

#include <mutex>

#include "engine/logger/logger.h"
#include "engine/types/types_init.h"

namespace state {
namespace {
logger::Logger& moduleLog() {
  // Never deleted, so the reference stays valid during static destruction.
  static logger::Logger* l = new logger::Logger;
  return *l;
}
}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    types::Init();
    moduleLog() = logger::New("module", "state");
  });
}

const logger::Logger& Log() { return moduleLog(); }

}  // namespace state
