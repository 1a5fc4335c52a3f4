/*
 * Gathers at most one vote per validator and records the block whose votes pass two thirds of the
 * voting power. A vote enters through Add, which checks its step, signer and signature under the
 * lock, then reaches addLocked, which stores it, sets its bit and adds the signer's power to its
 * block. AddFromCommits goes straight to addLocked without those checks. The majority queries,
 * MakePOL and MakeValidation read the recorded majority instead of counting again. Add needs an
 * applied configuration, because the chain id is part of the signed bytes.
 */
#include "engine/consensus/vote_set.h"

#include <utility>

#include "engine/account/signable.h"
#include "engine/binary/codec.h"
#include "engine/consensus/pol.h"
#include "engine/consensus/types/init.h"

namespace consensus {

std::string ConfiguredChainID() {
  config::ConfigPtr c = consensus::types::GetConfig();
  if (c == nullptr) throw common::Panic("Vote checked before the configuration was applied");
  return c->GetString("chain_id");
}

// The hash goes in without a length prefix. A vote for nil has an empty hash, so its key is just
// the encoded parts header, and nil votes are tallied like those for a block.
common::Bytes VoteBlockKey(common::ByteSpan hash, const ::types::PartSetHeader& parts) {
  common::BufferWriter w(hash.size() + parts.Hash.size() + 10);
  w.bytes().assign(hash.begin(), hash.end());
  int64_t n = 0;
  common::Error err;
  binary::WriteBinary(parts, w, n, err);
  if (err) throw common::Panic(err.Message());
  return w.Take();
}

// total_ reads valSet_, which is declared, and so initialized, before it. The null test there lets
// a null set reach the Panic in the body instead of being dereferenced.
VoteSet::VoteSet(uint64_t height, uint64_t round, uint8_t type,
                 std::shared_ptr<const state::ValidatorSet> valSet)
    : height_(height),
      round_(round),
      type_(type),
      valSet_(std::move(valSet)),
      total_(valSet_ ? valSet_->TotalVotingPower() : 0) {
  if (height == 0) throw common::Panic("Cannot make VoteSet for height == 0, doesn't make sense.");
  if (type == ::types::VoteTypeCommit && round != 0) {
    throw common::Panic("Expected round 0 for commit vote set");
  }
  if (!valSet_) throw common::Panic("VoteSet without a validator set");
  // One slot and one bit per validator index; a null slot means no vote yet.
  votes_.resize(valSet_->Size());
  votesBitArray_ = common::NewBitArray(valSet_->Size());
}

std::shared_ptr<VoteSet> NewVoteSet(uint64_t height, uint64_t round, uint8_t type,
                                    std::shared_ptr<const state::ValidatorSet> valSet) {
  return std::make_shared<VoteSet>(height, round, type, std::move(valSet));
}

AddVoteResult VoteSet::Add(common::ByteSpan address, std::shared_ptr<::types::Vote> vote) {
  if (!vote) throw common::Panic("VoteSet.Add of a null vote");
  std::scoped_lock lock(mtx_);
  // For example, a precommit set of round 3 takes precommits of round 3 and commits of rounds 0 to
  // 2, but refuses a commit of round 3.
  const bool isCommit = vote->Type == ::types::VoteTypeCommit;
  AddVoteResult res;
  // A prevote or precommit set takes its own type and round, plus commit votes of earlier
  // rounds (a validator that committed then counts in every later round); a commit set takes
  // commit votes of any round.
  if (vote->Height != height_ || (!isCommit && vote->Round != round_) ||
      (!isCommit && vote->Type != type_) ||
      (isCommit && type_ != ::types::VoteTypeCommit && vote->Round >= round_)) {
    res.err = ::types::ErrVoteUnexpectedStep;
    return res;
  }
  auto [valIndex, val] = valSet_->GetByAddress(address);
  if (!val) {
    res.err = ::types::ErrVoteInvalidAccount;
    return res;
  }
  common::Bytes signBytes = account::SignBytes(ConfiguredChainID(), *vote);
  // Verified before addLocked looks for a held vote, so a forged vote can't be reported as a
  // validator's conflict.
  if (!val->PubKey.VerifyBytes(signBytes, &vote->Signature)) {
    res.err = ::types::ErrVoteInvalidSignature;
    return res;
  }
  return addLocked(valIndex, std::move(vote));
}

AddVoteResult VoteSet::addLocked(uint64_t valIndex, std::shared_ptr<::types::Vote> vote) {
  AddVoteResult res;
  // Repeats and conflicts report the index too, while the refusals in Add leave it 0.
  res.index = valIndex;
  if (const auto& held = votes_[valIndex]) {
    // Only the hash decides: a vote for the same block in another round or with another
    // parts header is the same decision, not double signing.
    if (held->BlockHash != vote->BlockHash) {
      res.err = common::Error(std::string(::types::ErrVoteConflictingSignature::kText));
      res.conflict = std::make_shared<::types::ErrVoteConflictingSignature>(
          ::types::ErrVoteConflictingSignature{held, vote});
    }
    return res;
  }
  if (valIndex >= valSet_->Size())
    common::Panicf("Missing validator for index %llu", static_cast<unsigned long long>(valIndex));
  auto [address, val] = valSet_->GetByIndex(valIndex);
  if (!val)
    common::Panicf("Missing validator for index %llu", static_cast<unsigned long long>(valIndex));

  votes_[valIndex] = vote;
  votesBitArray_->SetIndex(valIndex, true);
  state::VotingPower& power = votesByBlock_[VoteBlockKey(vote->BlockHash, vote->BlockParts)];
  // Testing before and after the addition records the majority only on the vote that crosses the
  // threshold. With four validators of power 1, the third vote for a block takes it from 2 to 3 of
  // 4 and records it; a fourth finds it already passed.
  const bool passedBefore = state::HasTwoThirdsMajority(power, total_);
  power += val->VotingPower;
  if (!passedBefore && state::HasTwoThirdsMajority(power, total_)) {
    maj23Hash_ = vote->BlockHash;
    maj23Parts_ = vote->BlockParts;
    maj23Exists_ = true;
  }
  res.added = true;
  return res;
}

void VoteSet::AddFromCommits(const VoteSet& commits) {
  const size_t n = std::min(commits.votes_.size(), votes_.size());
  for (size_t i = 0; i < n; ++i) {
    const auto& vote = commits.votes_[i];
    // Each vote is shared, not copied, and keeps its own lower round. The results of addLocked are
    // dropped.
    if (vote && vote->Round < round_) addLocked(i, vote);
  }
}

std::shared_ptr<common::BitArray> VoteSet::BitArray() const {
  std::scoped_lock lock(mtx_);
  return votesBitArray_->Copy();
}

std::shared_ptr<::types::Vote> VoteSet::GetByIndex(uint64_t valIndex) const {
  std::scoped_lock lock(mtx_);
  // Gossip threads read with indices that can come from peers: no abort there.
  return valIndex < votes_.size() ? votes_[valIndex] : nullptr;
}

std::shared_ptr<::types::Vote> VoteSet::GetByAddress(common::ByteSpan address) const {
  std::scoped_lock lock(mtx_);
  auto [valIndex, val] = valSet_->GetByAddress(address);
  if (!val) throw common::Panic("GetByAddress(address) returned nil");
  return votes_[valIndex];
}

bool VoteSet::HasTwoThirdsMajority() const {
  std::scoped_lock lock(mtx_);
  return maj23Exists_;
}

TwoThirds VoteSet::TwoThirdsMajority() const {
  std::scoped_lock lock(mtx_);
  // ok is what tells a majority for nil (empty hash, ok true) from no majority at all.
  if (!maj23Exists_) return TwoThirds{};
  return TwoThirds{maj23Hash_, maj23Parts_, true};
}

state::VotingPower VoteSet::PowerFor(common::ByteSpan hash,
                                     const ::types::PartSetHeader& parts) const {
  std::scoped_lock lock(mtx_);
  // Uses find, because operator[] would insert an entry for a block nobody voted for.
  auto it = votesByBlock_.find(VoteBlockKey(hash, parts));
  return it == votesByBlock_.end() ? 0 : it->second;
}

std::shared_ptr<POL> VoteSet::MakePOL() const {
  if (type_ != ::types::VoteTypePrevote) {
    throw common::Panic("Cannot MakePOL() unless VoteSet.Type is types.VoteTypePrevote");
  }
  std::scoped_lock lock(mtx_);
  if (!maj23Exists_) return nullptr;
  auto pol = std::make_shared<POL>();
  pol->Height = height_;
  pol->Round = round_;
  pol->BlockHash = maj23Hash_;
  pol->BlockParts = maj23Parts_;
  pol->Votes.resize(votes_.size());
  for (size_t i = 0; i < votes_.size(); ++i) {
    const auto& vote = votes_[i];
    // Power is counted per hash and parts header together, so both must match; other slots stay
    // default. Commits of earlier rounds count as well, which is why each entry carries its own
    // vote's round.
    if (!vote || vote->BlockHash != maj23Hash_ || !vote->BlockParts.Equals(maj23Parts_)) continue;
    pol->Votes[i] = POLVoteSignature{vote->Round, vote->Signature};
  }
  return pol;
}

std::shared_ptr<::types::Validation> VoteSet::MakeValidation() const {
  if (type_ != ::types::VoteTypeCommit) {
    throw common::Panic("Cannot MakeValidation() unless VoteSet.Type is types.VoteTypeCommit");
  }
  std::scoped_lock lock(mtx_);
  // An empty hash covers both cases that can't be committed: no majority, and a majority for nil.
  if (maj23Hash_.empty()) {
    throw common::Panic("Cannot MakeValidation() unless a blockhash has +2/3");
  }
  auto validation = std::make_shared<::types::Validation>();
  validation->Commits.resize(votes_.size());
  valSet_->Iterate([&](uint64_t i, std::shared_ptr<state::Validator> val) {
    const auto& vote = votes_[i];
    if (vote && vote->BlockHash == maj23Hash_ && vote->BlockParts.Equals(maj23Parts_)) {
      validation->Commits[i] = ::types::Commit{val->Address, vote->Round, vote->Signature};
    }
    // False lets the iteration go on, so every validator's entry is considered.
    return false;
  });
  return validation;
}

std::string VoteSet::StringIndented(std::string_view indent) const {
  std::scoped_lock lock(mtx_);
  const std::string ind(indent);
  std::string votes;
  for (size_t i = 0; i < votes_.size(); ++i) {
    if (i > 0) votes += "\n" + ind + "  ";
    votes += votes_[i] ? votes_[i]->String() : std::string("nil-Vote");
  }
  return "VoteSet{\n" + ind + "  H:" + std::to_string(height_) + " R:" + std::to_string(round_) +
         " T:" + std::to_string(type_) + "\n" + ind + "  " + votes + "\n" + ind + "  " +
         votesBitArray_->String() + "\n" + ind + "}";
}

std::string VoteSet::StringShort() const {
  std::scoped_lock lock(mtx_);
  return "VoteSet{H:" + std::to_string(height_) + " R:" + std::to_string(round_) +
         " T:" + std::to_string(type_) + " +2/3:" + (maj23Exists_ ? "true" : "false") + " " +
         votesBitArray_->String() + "}";
}

// Height and Size read only what is fixed at construction and take no lock; the wrappers below
// lock inside the method they call.
uint64_t VoteSetHeight(const VoteSet* vs) { return vs ? vs->Height() : 0; }
uint64_t VoteSetSize(const VoteSet* vs) { return vs ? vs->Size() : 0; }
std::shared_ptr<common::BitArray> VoteSetBitArray(const VoteSet* vs) {
  return vs ? vs->BitArray() : nullptr;
}
bool VoteSetHasTwoThirdsMajority(const VoteSet* vs) {
  return vs != nullptr && vs->HasTwoThirdsMajority();
}
std::string VoteSetStringShort(const VoteSet* vs) {
  return vs ? vs->StringShort() : std::string("nil-VoteSet");
}

}  // namespace consensus
