/*
 * Keeps one module logger in a function-local static, built on first use, whose value Init
 * replaces once under call_once.
 */
#include "engine/binary/init.h"

#include <mutex>

#include "engine/logger/logger.h"

namespace binary {
namespace {
std::once_flag g_once;
logger::Logger& moduleLog() {
  static logger::Logger l;
  return l;
}
}  // namespace

void Init() {
  std::call_once(g_once,
                 [] { moduleLog() = logger::NewCapped(logger::Lvl::Warn, "module", "binary"); });
}

const logger::Logger& Log() { return moduleLog(); }

}  // namespace binary
