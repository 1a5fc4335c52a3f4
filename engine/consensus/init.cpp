#include "engine/consensus/init.h"

#include <mutex>

#include "engine/consensus/types/init.h"
#include "engine/logger/logger.h"
#include "engine/state/init.h"

namespace consensus {
namespace {
logger::Logger& moduleLog() {
  // Never destroyed: threads that outlive static destruction may still log.
  static logger::Logger* l = new logger::Logger;
  return *l;
}
}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    state::Init();
    consensus::types::Init();
    moduleLog() = logger::New("module", "consensus");
  });
}

const logger::Logger& Log() { return moduleLog(); }

}  // namespace consensus
