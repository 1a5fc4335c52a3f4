/*
 * Registers the transaction kinds and a configuration hook once per process, however often Init is
 * called. The hook stores the applied configuration under a mutex, and GetConfig copies the
 * pointer out under the same mutex.
 */
#include "engine/types/types_init.h"

#include <mutex>

#include "engine/account/init.h"
#include "engine/binary/register.h"
#include "engine/types/tx.h"

namespace types {

namespace {
std::mutex configMu;
config::ConfigPtr moduleConfig;  // guarded by configMu
}  // namespace

void Init() {
  account::Init();
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished, so none returns before registration
  // is complete.
  std::call_once(once, [] {
    binary::RegisterInterface<Tx>(
        binary::ConcreteType<SendTx>(TxTypeSend), binary::ConcreteType<CallTx>(TxTypeCall),
        binary::ConcreteType<NameTx>(TxTypeName), binary::ConcreteType<BondTx>(TxTypeBond),
        binary::ConcreteType<UnbondTx>(TxTypeUnbond), binary::ConcreteType<RebondTx>(TxTypeRebond),
        binary::ConcreteType<DupeoutTx>(TxTypeDupeout));
    config::OnConfig([](const config::ConfigPtr& c) {
      std::scoped_lock lock(configMu);
      moduleConfig = c;
    });
  });
}

config::ConfigPtr GetConfig() {
  std::scoped_lock lock(configMu);
  return moduleConfig;
}

}  // namespace types
