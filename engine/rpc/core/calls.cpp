// "call" and "call_code": contract code run against a copy of the ledger, nothing kept.
#include <utility>

#include "engine/common/word256.h"
#include "engine/consensus/state.h"
#include "engine/mempool/mempool.h"
#include "engine/mempool/reactor.h"
#include "engine/rpc/core/core_internal.h"
#include "engine/state/block_cache.h"
#include "engine/state/exec_tx.h"
#include "engine/state/state.h"
#include "engine/state/tx_cache.h"
#include "engine/vm/vm.h"

namespace rpc::core {

using detail::env;

namespace {

const common::Error kTooManySimulations("Too many simulated calls at once, try again later");

class slotGuard {
 public:
  slotGuard() : held_(detail::simulationSlots().Acquire()) {}
  ~slotGuard() {
    if (held_) detail::simulationSlots().Release();
  }
  slotGuard(const slotGuard&) = delete;
  slotGuard& operator=(const slotGuard&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

vm::Params callParams(const state::State& st) {
  vm::Params p;
  p.BlockHeight = st.LastBlockHeight;
  p.BlockHash = common::LeftPadWord256(st.LastBlockHash);
  p.BlockTime = st.LastBlockTime.sec;
  p.GasLimit = state::kCallGasLimit;
  return p;
}

// Runs code as callee called by caller, with the gas one transaction may spend (more would
// let one request hold a request thread for minutes). Both accounts
// are recorded in the cache first, as transaction execution does: the machine refuses the
// storage writes of an account the cache does not know ("Unknown address").
Result<std::shared_ptr<ctypes::ResponseCall>> runCall(
    state::TxCache& txCache, const vm::Params& params, const std::shared_ptr<vm::Account>& caller,
    const std::shared_ptr<vm::Account>& callee, common::ByteSpan code, common::ByteSpan data) {
  txCache.UpdateAccount(caller);
  if (callee != caller) txCache.UpdateAccount(callee);
  vm::VM machine(txCache, params, caller->Address, common::Bytes());
  uint64_t gas = state::kCallGasLimit;
  vm::CallResult ret = machine.Call(*caller, *callee, code, data, 0, gas);
  if (ret.Err) return {nullptr, ret.Err};
  auto res = std::make_shared<ctypes::ResponseCall>();
  res->Return = std::move(ret.Output);
  res->GasUsed = state::kCallGasLimit - gas;
  return {std::move(res), common::Error()};
}

}  // namespace

Result<std::shared_ptr<ctypes::ResponseCall>> Call(common::Bytes address, common::Bytes data) {
  slotGuard slot;
  if (!slot.held()) return {nullptr, kTooManySimulations};
  std::shared_ptr<state::State> st = env()->parts.consensusState->GetState();
  state::BlockCache cache(*st);
  std::shared_ptr<account::Account> acc = cache.GetAccount(address);
  if (!acc)
    return {nullptr, common::Error("Account " + common::HexLower(address) + " does not exist")};
  std::shared_ptr<vm::Account> callee = state::toVMAccount(*acc);
  // The caller is the zero address and nothing else.
  auto caller = std::make_shared<vm::Account>();
  state::TxCache txCache(cache);
  const common::Bytes code = callee->Code;
  return runCall(txCache, callParams(*st), caller, callee, code, data);
}

Result<std::shared_ptr<ctypes::ResponseCall>> CallCode(common::Bytes code, common::Bytes data) {
  slotGuard slot;
  if (!slot.held()) return {nullptr, kTooManySimulations};
  std::shared_ptr<const detail::Env> e = env();
  std::shared_ptr<state::State> st = e->parts.consensusState->GetState();
  // The code sees the pool's unconfirmed effects through a private copy of its view: the
  // pool's lock is not held while it runs and the pool's cache stays as it was.
  std::unique_ptr<mempool::MempoolView> view = e->parts.mempoolReactor->Mempool->CopyView();
  if (!view || !view->Cache) return {nullptr, common::Error("The pool's view is not available")};
  // Caller and callee are the one zero account: two objects for one address would be two
  // records of it.
  auto zero = std::make_shared<vm::Account>();
  state::TxCache txCache(*view->Cache);
  return runCall(txCache, callParams(*st), zero, zero, code, data);
}

}  // namespace rpc::core
