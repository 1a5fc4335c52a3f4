/*
 * Sets up the module once per process: state first, then the transaction message's registration,
 * then the logger that Log() hands out.
 */
#include "engine/mempool/init.h"

#include <mutex>

#include "engine/binary/register.h"
#include "engine/logger/logger.h"
#include "engine/mempool/reactor.h"
#include "engine/state/init.h"

namespace mempool {
namespace {
logger::Logger& moduleLog() {
  // Allocated without a matching delete, so logging still works during static destruction.
  static logger::Logger* l = new logger::Logger;
  return *l;
}
}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    state::Init();
    binary::RegisterInterface<MempoolMessage>(binary::ConcreteType<TxMessage>(msgTypeTx));
    moduleLog() = logger::New("module", "mempool");
  });
}

const logger::Logger& Log() { return moduleLog(); }

}  // namespace mempool
