/*
 * Feeds signed votes to a VoteSet and checks which it admits, how it sums their power per block
 * hash and part-set header, and what POL or validation it yields. Small integer keys tie
 * everything together: makeVals derives address and public key from a key, signedVote signs with
 * it, and Add receives the matching address. The validator set orders its members by address, so
 * slot numbers are looked up rather than assumed. Expected aborts are compared as text through
 * panicText.
 */
#include "engine/consensus/vote_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/binary/codec.h"
#include "engine/consensus/pol.h"
#include "engine/consensus/types/init.h"
#include "engine/state/exec_test_util.h"

namespace consensus {
namespace {

using common::Bytes;
using state::testing::Addr;
using state::testing::EdKey;
using state::testing::EdSign;
using ::types::PartSetHeader;
using ::types::Vote;
using ::types::VoteTypeCommit;
using ::types::VoteTypePrecommit;
using ::types::VoteTypePrevote;

// Only common::Panic is turned into text; another exception type escapes and fails the test. The
// fixed return text makes a missing abort show up as a readable mismatch.
std::string panicText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const common::Panic& p) {
    return p.what();
  }
  return "(no panic)";
}

// Validators with keys 1, 2, ... and the given powers. Index order is address order, so
// tests refer to validators by key and look their index up.
std::shared_ptr<state::ValidatorSet> makeVals(const std::vector<uint64_t>& powers) {
  std::vector<std::shared_ptr<state::Validator>> vals;
  for (size_t i = 0; i < powers.size(); ++i) {
    auto v = std::make_shared<state::Validator>();
    // Keys start at 1, so powers[i] belongs to key i + 1: with {1, 2, 3, 4}, key 4 holds power 4.
    // The key is one byte, so a list longer than 256 would repeat keys.
    uint8_t key = static_cast<uint8_t>(i + 1);
    v->Address = Addr(key);
    v->PubKey = EdKey(key);
    v->VotingPower = powers[i];
    vals.push_back(v);
  }
  return state::NewValidatorSet(vals);
}

const Bytes kHashA(20, 0xAA);
const Bytes kHashB(20, 0xBB);
// The two headers differ in both fields, and the hashes differ as well, so A and B cannot be
// mistaken for each other by comparing a single field.
const PartSetHeader kPartsA{3, Bytes(32, 0xA1)};
const PartSetHeader kPartsB{1, Bytes(32, 0xB1)};

// Signs last, once every other field is set, because the signature covers the vote's contents; a
// field changed afterwards leaves it stale, which the tampered case relies on. The signer is not
// written into the vote here: tests name it separately through the address they pass to Add.
std::shared_ptr<Vote> signedVote(uint8_t key, uint64_t height, uint64_t round, uint8_t type,
                                 const Bytes& hash, const PartSetHeader& parts) {
  auto v = std::make_shared<Vote>();
  v->Height = height;
  v->Round = round;
  v->Type = type;
  v->BlockHash = hash;
  v->BlockParts = parts;
  v->Signature = EdSign(key, *v);
  return v;
}

class VoteSetTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so both calls are repeated many times within one
  // process.
  void SetUp() override {
    state::testing::Setup();
    consensus::types::Init();
  }
};

// Each case: powers, then votes as (key, 'A' | 'B' | 'n' for nil), and the expected outcome.
struct TallyCase {
  std::string name;
  std::vector<uint64_t> powers;
  // Added in the listed order; the key selects both the signing key and the address.
  std::vector<std::pair<uint8_t, char>> votes;
  bool majority;
  // Read only when majority is true; the cases without a majority leave it 0.
  char winner;  // 'A', 'B' or 'n'
};

// A block needs more than floor(2T/3) of the total power T. For T = 4 the floor is 2, so 3 passes;
// for T = 10 it is 6, so 4 + 3 passes and 4 + 2 does not; for T = 3 it is 2, so all three are
// needed.
TEST_F(VoteSetTest, TwoThirdsIsStrictlyAboveTheFloor) {
  // Three such powers give T = 3 * 2^63 and 2T/3 = 2^64 exactly. Two votes also sum to 2^64, which
  // equals the floor and must fail, while in 64 bits that sum would wrap to 0. Only the third vote
  // exceeds it.
  constexpr uint64_t kBig = uint64_t{1} << 63;
  const std::vector<TallyCase> cases = {
      {"T4 three of four", {1, 1, 1, 1}, {{1, 'A'}, {2, 'A'}, {3, 'A'}}, true, 'A'},
      {"T4 two of four", {1, 1, 1, 1}, {{1, 'A'}, {2, 'A'}}, false, 0},
      {"T4 split nil and block", {1, 1, 1, 1}, {{1, 'n'}, {2, 'n'}, {3, 'A'}, {4, 'A'}}, false, 0},
      {"T4 nil majority", {1, 1, 1, 1}, {{1, 'n'}, {2, 'n'}, {4, 'n'}}, true, 'n'},
      {"T10 seven pass", {1, 2, 3, 4}, {{4, 'A'}, {3, 'A'}}, true, 'A'},
      {"T10 six fail", {1, 2, 3, 4}, {{4, 'A'}, {2, 'A'}}, false, 0},
      {"T10 six plus other", {1, 2, 3, 4}, {{4, 'A'}, {2, 'A'}, {1, 'B'}, {3, 'B'}}, false, 0},
      {"T3 three pass", {1, 1, 1}, {{1, 'B'}, {2, 'B'}, {3, 'B'}}, true, 'B'},
      {"T3 two fail", {1, 1, 1}, {{1, 'B'}, {2, 'B'}}, false, 0},
      // A total past 2^64: computed in 64 bits, 2T would wrap and one vote would pass.
      {"huge one of three", {kBig, kBig, kBig}, {{1, 'A'}}, false, 0},
      {"huge two of three", {kBig, kBig, kBig}, {{1, 'A'}, {2, 'A'}}, false, 0},
      {"huge three of three", {kBig, kBig, kBig}, {{1, 'A'}, {2, 'A'}, {3, 'A'}}, true, 'A'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vals = makeVals(c.powers);
    VoteSet vs(5, 1, VoteTypePrevote, vals);
    for (auto [key, block] : c.votes) {
      // Because one branch is the temporary Bytes(), the whole conditional yields a temporary
      // copy, and binding it to a const reference keeps it alive for the loop body. A nil vote is
      // an empty hash with a default header.
      const Bytes& hash = block == 'A' ? kHashA : block == 'B' ? kHashB : Bytes();
      const PartSetHeader parts = block == 'A' ? kPartsA : block == 'B' ? kPartsB : PartSetHeader{};
      AddVoteResult r = vs.Add(Addr(key), signedVote(key, 5, 1, VoteTypePrevote, hash, parts));
      ASSERT_TRUE(r.err.IsNil()) << r.err.String();
      EXPECT_TRUE(r.added);
      // The reported index is the validator's slot in address order, not the order of arrival.
      EXPECT_EQ(r.index, vals->GetByAddress(Addr(key)).first);
    }
    EXPECT_EQ(vs.HasTwoThirdsMajority(), c.majority);
    // A majority for nil also carries an empty hash, so ok is what tells it apart from having no
    // majority.
    TwoThirds maj = vs.TwoThirdsMajority();
    EXPECT_EQ(maj.ok, c.majority);
    if (c.majority) {
      EXPECT_EQ(maj.hash, c.winner == 'A' ? kHashA : c.winner == 'B' ? kHashB : Bytes());
      EXPECT_TRUE(maj.parts.Equals(c.winner == 'A'   ? kPartsA
                                   : c.winner == 'B' ? kPartsB
                                                     : PartSetHeader{}));
    } else {
      EXPECT_TRUE(maj.hash.empty());
      EXPECT_TRUE(maj.parts.IsZero());
    }
  }
}

// Three of four validators name hash A, which would reach the needed 3 if power were summed by
// hash alone. Keyed by hash and header together it splits into 2 and 1, so there is no majority.
TEST_F(VoteSetTest, SameHashOtherPartsIsADifferentBlock) {
  // Two votes for one hash under two part-set headers: each key holds 2 of 4, neither passes.
  VoteSet vs(2, 0, VoteTypePrevote, makeVals({1, 1, 1, 1}));
  vs.Add(Addr(1), signedVote(1, 2, 0, VoteTypePrevote, kHashA, kPartsA));
  vs.Add(Addr(2), signedVote(2, 2, 0, VoteTypePrevote, kHashA, kPartsA));
  vs.Add(Addr(3), signedVote(3, 2, 0, VoteTypePrevote, kHashA, kPartsB));
  EXPECT_FALSE(vs.HasTwoThirdsMajority());
  EXPECT_EQ(vs.PowerFor(kHashA, kPartsA), 2);
  EXPECT_EQ(vs.PowerFor(kHashA, kPartsB), 1);
}

TEST_F(VoteSetTest, RepeatsAndConflicts) {
  auto vals = makeVals({1, 1, 1, 1});
  const uint64_t idx = vals->GetByAddress(Addr(2)).first;

  // A commit set is built with round 0 yet takes commit votes of other rounds, which is why votes
  // of rounds 1 and 3 can be offered below.
  VoteSet commits(4, 0, VoteTypeCommit, vals);
  auto first = signedVote(2, 4, 1, VoteTypeCommit, kHashA, kPartsA);
  ASSERT_TRUE(commits.Add(Addr(2), first).added);

  // The same vote again, and votes for the same hash in another round or with other parts,
  // are repeats: nothing changes.
  for (auto again : {signedVote(2, 4, 1, VoteTypeCommit, kHashA, kPartsA),
                     signedVote(2, 4, 3, VoteTypeCommit, kHashA, kPartsA),
                     signedVote(2, 4, 1, VoteTypeCommit, kHashA, kPartsB)}) {
    // A repeat is told from a fresh vote by added being false, and from a conflict by the nil
    // error. The index still names the voter's slot.
    AddVoteResult r = commits.Add(Addr(2), again);
    EXPECT_FALSE(r.added);
    EXPECT_EQ(r.index, idx);
    EXPECT_TRUE(r.err.IsNil());
    EXPECT_EQ(r.conflict, nullptr);
  }
  // The first vote's header stands: the repeat under other parts moves no power, so the counts
  // stay 1 and 0.
  EXPECT_EQ(commits.PowerFor(kHashA, kPartsA), 1);
  EXPECT_EQ(commits.PowerFor(kHashA, kPartsB), 0);

  // Another hash is a conflict; the held vote stays.
  auto other = signedVote(2, 4, 1, VoteTypeCommit, kHashB, kPartsB);
  AddVoteResult r = commits.Add(Addr(2), other);
  EXPECT_FALSE(r.added);
  EXPECT_EQ(r.index, idx);
  EXPECT_EQ(r.err.String(), "Conflicting round vote signature");
  ASSERT_NE(r.conflict, nullptr);
  // These compare pointers: the set keeps the very object passed to Add and reports it as VoteA,
  // with the refused newcomer as VoteB.
  EXPECT_EQ(r.conflict->VoteA, first);
  EXPECT_EQ(r.conflict->VoteB, other);
  EXPECT_EQ(commits.GetByIndex(idx), first);
  EXPECT_EQ(commits.PowerFor(kHashB, kPartsB), 0);
}

// Each case offers one vote to a new set of height 7. The vote must match the set's height, and
// then its type and round, with one exception: a prevote or precommit set also takes a commit from
// a strictly earlier round. A commit set takes commits of any round and nothing else.
TEST_F(VoteSetTest, StepSignerAndSignatureChecks) {
  auto vals = makeVals({1, 1, 1, 1});
  struct Case {
    std::string name;
    uint8_t setType;
    uint64_t setRound;
    std::shared_ptr<Vote> vote;
    // The key whose address is claimed in Add; it may differ from the key that signed the vote.
    uint8_t signer;
    // A nil error means the vote must be accepted.
    common::Error want;
  };
  auto forged = signedVote(1, 7, 3, VoteTypePrevote, kHashA, kPartsA);
  // Key 2 signs the same contents, so the signature is genuine but does not match key 1, under
  // whose address the vote is offered.
  forged->Signature = EdSign(2, *forged);
  auto tampered = signedVote(1, 7, 3, VoteTypePrevote, kHashA, kPartsA);
  // The signature still covers hash A, so verifying it against hash B must fail.
  tampered->BlockHash = kHashB;
  const common::Error ok;
  const std::vector<Case> cases = {
      {"own type and round", VoteTypePrevote, 3,
       signedVote(1, 7, 3, VoteTypePrevote, kHashA, kPartsA), 1, ok},
      {"other height", VoteTypePrevote, 3, signedVote(1, 8, 3, VoteTypePrevote, kHashA, kPartsA), 1,
       ::types::ErrVoteUnexpectedStep},
      {"other round", VoteTypePrevote, 3, signedVote(1, 7, 2, VoteTypePrevote, kHashA, kPartsA), 1,
       ::types::ErrVoteUnexpectedStep},
      {"other type", VoteTypePrevote, 3, signedVote(1, 7, 3, VoteTypePrecommit, kHashA, kPartsA), 1,
       ::types::ErrVoteUnexpectedStep},
      {"commit of an earlier round", VoteTypePrevote, 3,
       signedVote(1, 7, 2, VoteTypeCommit, kHashA, kPartsA), 1, ok},
      {"commit of the same round", VoteTypePrevote, 2,
       signedVote(1, 7, 2, VoteTypeCommit, kHashA, kPartsA), 1, ::types::ErrVoteUnexpectedStep},
      {"commit of a later round", VoteTypePrecommit, 2,
       signedVote(1, 7, 5, VoteTypeCommit, kHashA, kPartsA), 1, ::types::ErrVoteUnexpectedStep},
      {"commit set, any round", VoteTypeCommit, 0,
       signedVote(1, 7, 9, VoteTypeCommit, kHashA, kPartsA), 1, ok},
      {"commit set refuses a prevote", VoteTypeCommit, 0,
       signedVote(1, 7, 0, VoteTypePrevote, kHashA, kPartsA), 1, ::types::ErrVoteUnexpectedStep},
      {"unknown signer", VoteTypePrevote, 3, signedVote(9, 7, 3, VoteTypePrevote, kHashA, kPartsA),
       9, ::types::ErrVoteInvalidAccount},
      {"signed by another key", VoteTypePrevote, 3, forged, 1, ::types::ErrVoteInvalidSignature},
      {"changed after signing", VoteTypePrevote, 3, tampered, 1, ::types::ErrVoteInvalidSignature},
      {"claimed by another validator", VoteTypePrevote, 3,
       signedVote(1, 7, 3, VoteTypePrevote, kHashA, kPartsA), 2, ::types::ErrVoteInvalidSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new set for each case keeps an accepted vote from turning the next one into a repeat or
    // conflict.
    VoteSet vs(7, c.setRound, c.setType, vals);
    AddVoteResult r = vs.Add(Addr(c.signer), c.vote);
    EXPECT_EQ(r.err, c.want) << r.err.String();
    EXPECT_EQ(r.added, c.want.IsNil());
    // Refused votes must leave the slot's bit clear. Key 9 has no slot, so HasAddress forces the
    // expression to false whatever the index lookup gives for an unknown address.
    EXPECT_EQ(vs.BitArray()->GetIndex(vals->GetByAddress(Addr(c.signer)).first) &&
                  vals->HasAddress(Addr(c.signer)),
              c.want.IsNil());
  }
}

TEST_F(VoteSetTest, ConstructionAndLookupAborts) {
  auto vals = makeVals({1, 1});
  EXPECT_EQ(panicText([&] { VoteSet(0, 0, VoteTypePrevote, vals); }),
            "Cannot make VoteSet for height == 0, doesn't make sense.");
  EXPECT_EQ(panicText([&] { VoteSet(1, 1, VoteTypeCommit, vals); }),
            "Expected round 0 for commit vote set");
  VoteSet vs(1, 0, VoteTypePrevote, vals);
  // An address outside the validator set aborts, whereas a known validator who has not voted yet
  // gives null.
  EXPECT_EQ(panicText([&] { vs.GetByAddress(Addr(9)); }), "GetByAddress(address) returned nil");
  EXPECT_EQ(vs.GetByAddress(Addr(1)), nullptr);
  EXPECT_EQ(vs.GetByIndex(2), nullptr);  // past the set: nothing, not an abort
  // The set has no votes either, so this text also shows that the type is checked before the
  // majority.
  EXPECT_EQ(panicText([&] { vs.MakeValidation(); }),
            "Cannot MakeValidation() unless VoteSet.Type is types.VoteTypeCommit");
  VoteSet pc(1, 0, VoteTypePrecommit, vals);
  EXPECT_EQ(panicText([&] { pc.MakePOL(); }),
            "Cannot MakePOL() unless VoteSet.Type is types.VoteTypePrevote");
}

TEST_F(VoteSetTest, AddFromCommitsTakesEarlierRoundsOnly) {
  auto vals = makeVals({1, 1, 1, 1});
  VoteSet commits(3, 0, VoteTypeCommit, vals);
  // Keys 1 and 2 committed in rounds 0 and 1, key 3 in round 2.
  commits.Add(Addr(1), signedVote(1, 3, 0, VoteTypeCommit, kHashA, kPartsA));
  commits.Add(Addr(2), signedVote(2, 3, 1, VoteTypeCommit, kHashA, kPartsA));
  commits.Add(Addr(3), signedVote(3, 3, 2, VoteTypeCommit, kHashA, kPartsA));

  // At round 2 the commits of rounds 0 and 1 are earlier and get copied; key 3's commit is of
  // round 2 itself and stays out.
  VoteSet prevotes(3, 2, VoteTypePrevote, vals);
  prevotes.AddFromCommits(commits);
  for (uint8_t key : {1, 2}) {
    // Pointer equality: both sets share one vote object.
    EXPECT_EQ(prevotes.GetByAddress(Addr(key)), commits.GetByAddress(Addr(key)));
  }
  EXPECT_EQ(prevotes.GetByAddress(Addr(3)), nullptr);
  EXPECT_EQ(prevotes.PowerFor(kHashA, kPartsA), 2);
  // Power 2 equals floor(8/3) = 2, so one more vote is needed.
  EXPECT_FALSE(prevotes.HasTwoThirdsMajority());
  // A fourth prevote of round 2 makes the copied commits count toward the majority.
  prevotes.Add(Addr(4), signedVote(4, 3, 2, VoteTypePrevote, kHashA, kPartsA));
  EXPECT_TRUE(prevotes.HasTwoThirdsMajority());

  // From round 3 all three commits are earlier, so copying alone gives 3 of 4. This also covers a
  // precommit set as the target.
  VoteSet round3(3, 3, VoteTypePrecommit, vals);
  round3.AddFromCommits(commits);
  EXPECT_TRUE(round3.HasTwoThirdsMajority());
}

TEST_F(VoteSetTest, MakePOLCollectsTheMajorityAndVerifies) {
  auto vals = makeVals({1, 1, 1, 1});
  VoteSet commits(6, 0, VoteTypeCommit, vals);
  VoteSet vs(6, 2, VoteTypePrevote, vals);
  // Without a majority the result is null, not an abort; only a wrong set type aborts.
  EXPECT_EQ(vs.MakePOL(), nullptr);
  commits.Add(Addr(1), signedVote(1, 6, 1, VoteTypeCommit, kHashA, kPartsA));
  // Brings key 1's round 1 commit into the round 2 prevotes, so the POL will mix a commit with
  // prevotes.
  vs.AddFromCommits(commits);
  vs.Add(Addr(2), signedVote(2, 6, 2, VoteTypePrevote, kHashA, kPartsA));
  vs.Add(Addr(3), signedVote(3, 6, 2, VoteTypePrevote, kHashB, kPartsB));
  // Block A has power 2 and block B has 1, both below the needed 3.
  EXPECT_EQ(vs.MakePOL(), nullptr);
  vs.Add(Addr(4), signedVote(4, 6, 2, VoteTypePrevote, kHashA, kPartsA));

  std::shared_ptr<POL> pol = vs.MakePOL();
  ASSERT_NE(pol, nullptr);
  EXPECT_EQ(pol->Height, 6u);
  EXPECT_EQ(pol->Round, 2u);
  EXPECT_EQ(pol->BlockHash, kHashA);
  EXPECT_TRUE(pol->BlockParts.Equals(kPartsA));
  // There is one entry per validator, in validator order, including those whose vote does not
  // support the block.
  ASSERT_EQ(pol->Votes.size(), 4u);
  auto at = [&](uint8_t key) { return pol->Votes[vals->GetByAddress(Addr(key)).first]; };
  EXPECT_EQ(at(1).Round, 1u);  // the commit vote of round 1
  EXPECT_FALSE(at(1).Signature.IsZero());
  EXPECT_EQ(at(2).Round, 2u);
  EXPECT_TRUE(at(3).Signature.IsZero());  // voted for another block
  EXPECT_FALSE(at(4).Signature.IsZero());
  EXPECT_TRUE(pol->Verify(*vals).IsNil()) << pol->Verify(*vals).String();

  // It survives the trip through its parts.
  auto parts = pol->MakePartSet();
  ASSERT_TRUE(parts->IsComplete());
  common::Error err;
  auto back = binary::ReadBinaryBytes<std::shared_ptr<POL>>(binary::BinaryBytes(*pol), err);
  ASSERT_TRUE(err.IsNil());
  // Comparing encodings covers every encoded field at once; verifying again shows the decoded
  // signatures still match the validators' keys.
  EXPECT_EQ(binary::BinaryBytes(*back), binary::BinaryBytes(*pol));
  EXPECT_TRUE(back->Verify(*vals).IsNil());
}

TEST_F(VoteSetTest, POLOfNil) {
  auto vals = makeVals({1, 1, 1});
  VoteSet vs(2, 0, VoteTypePrevote, vals);
  // Empty hash and header make a vote for nil. With T = 3 the floor is 2, so all three votes are
  // needed.
  for (uint8_t key : {1, 2, 3}) vs.Add(Addr(key), signedVote(key, 2, 0, VoteTypePrevote, {}, {}));
  auto pol = vs.MakePOL();
  // A majority for nil still yields a POL, with an empty hash; null is kept for having no
  // majority.
  ASSERT_NE(pol, nullptr);
  EXPECT_TRUE(pol->BlockHash.empty());
  EXPECT_TRUE(pol->Verify(*vals).IsNil());
}

TEST_F(VoteSetTest, POLVerifyRefusals) {
  auto vals = makeVals({1, 1, 1, 1});
  // Signs a vote of height 9 for block A and keeps only the round and signature, as a POL does.
  // Cases below pair a signature with a different round to get entries that contradict what was
  // signed.
  auto sig = [](uint8_t key, uint64_t round, uint8_t type) {
    Vote v;
    v.Height = 9;
    v.Round = round;
    v.Type = type;
    v.BlockHash = kHashA;
    v.BlockParts = kPartsA;
    return POLVoteSignature{round, EdSign(key, v)};
  };
  // A valid POL to start from: keys 1 to 3 sign prevotes of round 4 and key 4's entry stays zero.
  // That gives power 3 of 4, exactly the least that passes, so losing one signature is enough to
  // fail.
  auto base = [&] {
    POL pol;
    pol.Height = 9;
    pol.Round = 4;
    pol.BlockHash = kHashA;
    pol.BlockParts = kPartsA;
    pol.Votes.resize(4);
    for (uint8_t key : {1, 2, 3}) {
      pol.Votes[vals->GetByAddress(Addr(key)).first] = sig(key, 4, VoteTypePrevote);
    }
    return pol;
  };
  const uint64_t i1 = vals->GetByAddress(Addr(1)).first;
  struct Case {
    std::string name;
    std::function<void(POL&)> change;
    std::string want;  // prefix of the error, "" for none
  };
  // An entry of the POL's own round is expected to be a prevote, an entry of an earlier round a
  // commit, and a later round is refused. A zero entry counts as no vote, which is why the
  // unchanged base passes with key 4 absent.
  const std::vector<Case> cases = {
      {"three of four prevotes", [](POL&) {}, ""},
      {"commit signature of an earlier round",
       [&](POL& p) { p.Votes[i1] = sig(1, 2, VoteTypeCommit); }, ""},
      {"too few signatures", [](POL& p) { p.Votes.pop_back(); },
       "Invalid POL votes count: Expected 4, got 3"},
      {"round above the POL's", [&](POL& p) { p.Votes[i1] = sig(1, 5, VoteTypeCommit); },
       "Invalid commit round 5 for POL POL{H:9 R:4 BH:AAAAAAAAAAAA}"},
      {"prevote signed for another round",
       [&](POL& p) {
         // The entry claims round 4, but the signature covers round 3.
         p.Votes[i1] = POLVoteSignature{4, sig(1, 3, VoteTypePrevote).Signature};
       },
       "Invalid signature for vote "},
      {"earlier round claimed for a prevote",
       [&](POL& p) {
         // Round 2 is honest here, but an earlier round is only accepted as a commit, and this
         // signature covers a prevote.
         p.Votes[i1] = POLVoteSignature{2, sig(1, 2, VoteTypePrevote).Signature};
       },
       "Invalid signature for vote "},
      {"another block", [](POL& p) { p.BlockHash = kHashB; }, "Invalid signature for vote "},
      {"two of four", [&](POL& p) { p.Votes[i1] = POLVoteSignature{}; },
       "Invalid POL, insufficient voting power 2, needed 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    POL pol = base();
    c.change(pol);
    common::Error err = pol.Verify(*vals);
    // Success needs its own branch: as a prefix, the empty string would match any error text.
    if (c.want.empty()) {
      EXPECT_TRUE(err.IsNil()) << err.String();
    } else {
      EXPECT_EQ(err.String().substr(0, c.want.size()), c.want);
    }
  }

  // A set that names one validator twice: the second slot is a duplicate.
  auto v = std::make_shared<state::Validator>();
  v->Address = Addr(1);
  v->PubKey = EdKey(1);
  v->VotingPower = 1;
  // The same validator fills both slots, for a total power of 2 with 2 needed. Both signatures are
  // genuine, so counting the second slot would let one key reach the majority alone.
  auto dup = state::NewValidatorSet({v, v});
  POL pol;
  pol.Height = 9;
  pol.Round = 4;
  pol.BlockHash = kHashA;
  pol.BlockParts = kPartsA;
  pol.Votes = {sig(1, 4, VoteTypePrevote), sig(1, 4, VoteTypePrevote)};
  EXPECT_EQ(pol.Verify(*dup).String().substr(0, 28), "Duplicate validator for vote");
}

TEST_F(VoteSetTest, MakeValidation) {
  auto vals = makeVals({1, 1, 1, 1});
  VoteSet commits(8, 0, VoteTypeCommit, vals);
  for (uint8_t key : {1, 2}) {
    commits.Add(Addr(key), signedVote(key, 8, 0, VoteTypeCommit, {}, {}));
  }
  EXPECT_EQ(panicText([&] { commits.MakeValidation(); }),
            "Cannot MakeValidation() unless a blockhash has +2/3");
  // Now nil has 3 of 4, yet the abort stays the same: a majority for nil names no block to
  // validate.
  commits.Add(Addr(3), signedVote(3, 8, 0, VoteTypeCommit, {}, {}));
  ASSERT_TRUE(commits.HasTwoThirdsMajority());
  EXPECT_EQ(panicText([&] { commits.MakeValidation(); }),
            "Cannot MakeValidation() unless a blockhash has +2/3");

  // Keys 3, 1 and 4 commit to block A in rounds 2, 0 and 1, while key 2 commits to block B.
  // Commits of different rounds add up, so A has 3 of 4.
  VoteSet good(8, 0, VoteTypeCommit, vals);
  auto v3 = signedVote(3, 8, 2, VoteTypeCommit, kHashA, kPartsA);
  good.Add(Addr(3), v3);
  good.Add(Addr(1), signedVote(1, 8, 0, VoteTypeCommit, kHashA, kPartsA));
  good.Add(Addr(2), signedVote(2, 8, 1, VoteTypeCommit, kHashB, kPartsB));
  good.Add(Addr(4), signedVote(4, 8, 1, VoteTypeCommit, kHashA, kPartsA));
  auto validation = good.MakeValidation();
  ASSERT_EQ(validation->Commits.size(), 4u);
  for (uint64_t i = 0; i < 4; ++i) {
    auto [address, val] = vals->GetByIndex(i);
    const ::types::Commit& c = validation->Commits[i];
    // The validator who chose another block keeps its slot, but as a zero commit without an
    // address, so that positions still match the validator set.
    if (address == Addr(2)) {
      EXPECT_TRUE(c.IsZero());
      EXPECT_TRUE(c.Address.empty());
    } else {
      EXPECT_EQ(c.Address, address);
      EXPECT_FALSE(c.Signature.IsZero());
    }
  }
  // Each commit keeps the round its vote was signed for; the signature would not verify under
  // another one.
  EXPECT_EQ(validation->Commits[vals->GetByAddress(Addr(3)).first].Round, 2u);
  EXPECT_EQ(validation->Commits[vals->GetByAddress(Addr(3)).first].Signature.bytes,
            v3->Signature.bytes);
  // What it makes is what the ledger accepts as the block's commit.
  EXPECT_TRUE(
      vals->VerifyValidation(state::testing::kChain, kHashA, kPartsA, 8, *validation).IsNil());
  EXPECT_TRUE(validation->ValidateBasic().IsNil());
}

TEST_F(VoteSetTest, Texts) {
  auto vals = makeVals({1, 1});
  VoteSet vs(3, 1, VoteTypePrevote, vals);
  auto vote = signedVote(1, 3, 1, VoteTypePrevote, kHashA, kPartsA);
  vs.Add(Addr(1), vote);
  const uint64_t i1 = vals->GetByAddress(Addr(1)).first;
  const std::string held = vote->String();
  // Votes are printed in slot order, and key 1's slot depends on its address, so the expected text
  // is built for either position.
  const std::string first = i1 == 0 ? held : "nil-Vote";
  const std::string second = i1 == 0 ? "nil-Vote" : held;
  const std::string bits = vs.BitArray()->String();
  EXPECT_EQ(vs.StringIndented("> "), "VoteSet{\n>   H:3 R:1 T:1\n>   " + first + "\n>   " + second +
                                         "\n>   " + bits + "\n> }");
  EXPECT_EQ(vs.String(), vs.StringIndented(""));
  EXPECT_EQ(vs.StringShort(), "VoteSet{H:3 R:1 T:1 +2/3:false " + bits + "}");
  // The free functions take a null set and answer as for an empty one, so callers need no check of
  // their own.
  EXPECT_EQ(VoteSetStringShort(nullptr), "nil-VoteSet");
  EXPECT_EQ(VoteSetHeight(nullptr), 0u);
  EXPECT_EQ(VoteSetSize(nullptr), 0u);
  EXPECT_EQ(VoteSetBitArray(nullptr), nullptr);
  EXPECT_FALSE(VoteSetHasTwoThirdsMajority(nullptr));

  POL pol;
  pol.Height = 4;
  pol.Round = 2;
  pol.BlockHash = {0xAB, 0xCD};
  // The short form shows six bytes of the hash: a shorter hash is padded with zeros, as here, and
  // a longer one is cut, as in the 32-byte case below.
  EXPECT_EQ(pol.StringShort(), "POL{H:4 R:2 BH:ABCD00000000}");
  pol.BlockHash = Bytes(32, 0x12);
  EXPECT_EQ(POLStringShort(&pol), "POL{H:4 R:2 BH:121212121212}");
  EXPECT_EQ(POLStringShort(nullptr), "nil-POL");
}

TEST_F(VoteSetTest, GossipReadsWhileVotesArrive) {
  // Readers take only the set's lock; a reader thread runs beside the adding thread.
  const int n = 16;
  std::vector<uint64_t> powers(n, 1);
  auto vals = makeVals(powers);
  VoteSet vs(2, 0, VoteTypePrecommit, vals);
  // Signed before the reader starts, so the adding loop does nothing but Add while both threads
  // run.
  std::vector<std::shared_ptr<Vote>> votes;
  for (int i = 0; i < n; ++i) {
    votes.push_back(
        signedVote(static_cast<uint8_t>(i + 1), 2, 0, VoteTypePrecommit, kHashA, kPartsA));
  }
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      // The bits are fetched before the votes, so a set bit must have its vote. A vote that
      // arrives after the fetch merely shows a clear bit, which is not checked.
      auto bits = vs.BitArray();
      for (uint64_t i = 0; i < vs.Size(); ++i) {
        if (bits->GetIndex(i)) {
          EXPECT_NE(vs.GetByIndex(i), nullptr);
        }
      }
      // The text is dropped; the call is here to read the set while it changes.
      vs.StringShort();
    }
  });
  for (int i = 0; i < n; ++i) vs.Add(Addr(static_cast<uint8_t>(i + 1)), votes[i]);
  done = true;
  // The thread refers to locals of this test, and destroying a joinable std::thread terminates the
  // process, so it must be joined before they go. Setting done first lets its loop end.
  reader.join();
  EXPECT_TRUE(vs.BitArray()->IsFull());
  EXPECT_TRUE(vs.HasTwoThirdsMajority());
}

}  // namespace
}  // namespace consensus
