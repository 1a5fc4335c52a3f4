// Binary and JSON round trips of every record of the core data types that peers exchange or
// the block store keeps: parts, part-set headers, votes, proposals, headers, commits,
// validations, block data, blocks and block metas.
#include <gtest/gtest.h>

#include <functional>

#include "engine/binary/binary.h"
#include "engine/config/config.h"
#include "engine/consensus/types/init.h"
#include "engine/consensus/types/proposal.h"
#include "engine/types/block.h"
#include "engine/types/part_set.h"
#include "engine/types/types_init.h"
#include "engine/types/vote.h"

namespace consensus::types {
namespace {

using common::Bytes;
namespace t = ::types;

// Bytes counting up from `from` modulo 256, so longer inputs repeat every 256 bytes; Seq(0xA0, 3)
// is A0 A1 A2.
Bytes Seq(uint8_t from, size_t len) {
  Bytes b(len);
  for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

// Encodes v both ways, decodes each form and checks that the decoded value encodes to the
// same bytes and text, and that the JSON form decodes to the same binary form. The JSON form
// keeps whole seconds of a time only, so the records use whole-second times.
template <class T>
void RoundTrip(const T& v, const char* name) {
  // Names the record in each failure below, since all the cases share these lines.
  SCOPED_TRACE(name);
  Bytes bin = binary::BinaryBytes(v);
  common::BytesReader r(bin);
  int64_t n = 0;
  common::Error err;
  T back = binary::ReadBinary<T>(r, n, err);
  ASSERT_FALSE(err) << err.String();
  // The decoder must consume exactly what the encoder wrote; a record that leaves bytes unread
  // fails here even if its fields look right.
  EXPECT_EQ(n, static_cast<int64_t>(bin.size()));
  // Comparing encodings instead of values means T needs no equality operator.
  EXPECT_EQ(binary::BinaryBytes(back), bin);

  std::string js = binary::JSONString(v);
  T fromJson = binary::ReadJSON<T>(js, err);
  ASSERT_FALSE(err) << err.String() << " in " << js;
  EXPECT_EQ(binary::JSONString(fromJson), js);
  // Text that matches itself could still have lost a field both ways; comparing with the first
  // binary form catches that.
  EXPECT_EQ(binary::BinaryBytes(fromJson), bin);
}

// The two hashes and the signature start at different bytes (0x10, 0x20, 0x30), so swapped fields
// change the encoding. Height 300 does not fit in one byte, which exercises a longer varint.
t::Vote MakeVote() {
  t::Vote v;
  v.Height = 300;
  v.Round = 2;
  v.Type = t::VoteTypePrecommit;
  v.BlockHash = Seq(0x10, 32);
  v.BlockParts = t::PartSetHeader{3, Seq(0x20, 32)};
  v.Signature.bytes = Seq(0x30, 64);
  return v;
}

// Fills the header, validation and data, with two transactions of different types, so that one
// block exercises the nested pointers and the choice of transaction type. The hashes and
// signatures are patterns, not computed values.
t::Block MakeBlock() {
  t::Block b;
  b.Header = std::make_shared<t::Header>();
  b.Header->ChainID = "rt_chain";
  b.Header->Height = 70000;
  b.Header->Time = common::Time::FromUnixNano(1700000000LL * 1000000000LL);
  // An offset of -25200 checks that a negative zone offset survives along with the instant.
  b.Header->Time.offset = -7 * 3600;
  // The largest uint64, 18446744073709551615, would not survive a codec that passes numbers
  // through a double or a signed 64-bit integer.
  b.Header->Fees = ~0ULL;
  b.Header->NumTxs = 2;
  b.Header->LastBlockHash = Seq(0x40, 32);
  b.Header->LastBlockParts = t::PartSetHeader{1, Seq(0x50, 32)};
  b.Header->StateHash = Seq(0x60, 32);
  b.Validation = std::make_shared<t::Validation>();
  t::Commit c;
  c.Address = Seq(0x01, 20);
  c.Round = 1;
  c.Signature.bytes = Seq(0x70, 64);
  // The second entry is all defaults, the form VoteSet::MakeValidation leaves for a validator
  // whose vote is not behind the majority.
  b.Validation->Commits = {c, t::Commit{}};
  b.Data = std::make_shared<t::Data>();
  auto send = std::make_shared<t::SendTx>();
  auto in = std::make_shared<t::TxInput>();
  in->Address = Seq(0x02, 20);
  in->Amount = 5;
  in->Sequence = 9;
  in->Signature = std::make_shared<account::SignatureEd25519>(Seq(0x80, 64));
  in->PubKey = std::make_shared<account::PubKeyEd25519>(Seq(0x90, 32));
  send->Inputs = {in};
  auto out = std::make_shared<t::TxOutput>();
  out->Address = Seq(0x03, 20);
  out->Amount = 4;
  send->Outputs = {out};
  auto dupe = std::make_shared<t::DupeoutTx>();
  dupe->Address = Seq(0x04, 20);
  dupe->VoteA = MakeVote();
  dupe->VoteB = MakeVote();
  // Leaves VoteA for a block and VoteB for none, at the same height, round and type.
  dupe->VoteB.BlockHash.clear();
  b.Data->Txs = {send, dupe};
  return b;
}

class RecordsCodecTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    t::Init();
    // The hook must be registered before ApplyConfig below for this module to receive the
    // configuration.
    Init();
    auto c = std::make_shared<config::MapConfig>();
    c->Set("chain_id", std::string("rt_chain"));
    config::ApplyConfig(c);
  }
};

TEST_F(RecordsCodecTest, EveryRecordKindRoundTrips) {
  t::Block block = MakeBlock();
  t::Block partial;
  // Validation and Data stay null, so the case table also covers null members beside a present
  // header.
  partial.Header = block.Header;
  auto parts = block.MakePartSet();
  auto multi = t::NewPartSetFromData(Seq(0, 3 * t::kPartSize));
  // With three parts, part 1 has two trail hashes, so the first case encodes a trail with several
  // entries.
  ASSERT_EQ(multi->GetPart(1)->Trail.size(), 2u);

  Proposal proposal;
  proposal.Height = 12;
  proposal.Round = 0;
  proposal.BlockParts = parts->Header();
  proposal.POLParts = t::PartSetHeader{1, Seq(0xA0, 32)};
  proposal.Signature.bytes = Seq(0xB0, 64);

  t::Vote nilVote;
  // Block hash, parts header, round and signature keep their defaults, which is how a vote for no
  // block looks here.
  nilVote.Height = 1;
  nilVote.Type = t::VoteTypePrevote;

  struct Case {
    const char* name;
    std::function<void(const char*)> run;
  } cases[] = {
      {"part with a trail", [&](const char* n) { RoundTrip(*multi->GetPart(1), n); }},
      {"single part",
       [&](const char* n) { RoundTrip(*t::NewPartSetFromData(Seq(0, 9))->GetPart(0), n); }},
      {"part-set header", [&](const char* n) { RoundTrip(parts->Header(), n); }},
      {"zero part-set header", [&](const char* n) { RoundTrip(t::PartSetHeader{}, n); }},
      {"vote", [&](const char* n) { RoundTrip(MakeVote(), n); }},
      {"vote for no block", [&](const char* n) { RoundTrip(nilVote, n); }},
      {"proposal", [&](const char* n) { RoundTrip(proposal, n); }},
      {"header", [&](const char* n) { RoundTrip(*block.Header, n); }},
      {"commit", [&](const char* n) { RoundTrip(block.Validation->Commits[0], n); }},
      {"zero commit", [&](const char* n) { RoundTrip(t::Commit{}, n); }},
      {"validation", [&](const char* n) { RoundTrip(*block.Validation, n); }},
      {"data", [&](const char* n) { RoundTrip(*block.Data, n); }},
      {"block", [&](const char* n) { RoundTrip(block, n); }},
      {"block with absent members", [&](const char* n) { RoundTrip(partial, n); }},
      {"empty block", [&](const char* n) { RoundTrip(t::Block{}, n); }},
      {"block meta", [&](const char* n) { RoundTrip(*t::NewBlockMeta(block, parts.get()), n); }},
  };
  for (const auto& c : cases) c.run(c.name);
}

TEST_F(RecordsCodecTest, DecodedBlockKeepsItsIdentity) {
  t::Block block = MakeBlock();
  common::Error err;
  auto fromBinary = binary::ReadBinaryBytes<t::Block>(binary::BinaryBytes(block), err);
  ASSERT_FALSE(err);
  auto fromJson = binary::ReadJSON<t::Block>(binary::JSONString(block), err);
  ASSERT_FALSE(err);
  // Checked first, because two empty hashes would compare equal below and prove nothing.
  ASSERT_FALSE(block.Hash().empty());
  EXPECT_EQ(fromBinary.Hash(), block.Hash());
  EXPECT_EQ(fromJson.Hash(), block.Hash());
  EXPECT_TRUE(fromJson.Header->Time == block.Header->Time);
  EXPECT_EQ(fromJson.Header->Time.offset, -7 * 3600);
  // Index 1 is the DupeoutTx that MakeBlock puts after the SendTx; the cast gives null if decoding
  // restored another concrete type.
  auto* dupe = dynamic_cast<t::DupeoutTx*>(fromBinary.Data->Txs[1].get());
  ASSERT_NE(dupe, nullptr);
  EXPECT_EQ(dupe->VoteA.String(), MakeVote().String());

  // The JSON form of a vote, field by field.
  EXPECT_EQ(binary::JSONString(MakeVote()),
            R"({"height":300,"round":2,"type":2,"block_hash":")" + common::HexUpper(Seq(0x10, 32)) +
                R"(","block_parts":{"total":3,"hash":")" + common::HexUpper(Seq(0x20, 32)) +
                R"("},"signature":[1,")" + common::HexUpper(Seq(0x30, 64)) + R"("]})");
  // And its binary form: varints, the type byte, the hash, the header, the signature.
  Bytes want = {0x02, 0x01, 0x2C, 0x01, 0x02, 0x02, 0x01, 0x20};
  // The bytes above split into 02 01 2C for height 300 (two bytes, 0x012C), 01 02 for round 2, 02
  // for the type, and 01 20 for the length of the 32-byte hash.
  auto append = [&](const Bytes& b) { want.insert(want.end(), b.begin(), b.end()); };
  append(Seq(0x10, 32));
  // 01 03 is the parts total of 3, and 01 20 again announces 32 hash bytes.
  append({0x01, 0x03, 0x01, 0x20});
  append(Seq(0x20, 32));
  // The first 01 is the signature's type byte, the same 1 that leads its JSON array; 01 40 is the
  // length 64.
  append({0x01, 0x01, 0x40});
  append(Seq(0x30, 64));
  EXPECT_EQ(binary::BinaryBytes(MakeVote()), want);
}

}  // namespace
}  // namespace consensus::types
