// The module's handles and its configuration hook.
#include <chrono>
#include <mutex>

#include "engine/common/clock.h"
#include "engine/db/mem_db.h"
#include "engine/rpc/core/core_internal.h"
#include "engine/state/state.h"

namespace rpc::core {

namespace detail {
namespace {

struct Module {
  std::mutex mu;
  config::ConfigPtr config;            // guarded by mu
  std::shared_ptr<const Env> handles;  // guarded by mu
  logger::Logger log;
};

Module& mod() {
  // Never destroyed: request threads may still log while the process exits.
  static Module* m = new Module;
  return *m;
}

}  // namespace

std::shared_ptr<const Env> env() {
  std::scoped_lock lock(mod().mu);
  if (!mod().handles) throw common::Panic("rpc/core: the node's handles were not set");
  return mod().handles;
}

config::ConfigPtr cfg() {
  std::scoped_lock lock(mod().mu);
  if (!mod().config) throw common::Panic("rpc/core: the configuration was not applied");
  return mod().config;
}

const logger::Logger& log() { return mod().log; }

bool SimulationSlots::Acquire() {
  std::unique_lock lock(mu_);
  const auto deadline = common::GetClock().Now() + std::chrono::seconds(kSimulationWaitSeconds);
  if (!common::GetClock().WaitUntil(cv_, lock, deadline, [&] { return busy_ < kMaxSimulations; })) {
    return false;
  }
  ++busy_;
  return true;
}

void SimulationSlots::Release() {
  {
    std::scoped_lock lock(mu_);
    --busy_;
  }
  cv_.notify_one();
}

int SimulationSlots::Busy() const {
  std::scoped_lock lock(mu_);
  return busy_;
}

SimulationSlots& simulationSlots() {
  static SimulationSlots* s = new SimulationSlots;
  return *s;
}

}  // namespace detail

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    detail::mod().log = logger::New("module", "rpc");
    config::OnConfig([](const config::ConfigPtr& c) {
      std::scoped_lock lock(detail::mod().mu);
      detail::mod().config = c;
    });
  });
}

namespace {

// Built once per start over a throw-away store, so that "status" answers the hash of the
// chain this node was started on, and a broken file is found here rather than on a request.
Result<common::Bytes> computeGenesisHash() {
  try {
    auto st =
        state::MakeGenesisStateFromFile(db::NewMemDB(), detail::cfg()->GetString("genesis_file"));
    return {st->Hash(), common::Error()};
  } catch (const std::exception& e) {
    return {{}, common::Error(e.what())};
  }
}

}  // namespace

void SetHandles(NodeParts parts) {
  if (!parts.blockStore || !parts.consensusState || !parts.mempoolReactor || !parts.p2pSwitch ||
      !parts.privValidator) {
    throw common::Panic("rpc/core: a part of the node is missing");
  }
  auto e = std::make_shared<detail::Env>();
  e->parts = std::move(parts);
  e->genesisHash = computeGenesisHash();
  std::scoped_lock lock(detail::mod().mu);
  detail::mod().handles = std::move(e);
}

}  // namespace rpc::core
