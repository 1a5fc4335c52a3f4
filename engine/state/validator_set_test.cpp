/*
 * Exercises the validator set from construction to commit checking: the proposer rotation and its
 * Accum arithmetic, the two caches, copying, hashing and the binary form, and the two-thirds rule.
 * Two kinds of input are used. Val makes records with made-up short addresses for tests that need
 * no signature, while Signers makes real key pairs that SetOf turns into a set and Sign uses to
 * produce commits. The signing helpers rely on signers and validators sharing one address order,
 * since a commit is matched to its validator by position. The expected Accum lists depend on the
 * order of calls, because each step starts from what the previous one left.
 */
#include "engine/state/validator_set.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine/account/signable.h"
#include "engine/binary/codec.h"
#include "engine/state/init.h"
#include "engine/types/vote.h"

namespace state {
namespace {

using common::Bytes;

class ValidatorSetTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the fixture. The plain TEST on voting power at the end
  // does not use the fixture, so it cannot count on Init having run.
  static void SetUpTestSuite() { Init(); }
};

// A validator known by a short address only: the rotation never looks at keys.
std::shared_ptr<Validator> Val(uint8_t addr, uint64_t power, int64_t accum = 0) {
  // The key bytes merely repeat the address byte 32 times. That is enough for encoding and
  // hashing, but nothing can be signed for such a validator.
  auto v = std::make_shared<Validator>();
  v->Address = Bytes{addr};
  v->PubKey.bytes = Bytes(32, addr);
  v->VotingPower = power;
  v->Accum = accum;
  return v;
}

// Reads the set's own records through the public field, so the result shows the stored values in
// address order rather than those of copies.
std::vector<int64_t> Accums(const ValidatorSet& set) {
  std::vector<int64_t> out;
  for (const auto& v : set.Validators) out.push_back(v->Accum);
  return out;
}

// Each step adds every validator's power to its Accum, takes the one with the smallest unsigned
// Accum and subtracts the total power from it. With three powers of 10 the first step reaches 10,
// 10, 10 and takes A, leaving -20, 10, 10. The second reaches -10, 20, 20 and takes B. The third
// reaches 0, 0, 30 and takes A again, so C first comes up in the fifth call.
TEST_F(ValidatorSetTest, ProposerRotation) {
  struct Case {
    const char* name;
    std::vector<uint64_t> powers;  // validators 0x0A, 0x0B, ... in address order
    // With times = 2 the powers are added twice before anyone is taken: 20, 20, 20. A is taken
    // first and falls to -10, then C is taken from the remaining tie and falls to -10 as well. B
    // keeps 20, and C, the last one taken, is the proposer.
    uint64_t times;                // per call
    // For powers 3 and 1 the first step reaches 3, 1 and takes B, the smaller value, leaving 3,
    // -3. B then reads as a huge unsigned number while it is negative, so A is taken until B
    // climbs back to 0 in the fourth call.
    std::vector<uint8_t> proposers;
    std::vector<std::vector<int64_t>> accums;  // after each call (a prefix of the calls)
  } cases[] = {
      {"equal powers",
       {10, 10, 10},
       1,
       {0x0A, 0x0B, 0x0A, 0x0B, 0x0C, 0x0A, 0x0B, 0x0C, 0x0A, 0x0B, 0x0C},
       {{-20, 10, 10}, {-10, -10, 20}, {-30, 0, 30}, {-20, -20, 40}, {-10, -10, 20}, {-30, 0, 30}}},
      {"powers 3 and 1", {3, 1}, 1, {0x0B, 0x0A, 0x0A, 0x0B, 0x0A, 0x0A, 0x0A, 0x0B}, {{3, -3}}},
      {"two steps at once", {10, 10, 10}, 2, {0x0C}, {{-10, 20, -10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<Validator>> vals;
    for (size_t i = 0; i < c.powers.size(); ++i) {
      vals.push_back(Val(static_cast<uint8_t>(0x0A + i), c.powers[i]));
    }
    auto set = NewValidatorSet(vals);
    for (size_t call = 0; call < c.proposers.size(); ++call) {
      SCOPED_TRACE(call);
      // The same set is carried through all calls of a case; a fresh one per call would only ever
      // show the first step.
      set->IncrementAccum(c.times);
      EXPECT_EQ(set->Proposer()->Address, Bytes{c.proposers[call]});
      // The Accum lists may be shorter than the proposer lists, so later calls check the proposer
      // alone.
      if (call < c.accums.size()) {
        EXPECT_EQ(Accums(*set), c.accums[call]);
      }
    }
  }
}

TEST_F(ValidatorSetTest, IncrementAccumZeroChangesNothing) {
  auto set = NewValidatorSet({Val(0x0A, 10), Val(0x0B, 10), Val(0x0C, 10)});
  set->IncrementAccum(1);  // caches A, although by Accum B would lead
  Bytes hash = set->Hash();
  // The hash covers Accum, so an equal hash afterwards also shows that no stored validator field
  // moved.
  set->IncrementAccum(0);
  EXPECT_EQ(Accums(*set), (std::vector<int64_t>{-20, 10, 10}));
  EXPECT_EQ(set->Hash(), hash);
  EXPECT_EQ(set->Proposer()->Address, Bytes{0x0A});
}

TEST_F(ValidatorSetTest, NegativeAccumRanksAfterNonNegative) {
  // The heap reads Accum as unsigned: -1 is the largest key, so 0x0A waits although its
  // signed Accum is the largest after the step.
  auto set = NewValidatorSet({Val(0x0A, 1, -2), Val(0x0B, 1, 5)});
  // Adding the powers gives -1 and 6. B is taken and pays the total power of 2, which leaves it at
  // 4.
  set->IncrementAccum(1);
  EXPECT_EQ(set->Proposer()->Address, Bytes{0x0B});
  EXPECT_EQ(Accums(*set), (std::vector<int64_t>{-1, 4}));
}

TEST_F(ValidatorSetTest, AccumWrapsInSixtyFourBits) {
  auto set = NewValidatorSet({Val(0x0A, 2, std::numeric_limits<int64_t>::max()), Val(0x0B, 5)});
  set->IncrementAccum(1);
  // A: max + 2 wraps to min + 1, the unsigned reading 2^63 + 1 > 5, so B is taken.
  EXPECT_EQ(set->Proposer()->Address, Bytes{0x0B});
  // B pays the total power of 7 out of its 5 and ends at -2.
  EXPECT_EQ(Accums(*set), (std::vector<int64_t>{std::numeric_limits<int64_t>::min() + 1, -2}));
}

// Without a cached proposer the choice compares Accum as signed numbers and prefers the largest,
// unlike the rotation, which takes the smallest unsigned reading. So 3 beats -5 here.
TEST_F(ValidatorSetTest, ProposerWithoutRotation) {
  struct Case {
    const char* name;
    int64_t accumA, accumB;
    uint8_t want;
  } cases[] = {
      {"equal accum: smaller address", 7, 7, 0x0A},
      {"larger signed accum", -5, 3, 0x0B},
      {"larger accum first", 3, -5, 0x0A},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // B is passed before A, so the case with equal Accum cannot succeed just by keeping the input
    // order.
    auto set = NewValidatorSet({Val(0x0B, 1, c.accumB), Val(0x0A, 1, c.accumA)});
    EXPECT_EQ(set->Proposer()->Address, Bytes{c.want});
  }
  // Two validators with equal Accum and equal address cannot be ranked, and the comparison panics
  // instead of picking one.
  EXPECT_THROW(Val(0x0A, 1)->CompareAccum(*Val(0x0A, 2)), common::Panic);
}

TEST_F(ValidatorSetTest, EmptySet) {
  auto set = NewValidatorSet({});
  set->IncrementAccum(3);
  EXPECT_EQ(set->Proposer(), nullptr);
  EXPECT_EQ(set->Size(), 0u);
  EXPECT_EQ(set->TotalVotingPower(), 0u);
  EXPECT_TRUE(set->Hash().empty());
  EXPECT_NE(set->String().find("nil-Validator"), std::string::npos);
  // The last validator leaving the bonded set, then the per-block rotation.
  auto one = NewValidatorSet({Val(0x0A, 5)});
  one->IncrementAccum(1);
  // The removed validator was also the cached proposer. Removal has to drop that cache, or
  // Proposer would still name a validator that has left.
  EXPECT_TRUE(one->Remove(Bytes{0x0A}).second);
  one->IncrementAccum(1);
  EXPECT_EQ(one->Proposer(), nullptr);
}

TEST_F(ValidatorSetTest, MembershipAndCaches) {
  auto set = NewValidatorSet({Val(0x0C, 10), Val(0x0A, 10), Val(0x0B, 10)});
  ASSERT_EQ(set->Size(), 3u);
  EXPECT_EQ(set->Validators[0]->Address, Bytes{0x0A});
  EXPECT_EQ(set->Validators[2]->Address, Bytes{0x0C});

  set->IncrementAccum(1);  // cached proposer A; the Accum rule alone would name B
  auto cachedIsA = [&] { return set->Proposer()->Address == Bytes{0x0A}; };

  // Failed changes keep both caches.
  EXPECT_FALSE(set->Add(*Val(0x0B, 99)));
  // Update does not insert: 0x0D is absent, so the call reports false and the set keeps its three
  // members.
  EXPECT_FALSE(set->Update(*Val(0x0D, 99)));
  EXPECT_FALSE(set->Remove(Bytes{0x0D}).second);
  EXPECT_EQ(set->Remove(Bytes{0x0D}).first, nullptr);
  EXPECT_TRUE(cachedIsA());
  EXPECT_EQ(set->TotalVotingPower(), 30u);

  // Lookups: a prefix of a present address is absent; a longer address sorts after.
  auto [idx, v] = set->GetByAddress(Bytes{0x0B});
  EXPECT_EQ(idx, 1u);
  ASSERT_NE(v, nullptr);
  v->VotingPower = 1000;  // a copy: the set does not change
  EXPECT_EQ(set->TotalVotingPower(), 30u);
  // An empty address sorts before all others, so the search lands on position 0. The address there
  // still has to match, hence a null validator; the index 0 alone does not mean that something was
  // found.
  EXPECT_EQ(set->GetByAddress(Bytes{}),
            (std::pair<uint64_t, std::shared_ptr<Validator>>{0, nullptr}));
  EXPECT_FALSE(set->HasAddress(Bytes{0x0B, 0x00}));
  EXPECT_TRUE(set->HasAddress(Bytes{0x0C}));
  EXPECT_EQ(set->GetByIndex(2).first, Bytes{0x0C});
  EXPECT_THROW(set->GetByIndex(3), common::Panic);

  // Successful changes empty both caches.
  auto withPrefix = Val(0x0A, 5);
  withPrefix->Address = Bytes{0x0A, 0x00};
  EXPECT_TRUE(set->Add(*withPrefix));
  EXPECT_EQ(set->Validators[1]->Address, (Bytes{0x0A, 0x00}));
  EXPECT_EQ(set->TotalVotingPower(), 35u);
  // Rebuilt by the Accum rule: B and C lead with 10, B has the smaller address.
  EXPECT_EQ(set->Proposer()->Address, Bytes{0x0B});

  // The Accums reach -10, 5, 20, 20 and the new validator with 5 is taken. The removal that
  // follows therefore takes out the cached proposer itself.
  set->IncrementAccum(1);
  auto [removed, ok] = set->Remove(Bytes{0x0A, 0x00});
  ASSERT_TRUE(ok);
  EXPECT_EQ(removed->VotingPower, 5u);
  EXPECT_EQ(set->TotalVotingPower(), 30u);

  set->IncrementAccum(1);
  Bytes cached = set->CachedProposerAddress();
  ASSERT_FALSE(cached.empty());
  // The address is read from the cache, so the update hits the cached proposer whoever it is. The
  // other two keep 10 each, which gives 27 with the new power of 7.
  auto upd = Val(cached[0], 7);
  EXPECT_TRUE(set->Update(*upd));
  EXPECT_TRUE(set->CachedProposerAddress().empty());
  EXPECT_EQ(set->TotalVotingPower(), 27u);

  std::vector<uint8_t> seen;
  set->Iterate([&](uint64_t i, std::shared_ptr<Validator> val) {
    EXPECT_EQ(i, seen.size());
    seen.push_back(val->Address[0]);
    // Returning true at index 1 stops the walk after that validator, so 0x0C is not visited.
    return i == 1;
  });
  EXPECT_EQ(seen, (std::vector<uint8_t>{0x0A, 0x0B}));
}

TEST_F(ValidatorSetTest, CopyIsIndependentAndKeepsProposer) {
  auto set = NewValidatorSet({Val(0x0A, 10), Val(0x0B, 10), Val(0x0C, 10)});
  set->IncrementAccum(1);
  auto copy = set->Copy();
  EXPECT_EQ(copy->Proposer()->Address, Bytes{0x0A});  // not B, which the Accum rule gives
  EXPECT_EQ(copy->Hash(), set->Hash());
  // Stepping the copy must leave the original's Accums, proposer and hash alone, which would fail
  // if the two sets shared validator records.
  copy->IncrementAccum(1);
  EXPECT_EQ(Accums(*set), (std::vector<int64_t>{-20, 10, 10}));
  EXPECT_EQ(Accums(*copy), (std::vector<int64_t>{-10, -10, 20}));
  EXPECT_EQ(set->Proposer()->Address, Bytes{0x0A});
  EXPECT_NE(copy->Hash(), set->Hash());
}

TEST_F(ValidatorSetTest, HashAndBinaryForm) {
  // The values show the two integer forms. Heights take a length byte and then only the bytes
  // needed: 768 is 02 03 00 and 0 is a single 00. Power and Accum take a fixed eight bytes, high
  // byte first, so -2 ends in FE after seven FF bytes.
  auto v = Val(0xAB, 0x0102, -2);
  v->BondHeight = 1;
  v->UnbondHeight = 0;
  v->LastCommitHeight = 0x0300;
  Bytes want = {0x01, 0x01, 0xAB,                                 // address
                0x01, 0x01, 0x20};                                // pub key type, len
  want.insert(want.end(), 32, 0xAB);                              // key
  Bytes tail = {0x01, 0x01, 0x00, 0x02, 0x03, 0x00,               // heights
                0,    0,    0,    0,    0,    0,    0x01, 0x02,   // power
                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};  // accum
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(binary::BinaryBytes(*v), want);
  EXPECT_EQ(v->Hash(), binary::Sha256(want));
  EXPECT_EQ(binary::JSONString(*v),
            "{\"address\":\"AB\",\"pub_key\":[1,\"" + common::HexUpper(Bytes(32, 0xAB)) +
                "\"],\"bond_height\":1,\"unbond_height\":0,\"last_commit_height\":768,"
                "\"voting_power\":258,\"accum\":-2}");

  auto one = NewValidatorSet({v});
  // With a single validator the Merkle root is that validator's hash itself, with no further
  // hashing on top.
  EXPECT_EQ(one->Hash(), v->Hash());
  auto two = NewValidatorSet({v, Val(0xAC, 1)});
  Bytes before = two->Hash();
  // The write goes straight to the stored record, yet the next Hash differs, so the root must not
  // be kept from the earlier call.
  two->Validators[1]->Accum = 1;
  EXPECT_NE(two->Hash(), before);

  // The set's own form: count, then each validator behind the 0x01 marker.
  Bytes setBytes = binary::BinaryBytes(*one);
  Bytes setWant = {0x01, 0x01, 0x01};
  setWant.insert(setWant.end(), want.begin(), want.end());
  EXPECT_EQ(setBytes, setWant);
  common::Error err;
  auto back = binary::ReadBinaryBytes<ValidatorSet>(setBytes, err);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(back.Hash(), one->Hash());

  // A stored set with an absent validator is refused rather than handed on.
  err = {};
  // The bytes say one validator, 01 01, followed by the marker 00 for an absent one.
  binary::ReadBinaryBytes<ValidatorSet>(Bytes{0x01, 0x01, 0x00}, err);
  EXPECT_TRUE(err);
}

TEST_F(ValidatorSetTest, ValidatorInfoCodec) {
  ValidatorInfo info;
  info.Address = Bytes{0x11};
  info.PubKey.bytes = Bytes{0x22};
  info.UnbondTo.push_back(std::make_shared<types::TxOutput>(types::TxOutput{Bytes{0x33}, 5}));
  // The null entry must survive encoding, decoding and Copy: it is written as a single 00, and the
  // count still includes it.
  info.UnbondTo.push_back(nullptr);
  info.FirstBondHeight = 1;
  info.FirstBondAmount = 2;
  info.DestroyedHeight = 3;
  info.DestroyedAmount = 4;
  info.ReleasedHeight = 5;
  common::BufferWriter w;
  int64_t n = 0;
  common::Error err;
  ValidatorInfoEncoder(std::make_shared<ValidatorInfo>(info), w, n, err);
  ASSERT_FALSE(err);
  Bytes want = {0x01, 0x01, 0x11, 0x01, 0x01, 0x01, 0x22,  // address, pub key
                0x01, 0x02,                                // two outputs
                0x01, 0x01, 0x01, 0x33, 0,    0,    0,    0, 0,    0,   0,    5,  // present output
                0x00,                                                             // absent output
                0x01, 0x01, 0,    0,    0,    0,    0,    0, 0,    2,   0x01, 0x03,
                0,    0,    0,    0,    0,    0,    0,    4, 0x01, 0x05};
  EXPECT_EQ(w.bytes(), want);
  EXPECT_EQ(n, static_cast<int64_t>(want.size()));

  common::BytesReader r(want);
  // The counter adds up across calls, so it is set back before decoding starts.
  n = 0;
  auto back = ValidatorInfoDecoder(r, n, err);
  ASSERT_FALSE(err);
  // Encoding the decoded record again compares all its encoded fields at once, including the
  // absent output.
  EXPECT_EQ(binary::BinaryBytes(*back), want);
  EXPECT_THROW(ValidatorInfoEncoder(nullptr, w, n, err), common::Panic);

  auto copy = back->Copy();
  // Changing the amount through the copy shows that Copy duplicates the outputs and not just the
  // pointers to them.
  copy->UnbondTo[0]->Amount = 99;
  EXPECT_EQ(back->UnbondTo[0]->Amount, 5u);
}

// Validators with real keys, and commits they sign.
struct Signer {
  account::PrivKeyEd25519 priv;
  std::shared_ptr<Validator> val;
};

// Seeds are fixed (32 bytes of i + 1), so keys, addresses and signatures are the same in every
// run. The private key is the 32-byte seed followed by its public key.
std::vector<Signer> Signers(size_t n, uint64_t power) {
  std::vector<Signer> out;
  for (size_t i = 0; i < n; ++i) {
    Bytes seed(32, static_cast<uint8_t>(i + 1));
    Signer s;
    s.priv.bytes = seed;
    Bytes pub = account::PubKeyBytesFromSeed(seed.data());
    s.priv.bytes.insert(s.priv.bytes.end(), pub.begin(), pub.end());
    s.val = std::make_shared<Validator>();
    s.val->PubKey.bytes = pub;
    s.val->Address = s.val->PubKey.Address();
    s.val->VotingPower = power;
    out.push_back(std::move(s));
  }
  // Addresses derived from the keys come in no useful order. Sorting them as the set does makes
  // signer i the validator at position i, which the tests building commits by index depend on.
  std::sort(out.begin(), out.end(),
            [](const Signer& a, const Signer& b) { return a.val->Address < b.val->Address; });
  return out;
}

const std::string kChain = "test-chain";
const Bytes kBlockHash(20, 0xBB);
const types::PartSetHeader kParts{1, Bytes(32, 0xCC)};
constexpr uint64_t kHeight = 9;

// A commit carries only address, round and signature. Height, block hash and part-set header go
// into the signed message alone, so the verifier must rebuild the same vote from its own
// arguments; any difference makes the signature invalid.
types::Commit Sign(const Signer& s, uint64_t round, const Bytes& blockHash = kBlockHash) {
  types::Vote vote;
  vote.Height = kHeight;
  vote.Round = round;
  vote.Type = types::VoteTypeCommit;
  vote.BlockHash = blockHash;
  vote.BlockParts = kParts;
  types::Commit c;
  c.Address = s.val->Address;
  c.Round = round;
  c.Signature = s.priv.SignEd25519(account::SignBytes(kChain, vote));
  return c;
}

std::shared_ptr<ValidatorSet> SetOf(const std::vector<Signer>& signers) {
  std::vector<std::shared_ptr<Validator>> vals;
  for (const auto& s : signers) vals.push_back(s.val);
  return NewValidatorSet(vals);
}

TEST_F(ValidatorSetTest, VerifyValidation) {
  auto four = Signers(4, 10);
  auto set = SetOf(four);
  // Builds one commit slot per validator and leaves the slots not listed empty, which counts as
  // not having signed. The commit at badAt is properly signed, but for another block hash, so it
  // fails as a signature over the wrong message.
  auto validation = [&](std::initializer_list<int> signedBy, int badAt = -1) {
    types::Validation v;
    v.Commits.resize(four.size());
    for (int i : signedBy) v.Commits[i] = Sign(four[i], i == 1 ? 2 : 0);  // rounds may differ
    if (badAt >= 0) v.Commits[badAt] = Sign(four[badAt], 0, Bytes(20, 0x01));
    return v;
  };
  // The total power is 40 and two thirds of it is 26.67, so 27 is needed: three signers give 30
  // and pass, two give 20 and fail. In the last case the first three already suffice, and the
  // error shows that the remaining commit is checked all the same.
  struct Case {
    const char* name;
    types::Validation v;
    std::string wantPrefix;  // "" for success
  } cases[] = {
      {"three of four", validation({0, 1, 2}), ""},
      {"all four", validation({0, 1, 2, 3}), ""},
      {"two of four", validation({0, 3}), "insufficient voting power 20, needed 27"},
      {"none", validation({}), "insufficient voting power 0, needed 27"},
      {"bad signature above two thirds", validation({0, 1, 2}, 3),
       "Invalid signature for commit Commit{A:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::Error err = set->VerifyValidation(kChain, kBlockHash, kParts, kHeight, c.v);
    if (c.wantPrefix.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // Only the start of the message is compared, because the rest prints the commit and its
      // signature.
      EXPECT_EQ(err.Message().substr(0, c.wantPrefix.size()), c.wantPrefix) << err.Message();
    }
  }

  // The i-th commit is checked against the i-th validator, whatever its address says.
  types::Validation swapped = validation({0, 1, 2});
  // Slot 0 is now empty and slot 3 holds the commit of signer 0, which fails against the key of
  // validator 3. Matching by address instead would have counted 30 and passed.
  std::swap(swapped.Commits[0], swapped.Commits[3]);
  EXPECT_TRUE(set->VerifyValidation(kChain, kBlockHash, kParts, kHeight, swapped));

  // An empty signature is skipped whatever its round.
  types::Validation skipped = validation({0, 1, 2});
  skipped.Commits[3].Round = 5;
  EXPECT_FALSE(set->VerifyValidation(kChain, kBlockHash, kParts, kHeight, skipped));

  // Another chain, height or part-set header is another message.
  auto v3 = validation({0, 1, 2});
  EXPECT_TRUE(set->VerifyValidation("other", kBlockHash, kParts, kHeight, v3));
  EXPECT_TRUE(set->VerifyValidation(kChain, kBlockHash, kParts, kHeight + 1, v3));
  EXPECT_TRUE(
      set->VerifyValidation(kChain, kBlockHash, types::PartSetHeader{2, kParts.Hash}, kHeight, v3));

  types::Validation short3;
  short3.Commits.resize(3);
  // The set size comes first in the message. The mismatch is reported rather than the missing
  // power, although all three commits are empty.
  EXPECT_EQ(set->VerifyValidation(kChain, kBlockHash, kParts, kHeight, short3).Message(),
            "Invalid validation -- wrong set size: 4 vs 3");
}

TEST_F(ValidatorSetTest, VerifyValidationDuplicateValidator) {
  auto one = Signers(1, 10);
  auto set = NewValidatorSet({one[0].val, one[0].val});  // not checked for duplicates
  types::Validation v;
  // Both signatures are valid for their positions. Without the duplicate check a single key would
  // be counted twice, giving 20 out of 20.
  v.Commits = {Sign(one[0], 0), Sign(one[0], 0)};
  std::string msg = set->VerifyValidation(kChain, kBlockHash, kParts, kHeight, v).Message();
  EXPECT_EQ(msg.rfind("Duplicate validator for commit Commit{A:", 0), 0u) << msg;
}

TEST_F(ValidatorSetTest, VotingPowerDoesNotWrap) {
  // Three validators of 2^63 each: 1.5 * 2^64 in all. In uint64 the total would wrap to 2^63
  // and one commit would pass; two thirds is exactly 2^64, so only all three pass.
  auto three = Signers(3, uint64_t{1} << 63);
  auto set = SetOf(three);
  EXPECT_EQ(set->TotalVotingPower(), VotingPower{3} << 63);
  for (int signedCount = 1; signedCount <= 3; ++signedCount) {
    SCOPED_TRACE(signedCount);
    types::Validation v;
    v.Commits.resize(3);
    for (int i = 0; i < signedCount; ++i) v.Commits[i] = Sign(three[i], 0);
    common::Error err = set->VerifyValidation(kChain, kBlockHash, kParts, kHeight, v);
    EXPECT_EQ(!err, signedCount == 3) << err.Message();
    if (signedCount == 2) {
      // Two commits add up to 2^64, which is exactly two thirds. The rule asks for more than that,
      // so the amount needed is one higher.
      EXPECT_EQ(err.Message(),
                "insufficient voting power 18446744073709551616, needed 18446744073709551617");
    }
  }
}

// The bound is strict: 2 of 3 fails, and with a total of 40, 26 fails because 78 is below 80 while
// 27 passes with 81. A tally of 0 fails even against a total of 0. The last two cases repeat the
// exact boundary with values that do not fit in 64 bits.
TEST(VotingPowerTest, Threshold) {
  struct Case {
    VotingPower total, tally;
    bool pass;
  } cases[] = {
      {3, 2, false},
      {3, 3, true},
      {4, 2, false},
      {4, 3, true},
      {40, 26, false},
      {40, 27, true},
      {0, 0, false},
      {1, 1, true},
      {0, 1, true},
      {VotingPower{3} << 64, VotingPower{2} << 64, false},
      {VotingPower{3} << 64, (VotingPower{2} << 64) + 1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasTwoThirdsMajority(c.tally, c.total), c.pass)
        << VotingPowerString(c.tally) << " of " << VotingPowerString(c.total);
  }
  // Two thirds of 4 is 2.67, so 3 is the smallest whole power above it.
  EXPECT_EQ(TwoThirdsNeeded(4), 3u);
  EXPECT_EQ(VotingPowerString(std::numeric_limits<VotingPower>::max()),
            "340282366920938463463374607431768211455");
  EXPECT_EQ(VotingPowerString(0), "0");
}

}  // namespace
}  // namespace state
