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

#include "engine/common/error.h"
#include "engine/events/fireable.h"
#include "engine/state/block_cache.h"
#include "engine/types/tx.h"

namespace state {

// The gas a contract call may spend at most, whatever the transaction asks for, and the
// GASLIMIT every contract reads.
inline constexpr uint64_t kCallGasLimit = 10000000;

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
