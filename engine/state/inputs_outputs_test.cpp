/*
 * Calls the gathering, checking and adjusting functions directly, without running a whole
 * transaction. MapGetter serves as the account source and returns its stored objects themselves,
 * so a test can see changes made through the AccountMap. Transactions come from shared helpers and
 * are then bent in one or more places, such as a foreign key, a shortened address or a replaced
 * signature. The exact error is compared because the order of the checks decides which one is
 * reported.
 */
#include "engine/state/inputs_outputs.h"

#include <gtest/gtest.h>

#include "engine/account/signable.h"
#include "engine/binary/codec.h"
#include "engine/state/exec_test_util.h"

namespace state::detail {
namespace {

using common::Bytes;
using testing::Addr;
using testing::kChain;
using testing::Key;

// An account source over a plain map.
class MapGetter final : public AccountGetter {
 public:
  std::map<Bytes, std::shared_ptr<account::Account>, common::BytesLess> accounts;
  std::shared_ptr<account::Account> GetAccount(common::ByteSpan address) override {
    auto it = accounts.find(address);
    // Null means that the address has no account: an error for an input, a new account for an
    // output.
    return it == accounts.end() ? nullptr : it->second;
  }
  // One number picks both the address and the key, so the two belong together. The stored object
  // is also returned, which lets a test compare pointers or look at the account after the call.
  std::shared_ptr<account::Account> Add(uint8_t key, uint64_t balance, bool withKey,
                                        uint64_t sequence = 0) {
    auto acc = std::make_shared<account::Account>();
    acc->Address = Addr(key);
    acc->Balance = balance;
    acc->Sequence = sequence;
    if (withKey) acc->PubKey = Key(key)->PubKey;
    accounts[acc->Address] = acc;
    return acc;
  }
};

std::shared_ptr<types::TxOutput> Output(Bytes address, uint64_t amount) {
  return std::make_shared<types::TxOutput>(types::TxOutput{std::move(address), amount});
}

class InputsOutputsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::Setup(); }
};

TEST_F(InputsOutputsTest, GatheringRefusesRepeatsUnknownsAndBadKeys) {
  // The triple is key, amount and sequence. An input taken from Send carries its public key, while
  // MakeInput leaves it out.
  auto in = [](uint8_t key) { return testing::Send({{key, 1, 1}}, {})->Inputs[0]; };
  auto bare = [](uint8_t key) { return testing::MakeInput({key, 1, 1}); };  // without its key
  auto strangerKey = [](uint8_t key) {  // carries the key of another address
    auto i = testing::MakeInput({key, 1, 1});
    i->PubKey = Key(99)->PubKey;
    return i;
  };
  struct Case {
    const char* name;
    types::TxInputs ins;
    types::TxOutputs outs;
    common::Error want;
  } cases[] = {
      {"input twice", {in(1), in(1)}, {}, types::ErrTxDuplicateAddress},
      {"output to an input", {in(1)}, {Output(Addr(1), 1)}, types::ErrTxDuplicateAddress},
      {"output twice",
       {in(1)},
       {Output(Addr(3), 1), Output(Addr(3), 1)},
       types::ErrTxDuplicateAddress},
      {"input without account", {in(4)}, {}, types::ErrTxInvalidAddress},
      {"first input without key", {bare(2)}, {}, types::ErrTxUnknownPubKey},
      {"first input with another address's key", {strangerKey(2)}, {}, types::ErrTxInvalidPubKey},
      {"known key, input without key", {bare(1)}, {Output(Addr(3), 1)}, common::Error()},
      {"known key, input with another key", {strangerKey(1)}, {}, common::Error()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Account 1 has a known key, account 2 has none, and 3 and 4 do not exist, so paying 3 creates
    // an account and spending from 4 fails. The accounts are made anew for each case because
    // gathering can set a key on them.
    MapGetter getter;
    getter.Add(1, 10, true);
    getter.Add(2, 10, false);
    AccountMap accounts;
    EXPECT_EQ(getOrMakeAccounts(getter, c.ins, c.outs, accounts), c.want);
    if (c.want) {
      // In the repeat cases the first input has already been gathered when the error is found;
      // none of it may reach the caller.
      EXPECT_TRUE(accounts.empty());
    }
  }
}

TEST_F(InputsOutputsTest, GatheringSetsFirstKeyMakesOutputsAndLeavesTheTxAlone) {
  MapGetter getter;
  auto known = getter.Add(1, 10, true);
  auto fresh = getter.Add(2, 10, false);
  auto tx = testing::Send({{1, 5, 1}, {2, 5, 1}}, {{Addr(3), 10}});
  tx->Inputs[0]->PubKey = Key(99)->PubKey;  // ignored: the account has its own key
  // Taken after the foreign key was put in, so the comparison at the end shows that gathering
  // itself changed nothing in the record.
  const Bytes before = binary::BinaryBytes(*tx);

  AccountMap accounts;
  ASSERT_FALSE(getOrMakeAccounts(getter, tx->Inputs, tx->Outputs, accounts));
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts[Addr(1)], known);  // the source's own objects
  EXPECT_EQ(accounts[Addr(2)], fresh);
  // The account without a key took the one from its input, while the other kept its own despite
  // the foreign key.
  EXPECT_EQ(fresh->PubKey, Key(2)->PubKey);
  EXPECT_EQ(known->PubKey, Key(1)->PubKey);
  const auto& made = accounts[Addr(3)];
  EXPECT_EQ(made->Address, Addr(3));
  EXPECT_FALSE(made->PubKey);
  EXPECT_EQ(made->Sequence, 0u);
  EXPECT_EQ(made->Balance, 0u);
  EXPECT_TRUE(made->StorageRoot.empty());
  // The input's key stays in the record, so its encoding is what was signed and hashed.
  EXPECT_EQ(tx->Inputs[0]->PubKey, Key(99)->PubKey);
  EXPECT_EQ(binary::BinaryBytes(*tx), before);
}

TEST_F(InputsOutputsTest, InputChecksInOrder) {
  // Each case breaks one more field than the check it expects, to show which comes first.
  struct Case {
    const char* name;
    size_t addressSize;
    uint64_t amount;
    uint64_t sequence;
    bool goodSignature;
    uint64_t balance;
    std::string want;  // empty: passes
  } cases[] = {
      {"valid", 20, 5, 4, true, 10, ""},
      {"short address before zero amount", 19, 0, 4, true, 10,
       types::ErrTxInvalidAddress.Message()},
      {"zero amount before signature", 20, 0, 4, false, 10, types::ErrTxInvalidAmount.Message()},
      {"signature before sequence", 20, 5, 9, false, 10, types::ErrTxInvalidSignature.Message()},
      {"sequence before funds", 20, 5, 5, true, 1, "Error invalid sequence. Got 5, expected 4"},
      {"funds", 20, 5, 4, true, 4, types::ErrTxInsufficientFunds.Message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    account::Account acc;
    acc.Address = Addr(1);
    acc.PubKey = Key(1)->PubKey;
    // Makes 4 the one accepted sequence, so the cases with 5 and 9 are out of order.
    acc.Sequence = 3;
    acc.Balance = c.balance;
    auto tx = std::make_shared<types::SendTx>();
    tx->Inputs.push_back(testing::MakeInput({1, c.amount, c.sequence}));
    // Done before signing, so that the signature covers the record as it is checked. A size of 20
    // changes nothing.
    tx->Inputs[0]->Address.resize(c.addressSize);
    tx->SignInput(kChain, 0, *Key(1));
    if (!c.goodSignature) {
      // 64 bytes is the proper length for Ed25519, so the content is what fails, not the size.
      tx->Inputs[0]->Signature = std::make_shared<account::SignatureEd25519>(Bytes(64, 7));
    }
    // Messages are compared because the sequence error is built from the two numbers involved. An
    // accepted input gives an empty message.
    EXPECT_EQ(validateInput(acc, account::SignBytes(kChain, *tx), *tx->Inputs[0]).Message(),
              c.want);
  }
}

TEST_F(InputsOutputsTest, SumsThatWouldWrapAreRefused) {
  MapGetter getter;
  // Two of these make exactly 2^64, which would wrap to 0.
  const uint64_t half = uint64_t{1} << 63;
  getter.Add(1, half, true);
  getter.Add(2, half, true);
  auto tx = testing::Send({{1, half, 1}, {2, half, 1}}, {});
  AccountMap accounts;
  ASSERT_FALSE(getOrMakeAccounts(getter, tx->Inputs, {}, accounts));
  uint64_t total = 7;
  EXPECT_EQ(validateInputs(accounts, account::SignBytes(kChain, *tx), tx->Inputs, total),
            types::ErrTxInvalidAmount);
  // The element's own checks come first.
  tx->Inputs[1]->Signature = std::make_shared<account::SignatureEd25519>(Bytes(64, 1));
  EXPECT_EQ(validateInputs(accounts, account::SignBytes(kChain, *tx), tx->Inputs, total),
            types::ErrTxInvalidSignature);

  types::TxOutputs wrap = {Output(Addr(3), half), Output(Addr(4), half)};
  EXPECT_EQ(validateOutputs(wrap, total), types::ErrTxInvalidAmount);
  // The first output had already been counted, yet no partial sum is handed out.
  EXPECT_EQ(total, 0u);
  // 2^63 + (2^63 - 1) is 2^64 - 1, the largest total that is still accepted.
  types::TxOutputs justFits = {Output(Addr(3), half), Output(Addr(4), half - 1)};
  EXPECT_FALSE(validateOutputs(justFits, total));
  EXPECT_EQ(total, UINT64_MAX);
}

TEST_F(InputsOutputsTest, OutputChecks) {
  // Starts at a value other than 0, so the check below shows that a refusal writes total too.
  uint64_t total = 9;
  EXPECT_EQ(validateOutputs({Output(Addr(3), 5), Output(Addr(4), 0)}, total),
            types::ErrTxInvalidAmount);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(validateOutputs({Output(Bytes(19, 1), 5)}, total), types::ErrTxInvalidAddress);
  EXPECT_FALSE(validateOutputs({Output(Addr(3), 5), Output(Addr(4), 6)}, total));
  EXPECT_EQ(total, 11u);
  // No outputs at all is accepted with a total of 0; validateOutputs sets no minimum count.
  EXPECT_FALSE(validateOutputs({}, total));
  EXPECT_EQ(total, 0u);
}

TEST_F(InputsOutputsTest, AdjustmentsMoveAmountsAndSequences) {
  MapGetter getter;
  getter.Add(1, 10, true, 3);
  // Sequence 4 follows the account's 3. Of the 7 taken only 5 are given out; the adjusting
  // functions do not compare the sums, and the other 2 are credited to no account here.
  auto tx = testing::Send({{1, 7, 4}}, {{Addr(2), 5}});
  AccountMap accounts;
  ASSERT_FALSE(getOrMakeAccounts(getter, tx->Inputs, tx->Outputs, accounts));
  adjustByInputs(accounts, tx->Inputs);
  adjustByOutputs(accounts, tx->Outputs);
  EXPECT_EQ(accounts[Addr(1)]->Balance, 3u);
  EXPECT_EQ(accounts[Addr(1)]->Sequence, 4u);
  EXPECT_EQ(accounts[Addr(2)]->Balance, 5u);
  // Receiving leaves the sequence alone; only spending uses up a number.
  EXPECT_EQ(accounts[Addr(2)]->Sequence, 0u);
  // A second pass would overdraw: a broken invariant, not a refusal.
  accounts[Addr(1)]->Balance = 1;
  EXPECT_THROW(adjustByInputs(accounts, tx->Inputs), common::Panic);
}

}  // namespace
}  // namespace state::detail
