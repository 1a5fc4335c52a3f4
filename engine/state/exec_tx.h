// Execution of one transaction against a block cache.
//
// The ledger's rulebook: every node must reach the same verdict, with the same error value,
// and make the same changes for the same transaction, so each check, its order, its error
// and its unsigned 64-bit arithmetic are fixed. Account and name changes go into the block
// cache; the validator kinds (bond, unbond, rebond, dupeout) change the State behind the
// cache directly, so a caller that may have to drop the effects executes on a copy.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/events/fireable.h"
#include "engine/state/block_cache.h"
#include "engine/types/tx.h"
#include "engine/vm/gas.h"
#include "engine/vm/vm.h"

namespace state {

// The gas a contract call may spend at most, whatever the transaction asks for, and the
// GASLIMIT every contract reads. At vm::kWorstNanosPerGas a unit, one call executes and
// commits in at most vm::kWorstNanosPerTx nanoseconds.
inline constexpr uint64_t kCallGasLimit = 10000000;
static_assert(vm::kWorstNanosPerTx == kCallGasLimit * vm::kWorstNanosPerGas);

// The bytes of a contract's code or output the log line of a call shows at most.
inline constexpr size_t kMaxLoggedBytes = 1024;

// Reports the machine's calls as events: each call fires "Acc/<callee>/Receive" with an
// EventMsgCall of its caller, callee, input, value, gas left, output and error text, the
// transaction's origin and id.
class CallEvents final : public vm::CallListener {
 public:
  // REQUIRES: evc is not null and outlives this listener. origin is the machine's origin
  // word; txid the transaction id.
  CallEvents(events::Fireable* evc, const common::Word256& origin, common::Bytes txid)
      : evc_(evc), origin_(origin.Postfix(20)), txid_(std::move(txid)) {}

  void OnCall(const vm::Account& caller, const vm::Account& callee, common::ByteSpan input,
              uint64_t value, uint64_t gas, const vm::CallResult& result) override;

 private:
  events::Fireable* evc_;
  common::Bytes origin_;
  common::Bytes txid_;
};

// Checks tx against the state behind blockCache and applies it. With runCall false (the
// mempool's check) no contract runs; with evc null no event is fired. Returns the first
// failed check's error; a refused transaction changes nothing in the cache, except that a
// call to an address without code still pays its fee there, and an input's public key may
// have been set on its cached account. A contract that fails is not a refusal: the
// transaction is applied with its fee and the failure travels in the event.
// REQUIRES: tx is one of the seven kinds with no absent input or output (the decoder refuses
// others; throws Panic "Unknown Tx type" otherwise).
common::Error ExecTx(BlockCache& blockCache, const std::shared_ptr<types::Tx>& tx, bool runCall,
                     events::Fireable* evc);

}  // namespace state
