/*
 * Runs signed bond, unbond, rebond and double-signing evidence transactions through ExecTx and
 * checks the error text, the fired events and the resulting validator sets, accounts and records.
 * The helpers build transactions signed with numbered test keys, and the case tables pair a
 * transaction with the error it must give, an empty text meaning success. A case works on its own
 * copy of the fixture's state, so cases do not see one another's effects. Execution happens at
 * LastBlockHeight + 1, which is why the expected heights are one above the height set. The last
 * test calls releaseValidator directly and compares state hashes.
 */
#include "engine/state/validator_tx.h"

#include <gtest/gtest.h>

#include "engine/state/exec_test_util.h"
#include "engine/state/exec_tx.h"
#include "engine/state/validator_moves.h"

namespace state {
namespace {

using common::Bytes;
using testing::Addr;
using testing::EdKey;
using testing::EdSign;
using testing::In;
using testing::Out;

// Fills in all inputs and outputs before signing, so the signatures are made over the finished
// transaction. The inputs are signed by their own keys and the bond as a whole by signer, which a
// case may choose different from key to get a bad signature.
std::shared_ptr<types::BondTx> Bond(const account::PubKeyEd25519& key, uint8_t signer,
                                    const std::vector<In>& ins, const std::vector<Out>& unbondTo) {
  auto tx = std::make_shared<types::BondTx>();
  tx->PubKey = key;
  for (const In& in : ins) tx->Inputs.push_back(testing::MakeInput(in));
  for (const Out& out : unbondTo) tx->AddOutput(out.address, out.amount);
  for (size_t i = 0; i < ins.size(); ++i)
    tx->SignInput(testing::kChain, i, *testing::Key(ins[i].key));
  tx->Signature = EdSign(signer, *tx);
  return tx;
}

// Serves the unbond and rebond types alike, since both carry Address, Height and Signature. The
// signature is made last, over the fields already set; signer need not be the owner of address,
// which gives the "signed by another" cases.
template <class T>
std::shared_ptr<T> Move(const Bytes& address, uint64_t height, uint8_t signer) {
  auto tx = std::make_shared<T>();
  tx->Address = address;
  tx->Height = height;
  tx->Signature = EdSign(signer, *tx);
  return tx;
}

// The block byte fills both the block hash and the parts hash, so votes made with 0xA and 0xB name
// different blocks, while two made with 0xA agree in both fields. The default signer, 10, is the
// validator that most of the evidence accuses.
types::Vote SignedVote(uint64_t height, uint64_t round, uint8_t type, uint8_t block,
                       uint8_t signer = 10) {
  types::Vote v;
  v.Height = height;
  v.Round = round;
  v.Type = type;
  v.BlockHash = Bytes(32, block);
  v.BlockParts = {1, Bytes(32, block)};
  v.Signature = EdSign(signer, v);
  return v;
}

std::shared_ptr<types::DupeoutTx> Dupeout(const Bytes& address, types::Vote a, types::Vote b) {
  auto tx = std::make_shared<types::DupeoutTx>();
  tx->Address = address;
  tx->VoteA = std::move(a);
  tx->VoteB = std::move(b);
  return tx;
}

class ValidatorTxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Accounts 1 and 2 hold 1000 coins and validators 10, 11 and 12 have a voting power of 10.
    // With the last height at 20, transactions execute at height 21.
    st = testing::Genesis({{1, 1000}, {2, 1000}}, {{10, 10}, {11, 10}, {12, 10}});
    st->LastBlockHeight = 20;
  }
  std::shared_ptr<State> st;
};

TEST_F(ValidatorTxTest, Bond) {
  account::PubKeyEd25519 shortKey = EdKey(20);
  // One byte short, so that the key size check is what refuses it.
  shortKey.bytes.pop_back();
  // The last case has both a short key and a wrong input sequence and expects the sequence error,
  // which pins the inputs as checked before the key.
  struct Case {
    const char* name;
    std::shared_ptr<types::BondTx> tx;
    std::string want;
  } cases[] = {
      {"bonds the outputs, burns the rest", Bond(EdKey(20), 20, {{1, 100, 1}}, {{Addr(5), 90}}),
       ""},
      {"outputs above inputs", Bond(EdKey(20), 20, {{1, 100, 1}}, {{Addr(5), 101}}),
       types::ErrTxInsufficientFunds.Message()},
      {"no power", Bond(EdKey(20), 20, {}, {}), types::ErrTxInvalidAmount.Message()},
      {"inputs but no power", Bond(EdKey(20), 20, {{1, 100, 1}}, {}),
       types::ErrTxInvalidAmount.Message()},
      {"a key bonded before", Bond(EdKey(10), 10, {{1, 100, 1}}, {{Addr(5), 90}}),
       "Adding coins to existing validators not yet supported"},
      {"not signed by the bonded key", Bond(EdKey(20), 21, {{1, 100, 1}}, {{Addr(5), 90}}),
       types::ErrTxInvalidSignature.Message()},
      {"key size", Bond(shortKey, 20, {{1, 100, 1}}, {{Addr(5), 90}}),
       "Invalid PubKeyEd25519 key size"},
      {"input checks first", Bond(shortKey, 20, {{1, 100, 2}}, {{Addr(5), 90}}),
       "Error invalid sequence. Got 2, expected 1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = st->Copy();
    const Bytes hashBefore = s->Hash();
    BlockCache bc(*s);
    testing::Recorder rec;
    EXPECT_EQ(ExecTx(bc, c.tx, true, &rec).Message(), c.want);
    if (!c.want.empty()) {
      EXPECT_TRUE(rec.fired.empty());
      EXPECT_EQ(s->BondedValidators->Size(), 3u);
      // Writes whatever the cache still holds into the state, so a change left behind by the
      // refused transaction would show in the hash compared next.
      bc.Sync();
      EXPECT_EQ(s->Hash(), hashBefore);
      continue;
    }
    EXPECT_EQ(rec.Names(), std::vector<std::string>{"Bond"});
    EXPECT_EQ(std::any_cast<std::shared_ptr<types::BondTx>>(rec.fired[0].second), c.tx);
    auto acc = bc.GetAccount(Addr(1));
    // The full input of 100 leaves the account, while only the 90 named in the outputs becomes
    // voting power; the difference of 10 is credited to no one.
    EXPECT_EQ(acc->Balance, 900u);
    EXPECT_EQ(acc->Sequence, 1u);
    auto [index, val] = s->BondedValidators->GetByAddress(Addr(20));
    ASSERT_NE(val, nullptr);
    EXPECT_EQ(val->VotingPower, 90u);
    EXPECT_EQ(val->BondHeight, 21u);
    EXPECT_EQ(val->UnbondHeight, 0u);
    auto info = s->GetValidatorInfo(Addr(20));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->FirstBondAmount, 90u);
    EXPECT_EQ(info->FirstBondHeight, 21u);
    ASSERT_EQ(info->UnbondTo.size(), 1u);
    EXPECT_EQ(info->UnbondTo[0]->Address, Addr(5));
  }
}

TEST_F(ValidatorTxTest, Unbond) {
  auto [i, v] = st->BondedValidators->GetByAddress(Addr(10));
  // An unbond must name a height above the validator's last commit: with 15 recorded, 15 is
  // refused and 16 passes.
  v->LastCommitHeight = 15;
  ASSERT_TRUE(st->BondedValidators->Update(*v));
  struct Case {
    const char* name;
    std::shared_ptr<types::UnbondTx> tx;
    std::string want;
  } cases[] = {
      {"at the last commit height", Move<types::UnbondTx>(Addr(10), 15, 10),
       "Invalid unbond height"},
      {"above it", Move<types::UnbondTx>(Addr(10), 16, 10), ""},
      {"not bonded", Move<types::UnbondTx>(Addr(20), 16, 20), types::ErrTxInvalidAddress.Message()},
      {"signed by another", Move<types::UnbondTx>(Addr(10), 16, 11),
       types::ErrTxInvalidSignature.Message()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = st->Copy();
    BlockCache bc(*s);
    testing::Recorder rec;
    EXPECT_EQ(ExecTx(bc, c.tx, true, &rec).Message(), c.want);
    const bool applied = c.want.empty();
    // A refused unbond must leave validator 10 bonded; an accepted one must take it out of this
    // set and into the unbonding one.
    EXPECT_EQ(s->BondedValidators->HasAddress(Addr(10)), !applied);
    EXPECT_EQ(rec.Names(),
              applied ? std::vector<std::string>{"Unbond"} : std::vector<std::string>{});
    if (!applied) continue;
    auto [index, val] = s->UnbondingValidators->GetByAddress(Addr(10));
    ASSERT_NE(val, nullptr);
    // The recorded height is that of the executing block, 20 + 1, and not the 16 named in the
    // transaction.
    EXPECT_EQ(val->UnbondHeight, 21u);
  }
}

TEST_F(ValidatorTxTest, Rebond) {
  // Makes 10 the current height, so the direct unbonding below is recorded at 10 and the cases
  // execute at 10 as well.
  st->LastBlockHeight = 9;
  detail::unbondValidator(*st, *st->BondedValidators->GetByAddress(Addr(11)).second);
  // A rebond must name exactly the executing height. Validator 10 was not unbonded, so a rebond
  // for it fails on the address even though its height and signature are right.
  struct Case {
    const char* name;
    std::shared_ptr<types::RebondTx> tx;
    std::string want;
  } cases[] = {
      {"for another height", Move<types::RebondTx>(Addr(11), 12, 11),
       "Invalid rebond height.  Expected 10, got 12"},
      {"for this block", Move<types::RebondTx>(Addr(11), 10, 11), ""},
      {"still bonded", Move<types::RebondTx>(Addr(10), 10, 10),
       types::ErrTxInvalidAddress.Message()},
      {"signed by another", Move<types::RebondTx>(Addr(11), 10, 10),
       types::ErrTxInvalidSignature.Message()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = st->Copy();
    BlockCache bc(*s);
    testing::Recorder rec;
    EXPECT_EQ(ExecTx(bc, c.tx, true, &rec).Message(), c.want);
    const bool applied = c.want.empty();
    EXPECT_EQ(s->UnbondingValidators->HasAddress(Addr(11)), !applied);
    EXPECT_EQ(rec.Names(),
              applied ? std::vector<std::string>{"Rebond"} : std::vector<std::string>{});
    if (!applied) continue;
    auto [index, val] = s->BondedValidators->GetByAddress(Addr(11));
    ASSERT_NE(val, nullptr);
    EXPECT_EQ(val->BondHeight, 10u);
    EXPECT_EQ(val->UnbondHeight, 10u) << "kept from the unbonding";
  }
}

TEST_F(ValidatorTxTest, Dupeout) {
  using types::VoteTypeCommit;
  using types::VoteTypePrecommit;
  using types::VoteTypePrevote;
  // Has both a broken signature and another height than the vote it is paired with, so the error
  // returned tells which check comes first. The bit is flipped after signing, since signing again
  // would make the vote valid.
  types::Vote badB = SignedVote(6, 0, VoteTypePrecommit, 0xB);
  badB.Signature.bytes[0] ^= 1;
  // A commit conflicts with a prevote of a later round even for the same block, as with rounds 1
  // and 2. With the commit at round 2 and the prevote at round 1 there is no such conflict, and
  // the evidence is refused because the rounds differ.
  struct Case {
    const char* name;
    std::shared_ptr<types::DupeoutTx> tx;
    std::string want;
  } cases[] = {
      {"two precommits for two blocks",
       Dupeout(Addr(10), SignedVote(5, 0, VoteTypePrecommit, 0xA),
               SignedVote(5, 0, VoteTypePrecommit, 0xB)),
       ""},
      {"two precommits for one block",
       Dupeout(Addr(10), SignedVote(5, 0, VoteTypePrecommit, 0xA),
               SignedVote(5, 0, VoteTypePrecommit, 0xA)),
       "DupeoutTx blockhashes shouldn't match"},
      {"a commit before a later prevote",
       Dupeout(Addr(10), SignedVote(5, 1, VoteTypeCommit, 0xA),
               SignedVote(5, 2, VoteTypePrevote, 0xA)),
       ""},
      {"a commit after an earlier prevote",
       Dupeout(Addr(10), SignedVote(5, 2, VoteTypeCommit, 0xA),
               SignedVote(5, 1, VoteTypePrevote, 0xB)),
       "DupeoutTx rounds don't match"},
      {"a prevote and a precommit",
       Dupeout(Addr(10), SignedVote(5, 0, VoteTypePrevote, 0xA),
               SignedVote(5, 0, VoteTypePrecommit, 0xB)),
       "DupeoutTx types don't match"},
      {"two heights",
       Dupeout(Addr(10), SignedVote(5, 0, VoteTypePrecommit, 0xA),
               SignedVote(6, 0, VoteTypePrecommit, 0xB)),
       "DupeoutTx heights don't match"},
      {"signatures before heights",
       Dupeout(Addr(10), SignedVote(5, 0, VoteTypePrecommit, 0xA), badB),
       types::ErrTxInvalidSignature.Message()},
      {"another validator's votes",
       Dupeout(Addr(10), SignedVote(5, 0, VoteTypePrecommit, 0xA, 11),
               SignedVote(5, 0, VoteTypePrecommit, 0xB, 11)),
       types::ErrTxInvalidSignature.Message()},
      {"never bonded",
       Dupeout(Addr(20), SignedVote(5, 0, VoteTypePrecommit, 0xA, 20),
               SignedVote(5, 0, VoteTypePrecommit, 0xB, 20)),
       types::ErrTxInvalidAddress.Message()},
  };
  // Evidence must work against a validator in either set, so the table runs once with validator 10
  // bonded and once after it was moved to the unbonding set, with the same expected errors.
  for (bool unbonding : {false, true}) {
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (unbonding ? ", unbonding" : ", bonded"));
      auto s = st->Copy();
      if (unbonding)
        detail::unbondValidator(*s, *s->BondedValidators->GetByAddress(Addr(10)).second);
      BlockCache bc(*s);
      testing::Recorder rec;
      EXPECT_EQ(ExecTx(bc, c.tx, true, &rec).Message(), c.want);
      const bool applied = c.want.empty();
      // Looks at validator 10 even in the case that accuses 20, which must leave it where it was.
      const bool inASet =
          s->BondedValidators->HasAddress(Addr(10)) || s->UnbondingValidators->HasAddress(Addr(10));
      EXPECT_EQ(inASet, !applied);
      EXPECT_EQ(rec.Names(),
                applied ? std::vector<std::string>{"Dupeout"} : std::vector<std::string>{});
      auto info = s->GetValidatorInfo(Addr(10));
      // The height is that of the executing block, and the amount is the whole voting power given
      // at genesis. Both stay 0 when the evidence is refused.
      EXPECT_EQ(info->DestroyedHeight, applied ? 21u : 0u);
      EXPECT_EQ(info->DestroyedAmount, applied ? 10u : 0u);
      if (applied) {
        // Destroyed: in no set, so a second conviction finds no one.
        EXPECT_EQ(ExecTx(bc, c.tx, true, nullptr), types::ErrTxInvalidAddress);
      }
    }
  }
}

// The bond is paid by account 2, so account 1 still has its 1000 coins when the release adds 5.
// The address made of 0x56 bytes is owed 3 and then 7 and must end with 10, which fails if the
// second payment replaces the first.
TEST_F(ValidatorTxTest, ReleasePaysEveryOutputInAscendingOrder) {
  // Outputs in descending address order, one address twice, most without an account.
  std::vector<Out> unbondTo = {{Bytes(20, 0x5A), 1}, {Bytes(20, 0x58), 2}, {Bytes(20, 0x56), 3},
                               {Bytes(20, 0x54), 4}, {Bytes(20, 0x52), 5}, {Bytes(20, 0x50), 6},
                               {Addr(1), 5},         {Bytes(20, 0x56), 7}};
  {
    BlockCache bc(*st);
    ASSERT_FALSE(ExecTx(bc, Bond(EdKey(20), 20, {{2, 100, 1}}, unbondTo), true, nullptr))
        << "a bond may name an address twice";
    bc.Sync();
    // Height 1 is enough here, as the new validator has no commit recorded yet. No Sync follows,
    // because an unbond changes the validator sets in the state itself.
    ASSERT_FALSE(ExecTx(bc, Move<types::UnbondTx>(Addr(20), 1, 20), true, nullptr));
  }
  st->Save();
  // Moves the chain on, so that the release is recorded at height 600001.
  st->LastBlockHeight = 600000;
  auto val = st->UnbondingValidators->GetByAddress(Addr(20)).second;
  ASSERT_NE(val, nullptr);

  // What every node must build: the accounts written in ascending address order.
  auto want = st->Copy();
  {
    // The copy was taken before the release, so the expected effects are applied to it by hand:
    // the record, the accounts and the removal from the unbonding set.
    auto info = want->GetValidatorInfo(Addr(20));
    info->ReleasedHeight = 600001;
    want->SetValidatorInfo(*info);
    // These are final balances, not payments. The map sorts by BytesLess, so the loop writes in
    // ascending order however this list is arranged.
    std::map<Bytes, uint64_t, common::BytesLess> paid = {
        {Addr(1), 1005},       {Bytes(20, 0x50), 6}, {Bytes(20, 0x52), 5}, {Bytes(20, 0x54), 4},
        {Bytes(20, 0x56), 10}, {Bytes(20, 0x58), 2}, {Bytes(20, 0x5A), 1}};
    for (const auto& [address, balance] : paid) {
      auto existing = want->GetAccount(address);
      // An address without an account starts from a default one, with no public key and sequence
      // 0, as the checks on the doubled address expect of the release.
      account::Account acc = existing ? *existing : account::Account();
      acc.Address = address;
      acc.Balance = balance;
      want->UpdateAccount(acc);
    }
    want->UnbondingValidators->Remove(Addr(20));
  }

  detail::releaseValidator(*st, *val);
  EXPECT_FALSE(st->UnbondingValidators->HasAddress(Addr(20)));
  EXPECT_FALSE(st->BondedValidators->HasAddress(Addr(20)));
  EXPECT_EQ(st->GetValidatorInfo(Addr(20))->ReleasedHeight, 600001u);
  EXPECT_EQ(st->GetAccount(Addr(1))->Balance, 1005u);
  auto doubled = st->GetAccount(Bytes(20, 0x56));
  ASSERT_NE(doubled, nullptr);
  EXPECT_EQ(doubled->Balance, 10u) << "each output paid in turn";
  EXPECT_FALSE(doubled->PubKey);
  EXPECT_EQ(doubled->Sequence, 0u);
  // The hash also catches differences in parts of the state that the single checks above do not
  // read.
  EXPECT_EQ(st->Hash(), want->Hash());
}

}  // namespace
}  // namespace state
