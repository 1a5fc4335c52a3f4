// The four moves of a validator between the State's validator sets, each recorded in its
// validator record: unbonding, rebonding, release (the bond is paid out) and destruction
// (the bond is forfeited). Heights they record are LastBlockHeight + 1, the height of the
// block being executed.
//
// Their callers (block execution and the validator transactions) check every precondition
// first; a failed one is a broken invariant and throws Panic with the texts given. Internal
// to the state module (state::detail).
#pragma once

#include "engine/state/state.h"
#include "engine/state/validator.h"

namespace state::detail {

// Bonded to unbonding, with UnbondHeight set. Panics: "Couldn't remove validator for
// unbonding", "Couldn't add validator for unbonding".
void unbondValidator(State& s, const Validator& val);

// Unbonding to bonded, with BondHeight set (UnbondHeight kept). Panics: "Couldn't remove
// validator for rebonding", "Couldn't add validator for rebonding".
void rebondValidator(State& s, const Validator& val);

// Records the release height, pays every UnbondTo output of the validator's record (an
// address named twice is paid each output in turn; a new account for an address without
// one), writes the paid accounts into the state in ascending address order, and drops the
// validator from the unbonding set. Panics: "Couldn't find validatorInfo for release",
// "Couldn't remove validator for release".
void releaseValidator(State& s, const Validator& val);

// Records the destruction height and val's voting power as the destroyed amount, and drops
// the validator from the bonded set, else from the unbonding set. Nothing is paid. Panics:
// "Couldn't find validatorInfo for destruction", "Couldn't remove validator for destruction".
void destroyValidator(State& s, const Validator& val);

}  // namespace state::detail
