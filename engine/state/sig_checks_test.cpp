#include "engine/state/sig_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/state/exec_block.h"
#include "engine/state/exec_test_util.h"

namespace state {
namespace {

using common::Bytes;
using testing::Addr;

constexpr uint8_t kSenders = 40;  // accounts 1..40; validators 100..103

// A chain past its first block, so that the next block carries commits, and a block of
// transactions of every signing kind: sends (a second one from some senders, whose key the
// first one set), a name registration, a bond and an unbond.
class SignatureChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::pair<uint8_t, uint64_t>> accounts;
    for (uint8_t i = 1; i <= kSenders + 1; ++i) accounts.push_back({i, 1000});
    st = testing::Genesis(accounts, {{100, 10}, {101, 10}, {102, 10}, {103, 10}});
    auto first = testing::NextBlock(*st, keys);
    ASSERT_FALSE(testing::Apply(*st, *first));
  }

  std::vector<std::shared_ptr<types::Tx>> Txs() const {
    std::vector<std::shared_ptr<types::Tx>> txs;
    for (uint8_t i = 1; i <= kSenders; ++i) {
      txs.push_back(
          testing::Send({{i, 10, 1}}, {{Addr(static_cast<uint8_t>(i % kSenders + 1)), 9}}));
    }
    for (uint8_t i = 1; i <= kSenders; i += 7) {
      txs.push_back(testing::Send({{i, 5, 2}}, {{Addr(200), 5}}));
    }
    txs.push_back(testing::Name({kSenders + 1, 300, 1}, "alias", "data", 1));
    auto bond = std::make_shared<types::BondTx>();
    bond->PubKey = testing::EdKey(150);
    bond->Inputs.push_back(testing::MakeInput({3, 50, 2}));  // after its send
    bond->UnbondTo.push_back(std::make_shared<types::TxOutput>(types::TxOutput{Addr(150), 50}));
    bond->Signature = testing::EdSign(150, *bond);
    bond->Inputs[0]->Signature = testing::Key(3)->Sign(testing::kChain, *bond);
    txs.push_back(bond);
    auto unbond = std::make_shared<types::UnbondTx>();
    unbond->Address = Addr(103);
    unbond->Height = st->LastBlockHeight + 1;
    unbond->Signature = testing::EdSign(103, *unbond);
    txs.push_back(unbond);
    return txs;
  }

  std::shared_ptr<State> st;
  testing::KeyMap keys = testing::ValidatorKeys({100, 101, 102, 103});
};

void Corrupt(account::SignatureEd25519& sig) { sig.bytes[7] ^= 0x20; }
void Corrupt(const std::shared_ptr<account::Signature>& sig) {
  Corrupt(dynamic_cast<account::SignatureEd25519&>(*sig));
}

// One thread and several reach the same state hash and the same first error, on a valid
// block and on blocks with one bad signature at the first, a middle and the last
// transaction, and in a commit.
TEST_F(SignatureChecksTest, SeveralThreadsGiveTheStateAndErrorOfOne) {
  struct Case {
    const char* name;
    std::function<void(types::Block&)> spoil;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"valid", [](types::Block&) {}, false},
      {"first tx",
       [](types::Block& b) {
         Corrupt(dynamic_cast<types::SendTx&>(*b.Data->Txs.front()).Inputs[0]->Signature);
       },
       true},
      {"middle tx",
       [](types::Block& b) {
         Corrupt(dynamic_cast<types::SendTx&>(*b.Data->Txs[kSenders / 2]).Inputs[0]->Signature);
       },
       true},
      {"second send of a sender",
       [](types::Block& b) {
         Corrupt(dynamic_cast<types::SendTx&>(*b.Data->Txs[kSenders + 2]).Inputs[0]->Signature);
       },
       true},
      {"bond key",
       [](types::Block& b) {
         Corrupt(dynamic_cast<types::BondTx&>(*b.Data->Txs[b.Data->Txs.size() - 2]).Signature);
       },
       true},
      {"last tx",
       [](types::Block& b) {
         Corrupt(dynamic_cast<types::UnbondTx&>(*b.Data->Txs.back()).Signature);
       },
       true},
      {"commit", [](types::Block& b) { Corrupt(b.Validation->Commits[2].Signature); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto good = testing::NextBlock(*st, keys, Txs());
    ASSERT_FALSE(good->Header->StateHash.empty());
    c.spoil(*good);
    // Blocks change as they execute (an input's key is dropped once its account has one):
    // each run gets its own, spoiled the same way.
    auto run = [&](size_t threads, std::shared_ptr<State>& out) {
      auto b = testing::NextBlock(*st, keys, Txs());
      c.spoil(*b);
      b->Header->StateHash = good->Header->StateHash;
      out = st->Copy();
      return ExecBlock(*out, *b, testing::PartsOf(*good), threads);
    };
    std::shared_ptr<State> one;
    const common::Error err = run(1, one);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Message();
    for (size_t threads : {2, 8, 64}) {
      for (int rep = 0; rep < 4; ++rep) {
        std::shared_ptr<State> many;
        EXPECT_EQ(run(threads, many).Message(), err.Message()) << threads;
        EXPECT_EQ(many->Hash(), one->Hash()) << threads;
        EXPECT_EQ(many->BondedValidators->Size(), one->BondedValidators->Size());
      }
    }
  }
}

// A result made ahead stands only for the key and bytes it was made with: asked about the
// same signature under another key or over other bytes, the checks verify again.
TEST_F(SignatureChecksTest, AResultStandsOnlyForItsOwnKeyAndBytes) {
  auto block = testing::NextBlock(*st, keys, Txs());
  SignatureChecks checks(*st, *block);
  EXPECT_EQ(checks.Size(), block->Validation->Commits.size() + kSenders + 6 + 1 + 2 + 1);
  checks.Start(4);
  checks.Finish();
  const auto& send = dynamic_cast<const types::SendTx&>(*block->Data->Txs[0]);
  const account::Signature* sig = send.Inputs[0]->Signature.get();
  const Bytes signBytes = account::SignBytes(testing::kChain, send);
  ScopedSignatureChecks scoped(&checks);
  EXPECT_TRUE(detail::verifySignature(*testing::Key(1)->PubKey, signBytes, sig));
  EXPECT_FALSE(detail::verifySignature(*testing::Key(2)->PubKey, signBytes, sig));
  Bytes other = signBytes;
  other.back() ^= 1;
  EXPECT_FALSE(detail::verifySignature(*testing::Key(1)->PubKey, other, sig));
  // A signature nobody listed is verified as it comes.
  account::SignatureEd25519 unlisted = testing::EdSign(1, send);
  EXPECT_TRUE(detail::verifySignature(*testing::Key(1)->PubKey, signBytes, &unlisted));
}

// The helpers read each named account once; the apply takes those records until the tree is
// about to change, and never for another state.
TEST_F(SignatureChecksTest, AccountsReadAheadServeTheirOwnStateUntilItChanges) {
  auto block = testing::NextBlock(*st, keys, Txs());
  SignatureChecks checks(*st, *block);
  checks.Start(4);
  // Wait for the helpers to reach the reads looked at below.
  for (int i = 0; i < 10'000'000 && !(checks.ReadAhead(*st, Addr(1)).has_value() &&
                                      checks.ReadAhead(*st, Addr(200)).has_value());
       ++i) {
    std::this_thread::yield();
  }
  auto ahead = checks.ReadAhead(*st, Addr(1));
  ASSERT_TRUE(ahead.has_value());
  EXPECT_EQ(ahead->get(), st->StoredAccount(Addr(1)).get());  // the stored record itself
  auto absent = checks.ReadAhead(*st, Addr(200));             // a receiver without account
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, nullptr);
  EXPECT_FALSE(checks.ReadAhead(*st->Copy(), Addr(1)).has_value());
  EXPECT_FALSE(checks.ReadAhead(*st, Addr(99)).has_value());  // named by no transaction
  checks.AccountsChanging(*st->Copy());
  EXPECT_TRUE(checks.ReadAhead(*st, Addr(1)).has_value());
  checks.AccountsChanging(*st);
  EXPECT_FALSE(checks.ReadAhead(*st, Addr(1)).has_value());
  checks.Finish();
}

}  // namespace
}  // namespace state
