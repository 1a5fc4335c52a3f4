/*
 * Pins the exact text a vote signature covers and the form votes take in logs. SignText turns a
 * vote into its sign bytes so that cases can compare whole strings, and one test signs with a
 * generated key to show which changes a signature detects. The fixture runs Init once for the
 * suite, before a vote is built.
 */
#include "engine/types/vote.h"

#include <gtest/gtest.h>

#include "engine/account/priv_account.h"
#include "engine/account/signable.h"
#include "engine/types/types_init.h"

namespace types {
namespace {

using common::Bytes;

// Counts up from `from` and wraps past 0xFF: Seq(0xF0, 64) runs F0 to FF and then restarts at 00.
// Distinct neighbours show which bytes a text form picked.
Bytes Seq(uint8_t from, size_t len) {
  Bytes b(len);
  for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

std::string SignText(std::string_view chainID, const Vote& v) {
  Bytes b = account::SignBytes(chainID, v);
  return std::string(b.begin(), b.end());
}

class VoteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }
};

TEST_F(VoteTest, SignBytesTemplate) {
  Vote prevote;
  prevote.Height = 5;
  prevote.Round = 0;
  prevote.Type = VoteTypePrevote;
  prevote.BlockHash = Seq(0xA0, 20);
  prevote.BlockParts = PartSetHeader{2, Seq(0xC0, 32)};
  prevote.Signature.bytes = Bytes(64, 0x55);  // never signed over

  // The hash and header keep their defaults. The empty block hash prints as nothing, while the
  // header's hash prints as six zero bytes.
  Vote nil;
  nil.Height = 7;
  nil.Round = 12;
  nil.Type = VoteTypePrecommit;

  struct Case {
    const char* name;
    std::string chainID;
    // A reference, so the votes above must outlive the table.
    const Vote& vote;
    std::string want;
  } cases[] = {
      {"vote for a block", "C", prevote,
       R"({"chain_id":"C","vote":{"block_hash":"A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3",)"
       R"("block_parts":PartSet{T:2 C0C1C2C3C4C5},"height":5,"round":0,"type":1}})"},
      {"vote for no block", "C", nil,
       R"({"chain_id":"C","vote":{"block_hash":"","block_parts":PartSet{T:0 000000000000},)"
       R"("height":7,"round":12,"type":2}})"},
      {"chain id copied unescaped", "a\"b\\c<", nil,
       R"({"chain_id":"a"b\c<","vote":{"block_hash":"","block_parts":PartSet{T:0 000000000000},)"
       R"("height":7,"round":12,"type":2}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SignText(c.chainID, c.vote), c.want) << c.name;
    // The count covers every byte written.
    common::BufferWriter w;
    int64_t n = 0;
    common::Error err;
    c.vote.WriteSignBytes(c.chainID, w, n, err);
    EXPECT_FALSE(err);
    EXPECT_EQ(n, static_cast<int64_t>(c.want.size())) << c.name;
  }
}

TEST_F(VoteTest, OnlySixBytesOfThePartSetHashAreSigned) {
  auto priv = account::GenPrivAccount();
  Vote a;
  a.Height = 3;
  a.Round = 1;
  a.Type = VoteTypeCommit;
  a.BlockHash = Seq(1, 20);
  a.BlockParts = PartSetHeader{4, Seq(0x10, 32)};
  Vote b = a;
  // Index 6 is the seventh byte, the first one the part-set text leaves out, so a signature made
  // for `a` also verifies against `b`.
  b.BlockParts.Hash[6] ^= 0xFF;
  EXPECT_EQ(account::SignBytes("chain", a), account::SignBytes("chain", b));
  auto sig = priv->Sign("chain", a);
  EXPECT_TRUE(priv->PubKey->VerifyBytes(account::SignBytes("chain", b), sig));

  // A byte inside the signed prefix, the block hash, the type or the chain id matters.
  Vote c = a;
  // Index 5 is the last byte the text includes.
  c.BlockParts.Hash[5] ^= 0xFF;
  Vote d = a;
  d.BlockHash.back() ^= 0x01;
  Vote e = a;
  e.Type = VoteTypePrecommit;
  for (const Vote* v : {&c, &d, &e})
    EXPECT_FALSE(priv->PubKey->VerifyBytes(account::SignBytes("chain", *v), sig));
  EXPECT_FALSE(priv->PubKey->VerifyBytes(account::SignBytes("chain2", a), sig));
}

TEST_F(VoteTest, StringForms) {
  Vote v;
  v.Height = 10;
  v.Type = VoteTypePrevote;
  // Shorter than a fingerprint, so the text is filled up with zeros to six bytes: A0A1A2000000.
  v.BlockHash = Seq(0xA0, 3);
  v.BlockParts = PartSetHeader{1, Seq(0x01, 32)};
  v.Signature.bytes = Seq(0xF0, 64);

  struct Case {
    uint64_t round;
    uint8_t type;
    std::string want;
  } cases[] = {
      {5, VoteTypePrevote,
       "Vote{10/05/1(Prevote) A0A1A2000000#PartSet{T:1 010203040506} F0F1F2F3F4F5}"},
      {123, VoteTypePrecommit,
       "Vote{10/123/2(Precommit) A0A1A2000000#PartSet{T:1 010203040506} F0F1F2F3F4F5}"},
      {0, VoteTypeCommit,
       "Vote{10/00/3(Commit) A0A1A2000000#PartSet{T:1 010203040506} F0F1F2F3F4F5}"},
      {1, 0x09,
       "Vote{10/01/9(Unknown vote type) A0A1A2000000#PartSet{T:1 010203040506} F0F1F2F3F4F5}"},
      {1, 0,
       "Vote{10/01/0(Unknown vote type) A0A1A2000000#PartSet{T:1 010203040506} F0F1F2F3F4F5}"},
  };
  for (const auto& c : cases) {
    // One vote is reused for the whole table, so each case has to set both fields.
    v.Round = c.round;
    v.Type = c.type;
    EXPECT_EQ(v.String(), c.want);
  }
}

TEST_F(VoteTest, CopySharesNothingMutable) {
  Vote v;
  v.Height = 2;
  v.BlockHash = Seq(1, 4);
  auto c = v.Copy();
  // Writing through the copy would show up in `v` if the two shared the hash's storage.
  c->BlockHash[0] = 0xFF;
  c->Height = 3;
  EXPECT_EQ(v.BlockHash, Seq(1, 4));
  EXPECT_EQ(v.Height, 2u);
  // The text does not depend on the votes held, so one copy can stand for both.
  EXPECT_EQ((ErrVoteConflictingSignature{c, c}.Error()), "Conflicting round vote signature");
}

}  // namespace
}  // namespace types
