// The validators of one role (bonded, last bonded, unbonding), kept sorted by address, with
// the rotating proposer priority and the check of a block's commit signatures.
//
// The set owns its validator records. Everything handed out (lookups, Iterate, Proposer) is
// an independent copy, except the record Remove takes out; Add, Update and NewValidatorSet
// store copies of what they are given. No lock: Proposer and TotalVotingPower fill caches,
// so even reads must come from one thread at a time (the owner's).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/binary/field.h"
#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/merkle/simple_tree.h"
#include "engine/state/validator.h"
#include "engine/state/voting_power.h"
#include "engine/types/block.h"
#include "engine/types/part_set.h"

namespace state {

// The heap priority of the proposer rotation: Accum read as an unsigned 64-bit number, so
// every negative Accum ranks after every non-negative one.
struct accumComparable {
  uint64_t value = 0;
  bool Less(const accumComparable& other) const { return value < other.value; }
};

class ValidatorSet final : public merkle::Hashable {
 public:
  // Sorted by address, byte-wise, a proper prefix first. The only persisted field. Public for
  // the codec; change it only through the methods below, which keep the caches right.
  std::vector<std::shared_ptr<Validator>> Validators;

  static constexpr std::string_view kTypeName = "state.ValidatorSet";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("Validators", &ValidatorSet::Validators));
  }
  // Refuses a stored set holding an absent validator; a decoded set starts with no caches.
  common::Error AfterDecode();

  // Advances the proposer priority `times` steps; the proposer is the validator the last
  // step took. Nothing changes for times = 0 or an empty set.
  void IncrementAccum(uint64_t times);
  // Copies of every validator in the same order, the same total, and the copy's own record
  // as proposer when this set has one cached.
  std::shared_ptr<ValidatorSet> Copy() const;

  bool HasAddress(common::ByteSpan address) const;
  // The position and a copy of the validator with that address, or (0, null).
  std::pair<uint64_t, std::shared_ptr<Validator>> GetByAddress(common::ByteSpan address) const;
  // The address and a copy of the validator at index.
  // REQUIRES: index < Size() (throws Panic otherwise).
  std::pair<common::Bytes, std::shared_ptr<Validator>> GetByIndex(uint64_t index) const;
  uint64_t Size() const { return Validators.size(); }
  // The sum of the voting powers, in 128 bits so that it never wraps; cached.
  VotingPower TotalVotingPower() const;
  // A copy of the current proposer: the one IncrementAccum took last, or, when none is
  // cached, the validator with the largest Accum (then the smallest address), which is then
  // cached. Null for an empty set.
  std::shared_ptr<Validator> Proposer() const;
  // Simple Merkle root of the validators' hashes in address order; empty for an empty set.
  common::Bytes Hash() const override;

  // Inserts a copy at its sorted position; false, and no change, when the address is present.
  bool Add(const Validator& val);
  // Replaces the validator with the same address by a copy of val; false when there is none.
  bool Update(const Validator& val);
  // Takes the validator with that address out and returns it; (null, false) when absent.
  std::pair<std::shared_ptr<Validator>, bool> Remove(common::ByteSpan address);
  // Calls fn(index, copy of validator) in address order until fn returns true.
  void Iterate(const std::function<bool(uint64_t, std::shared_ptr<Validator>)>& fn) const;

  // Checks that validation holds valid commit signatures, by the set's validators in order,
  // of more than two thirds of the set's voting power for the block (hash, parts) at height.
  // Errors: "Invalid validation -- wrong set size: %v vs %v", "Duplicate validator for
  // commit %v for Validation %v", "Invalid signature for commit %v for Validation %v",
  // "insufficient voting power %v, needed %v".
  common::Error VerifyValidation(std::string_view chainID, common::ByteSpan hash,
                                 const types::PartSetHeader& parts, uint64_t height,
                                 const types::Validation& validation) const;

  // The address of the cached proposer, empty when none is cached. For the state record,
  // which keeps the rotation's proposer across a restart.
  common::Bytes CachedProposerAddress() const;
  // Caches the validator with that address as proposer; false, and no change, when absent.
  bool SetCachedProposer(common::ByteSpan address);

  std::string String() const { return StringIndented(""); }
  // Shows "nil-Validator" as the proposer of an empty set.
  std::string StringIndented(std::string_view indent) const;

 private:
  // The first position whose address is >= address (Size() when none).
  size_t search(common::ByteSpan address) const;
  void clearCaches() {
    proposer_.reset();
    totalCached_ = false;
  }

  mutable std::shared_ptr<Validator> proposer_;  // one of Validators, or null
  mutable VotingPower total_ = 0;
  mutable bool totalCached_ = false;
};

// A set holding copies of vals sorted by address (equal addresses keep their order);
// duplicates are not checked. REQUIRES: no entry is null (throws Panic otherwise).
std::shared_ptr<ValidatorSet> NewValidatorSet(const std::vector<std::shared_ptr<Validator>>& vals);

}  // namespace state
