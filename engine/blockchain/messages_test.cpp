/*
 * Pins down the block-sync messages at the byte level: encoded forms and log texts, what decoding
 * accepts or refuses, which block responses CheckMessage turns away, and whether the channel's
 * receive bound fits the largest block. Table cases run under SCOPED_TRACE, so a failure names its
 * case. Each test calls Init first, because the type bytes that encoding writes come from the
 * registration.
 */
#include "engine/blockchain/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/binary/codec.h"
#include "engine/blockchain/tools/chain.h"
#include "engine/state/exec_test_util.h"

namespace blockchain {
namespace {

using common::Bytes;

TEST(MessagesTest, WireFormsAndTexts) {
  Init();
  bcBlockRequestMessage req;
  req.Height = 300;
  bcStatusResponseMessage status;
  status.Height = 7;
  bcStatusRequestMessage statusReq;
  statusReq.Height = 0;
  // Type byte, then the height as a Uvarint (length byte, big-endian digits).
  EXPECT_EQ(binary::BinaryBytes(req), (Bytes{0x10, 0x02, 0x01, 0x2C}));
  EXPECT_EQ(binary::BinaryBytes(status), (Bytes{0x20, 0x01, 0x07}));
  EXPECT_EQ(binary::BinaryBytes(statusReq), (Bytes{0x21, 0x00}));
  EXPECT_EQ(req.String(), "[bcBlockRequestMessage 300]");
  EXPECT_EQ(status.String(), "[bcStatusResponseMessage 7]");
  EXPECT_EQ(statusReq.String(), "[bcStatusRequestMessage 0]");

  bcBlockResponseMessage empty;
  // A null block is the single reference byte 0x00 after the type byte.
  EXPECT_EQ(binary::BinaryBytes(empty), (Bytes{0x11, 0x00}));
  EXPECT_EQ(empty.String(), "[bcBlockResponseMessage <nil>]");

  auto genesis = state::testing::Genesis({{10, 1000}}, {{1, 10}});
  genesis->Save();
  // The first block on the genesis state has height 1, the number the text below shows.
  auto block = tools::MakeNextBlock(*genesis, nullptr);
  bcBlockResponseMessage resp;
  resp.Block = block;
  const Bytes wire = binary::BinaryBytes(resp);
  // Stops the test here if the two prefix bytes are missing, since the indexing and the slice
  // below rely on them.
  ASSERT_GE(wire.size(), 2u);
  EXPECT_EQ(wire[0], 0x11);
  EXPECT_EQ(wire[1], 0x01);
  EXPECT_EQ(Bytes(wire.begin() + 2, wire.end()), binary::BinaryBytes(*block));
  EXPECT_EQ(resp.String(), "[bcBlockResponseMessage 1]");

  auto [type, decoded, err] = DecodeMessage(wire);
  ASSERT_TRUE(err.IsNil()) << err.String();
  EXPECT_EQ(type, 0x11);
  auto* m = dynamic_cast<bcBlockResponseMessage*>(decoded.get());
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m->Block, nullptr);
  // The decoded block is another object, so the two are compared by hash and not by pointer.
  EXPECT_EQ(m->Block->Hash(), block->Hash());
  EXPECT_EQ(MessageTypeName(m), "blockchain.bcBlockResponseMessage");
  EXPECT_EQ(MessageTypeName(nullptr), "<nil>");
}

TEST(MessagesTest, DecodeRefusesWhatTheCodecCannotRead) {
  Init();
  const Bytes req = {0x10, 0x02, 0x01, 0x2C};
  // An empty input and the nil message both report type 0 and no message; only wantErr tells them
  // apart.
  struct Case {
    const char* name;
    Bytes bz;
    bool wantErr;
    uint8_t type;
    bool wantMsg;
  };
  // The cut inputs promise more than they hold: in 0x10 0x02 0x01 the length byte 0x02 announces
  // two height digits and one follows. With 0x2C added the digits give 1 * 256 + 44 = 300.
  const std::vector<Case> cases = {
      {"empty", {}, true, 0, false},
      {"nil message", {0x00}, false, 0, false},
      {"unregistered type", {0x12, 0x01, 0x01}, true, 0x12, false},
      {"height cut short", {0x10, 0x02, 0x01}, true, 0x10, false},
      {"block cut short", {0x11, 0x01, 0x01}, true, 0x11, false},
      {"bytes after the last field", {0x10, 0x02, 0x01, 0x2C, 0xFF, 0xFF}, false, 0x10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [t, m, e] = DecodeMessage(c.bz);
    EXPECT_EQ(e.IsNil(), !c.wantErr) << e.String();
    EXPECT_EQ(m != nullptr, c.wantMsg);
    EXPECT_EQ(t, c.type);
  }
  // The table checks only whether a message came back, so its type and height are checked here.
  auto [t, m, e] = DecodeMessage(req);
  ASSERT_NE(dynamic_cast<bcBlockRequestMessage*>(m.get()), nullptr);
  EXPECT_EQ(dynamic_cast<bcBlockRequestMessage*>(m.get())->Height, 300u);
}

TEST(MessagesTest, CheckRefusesBlockResponsesWithAMissingMember) {
  Init();
  // Builds new objects on every call, so a member that one case resets is present again in the
  // next.
  auto full = [] {
    auto b = std::make_shared<::types::Block>();
    b->Header = std::make_shared<::types::Header>();
    b->Validation = std::make_shared<::types::Validation>();
    b->Data = std::make_shared<::types::Data>();
    return b;
  };
  struct Case {
    const char* name;
    std::function<void(bcBlockResponseMessage&)> alter;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"whole block", [](bcBlockResponseMessage&) {}, ""},
      {"no block", [](bcBlockResponseMessage& m) { m.Block.reset(); },
       "Block response without a block"},
      {"no header", [](bcBlockResponseMessage& m) { m.Block->Header.reset(); },
       "Block response without a block header"},
      {"no validation", [](bcBlockResponseMessage& m) { m.Block->Validation.reset(); },
       "Block response without a block validation"},
      {"no data", [](bcBlockResponseMessage& m) { m.Block->Data.reset(); },
       "Block response without block data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bcBlockResponseMessage m;
    m.Block = full();
    c.alter(m);
    // What arrives is what was decoded: the check sees the wire's shape.
    auto [t, decoded, err] = DecodeMessage(binary::BinaryBytes(m));
    // Decoding must succeed even with a member missing, which leaves the refusal to CheckMessage;
    // an error would have left decoded null for the dereference below.
    ASSERT_TRUE(err.IsNil()) << err.String();
    common::Error got = CheckMessage(*decoded);
    if (c.want.empty()) {
      EXPECT_TRUE(got.IsNil()) << got.String();
    } else {
      EXPECT_EQ(got.String(), c.want);
    }
  }
  // A kind without a block passes.
  bcStatusResponseMessage status;
  EXPECT_TRUE(CheckMessage(status).IsNil());
}

TEST(MessagesTest, ChannelAdmitsTheLargestBudgetedBlock) {
  Init();
  p2p::ChannelDescriptor d = BlockchainChannelDescriptor();
  EXPECT_EQ(d.Id, 0x40);
  EXPECT_EQ(d.Priority, 5u);
  EXPECT_EQ(d.SendQueueCapacity, 100u);
  EXPECT_EQ(d.RecvMessageCapacity, kMaxBlockResponseSize);

  // A block at the limits: a 1 KiB chain id, kMaxSyncedValidators signed commits with the
  // widest rounds, and transaction data of exactly the budget, every integer at its widest.
  auto b = std::make_shared<::types::Block>();
  b->Header = std::make_shared<::types::Header>();
  b->Header->ChainID = std::string(1024, 'c');
  // Takes eight digits and a length byte, the 9 bytes of wire::kUvarint.
  b->Header->Height = ~uint64_t{0};
  b->Header->Fees = ~uint64_t{0};
  b->Header->NumTxs = ~uint64_t{0};
  b->Header->LastBlockHash = Bytes(32, 1);
  b->Header->LastBlockParts = ::types::PartSetHeader{~uint64_t{0}, Bytes(32, 2)};
  b->Header->StateHash = Bytes(32, 3);
  b->Validation = std::make_shared<::types::Validation>();
  for (uint64_t i = 0; i < kMaxSyncedValidators; ++i) {
    ::types::Commit c;
    // Each commit encodes to 22 bytes of address, 9 of round and 67 of signature, which is
    // wire::kCommit = 98.
    c.Address = Bytes(20, 4);
    c.Round = ~uint64_t{0};
    c.Signature = account::SignatureEd25519(Bytes(64, 5));
    b->Validation->Commits.push_back(std::move(c));
  }
  b->Data = std::make_shared<::types::Data>();
  bcBlockResponseMessage withoutTxs;
  withoutTxs.Block = b;
  // Data is still empty here, so this measures the bytes around the transactions; the budget is
  // then added as a number instead of building 128 KiB of them.
  const uint64_t overhead = binary::BinaryBytes(withoutTxs).size();
  // Transactions add their codec forms (counted by the budget) and the list's wider count.
  EXPECT_LE(overhead + kMaxBlockTxBytes + wire::kUvarint, kMaxBlockResponseSize);
  // And the bound is not far above that: a peer cannot make this node hold much more.
  EXPECT_LE(kMaxBlockResponseSize, overhead + kMaxBlockTxBytes + 4096);
}

}  // namespace
}  // namespace blockchain
