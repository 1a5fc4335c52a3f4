/*
 * Checks the exact text a proposal signs, that a change in either part-set hash alters it, and the
 * short readable form, then that the module's hook keeps the applied configuration. The fixture
 * runs the types module's Init once before its tests. The signing tests go through
 * account::SignBytes, the same bytes that a signature is verified against.
 */
#include "engine/consensus/types/proposal.h"

#include <gtest/gtest.h>

#include "engine/account/priv_account.h"
#include "engine/account/signable.h"
#include "engine/config/config.h"
#include "engine/consensus/types/init.h"
#include "engine/types/types_init.h"

namespace consensus::types {
namespace {

using common::Bytes;

// Counts up from `from`, wrapping from 0xFF to 0, so neighbouring bytes differ and a shifted or
// shortened hash shows.
Bytes Seq(uint8_t from, size_t len) {
  Bytes b(len);
  for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

std::string SignText(std::string_view chainID, const Proposal& p) {
  Bytes b = account::SignBytes(chainID, p);
  return std::string(b.begin(), b.end());
}

class ProposalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::types::Init(); }
};

TEST_F(ProposalTest, SignBytesTemplate) {
  Proposal noPol;
  noPol.Height = 5;
  noPol.Round = 1;
  noPol.BlockParts = ::types::PartSetHeader{3, Seq(0xB0, 8)};
  noPol.Signature.bytes = Bytes(64, 0x77);  // never signed over

  Proposal withPol = noPol;
  withPol.Round = 12;
  withPol.POLParts = ::types::PartSetHeader{1, Seq(0x01, 4)};

  struct Case {
    const char* name;
    std::string chainID;
    // Refers to noPol and withPol instead of copying them, so both must outlive the table.
    const Proposal& p;
    std::string want;
  } cases[] = {
      {"no proof of lock", "C", noPol,
       R"({"chain_id":"C","proposal":{"block_parts":{"hash":"B0B1B2B3B4B5B6B7","total":3},)"
       R"("height":5,"pol_parts":{"hash":"","total":0},"round":1}})"},
      {"proof of lock", "C", withPol,
       R"({"chain_id":"C","proposal":{"block_parts":{"hash":"B0B1B2B3B4B5B6B7","total":3},)"
       R"("height":5,"pol_parts":{"hash":"01020304","total":1},"round":12}})"},
      {"chain id copied unescaped", "x\"y", noPol,
       R"({"chain_id":"x"y","proposal":{"block_parts":{"hash":"B0B1B2B3B4B5B6B7","total":3},)"
       R"("height":5,"pol_parts":{"hash":"","total":0},"round":1}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SignText(c.chainID, c.p), c.want) << c.name;
    common::BufferWriter w;
    int64_t n = 0;
    common::Error err;
    c.p.WriteSignBytes(c.chainID, w, n, err);
    EXPECT_FALSE(err);
    // n adds up over all the pieces written, so it must equal the length of the whole text.
    EXPECT_EQ(n, static_cast<int64_t>(c.want.size())) << c.name;
  }
}

TEST_F(ProposalTest, EveryByteOfBothHashesIsSigned) {
  auto priv = account::GenPrivAccount();
  Proposal p;
  p.Height = 9;
  p.Round = 2;
  p.BlockParts = ::types::PartSetHeader{7, Seq(0x20, 32)};
  p.POLParts = ::types::PartSetHeader{2, Seq(0x40, 32)};
  auto sig = priv->Sign("chain", p);
  ASSERT_TRUE(priv->PubKey->VerifyBytes(account::SignBytes("chain", p), sig));
  for (size_t i = 0; i < 32; ++i) {
    Proposal a = p;
    // Flipping the lowest bit changes a byte's second hex digit (20 becomes 21), and flipping the
    // highest bit below changes the first (40 becomes C0).
    a.BlockParts.Hash[i] ^= 0x01;
    Proposal b = p;
    b.POLParts.Hash[i] ^= 0x80;
    EXPECT_NE(account::SignBytes("chain", a), account::SignBytes("chain", p)) << i;
    EXPECT_NE(account::SignBytes("chain", b), account::SignBytes("chain", p)) << i;
    EXPECT_FALSE(priv->PubKey->VerifyBytes(account::SignBytes("chain", b), sig)) << i;
  }
}

TEST_F(ProposalTest, String) {
  Proposal p;
  p.Height = 4;
  p.Round = 3;
  p.BlockParts = ::types::PartSetHeader{2, Seq(0xA0, 32)};
  p.Signature.bytes = Seq(0x10, 64);
  // Hashes and signatures show only their first six bytes, and the empty proof-of-lock hash shows
  // as six zero bytes.
  EXPECT_EQ(p.String(),
            "Proposal{4/3 PartSet{T:2 A0A1A2A3A4A5} PartSet{T:0 000000000000} 101112131415}");
}

TEST(ConsensusTypesInit, HookKeepsTheAppliedConfiguration) {
  Init();
  Init();  // a second call is harmless
  auto c = std::make_shared<config::MapConfig>();
  c->Set("chain_id", std::string("chain-x"));
  config::ApplyConfig(c);
  // Compares pointers: the hook must keep the very object that was applied, not an equal copy.
  ASSERT_EQ(GetConfig(), c);
  EXPECT_EQ(GetConfig()->GetString("chain_id"), "chain-x");
}

}  // namespace
}  // namespace consensus::types
