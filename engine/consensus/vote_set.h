// Vote sets: the signed votes of one kind (prevote, precommit, commit) cast by the validators
// of one height and round, one per validator, with the voting power gathered behind each
// block and the first block (or nil) that passes two thirds.
//
// Every operation takes the set's own lock except AddFromCommits. The consensus thread
// changes sets only under the consensus lock (so the set lock orders after it); gossip
// threads read BitArray, GetByIndex and Size without the consensus lock.
//
// Powers are summed in 128 bits (state::VotingPower): a uint64 total above 2^63 would make
// 2·T wrap and let a small tally pass.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/bit_array.h"
#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/state/inputs_outputs.h"
#include "engine/state/validator_set.h"
#include "engine/state/voting_power.h"
#include "engine/types/block.h"
#include "engine/types/part_set.h"
#include "engine/types/vote.h"

namespace consensus {

struct POL;

// What VoteSet::Add reports: (added, index, error). For a conflicting vote `err` carries
// "Conflicting round vote signature" and `conflict` the held vote (VoteA) and the new one
// (VoteB); otherwise `conflict` is null.
struct AddVoteResult {
  bool added = false;
  uint64_t index = 0;
  common::Error err;
  std::shared_ptr<::types::ErrVoteConflictingSignature> conflict;
};

// The hash and part-set header that passed two thirds; ok false (and both empty) when none.
struct TwoThirds {
  common::Bytes hash;
  ::types::PartSetHeader parts;
  bool ok = false;
};

// The chain id of the applied configuration, which vote and proof-of-lock signatures are
// checked against. Throws Panic when no configuration was applied.
std::string ConfiguredChainID();

class VoteSet {
 public:
  // Throws Panic "Cannot make VoteSet for height == 0, doesn't make sense." for height 0 and
  // "Expected round 0 for commit vote set" for a commit set of another round.
  // REQUIRES: valSet is not null and is not changed while the set lives.
  VoteSet(uint64_t height, uint64_t round, uint8_t type,
          std::shared_ptr<const state::ValidatorSet> valSet);
  VoteSet(const VoteSet&) = delete;
  VoteSet& operator=(const VoteSet&) = delete;

  // Checks the vote's step against the set (ErrVoteUnexpectedStep), its signer
  // (ErrVoteInvalidAccount) and its signature over the configured chain id
  // (ErrVoteInvalidSignature), then adds it at the signer's index. A second vote of one
  // validator is a repeat (false, index, no error) when its block hash equals the held
  // one's, whatever its round or parts header, and a conflict otherwise; the held vote stays.
  // The set keeps `vote`; the caller must not change it afterwards.
  // REQUIRES: vote is not null.
  AddVoteResult Add(common::ByteSpan address, std::shared_ptr<::types::Vote> vote);

  // Copies every commit vote of `commits` whose round is below this set's round, at the same
  // index, without checking signatures again. Takes neither lock: only for a set that no
  // other thread can see yet, with `commits` changed by nobody meanwhile.
  // REQUIRES: commits is a commit set over the same validators.
  void AddFromCommits(const VoteSet& commits);

  uint64_t Height() const { return height_; }
  uint64_t Round() const { return round_; }
  uint8_t Type() const { return type_; }
  uint64_t Size() const { return valSet_->Size(); }
  const std::shared_ptr<const state::ValidatorSet>& ValSet() const { return valSet_; }
  // A copy of the held-vote bits.
  std::shared_ptr<common::BitArray> BitArray() const;
  // The vote held for the index, or null (also for an index not below Size()).
  std::shared_ptr<::types::Vote> GetByIndex(uint64_t valIndex) const;
  // The vote held for the validator, or null. Throws Panic "GetByAddress(address) returned
  // nil" for an address outside the validator set.
  std::shared_ptr<::types::Vote> GetByAddress(common::ByteSpan address) const;
  bool HasTwoThirdsMajority() const;
  TwoThirds TwoThirdsMajority() const;
  // The power gathered behind one block key (hash and parts header), for tests and dumps.
  state::VotingPower PowerFor(common::ByteSpan hash, const ::types::PartSetHeader& parts) const;

  // The proof of the prevote majority (also a majority for nil), with the signatures of the
  // votes behind it; null without a majority. Throws Panic "Cannot MakePOL() unless
  // VoteSet.Type is types.VoteTypePrevote" on another kind of set.
  std::shared_ptr<POL> MakePOL() const;
  // The commit signatures behind the majority block, one entry per validator in index order.
  // Throws Panic "Cannot MakeValidation() unless VoteSet.Type is types.VoteTypeCommit" on
  // another kind of set and "Cannot MakeValidation() unless a blockhash has +2/3" without a
  // majority for a block.
  std::shared_ptr<::types::Validation> MakeValidation() const;

  std::string String() const { return StringIndented(""); }
  std::string StringIndented(std::string_view indent) const;
  // "VoteSet{H:%v R:%v T:%v +2/3:%v %v}".
  std::string StringShort() const;

 private:
  AddVoteResult addLocked(uint64_t valIndex, std::shared_ptr<::types::Vote> vote);

  const uint64_t height_;
  const uint64_t round_;
  const uint8_t type_;
  const std::shared_ptr<const state::ValidatorSet> valSet_;
  const state::VotingPower total_;  // taken once: the set's total caches on first use

  mutable std::mutex mtx_;
  std::vector<std::shared_ptr<::types::Vote>> votes_;  // guarded by mtx_
  std::shared_ptr<common::BitArray> votesBitArray_;    // locks itself; set under mtx_
  std::map<common::Bytes, state::VotingPower, state::BytesLess> votesByBlock_;  // guarded by mtx_
  common::Bytes maj23Hash_;                                                     // guarded by mtx_
  ::types::PartSetHeader maj23Parts_;                                           // guarded by mtx_
  bool maj23Exists_ = false;                                                    // guarded by mtx_
};

// Same as the constructor (the system's constructor name).
std::shared_ptr<VoteSet> NewVoteSet(uint64_t height, uint64_t round, uint8_t type,
                                    std::shared_ptr<const state::ValidatorSet> valSet);

// The block key of a vote: the hash followed by the parts header's codec form.
common::Bytes VoteBlockKey(common::ByteSpan hash, const ::types::PartSetHeader& parts);

// The operations that also take an absent set.
uint64_t VoteSetHeight(const VoteSet* vs);                             // 0 when absent
uint64_t VoteSetSize(const VoteSet* vs);                               // 0 when absent
std::shared_ptr<common::BitArray> VoteSetBitArray(const VoteSet* vs);  // null when absent
bool VoteSetHasTwoThirdsMajority(const VoteSet* vs);                   // false when absent
std::string VoteSetStringShort(const VoteSet* vs);                     // "nil-VoteSet"

}  // namespace consensus
