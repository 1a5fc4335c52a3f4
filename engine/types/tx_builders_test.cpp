/*
 * Tests the transaction builders against an in-memory account store holding two freshly generated
 * accounts. Each test assembles a transaction through the members of SendTx, BondTx, CallTx or
 * NameTx, signs it, and checks the signatures by computing the sign bytes again from the finished
 * transaction. Refused calls are also checked for leaving the transaction as it was.
 */
#include "engine/types/tx_builders.h"

#include <gtest/gtest.h>

#include <map>

#include "engine/account/priv_account.h"
#include "engine/types/types_init.h"

namespace types {
namespace {

using common::Bytes;

// Add and GetAccount must form the map key alike, as upper-case hex of the address, or lookups
// miss.
class MapAccounts final : public AccountGetter {
 public:
  std::map<std::string, std::shared_ptr<account::Account>> accounts;  // by hex address
  std::shared_ptr<account::Account> GetAccount(common::ByteSpan address) override {
    auto it = accounts.find(common::HexUpper(address));
    return it == accounts.end() ? nullptr : it->second;
  }
  void Add(const account::PrivAccount& pa, uint64_t sequence) {
    auto acc = std::make_shared<account::Account>();
    acc->Address = pa.Address;
    acc->Sequence = sequence;
    accounts[common::HexUpper(pa.Address)] = acc;
  }
};

class TxBuildersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }
  void SetUp() override {
    alice = account::GenPrivAccount();
    bob = account::GenPrivAccount();
    // Stored sequences of 7 and 0 make the next ones 8 for alice and 1 for bob.
    st.Add(*alice, 7);
    st.Add(*bob, 0);
  }
  std::shared_ptr<account::PrivAccount> alice, bob;
  MapAccounts st;
};

// Computes the sign bytes from tx as it is now, so a covered field changed after signing makes
// this false. The chain id must be the one the tests sign with.
bool Verifies(const account::PubKey& pk, const Tx& tx, const account::Signature* sig) {
  return pk.VerifyBytes(account::SignBytes("test_chain", tx), sig);
}

TEST_F(TxBuildersTest, AddInputTakesTheNextSequence) {
  SendTx tx;
  // An Error tests true when it is set, so ASSERT_FALSE here means the call succeeded.
  ASSERT_FALSE(tx.AddInput(st, alice->PubKey, 100));
  ASSERT_EQ(tx.Inputs.size(), 1u);
  const auto& in = *tx.Inputs[0];
  EXPECT_EQ(in.Address, alice->Address);
  EXPECT_EQ(in.Amount, 100u);
  EXPECT_EQ(in.Sequence, 8u);
  // Compares pointers: the input shares the account's key object and does not hold a copy.
  EXPECT_EQ(in.PubKey, alice->PubKey);
  // An empty signature, not an absent one.
  auto* sig = dynamic_cast<account::SignatureEd25519*>(in.Signature.get());
  ASSERT_NE(sig, nullptr);
  EXPECT_TRUE(sig->IsZero());

  // Bob's stored sequence is 0, so 42 can only have come from the argument.
  ASSERT_FALSE(tx.AddInputWithNonce(bob->PubKey, 5, 42));
  EXPECT_EQ(tx.Inputs[1]->Sequence, 42u);
  ASSERT_FALSE(tx.AddOutput(bob->Address, 99));
  ASSERT_EQ(tx.Outputs.size(), 1u);
  EXPECT_EQ(tx.Outputs[0]->Address, bob->Address);
  EXPECT_EQ(tx.Outputs[0]->Amount, 99u);
}

TEST_F(TxBuildersTest, AddInputForAnUnknownAccount) {
  // Never added to st, so the lookup returns null.
  auto stranger = account::GenPrivAccount();
  SendTx tx;
  common::Error err = tx.AddInput(st, stranger->PubKey, 1);
  const auto& pk = dynamic_cast<const account::PubKeyEd25519&>(*stranger->PubKey);
  EXPECT_EQ(err.Message(), "Invalid address " + common::HexUpper(stranger->Address) +
                               " from pubkey " + common::HexUpper(pk.bytes));
  EXPECT_TRUE(tx.Inputs.empty());
  BondTx bond;
  // BondTx must give the identical error, since both kinds use the same helper.
  EXPECT_EQ(bond.AddInput(st, stranger->PubKey, 1), err);
  EXPECT_TRUE(bond.Inputs.empty());
}

TEST_F(TxBuildersTest, SignInputsOfASendTx) {
  SendTx tx;
  ASSERT_FALSE(tx.AddInput(st, alice->PubKey, 10));
  ASSERT_FALSE(tx.AddInput(st, bob->PubKey, 20));
  ASSERT_FALSE(tx.AddOutput(bob->Address, 25));
  // Kept to show after signing that the sign bytes have not moved.
  Bytes before = account::SignBytes("test_chain", tx);

  // The index check: equal to the count, above it, negative.
  for (int64_t i : {int64_t{2}, int64_t{3}, int64_t{-1}}) {
    common::Error err = tx.SignInput("test_chain", i, *alice);
    EXPECT_EQ(err.Message(),
              "Index " + std::to_string(i) + " is greater than number of inputs (2)");
  }
  // The three refused calls must have left the empty signature in place.
  EXPECT_TRUE(dynamic_cast<account::SignatureEd25519&>(*tx.Inputs[0]->Signature).IsZero());

  ASSERT_FALSE(tx.SignInput("test_chain", 0, *alice));
  ASSERT_FALSE(tx.SignInput("test_chain", 1, *bob));
  // Bob signed after alice's signature was stored, yet over the same bytes; otherwise the order of
  // signing would matter.
  EXPECT_EQ(account::SignBytes("test_chain", tx), before);
  EXPECT_TRUE(Verifies(*alice->PubKey, tx, tx.Inputs[0]->Signature.get()));
  EXPECT_TRUE(Verifies(*bob->PubKey, tx, tx.Inputs[1]->Signature.get()));
  // A mismatched key must fail, which shows that the two checks above can tell signatures apart.
  EXPECT_FALSE(Verifies(*bob->PubKey, tx, tx.Inputs[0]->Signature.get()));
  EXPECT_EQ(tx.Inputs[1]->PubKey, bob->PubKey);
}

TEST_F(TxBuildersTest, BondTx) {
  auto validator = account::GenPrivAccount();
  BondTx tx;
  // Set by hand because SignBond leaves PubKey alone; the cast is needed since the member is the
  // concrete key type.
  tx.PubKey = dynamic_cast<const account::PubKeyEd25519&>(*validator->PubKey);
  ASSERT_FALSE(tx.AddInput(st, alice->PubKey, 50));
  ASSERT_FALSE(tx.AddOutput(alice->Address, 50));
  ASSERT_EQ(tx.UnbondTo.size(), 1u);
  EXPECT_EQ(tx.UnbondTo[0]->Address, alice->Address);

  EXPECT_EQ(tx.SignInput("test_chain", 1, *alice).Message(),
            "Index 1 is greater than number of inputs (1)");
  ASSERT_FALSE(tx.SignInput("test_chain", 0, *alice));
  // The bond signature is not in the sign bytes, so alice's earlier input signature must still
  // verify afterwards.
  ASSERT_FALSE(tx.SignBond("test_chain", *validator));
  EXPECT_TRUE(Verifies(*alice->PubKey, tx, tx.Inputs[0]->Signature.get()));
  EXPECT_TRUE(Verifies(*validator->PubKey, tx, &tx.Signature));
  EXPECT_EQ(tx.PubKey.String(), validator->PubKey->String());

  // A signer whose key makes another kind of signature is refused and changes nothing.
  struct OtherSig final : account::Signature {
    bool IsNil() const override { return false; }
    std::string String() const override { return "other"; }
  };
  struct OtherKey final : account::PrivKey {
    // Null will do, because SignBond looks only at the signature it gets.
    std::shared_ptr<account::PubKey> PubKey() const override { return nullptr; }
    std::shared_ptr<account::Signature> Sign(common::ByteSpan) const override {
      return std::make_shared<OtherSig>();
    }
    std::string String() const override { return "other"; }
  };
  account::PrivAccount other;
  other.PrivKey = std::make_shared<OtherKey>();
  account::SignatureEd25519 kept = tx.Signature;
  EXPECT_EQ(tx.SignBond("test_chain", other).Message(), "Bond signer must be ED25519");
  EXPECT_EQ(tx.Signature.bytes, kept.bytes);
}

TEST_F(TxBuildersTest, CallAndNameSign) {
  CallTx call;
  call.Input = std::make_shared<TxInput>();
  call.Input->Address = alice->Address;
  call.Input->Amount = 3;
  // Written by hand as 7 + 1, as CallTx has no builder that reads the store.
  call.Input->Sequence = 8;
  call.Address = bob->Address;
  call.Data = {0x60, 0x00};
  call.Sign("test_chain", *alice);
  EXPECT_EQ(call.Input->PubKey, alice->PubKey);
  EXPECT_TRUE(Verifies(*alice->PubKey, call, call.Input->Signature.get()));

  NameTx name;
  // A copy of the input object, so signing name leaves call's key and signature alone. The copy
  // starts with alice's pair, which bob's must replace.
  name.Input = std::make_shared<TxInput>(*call.Input);
  name.Name = "n";
  name.Sign("test_chain", *bob);
  EXPECT_EQ(name.Input->PubKey, bob->PubKey);
  EXPECT_TRUE(Verifies(*bob->PubKey, name, name.Input->Signature.get()));
  // Right key, wrong transaction: the two kinds have different sign bytes.
  EXPECT_FALSE(Verifies(*bob->PubKey, call, name.Input->Signature.get()));

  CallTx noInput;
  EXPECT_THROW(noInput.Sign("test_chain", *alice), common::Panic);
}

}  // namespace
}  // namespace types
