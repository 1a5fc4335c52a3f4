// What the handlers of rpc::core share: the node's handles, the configuration, the genesis
// document read once, the slots of simulated calls. Not for use outside this module.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "engine/config/config.h"
#include "engine/logger/logger.h"
#include "engine/rpc/core/core.h"
#include "engine/state/genesis.h"

namespace rpc::core::detail {

struct Env {
  NodeParts parts;
  Result<common::Bytes> genesisHash;  // the hash of the genesis state, or why it failed

  // "genesis": empty until read once without error.
  mutable std::mutex genDocMu;
  mutable std::shared_ptr<state::GenesisDoc> genDoc;  // guarded by genDocMu
};

// The handles set by SetHandles. Throws common::Panic when none were set.
std::shared_ptr<const Env> env();

// The applied configuration. Throws common::Panic when none was applied.
config::ConfigPtr cfg();

const logger::Logger& log();

// Counts the simulated calls in progress.
class SimulationSlots {
 public:
  // Waits up to kSimulationWaitSeconds (on the process clock) for a free slot; false when
  // none freed in time.
  bool Acquire();
  void Release();
  int Busy() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int busy_ = 0;  // guarded by mu_
};

SimulationSlots& simulationSlots();

}  // namespace rpc::core::detail
