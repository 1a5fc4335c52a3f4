// Execution of a block: the State moves from height H - 1 to H.
//
// The block is checked against the state and the previous block's commits it carries are
// verified against the last bonded set; the committers' last commit heights are recorded;
// the transactions run through one block cache, written back once; validators whose
// unbonding period is over are released and bonded ones that stopped committing are
// unbonded; the proposer priority advances; the block becomes the last block.
//
// The State is changed in place, also when an error is returned (commit heights, validator
// effects of transactions before the failing one, ...): callers that must survive a bad
// block execute it on a copy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/common/error.h"
#include "engine/state/state.h"
#include "engine/types/block.h"
#include "engine/types/part_set.h"

namespace state {

// Executes block on s. Errors, in the order checked: Block.ValidateBasic's; at height 1
// "Block at height 1 (first block) should have no Validation commits" (and
// ErrBlockNoValidation when the block has no validation at all); above it "Invalid block
// validation size. Expected %v, got %v", "Invalid validation signature", "Insufficient
// validation voting power"; the InvalidTxError text of the first refused transaction; and
// last, when the resulting state hash differs from the header's StateHash, "Invalid state
// hash. Expected %X, got %X" (the computed hash first).
// REQUIRES: the configuration was applied (the block hash reads the chain id).
common::Error ExecBlock(State& s, const types::Block& block,
                        const types::PartSetHeader& blockPartsHeader);
// As above, with the block's signatures checked on verifyThreads threads: this one and
// verifyThreads - 1 of a shared pool, ahead of the transactions that need them (see
// sig_checks.h). The state, the result and the errors are those of one thread. The other
// ExecBlock and SetBlockStateHash take DefaultVerifyHelpers() + 1.
common::Error ExecBlock(State& s, const types::Block& block,
                        const types::PartSetHeader& blockPartsHeader, size_t verifyThreads);

// For a proposer: executes block on a copy of s and, on success, writes the copy's hash into
// block.Header->StateHash. s is not changed; on an error neither is the block.
// REQUIRES: s's trees are saved (as State::Copy), block.Header is not null.
common::Error SetBlockStateHash(const State& s, types::Block& block);

}  // namespace state
