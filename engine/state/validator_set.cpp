/*
 * Holds validators in a vector kept in ascending address order, so lookups, insertions and
 * removals all start from one binary search. The total voting power and the proposer are computed
 * when first asked for and kept; Add, Update and Remove drop them through clearCaches, while
 * IncrementAccum chooses a proposer itself. Lookups and iteration hand out copies, so changing one
 * has no effect until it is passed to Update. VerifyValidation pairs commits with validators by
 * index and so depends on the same order.
 */
#include "engine/state/validator_set.h"

#include <algorithm>

#include "engine/account/signable.h"
#include "engine/common/heap.h"
#include "engine/types/vote.h"

namespace state {

namespace {

// Byte-wise with a proper prefix first, the same order Validator::CompareAccum uses to break ties.
bool addressLess(common::ByteSpan a, common::ByteSpan b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

bool addressEqual(common::ByteSpan a, common::ByteSpan b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

std::shared_ptr<ValidatorSet> NewValidatorSet(const std::vector<std::shared_ptr<Validator>>& vals) {
  auto set = std::make_shared<ValidatorSet>();
  set->Validators.reserve(vals.size());
  for (const auto& v : vals) {
    if (!v) throw common::Panic("NewValidatorSet given an absent validator");
    set->Validators.push_back(v->Copy());
  }
  std::stable_sort(
      set->Validators.begin(), set->Validators.end(),
      [](const auto& a, const auto& b) { return addressLess(a->Address, b->Address); });
  return set;
}

common::Error ValidatorSet::AfterDecode() {
  clearCaches();
  // The methods below dereference members without a null check, so an absent one is refused here.
  for (const auto& v : Validators) {
    if (!v) return common::Error("Error absent validator in validator set");
  }
  return {};
}

void ValidatorSet::IncrementAccum(uint64_t times) {
  // An empty set has no heap top to read below; with times 0 the cached proposer stays as it was.
  if (times == 0 || Validators.empty()) return;
  // All arithmetic on Accum wraps in 64 bits: the low 64 bits of the product and of the
  // 128-bit total are exactly what a uint64 computation gives, and every node must agree.
  const uint64_t total = static_cast<uint64_t>(TotalVotingPower());
  common::Heap<size_t, accumComparable> heap;
  for (size_t k = 0; k < Validators.size(); ++k) {
    Validator& v = *Validators[k];
    // The power for all the rounds is added at once, and each round below takes total from one
    // member, so the sum of Accum is unchanged modulo 2^64: powers 10, 20 and 30 with times 2 add
    // 120, and two rounds take 60 each.
    v.Accum = static_cast<int64_t>(static_cast<uint64_t>(v.Accum) + v.VotingPower * times);
    heap.Push(k, accumComparable{static_cast<uint64_t>(v.Accum)});
  }
  for (uint64_t i = 0; i < times; ++i) {
    size_t k = *heap.Peek();
    Validator& top = *Validators[k];
    // Only the last round's choice is kept. proposer_ shares the element, so the subtraction below
    // shows in it too.
    if (i == times - 1) proposer_ = Validators[k];
    top.Accum = static_cast<int64_t>(static_cast<uint64_t>(top.Accum) - total);
    heap.Update(k, accumComparable{static_cast<uint64_t>(top.Accum)});
  }
}

std::shared_ptr<ValidatorSet> ValidatorSet::Copy() const {
  auto c = std::make_shared<ValidatorSet>();
  c->Validators.reserve(Validators.size());
  for (size_t i = 0; i < Validators.size(); ++i) {
    c->Validators.push_back(Validators[i]->Copy());
    // The copy's proposer must be its own element; sharing this set's would let one set's
    // IncrementAccum alter the other's proposer.
    if (proposer_ == Validators[i]) c->proposer_ = c->Validators.back();
  }
  c->total_ = total_;
  c->totalCached_ = totalCached_;
  return c;
}

// Gives the index of the first address not below the given one, which is also where it would be
// inserted. With addresses 10, 20 and 30, 20 gives 1, 25 gives 2 and 40 gives 3, the size, so
// callers check the bound and then equality.
size_t ValidatorSet::search(common::ByteSpan address) const {
  auto it = std::lower_bound(Validators.begin(), Validators.end(), address,
                             [](const std::shared_ptr<Validator>& v, common::ByteSpan a) {
                               return addressLess(v->Address, a);
                             });
  return static_cast<size_t>(it - Validators.begin());
}

bool ValidatorSet::HasAddress(common::ByteSpan address) const {
  size_t i = search(address);
  return i < Validators.size() && addressEqual(Validators[i]->Address, address);
}

std::pair<uint64_t, std::shared_ptr<Validator>> ValidatorSet::GetByAddress(
    common::ByteSpan address) const {
  size_t i = search(address);
  if (i < Validators.size() && addressEqual(Validators[i]->Address, address)) {
    return {i, Validators[i]->Copy()};
  }
  // Index 0 is also a real position, so callers must test the pointer to tell a miss.
  return {0, nullptr};
}

std::pair<common::Bytes, std::shared_ptr<Validator>> ValidatorSet::GetByIndex(
    uint64_t index) const {
  if (index >= Validators.size()) {
    common::Panicf("ValidatorSet.GetByIndex: index %llu out of range (size %zu)",
                   static_cast<unsigned long long>(index), Validators.size());
  }
  const auto& v = Validators[static_cast<size_t>(index)];
  return {v->Address, v->Copy()};
}

VotingPower ValidatorSet::TotalVotingPower() const {
  if (!totalCached_) {
    VotingPower sum = 0;
    for (const auto& v : Validators) sum += v->VotingPower;
    total_ = sum;
    totalCached_ = true;
  }
  return total_;
}

std::shared_ptr<Validator> ValidatorSet::Proposer() const {
  if (Validators.empty()) return nullptr;
  // A proposer chosen by IncrementAccum has already had total taken from its Accum, so this scan
  // could pick another validator; it runs only when no choice is cached.
  if (!proposer_) {
    const std::shared_ptr<Validator>* best = &Validators[0];
    for (size_t i = 1; i < Validators.size(); ++i) {
      // CompareAccum returns one of its operands, so comparing object addresses tells whether the
      // current best won.
      if (&(*best)->CompareAccum(*Validators[i]) != best->get()) best = &Validators[i];
    }
    proposer_ = *best;
  }
  return proposer_->Copy();
}

common::Bytes ValidatorSet::Hash() const {
  if (Validators.empty()) return {};
  std::vector<common::Bytes> hashes;
  hashes.reserve(Validators.size());
  for (const auto& v : Validators) hashes.push_back(v->Hash());
  return merkle::HashFromHashes(hashes);
}

bool ValidatorSet::Add(const Validator& val) {
  size_t i = search(val.Address);
  if (i < Validators.size() && addressEqual(Validators[i]->Address, val.Address)) return false;
  Validators.insert(Validators.begin() + static_cast<std::ptrdiff_t>(i), val.Copy());
  clearCaches();
  return true;
}

bool ValidatorSet::Update(const Validator& val) {
  size_t i = search(val.Address);
  if (i >= Validators.size() || !addressEqual(Validators[i]->Address, val.Address)) return false;
  // The address is unchanged, so the order holds; proposer_ may still point at the replaced object
  // until the caches are cleared.
  Validators[i] = val.Copy();
  clearCaches();
  return true;
}

std::pair<std::shared_ptr<Validator>, bool> ValidatorSet::Remove(common::ByteSpan address) {
  size_t i = search(address);
  if (i >= Validators.size() || !addressEqual(Validators[i]->Address, address)) {
    return {nullptr, false};
  }
  // Hands over the set's own object rather than a copy, as the set gives it up here.
  auto removed = std::move(Validators[i]);
  Validators.erase(Validators.begin() + static_cast<std::ptrdiff_t>(i));
  clearCaches();
  return {std::move(removed), true};
}

void ValidatorSet::Iterate(
    const std::function<bool(uint64_t, std::shared_ptr<Validator>)>& fn) const {
  for (size_t i = 0; i < Validators.size(); ++i) {
    if (fn(i, Validators[i]->Copy())) return;
  }
}

common::Error ValidatorSet::VerifyValidation(std::string_view chainID, common::ByteSpan hash,
                                             const types::PartSetHeader& parts, uint64_t height,
                                             const types::Validation& validation) const {
  const auto& commits = validation.Commits;
  if (Validators.size() != commits.size()) {
    return common::Errorf("Invalid validation -- wrong set size: %zu vs %zu", Validators.size(),
                          commits.size());
  }
  types::Vote vote;
  vote.Height = height;
  vote.Type = types::VoteTypeCommit;
  vote.BlockHash.assign(hash.begin(), hash.end());
  vote.BlockParts = parts;
  // Commits of one block nearly always share a round: the sign bytes are built once per
  // round met rather than once per commit.
  common::Bytes signBytes;
  bool haveSignBytes = false;
  const Validator* lastSeen = nullptr;
  VotingPower tally = 0;
  for (size_t i = 0; i < commits.size(); ++i) {
    const types::Commit& commit = commits[i];
    // A zero signature stands for no vote: it adds nothing to the tally, yet the member still
    // counts in the total below.
    if (commit.Signature.IsZero()) continue;
    const Validator& val = *Validators[i];
    // Rounds 0, 0, 1, 0 build the bytes three times, since just the last round's are kept.
    if (!haveSignBytes || vote.Round != commit.Round) {
      vote.Round = commit.Round;
      signBytes = account::SignBytes(chainID, vote);
      haveSignBytes = true;
    }
    // The set is sorted by address, so an address seen before must equal the one seen last.
    if (lastSeen != nullptr && lastSeen->Address == val.Address) {
      return common::Errorf("Duplicate validator for commit %s for Validation %s",
                            commit.String().c_str(), validation.StringIndented("").c_str());
    }
    if (!val.PubKey.VerifyBytes(signBytes, &commit.Signature)) {
      return common::Errorf("Invalid signature for commit %s for Validation %s",
                            commit.String().c_str(), validation.StringIndented("").c_str());
    }
    lastSeen = &val;
    tally += val.VotingPower;
  }
  VotingPower total = TotalVotingPower();
  if (HasTwoThirdsMajority(tally, total)) return {};
  return common::Errorf("insufficient voting power %s, needed %s", VotingPowerString(tally).c_str(),
                        VotingPowerString(TwoThirdsNeeded(total)).c_str());
}

common::Bytes ValidatorSet::CachedProposerAddress() const {
  return proposer_ ? proposer_->Address : common::Bytes{};
}

bool ValidatorSet::SetCachedProposer(common::ByteSpan address) {
  size_t i = search(address);
  if (i >= Validators.size() || !addressEqual(Validators[i]->Address, address)) return false;
  // Points at the set's own element, as IncrementAccum does, so Copy can find it by pointer.
  proposer_ = Validators[i];
  return true;
}

std::string ValidatorSet::StringIndented(std::string_view indent) const {
  // May choose and cache a proposer as a side effect; an empty set gives null and prints
  // nil-Validator.
  auto proposer = Proposer();
  std::string ind(indent);
  std::string vals;
  for (size_t i = 0; i < Validators.size(); ++i) {
    if (i > 0) vals += "\n" + ind + "    ";
    vals += Validators[i]->String();
  }
  return "ValidatorSet{\n" + ind +
         "  Proposer: " + (proposer ? proposer->String() : std::string("nil-Validator")) + "\n" +
         ind + "  Validators:\n" + ind + "    " + vals + "\n" + ind + "}";
}

}  // namespace state
