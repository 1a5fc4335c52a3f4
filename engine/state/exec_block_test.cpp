/*
 * Runs whole blocks through ExecBlock and checks the state they leave or the error they return.
 * The fixture starts each test from a genesis with five validators whose keys it holds. NextBlock
 * builds the block that follows a state, with commits signed by the chosen validators, and Step
 * applies it. Since a block carries the commits for the block before it, what validators sign
 * shows in the state one height later. Blocks that are meant to fail mostly run on a copy, because
 * ExecBlock changes its State even when it returns an error.
 */
#include "engine/state/exec_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "engine/state/exec_test_util.h"
#include "engine/state/tx_cache.h"
#include "engine/state/validator_moves.h"
#include "engine/vm/trace.h"

namespace state {
namespace {

using common::Bytes;
using common::Word256;
using testing::Addr;
using testing::Apply;
using testing::NextBlock;

Word256 W(uint64_t n) { return common::Uint64ToWord256(n); }

// Validators 10, 11, 12 of power 30 and 13, 14 of power 1: the first three alone pass.
class ExecBlockTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::Setup();
    devNull = std::fopen("/dev/null", "w");
    // Sends the VM's trace to the null device, so contract calls do not fill the test output.
    vm::SetTraceOutput(devNull);
  }
  static void TearDownTestSuite() {
    // The trace must leave devNull before it is closed, or the VM would keep a closed stream.
    vm::SetTraceOutput(stdout);
    std::fclose(devNull);
  }
  void SetUp() override {
    // The powers add up to 92, and two thirds of that is 61.33, so signers with 62 suffice and
    // signers with 61 do not.
    st = testing::Genesis({{1, 1000}, {2, 1000}}, {{10, 30}, {11, 30}, {12, 30}, {13, 1}, {14, 1}});
  }

  // Applies an empty block signed by every last-bonded validator `signs` accepts.
  void Step(const std::function<bool(const Validator&)>& signs = nullptr,
            std::vector<std::shared_ptr<types::Tx>> txs = {}) {
    auto b = NextBlock(*st, keys, std::move(txs), signs);
    // A failed ASSERT returns from Step only; the calling test goes on.
    ASSERT_FALSE(Apply(*st, *b)) << "block " << b->Header->Height;
  }

  static inline FILE* devNull = nullptr;
  std::shared_ptr<State> st;
  testing::KeyMap keys = testing::ValidatorKeys({10, 11, 12, 13, 14});
};

TEST_F(ExecBlockTest, FirstBlock) {
  auto b = NextBlock(*st, keys);
  ASSERT_TRUE(b->Validation->Commits.empty());
  ASSERT_FALSE(b->Header->StateHash.empty());

  auto withCommit = NextBlock(*st, keys);
  // The commit can stay unsigned: at height 1 its mere presence refuses the block, before any
  // signature is looked at.
  withCommit->Validation->Commits.push_back(types::Commit{Addr(10), 0, {}});
  EXPECT_EQ(ExecBlock(*st->Copy(), *withCommit, testing::PartsOf(*withCommit)).Message(),
            "Block at height 1 (first block) should have no Validation commits");
  auto noValidation = NextBlock(*st, keys);
  noValidation->Validation.reset();
  // The empty parts header does not matter, since ExecBlock returns long before it would record
  // it.
  EXPECT_EQ(ExecBlock(*st->Copy(), *noValidation, {}), types::ErrBlockNoValidation);

  auto wrongHash = NextBlock(*st, keys);
  // The hash is compared last, after the whole block has run. This block is as empty as b and
  // built on the same state, so the computed hash is the one b carries. It comes first in the
  // message, the header's second.
  wrongHash->Header->StateHash = Bytes(32, 0xEE);
  EXPECT_EQ(ExecBlock(*st->Copy(), *wrongHash, testing::PartsOf(*wrongHash)).Message(),
            "Invalid state hash. Expected " + common::HexUpper(b->Header->StateHash) + ", got " +
                common::HexUpper(Bytes(32, 0xEE)));

  const Bytes hashBefore = st->Hash();
  auto bondedBefore = st->BondedValidators->Copy();
  const types::PartSetHeader parts = testing::PartsOf(*b);
  ASSERT_FALSE(ExecBlock(*st, *b, parts));
  EXPECT_EQ(st->Hash(), b->Header->StateHash);
  EXPECT_NE(st->Hash(), hashBefore);  // the proposer priorities moved
  EXPECT_EQ(st->LastBlockHeight, 1u);
  EXPECT_EQ(st->LastBlockHash, b->Hash());
  EXPECT_TRUE(st->LastBlockParts.Equals(parts));
  EXPECT_EQ(st->LastBlockTime.UnixNano(), b->Header->Time.UnixNano());
  // The last bonded set is copied before the priorities advance, and a first block has no commits
  // to record, so it equals the set from before the block.
  EXPECT_EQ(st->LastBondedValidators->Hash(), bondedBefore->Hash());
}

TEST_F(ExecBlockTest, SetBlockStateHashChangesNothingAndAgreesWithExecution) {
  Step();
  const Bytes hashBefore = st->Hash();
  auto b = NextBlock(*st, keys, {testing::Send({{1, 10, 1}}, {{Addr(5), 10}})});
  // Filling in the header's StateHash took a full execution of the transfer; these checks show
  // that it left st alone.
  EXPECT_EQ(st->Hash(), hashBefore);
  EXPECT_EQ(st->LastBlockHeight, 1u);
  EXPECT_EQ(st->GetAccount(Addr(5)), nullptr);
  // A validator of another node, starting from the same saved state.
  auto other = st->Copy();
  ASSERT_FALSE(ExecBlock(*other, *b, testing::PartsOf(*b)));
  ASSERT_FALSE(ExecBlock(*st, *b, testing::PartsOf(*b)));
  EXPECT_EQ(other->Hash(), st->Hash());
  EXPECT_EQ(st->GetAccount(Addr(5))->Balance, 10u);
}

TEST_F(ExecBlockTest, CommitsOfThePreviousBlock) {
  Step();  // block 1; the last bonded set is now all five
  // Returns a predicate that accepts the validators with these keys. The inner lambda holds its
  // own copy of the addresses because it outlives this call.
  auto byKey = [](std::initializer_list<uint8_t> ks) {
    std::vector<Bytes> addrs;
    for (uint8_t k : ks) addrs.push_back(Addr(k));
    return [addrs](const Validator& v) {
      return std::find(addrs.begin(), addrs.end(), v.Address) != addrs.end();
    };
  };
  // signs picks the committers, change alters the finished block, and want is the complete
  // message, empty for success. In the bad signature case the other four hold at least 92 - 30 =
  // 62, enough by themselves, so the refusal comes from the signature alone. In the last case the
  // vote is rebuilt with round 1, which is not what was signed.
  struct Case {
    const char* name;
    std::function<bool(const Validator&)> signs;
    std::function<void(types::Block&)> change;
    std::string want;
  } cases[] = {
      {"all", nullptr, nullptr, ""},
      {"the three large ones (90 > 61)", byKey({10, 11, 12}), nullptr, ""},
      {"two large, two small (62 > 61)", byKey({10, 11, 13, 14}), nullptr, ""},
      {"two large, one small (61, not above 61)", byKey({10, 11, 13}), nullptr,
       "Insufficient validation voting power"},
      {"none", [](const Validator&) { return false; }, nullptr,
       "Insufficient validation voting power"},
      {"one commit short", nullptr, [](types::Block& b) { b.Validation->Commits.pop_back(); },
       "Invalid block validation size. Expected 5, got 4"},
      {"one bad signature among enough good ones", nullptr,
       [](types::Block& b) { b.Validation->Commits[4].Signature.bytes[0] ^= 1; },
       "Invalid validation signature"},
      {"signed at another round", nullptr,
       [](types::Block& b) { b.Validation->Commits[0].Round = 1; }, "Invalid validation signature"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = st->Copy();
    // With too few signers the block's own StateHash cannot be right either, but the commits are
    // checked long before the hash.
    auto b = NextBlock(*s, keys, {}, c.signs);
    if (c.change) c.change(*b);
    EXPECT_EQ(ExecBlock(*s, *b, testing::PartsOf(*b)).Message(), c.want);
  }
  // A commit at another round is checked at that round.
  auto s = st->Copy();
  // All five sign at round 3, and the vote is rebuilt from the round each commit names.
  auto b = NextBlock(*s, keys, {}, nullptr, 3);
  EXPECT_FALSE(ExecBlock(*s, *b, testing::PartsOf(*b)));
}

TEST_F(ExecBlockTest, ARefusedTransactionRefusesTheBlock) {
  Step();
  auto unbond = std::make_shared<types::UnbondTx>();
  unbond->Address = Addr(14);
  unbond->Height = 2;  // above its commit for block 1, which this block carries
  unbond->Signature = testing::EdSign(14, *unbond);
  // Sequence 5 where the account's next is 1, so this one is refused. It stands third: the two
  // before it run, the transfer after it is never reached.
  auto bad = testing::Send({{2, 10, 5}}, {{Addr(6), 10}});
  std::vector<std::shared_ptr<types::Tx>> txs = {unbond,
                                                 testing::Send({{1, 10, 1}}, {{Addr(5), 10}}), bad,
                                                 testing::Send({{2, 10, 1}}, {{Addr(7), 10}})};
  auto b = NextBlock(*st, keys, txs);
  EXPECT_TRUE(b->Header->StateHash.empty()) << "the proposer's execution failed too";
  const Bytes accountsBefore = st->Hash();
  // The header's StateHash is still empty, but the error returns before the hashes are compared.
  common::Error err = ExecBlock(*st, *b, testing::PartsOf(*b));
  const InvalidTxError want{bad, common::Error("Error invalid sequence. Got 5, expected 1")};
  EXPECT_EQ(err.Message(), want.Error());
  // The first transfer did run, but only in the block cache, and ExecBlock returned before Sync.
  EXPECT_EQ(st->GetAccount(Addr(5)), nullptr) << "no account change reaches the trees";
  EXPECT_EQ(st->GetAccount(Addr(7)), nullptr);
  EXPECT_EQ(st->GetAccount(Addr(1))->Balance, 1000u);
  // The validator transaction acted on the state itself.
  EXPECT_FALSE(st->BondedValidators->HasAddress(Addr(14)));
  EXPECT_TRUE(st->UnbondingValidators->HasAddress(Addr(14)));
  // accountsBefore is the hash of the whole state. No account changed, so the difference comes
  // from the validator sets, and this is why a block that may be bad belongs on a copy.
  EXPECT_NE(st->Hash(), accountsBefore);
}

TEST_F(ExecBlockTest, AContractCreatedInOneBlockIsCalledInTheNext) {
  // Creation code returning a contract that stores its first call-data word under key 0.
  const Bytes init = {0x60, 0x07, 0x60, 0x0C, 0x60, 0x00, 0x39, 0x60, 0x07, 0x60,
                      0x00, 0xF3, 0x60, 0x00, 0x35, 0x60, 0x00, 0x55, 0x00};
  Step();
  // The empty address makes this call create a contract.
  Step(nullptr, {testing::Call({1, 100, 1}, {}, 10, 1000, init)});
  const Bytes contract = NewContractAddress(Addr(1), 1);
  auto acc = st->GetAccount(contract);
  ASSERT_NE(acc, nullptr);
  // 100 was sent and 10 of it held back, which leaves 90. The next call sends 50 with nothing held
  // back, which gives 140.
  EXPECT_EQ(acc->Balance, 90u);
  EXPECT_TRUE(acc->StorageRoot.empty());
  // The creating call used sequence 1, yet the account now stands at 2, so the next call has to
  // use 3.
  EXPECT_EQ(st->GetAccount(Addr(1))->Sequence, 2u);

  Step(nullptr, {testing::Call({1, 50, 3}, contract, 0, 100000, W(42).Bytes())});
  acc = st->GetAccount(contract);
  EXPECT_EQ(acc->Balance, 140u);
  ASSERT_FALSE(acc->StorageRoot.empty());
  auto got = st->LoadStorage(acc->StorageRoot)->Get(binary::BasicValue(W(0).Bytes()));
  ASSERT_TRUE(got.value);
  EXPECT_EQ(std::get<Bytes>(*got.value), W(42).Bytes());

  // The stored state reloads with the contract's word.
  auto reloaded = LoadState(st->DB);
  ASSERT_NE(reloaded, nullptr);
  EXPECT_EQ(reloaded->Hash(), st->Hash());
  BlockCache bc(*reloaded);
  // Must come before GetStorage, which returns zero for an account the cache does not hold.
  ASSERT_NE(bc.GetAccount(contract), nullptr);
  EXPECT_EQ(bc.GetStorage(common::LeftPadWord256(contract), W(0)), W(42));
}

TEST_F(ExecBlockTest, ProposerRotatesWithPower) {
  st = testing::Genesis({{1, 1000}}, {{10, 10}, {11, 10}, {12, 10}});
  std::vector<Bytes> byAddress = {Addr(10), Addr(11), Addr(12)};
  // Sorted so that the expected order holds whatever addresses the three keys give.
  std::sort(byAddress.begin(), byAddress.end(), common::BytesLess());
  const Bytes& a = byAddress[0];
  const Bytes& b = byAddress[1];
  const Bytes& c = byAddress[2];
  // From the third block on, the three equal powers take turns in address order.
  std::vector<Bytes> want = {a, b, a, b, c, a, b, c};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i + 1);
    Step();
    // Read after the block, so it shows the priorities as that block's final advance left them.
    EXPECT_EQ(st->BondedValidators->Proposer()->Address, want[i]);
  }
}

TEST_F(ExecBlockTest, CommitHeightsAndTimeouts) {
  // 13 commits blocks 1 to 3 (carried in blocks 2 to 4) and then stops; 14 never commits.
  uint64_t height = 0;
  // Called while block height + 1 is being built, whose commits are for block height. It captures
  // height by reference, so the loop below drives it.
  auto signs = [&](const Validator& v) {
    if (v.Address == Addr(14)) return false;
    if (v.Address == Addr(13)) return height + 1 <= 4;
    return true;
  };
  auto lastCommit = [&](uint8_t key) {
    auto [i, v] = st->BondedValidators->GetByAddress(Addr(key));
    // A validator that timed out has moved to the unbonding set and keeps its last commit height
    // there.
    if (!v) std::tie(i, v) = st->UnbondingValidators->GetByAddress(Addr(key));
    return v->LastCommitHeight;
  };
  for (height = 0; height < 14; ++height) {
    SCOPED_TRACE(height + 1);
    Step(signs);
    const uint64_t h = height + 1;
    // Block h carries the commits for h - 1. Block 1 carries none, which leaves 0.
    EXPECT_EQ(lastCommit(10), h - 1);
    EXPECT_EQ(lastCommit(13), std::min<uint64_t>(h - 1, 3));
    EXPECT_EQ(lastCommit(14), 0u);
    // Timed out once max(BondHeight, LastCommitHeight) + 10 is below the height.
    EXPECT_EQ(st->BondedValidators->HasAddress(Addr(14)), h < 11);
    // 13 last committed at 3, and 3 + 10 < h first holds at 14. For 14 it is 0 + 10 < h, which
    // first holds at 11.
    EXPECT_EQ(st->BondedValidators->HasAddress(Addr(13)), h < 14);
    if (h == 11) {
      auto [i, v] = st->UnbondingValidators->GetByAddress(Addr(14));
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->UnbondHeight, 11u);
    }
  }
  // The last bonded set is the bonded one as it was before the last block's moves.
  EXPECT_TRUE(st->LastBondedValidators->HasAddress(Addr(13)));
  // The copy is made after block 14's commits are recorded and before its timeouts, so it shows
  // height 13 and still contains validator 13.
  EXPECT_EQ(st->LastBondedValidators->GetByAddress(Addr(10)).second->LastCommitHeight, 13u);
}

TEST_F(ExecBlockTest, ReleaseAfterTheUnbondingPeriod) {
  Step();
  // Heights set directly: 14 unbonded at 5, then the chain far ahead.
  st->LastBlockHeight = 4;
  // The unbonding height is the one after the last block, here 5.
  detail::unbondValidator(*st, *st->BondedValidators->GetByAddress(Addr(14)).second);
  // Puts the next block at exactly 5 + period. Release needs UnbondHeight + period < height, which
  // is false there and true one block later. The jump times out nobody else, because the commits
  // in that block are recorded before the timeout check.
  st->LastBlockHeight = 5 + unbondingPeriodBlocks - 1;
  // NextBlock's trial execution works on a copy, which requires saved trees.
  st->Save();
  Step();  // block U + period: still waiting
  EXPECT_TRUE(st->UnbondingValidators->HasAddress(Addr(14)));
  EXPECT_EQ(st->GetAccount(Addr(200)), nullptr);
  Step();  // the next one releases it
  EXPECT_FALSE(st->UnbondingValidators->HasAddress(Addr(14)));
  EXPECT_EQ(st->GetValidatorInfo(Addr(14))->ReleasedHeight, 5 + unbondingPeriodBlocks + 1);
  auto paid = st->GetAccount(Addr(200));
  ASSERT_NE(paid, nullptr);
  // The single unit that 14 had bonded, paid to an account that did not exist before.
  EXPECT_EQ(paid->Balance, 1u);
}

TEST_F(ExecBlockTest, ACommitOfAValidatorDestroyedInThePreviousBlock) {
  Step();
  // Two precommits by validator 13 for the same height and round but different blocks: the
  // conflicting pair that a dupeout carries as proof.
  types::Vote a;
  a.Height = 1;
  a.Type = types::VoteTypePrecommit;
  a.BlockHash = Bytes(32, 0xA);
  a.Signature = testing::EdSign(13, a);
  types::Vote b = a;
  b.BlockHash = Bytes(32, 0xB);
  // The copy brought a's signature along, which does not cover the new block hash, so b is signed
  // again.
  b.Signature = testing::EdSign(13, b);
  auto dupeout = std::make_shared<types::DupeoutTx>();
  dupeout->Address = Addr(13);
  dupeout->VoteA = a;
  dupeout->VoteB = b;
  Step(nullptr, {dupeout});
  EXPECT_FALSE(st->BondedValidators->HasAddress(Addr(13)));
  EXPECT_EQ(st->GetValidatorInfo(Addr(13))->DestroyedAmount, 1u);
  // The next block carries its commit for the block that destroyed it.
  ASSERT_TRUE(st->LastBondedValidators->HasAddress(Addr(13)));
  // Validator 13 still signs here and its commit is checked against the last bonded set, which was
  // copied before the dupeout ran. It is in neither current set, so recording its commit height is
  // skipped, not an error.
  Step();
  EXPECT_FALSE(st->LastBondedValidators->HasAddress(Addr(13)));
}

}  // namespace
}  // namespace state
