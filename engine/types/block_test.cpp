/*
 * Pins the exact bytes, hashes, error texts and printed forms of blocks, so that a change to any
 * encoding or check order shows up as a failure. Expected hashes are assembled by hand from
 * SHA-256 and literal length bytes instead of being taken from the code under test. Small builders
 * give predictable addresses, signatures and blocks, and tests alter a fresh MakeBlock() because
 * member hashes are kept once taken. The suite applies a configuration with the chain id before
 * the first test, which hashing of block data depends on.
 */
#include "engine/types/block.h"

#include <gtest/gtest.h>

#include "engine/binary/binary.h"
#include "engine/common/bit_array.h"
#include "engine/config/config.h"
#include "engine/types/types_init.h"

namespace types {
namespace {

using common::Bytes;

// Used for both the configuration and the block headers. The literal sign bytes in the data hash
// test spell the same name out, so the two must change together.
constexpr const char* kChain = "test_chain";

// A bad literal is reported as a test failure with its text, so a typing error in an expected
// value is not mistaken for an encoding difference.
Bytes H(std::string_view hex) {
  common::Error err;
  Bytes b = common::HexDecode(hex, err);
  EXPECT_FALSE(err) << hex;
  return b;
}

// Counts up from the given byte, wrapping after 0xFF: Seq(0x30, 32) is 30, 31 and so on to 4F. A
// slip in byte order or length is easier to spot than with a constant fill.
Bytes Seq(uint8_t from, size_t len) {
  Bytes b(len);
  for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The signature is a filler of 64 equal bytes and is not verified in these tests. Only sigByte
// affects it, so two sends with the same amount and different sigByte differ in nothing but the
// signature.
std::shared_ptr<SendTx> Send(uint64_t amount, uint8_t sigByte) {
  auto tx = std::make_shared<SendTx>();
  auto in = std::make_shared<TxInput>();
  in->Address = Seq(0x00, 20);
  in->Amount = amount;
  in->Sequence = 1;
  in->Signature = std::make_shared<account::SignatureEd25519>(Bytes(64, sigByte));
  auto out = std::make_shared<TxOutput>();
  out->Address = Seq(0x14, 20);
  out->Amount = amount;
  tx->Inputs.push_back(in);
  tx->Outputs.push_back(out);
  return tx;
}

// The signature is derived from the round and is 64 bytes long even for round 0, so a commit made
// here is not a zero commit whatever its round.
Commit MakeCommit(Bytes address, uint64_t round) {
  Commit c;
  c.Address = std::move(address);
  c.Round = round;
  c.Signature.bytes = Seq(static_cast<uint8_t>(round), 64);
  return c;
}

// A block at height 2 after a block with hash `last` and parts `lastParts`.
Block MakeBlock() {
  Block b;
  b.Header = std::make_shared<Header>();
  b.Header->ChainID = kChain;
  b.Header->Height = 2;
  b.Header->Time = common::Time::FromUnixNano(1600000000LL * 1000000000LL);
  b.Header->Fees = 10;
  b.Header->NumTxs = 1;
  // This hash and the part set header below are what the validation test passes in as the previous
  // block's, so the unchanged block passes at last height 1.
  b.Header->LastBlockHash = Seq(0x30, 32);
  b.Header->LastBlockParts = PartSetHeader{2, Seq(0x50, 32)};
  b.Header->StateHash = Seq(0x70, 32);
  b.Validation = std::make_shared<Validation>();
  // The zero commit in the middle stands for a validator that did not commit; the addresses 0A and
  // 0B around it are in the required ascending order.
  b.Validation->Commits = {MakeCommit(Bytes{0x0A}, 1), Commit{}, MakeCommit(Bytes{0x0B}, 2)};
  b.Data = std::make_shared<Data>();
  b.Data->Txs.push_back(Send(1000, 0x11));
  return b;
}

class BlockTest : public ::testing::Test {
 protected:
  // Runs once for the suite, before its first test. Data::Hash throws while no configuration is
  // applied, so the block hashes below depend on this step.
  static void SetUpTestSuite() {
    Init();
    auto c = std::make_shared<config::MapConfig>();
    c->Set("chain_id", std::string(kChain));
    config::ApplyConfig(c);
  }
};

TEST_F(BlockTest, ValidateBasicChecksInOrder) {
  const Bytes lastHash = Seq(0x30, 32);
  const PartSetHeader lastParts{2, Seq(0x50, 32)};
  // A change breaks a valid block in one or two places. Where two places are wrong, the expected
  // message is that of the check that comes first.
  struct Case {
    const char* name;
    std::function<void(Block&)> change;
    std::string want;  // empty: passes
  } cases[] = {
      {"valid", [](Block&) {}, ""},
      {"chain id before height",
       [](Block& b) {
         // The height is wrong as well, but the chain id must be the one reported.
         b.Header->ChainID = std::string("x");
         b.Header->Height = 9;
       },
       "Wrong Block.Header.ChainID"},
      {"height", [](Block& b) { b.Header->Height = 3; }, "Wrong Block.Header.Height"},
      {"num txs", [](Block& b) { b.Header->NumTxs = 2; }, "Wrong Block.Header.NumTxs"},
      {"last block hash", [](Block& b) { b.Header->LastBlockHash.back() ^= 1; },
       "Wrong Block.Header.LastBlockHash"},
      {"last block parts total", [](Block& b) { b.Header->LastBlockParts.Total = 3; },
       "Wrong Block.Header.LastBlockParts"},
      {"last block parts hash", [](Block& b) { b.Header->LastBlockParts.Hash.pop_back(); },
       "Wrong Block.Header.LastBlockParts"},
      {"validation", [](Block& b) { b.Validation->Commits.clear(); }, "No commits in validation"},
      {"absent header", [](Block& b) { b.Header = nullptr; }, "Missing Block.Header"},
      {"absent data", [](Block& b) { b.Data = nullptr; }, "Missing Block.Data"},
      {"absent data after height",
       [](Block& b) {
         // The missing data must not be noticed before the wrong height is.
         b.Data = nullptr;
         b.Header->Height = 5;
       },
       "Wrong Block.Header.Height"},
      {"absent validation", [](Block& b) { b.Validation = nullptr; }, "Missing Block.Validation"},
  };
  for (const auto& c : cases) {
    // A fresh block for each case, so one change does not carry over into the next.
    Block b = MakeBlock();
    c.change(b);
    common::Error err = b.ValidateBasic(kChain, 1, lastHash, lastParts, common::Time());
    EXPECT_EQ(err.Message(), c.want) << c.name;
  }

  // At height 1 the validation is not looked at, absent or empty; both last-block links are
  // empty.
  for (bool absent : {false, true}) {
    // The last height passed is 0, so height 1 is the expected next one. The transaction count
    // still has to match, which it does because the data is left as built.
    Block b = MakeBlock();
    b.Header->Height = 1;
    b.Header->LastBlockHash.clear();
    b.Header->LastBlockParts = PartSetHeader{};
    b.Validation->Commits.clear();
    if (absent) b.Validation = nullptr;
    EXPECT_FALSE(b.ValidateBasic(kChain, 0, {}, PartSetHeader{}, common::Time())) << absent;
  }
}

TEST_F(BlockTest, ValidationValidateBasic) {
  const Bytes A{0x0A}, B{0x0B}, AB{0x0A, 0x0B};
  // Round 0 and no signature make this a zero commit, which may not carry an address.
  Commit zeroWithAddress;
  zeroWithAddress.Address = A;
  Commit roundOnly;  // round set, no signature: not zero
  roundOnly.Round = 1;
  // B sorts after A, so in the case that uses this commit the order is right and only the zero
  // test is in question.
  roundOnly.Address = B;
  // The round and signature make it nonzero, so the empty address is the only thing wrong with it.
  Commit noAddress = MakeCommit({}, 1);
  // The order is checked between nonzero commits only, bytewise and strictly. A zero commit
  // between B and A does not hide that they are reversed, and A twice fails even with different
  // rounds.
  struct Case {
    const char* name;
    std::vector<Commit> commits;
    std::string want;
  } cases[] = {
      {"none", {}, "No commits in validation"},
      {"A zero B", {MakeCommit(A, 1), Commit{}, MakeCommit(B, 0)}, ""},
      {"only zero commits", {Commit{}, Commit{}}, ""},
      {"prefix sorts first", {MakeCommit(A, 1), MakeCommit(AB, 1)}, ""},
      {"B zero A", {MakeCommit(B, 1), Commit{}, MakeCommit(A, 1)}, "Invalid commit order"},
      {"A A", {MakeCommit(A, 1), MakeCommit(A, 2)}, "Invalid commit order"},
      {"longer first", {MakeCommit(AB, 1), MakeCommit(A, 1)}, "Invalid commit order"},
      {"zero with address",
       {MakeCommit(A, 1), zeroWithAddress},
       "Zero commits should not have an address"},
      {"nonzero without address", {noAddress}, "Nonzero commits should have an address"},
      {"round alone makes it nonzero", {MakeCommit(A, 1), roundOnly}, ""},
  };
  for (const auto& c : cases) {
    Validation v;
    v.Commits = c.commits;
    EXPECT_EQ(v.ValidateBasic().Message(), c.want) << c.name;
  }
}

TEST_F(BlockTest, ValidationHashAndBitArray) {
  Commit c0 = MakeCommit(Seq(1, 20), 3);
  Commit c1 = MakeCommit(Seq(2, 20), 4);
  // Codec form of a commit: address, round, signature with its type byte.
  EXPECT_EQ(binary::BinaryBytes(c0),
            Cat({H("0114"), Seq(1, 20), H("0103"), H("010140"), Seq(3, 64)}));

  Validation empty;
  EXPECT_TRUE(empty.Hash().empty());
  Validation one;
  one.Commits = {c0};
  // With a single leaf the root is the leaf itself, with no further hashing.
  EXPECT_EQ(one.Hash(), binary::Sha256(binary::BinaryBytes(c0)));
  Validation two;
  two.Commits = {c0, c1};
  Bytes h0 = binary::Sha256(binary::BinaryBytes(c0)), h1 = binary::Sha256(binary::BinaryBytes(c1));
  // An inner node hashes its two children, both preceded by their encoded length: 01 says the
  // length takes one byte, and 20 is 32 in hex.
  Bytes want = binary::Sha256(Cat({H("0120"), h0, H("0120"), h1}));
  EXPECT_EQ(two.Hash(), want);
  // Kept once computed.
  two.Commits.pop_back();
  EXPECT_EQ(two.Hash(), want);

  Validation v;
  // Bits follow list positions, so the zero commits at 1 and 3 leave gaps and the array has four
  // bits, not two.
  v.Commits = {c0, Commit{}, c1, Commit{}};
  auto bits = v.BitArray();
  ASSERT_EQ(bits->Size(), 4u);
  EXPECT_TRUE(bits->GetIndex(0));
  EXPECT_FALSE(bits->GetIndex(1));
  EXPECT_TRUE(bits->GetIndex(2));
  EXPECT_FALSE(bits->GetIndex(3));
  EXPECT_EQ(v.BitArray(), bits);  // the same object every time
  Block b;
  // A default block has no validation, and asking for its bit array must give null and not read
  // through the absent member.
  EXPECT_EQ(b.BitArray(), nullptr);
}

TEST_F(BlockTest, DataHashCoversSignBytesOnly) {
  Data d;
  EXPECT_TRUE(d.Hash().empty());

  Data one;
  one.Txs.push_back(Send(1000, 0x11));
  // The text hashed for the transaction, written out in full: it carries the chain id and has no
  // signature field. A change in key order or spacing would change the data hash.
  std::string sb =
      R"({"chain_id":"test_chain","tx":[1,{"inputs":[{"address":"000102030405060708090A0B0C0D0E0F10111213","amount":1000,"sequence":1}],"outputs":[{"address":"1415161718191A1B1C1D1E1F2021222324252627","amount":1000}]}]})";
  Bytes leaf =
      binary::Sha256(Cat({H("01"), Bytes{static_cast<uint8_t>(sb.size())}, common::ToBytes(sb)}));
  // Guards the single length byte used above: from 256 on the length would need two bytes and the
  // cast would cut it.
  ASSERT_LT(sb.size(), 256u);
  EXPECT_EQ(one.Hash(), leaf);

  // Blocks that differ only in a signature share data hash and block hash.
  Block a = MakeBlock(), b = MakeBlock();
  // Replaced before any hash is taken, so the kept data hash covers the new transaction.
  b.Data->Txs[0] = Send(1000, 0x22);
  // The signature does reach the encoded block, so the equal hashes below are not due to equal
  // blocks.
  EXPECT_NE(binary::BinaryBytes(a), binary::BinaryBytes(b));
  EXPECT_EQ(a.Data->Hash(), b.Data->Hash());
  EXPECT_EQ(a.Hash(), b.Hash());
  Block c = MakeBlock();
  // The counterpart: one coin more is covered by the sign bytes, so the data hash must differ.
  c.Data->Txs[0] = Send(1001, 0x11);
  EXPECT_NE(a.Data->Hash(), c.Data->Hash());
}

TEST_F(BlockTest, DataHashOfDoubleSigningEvidence) {
  auto dupe = std::make_shared<DupeoutTx>();
  dupe->Address = Seq(0x01, 20);
  dupe->VoteA.Height = 4;
  dupe->VoteA.Type = VoteTypePrevote;
  // The two votes differ only in the block hash. They are unsigned, which does not matter here
  // because only the hash is tested.
  dupe->VoteB = dupe->VoteA;
  dupe->VoteB.BlockHash = Seq(0x09, 32);
  Data d;
  d.Txs = {Send(5, 0x01), dupe};
  // Encoding through a pointer to the base type puts the type byte in front, which the check on
  // the first byte confirms.
  std::shared_ptr<Tx> asTx = dupe;
  Bytes form = binary::BinaryBytes(asTx);
  ASSERT_EQ(form[0], 0x14);
  // The evidence is identified by its whole encoded form, not by sign bytes as the send is.
  // Encoding that byte string again adds the length prefix that goes into the leaf.
  Bytes dupeLeaf = binary::Sha256(binary::BinaryBytes(form));
  Bytes sendLeaf = binary::Sha256(binary::BinaryBytes(account::SignBytes(kChain, *d.Txs[0])));
  // The order of the leaves is that of the transactions, so swapping these two would give another
  // root.
  EXPECT_EQ(d.Hash(), merkle::HashFromTwoHashes(sendLeaf, dupeLeaf));
}

TEST_F(BlockTest, AbsentTransactionRefusedWhenDecoded) {
  common::Error err;
  // Two transactions: a SendTx with no inputs or outputs, then the nil marker.
  binary::ReadBinaryBytes<Data>(H("0102"
                                  "01"
                                  "00"
                                  "00"
                                  "00"),
                                err);
  EXPECT_EQ(err, ErrDataAbsentTx);

  // Inside a block, the block is refused with it.
  err = common::Error();
  // Header and validation are absent (00 each), the data is present (01), its list has one entry
  // (0101) and that entry is nil (00).
  binary::ReadBinaryBytes<Block>(H("00"
                                   "00"
                                   "01"
                                   "0101"
                                   "00"),
                                 err);
  EXPECT_EQ(err, ErrDataAbsentTx);

  err = common::Error();
  binary::ReadJSON<Data>(R"({"txs":[null]})", err);
  EXPECT_EQ(err, ErrDataAbsentTx);
  err = common::Error();
  // In JSON a transaction is a pair of type number and body. An empty send is accepted, so the
  // refusal above is due to the null and not to missing content.
  auto ok = binary::ReadJSON<Data>(R"({"txs":[[1,{"inputs":[],"outputs":[]}]]})", err);
  EXPECT_FALSE(err) << err.String();
  EXPECT_EQ(ok.Txs.size(), 1u);
}

TEST_F(BlockTest, BlockHash) {
  Block b = MakeBlock();
  Bytes h = b.Header->Hash(), v = b.Validation->Hash(), d = b.Data->Hash();
  EXPECT_EQ(h, binary::Sha256(binary::BinaryBytes(*b.Header)));
  // Three leaves make an uneven tree: header and validation are joined first, and the result is
  // then joined with the data hash.
  Bytes want = binary::Sha256(
      Cat({H("0120"), binary::Sha256(Cat({H("0120"), h, H("0120"), v})), H("0120"), d}));
  EXPECT_EQ(b.Hash(), want);
  EXPECT_TRUE(b.HashesTo(want));
  EXPECT_FALSE(b.HashesTo(Bytes(32, 0)));
  // An empty hash matches no block, not even one whose own hash is empty, as checked further down.
  EXPECT_FALSE(b.HashesTo({}));
  EXPECT_TRUE(HashesTo(&b, want));
  EXPECT_FALSE(HashesTo(nullptr, want));

  // Empty validation and data lists enter as the single length byte 00.
  Block e = MakeBlock();
  // The lists are emptied before the first hash. The header is left as it was, so h from above can
  // be reused; NumTxs no longer fits, but hashing does not check it.
  e.Validation->Commits.clear();
  e.Data->Txs.clear();
  EXPECT_EQ(e.Hash(), binary::Sha256(
                          Cat({H("0120"), binary::Sha256(Cat({H("0120"), h, H("00")})), H("00")})));

  // Not final until the state hash is set; absent members give no hash.
  Block noState = MakeBlock();
  noState.Header->StateHash.clear();
  EXPECT_TRUE(noState.Header->Hash().empty());
  EXPECT_TRUE(noState.Hash().empty());
  // Both sides are empty here, so a plain comparison would say they match.
  EXPECT_FALSE(noState.HashesTo(noState.Hash()));
  EXPECT_FALSE(noState.HashesTo(want));
  // Removes one member at a time; without any one of them there must be no block hash.
  for (int member = 0; member < 3; ++member) {
    Block x = MakeBlock();
    if (member == 0) x.Header = nullptr;
    if (member == 1) x.Validation = nullptr;
    if (member == 2) x.Data = nullptr;
    EXPECT_TRUE(x.Hash().empty()) << member;
  }
}

TEST_F(BlockTest, CodecForms) {
  Header h;
  h.ChainID = "c";
  h.Height = 1;
  // One second in nanoseconds is 1000000000, or 3B9ACA00 in hex, and is written as eight bytes.
  // The height takes the short form 0101, one length byte and the value, while the fees take a
  // full eight bytes.
  h.Time = common::Time::FromUnixNano(1000000000);
  h.Fees = 2;
  h.StateHash = Bytes{0xAB};
  EXPECT_EQ(binary::BinaryBytes(h), H("010163"
                                      "0101"
                                      "000000003B9ACA00"
                                      "0000000000000002"
                                      "00"
                                      "00"
                                      "0000"
                                      "0101AB"));
  Block absent;
  // An absent member is a single 00, so three of them make up the whole encoding.
  EXPECT_EQ(binary::BinaryBytes(absent), H("000000"));
  Block onlyData;
  onlyData.Data = std::make_shared<Data>();
  // The last two bytes tell a present but empty data member (01, then list length 00) from an
  // absent one, which would end after one 00.
  EXPECT_EQ(binary::BinaryBytes(onlyData), H("00000100"));
}

TEST_F(BlockTest, PartSetCarriesTheBlock) {
  Block b = MakeBlock();
  // Brings the block to 201 transactions, enough to need more than one part. The amounts differ,
  // so no two of the added transactions are alike.
  for (int i = 0; i < 200; ++i) b.Data->Txs.push_back(Send(i + 1, 0x33));
  b.Header->NumTxs = b.Data->Txs.size();
  auto ps = b.MakePartSet();
  Bytes enc = binary::BinaryBytes(b);
  // Stops the test if the block fits in one part, since joining parts would then go untested.
  ASSERT_GT(enc.size(), kPartSize);
  // Rounds up: a block one byte longer than a full part needs a second one.
  EXPECT_EQ(ps->Total(), (enc.size() + kPartSize - 1) / kPartSize);
  EXPECT_TRUE(ps->HashesTo(NewPartSetFromData(enc)->Hash()));

  // Reads the parts as one stream, so the decoder need not know where they are cut.
  auto reader = ps->GetReader();
  int64_t n = 0;
  common::Error err;
  Block back = binary::ReadBinary<Block>(*reader, n, err);
  ASSERT_FALSE(err) << err.String();
  // The count shows that decoding used up the whole encoding with nothing left over.
  EXPECT_EQ(n, static_cast<int64_t>(enc.size()));
  EXPECT_EQ(back.Hash(), b.Hash());

  auto meta = NewBlockMeta(b, ps.get());
  EXPECT_EQ(meta->Hash, b.Hash());
  EXPECT_EQ(meta->Header, b.Header);  // the same record
  EXPECT_TRUE(meta->Parts.Equals(ps->Header()));
  // Without a part set the record gets the zero header: no parts and no hash.
  auto bare = NewBlockMeta(b, nullptr);
  EXPECT_EQ(bare->Parts.Total, 0u);
  EXPECT_TRUE(bare->Parts.Hash.empty());
}

TEST_F(BlockTest, Texts) {
  Block b = MakeBlock();
  // 5000 nanoseconds print as .000005, which covers both the leading zeros and the trimming of
  // trailing ones.
  b.Header->Time.nsec = 5000;
  b.Validation->Commits = {MakeCommit(Bytes{0x0A, 0x0B}, 1)};
  EXPECT_EQ(b.Validation->Commits[0].String(), "Commit{A:0A0B R:1 010203040506}");

  // The containers print their kept hash, empty before it is computed.
  EXPECT_EQ(b.Validation->StringIndented("  "),
            "Validation{\n    Commit{A:0A0B R:1 010203040506}\n  }#");
  // The "-" passed as indent marks where it is inserted: before each line but the first, which the
  // caller places.
  std::string header =
      "Header{\n"
      "-  ChainID:        test_chain\n"
      "-  Height:         2\n"
      "-  Time:           2020-09-13 12:26:40.000005 +0000\n"
      "-  Fees:           10\n"
      "-  NumTxs:\t\t\t1\n"
      "-  LastBlockHash:  " +
      common::HexUpper(Seq(0x30, 32)) +
      "\n"
      "-  LastBlockParts: PartSet{T:2 505152535455}\n"
      "-  StateHash:      " +
      common::HexUpper(Seq(0x70, 32)) +
      "\n"
      "-}#" +
      common::HexUpper(b.Header->Hash());
  EXPECT_EQ(b.Header->StringIndented("-"), header);

  // The members are printed before the block hash is taken, so a fresh block shows their
  // kept hashes empty; once hashed, they are shown. This holds whatever the compiler.
  const std::string v0 = "Validation{\n    Commit{A:0A0B R:1 010203040506}\n  }#";
  const std::string d0 = "Data{\n    Tx:" + b.Data->Txs[0]->String() + "\n  }#";
  // Must be taken before b.Hash() on the next line, which fills the kept hashes and would make the
  // first text equal to the second.
  const std::string first = b.String();
  const std::string blockHash = common::HexUpper(b.Hash());
  struct {
    const char* when;
    std::string got, v, d;
  } texts[] = {
      {"first call", first, v0, d0},
      {"after hashing", b.String(), v0 + common::HexUpper(b.Validation->Hash()),
       d0 + common::HexUpper(b.Data->Hash())},
  };
  for (const auto& t : texts) {
    EXPECT_EQ(t.got, "Block{\n  " + b.Header->StringIndented("  ") + "\n  " + t.v + "\n  " + t.d +
                         "\n}#" + blockHash)
        << t.when;
  }
  EXPECT_EQ(b.StringShort(), "Block#" + common::HexUpper(b.Hash()));

  // With members missing there is no block hash, so the text ends at "}#".
  Block partial;
  partial.Header = b.Header;
  EXPECT_EQ(partial.String(),
            "Block{\n  " + b.Header->StringIndented("  ") + "\n  nil-Validation\n  nil-Data\n}#");
  EXPECT_EQ(StringIndented(static_cast<const Block*>(nullptr), ""), "nil-Block");
  EXPECT_EQ(StringIndented(static_cast<const Header*>(nullptr), ""), "nil-Header");
  EXPECT_EQ(StringShort(nullptr), "nil-Block");

  Header neg;
  // One nanosecond before the epoch, shown seven hours west: both the day and the time of day have
  // to be borrowed correctly to get 16:59:59 on the last day of 1969.
  neg.Time = common::Time::FromUnixNano(-1);
  neg.Time.offset = -7 * 3600;
  EXPECT_NE(neg.StringIndented("").find("Time:           1969-12-31 16:59:59.999999999 -0700"),
            std::string::npos);
  // A decoded time is shown in the local zone, whatever that is here.
  Header local;
  local.Time = common::Time::FromUnixNano(0).InLocal();
  // Depending on the zone, the epoch falls in 1969 or 1970, so only the first two digits of the
  // year are fixed.
  EXPECT_NE(local.StringIndented("").find("Time:           19"), std::string::npos);
  // A time that was not set prints as the first instant of year 1, not of 1970.
  Header zero;
  EXPECT_NE(zero.StringIndented("").find("Time:           0001-01-01 00:00:00 +0000"),
            std::string::npos);
}

}  // namespace
}  // namespace types
