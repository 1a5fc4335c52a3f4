/*
 * Pins how consensus messages look as bytes and as log text, and which of them are accepted.
 * Messages are built as structs, turned to bytes by Encode and read back by DecodeMessage, and the
 * byte tables are written out by hand so that a change in the layout shows even if both directions
 * change together. Decoding and CheckMessage are two separate gates: a message with an absent
 * proposal, part or vote decodes without error and is refused by CheckMessage. The rest covers
 * channel settings, with the largest messages measured against the receive limits, and the
 * rounding of SecondsSince. The fixture calls InitMessages before each test.
 */
#include "engine/consensus/messages.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/binary/codec.h"
#include "engine/common/bytes.h"
#include "engine/consensus/init.h"

namespace consensus {
namespace {

using common::Bytes;

// The parameter is the base pointer, so a caller's concrete message is encoded as a
// ConsensusMessage, the form that starts with the type byte and that DecodeMessage reads back.
Bytes Encode(const std::shared_ptr<ConsensusMessage>& m) { return binary::BinaryBytes(m); }

// Fields get values unlike their defaults, and the two hashes and the signature get different fill
// bytes (AB, CD, 11), so a field that is dropped or swapped on the way shows up in a comparison.
std::shared_ptr<::types::Vote> SomeVote() {
  auto v = std::make_shared<::types::Vote>();
  v->Height = 7;
  v->Round = 3;
  v->Type = ::types::VoteTypePrecommit;
  v->BlockHash = Bytes(32, 0xAB);
  v->BlockParts = ::types::PartSetHeader{2, Bytes(32, 0xCD)};
  v->Signature.bytes = Bytes(64, 0x11);
  return v;
}

// SetUp runs before each test in the same process, so InitMessages has to bear being called again.
class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override { InitMessages(); }
};

// The wire form of each kind: type byte, then the fields in order, references as a marker.
TEST_F(MessagesTest, WireForms) {
  auto nrs = std::make_shared<NewRoundStepMessage>();
  nrs->Height = 1;
  nrs->Round = 2;
  nrs->Step = RoundStepPropose;
  // The field is unsigned. Converting -2 wraps modulo 2^64 to 2^64 - 2, and
  // SignedSecondsSinceStartTime turns it back, which the end of this test checks.
  nrs->SecondsSinceStartTime = static_cast<uint64_t>(int64_t{-2});

  auto has = std::make_shared<HasVoteMessage>();
  // A height above 255 shows the number form: a size byte, then that many bytes, high byte first.
  // 0x0102 becomes 02 01 02, while the round of 0 below is the single byte 00.
  has->Height = 0x0102;
  has->Round = 0;
  has->Type = ::types::VoteTypeCommit;
  has->Index = 5;

  auto cs = std::make_shared<CommitStepMessage>();
  cs->Height = 3;
  // A one-byte hash keeps the expected bytes short. After type and height the row reads 01 01
  // (total), 01 01 EE (hash length and hash), 01 (array present), 01 01 (one bit), 01 01 (one
  // word) and the word itself in eight bytes, 00 seven times and then 01.
  cs->BlockParts = ::types::PartSetHeader{1, Bytes{0xEE}};
  cs->BlockBitArray = common::NewBitArray(1);
  cs->BlockBitArray->SetIndex(0, true);

  // The references of these three messages stay null, so their wire form ends in the marker 00
  // with nothing after it.
  auto noProposal = std::make_shared<ProposalMessage>();
  auto noPart = std::make_shared<PartMessage>();
  noPart->Height = 1;
  noPart->Round = 1;
  noPart->Type = partTypeProposalPOL;
  auto noVote = std::make_shared<VoteMessage>();
  // 300 is 0x012C, so the index takes two bytes and travels as 02 01 2C.
  noVote->ValidatorIndex = 300;

  struct Case {
    std::string name;
    std::shared_ptr<ConsensusMessage> msg;
    Bytes wire;
  };
  const std::vector<Case> cases = {
      // Two seconds ahead travels as 2^64 - 2: size byte 08, seven FF, FE.
      {"new round step",
       nrs,
       {0x01, 0x01, 0x01, 0x01, 0x02, 0x03, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
      {"has vote", has, {0x14, 0x02, 0x01, 0x02, 0x00, 0x03, 0x01, 0x05}},
      {"commit step", cs, {0x02, 0x01, 0x03, 0x01, 0x01, 0x01, 0x01, 0xEE, 0x01, 0x01, 0x01,
                           0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {"absent proposal", noProposal, {0x11, 0x00}},
      {"absent part", noPart, {0x12, 0x01, 0x01, 0x01, 0x01, 0x02, 0x00}},
      {"absent vote", noVote, {0x13, 0x02, 0x01, 0x2C, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(common::HexUpper(Encode(c.msg)), common::HexUpper(c.wire));
    // The handwritten bytes are decoded here, not the encoder's output, so an error made alike in
    // both directions can't cancel itself out.
    auto [type, decoded, err] = DecodeMessage(c.wire);
    ASSERT_TRUE(err.IsNil()) << err.String();
    EXPECT_EQ(type, c.wire[0]);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->TypeName(), c.msg->TypeName());
    // Encoding the decoded message again compares its fields without needing an equality operator
    // on the message types.
    EXPECT_EQ(Encode(decoded), c.wire);
  }
  // Relies on the new round step being the first row. The static_cast is unchecked, so another
  // kind must not be moved there.
  auto [type, decoded, err] = DecodeMessage(cases[0].wire);
  EXPECT_EQ(static_cast<NewRoundStepMessage&>(*decoded).SignedSecondsSinceStartTime(), -2);
}

TEST_F(MessagesTest, RecordsRoundTrip) {
  auto vm = std::make_shared<VoteMessage>();
  vm->ValidatorIndex = 2;
  vm->Vote = SomeVote();
  auto [type, decoded, err] = DecodeMessage(Encode(vm));
  ASSERT_TRUE(err.IsNil()) << err.String();
  EXPECT_EQ(type, msgTypeVote);
  auto& got = static_cast<VoteMessage&>(*decoded);
  ASSERT_NE(got.Vote, nullptr);
  EXPECT_EQ(got.Vote->String(), vm->Vote->String());
  // Compared byte by byte as well as through the text, so the check does not rest on how much of
  // the signature String prints.
  EXPECT_EQ(got.Vote->Signature.bytes, vm->Vote->Signature.bytes);

  auto pm = std::make_shared<PartMessage>();
  pm->Height = 9;
  pm->Round = 1;
  pm->Type = partTypeProposalBlock;
  pm->Part = std::make_shared<::types::Part>();
  pm->Part->Index = 4;
  // The two trail hashes differ, so a decoder that changed their order would fail the comparison.
  pm->Part->Trail = {Bytes(32, 1), Bytes(32, 2)};
  pm->Part->Bytes = Bytes(100, 7);
  auto [ptype, pdecoded, perr] = DecodeMessage(Encode(pm));
  ASSERT_TRUE(perr.IsNil()) << perr.String();
  auto& part = static_cast<PartMessage&>(*pdecoded);
  ASSERT_NE(part.Part, nullptr);
  EXPECT_EQ(part.Part->Index, 4u);
  EXPECT_EQ(part.Part->Trail, pm->Part->Trail);
  EXPECT_EQ(part.Part->Bytes, pm->Part->Bytes);
}

// Error and message are expected separately because there is a third outcome: the single byte 00
// yields no error and a null message. Callers must therefore test the pointer as well as the
// error.
TEST_F(MessagesTest, DecodeFailures) {
  auto vm = std::make_shared<VoteMessage>();
  vm->Vote = SomeVote();
  const Bytes wire = Encode(vm);
  Bytes trailing = wire;
  trailing.push_back(0x42);
  struct Case {
    std::string name;
    Bytes bz;
    bool wantErr;
    bool wantMsg;
  };
  // In the bit array row all announced bytes are there: 01 01 gives one bit, 01 02 gives two
  // words, and sixteen bytes follow. One bit fits in one 64-bit word, so the refusal comes from
  // the mismatch and not from short input.
  const std::vector<Case> cases = {
      {"empty", {}, true, false},
      {"nil message", {0x00}, false, false},
      {"unregistered type", {0x05, 0x01}, true, false},
      {"fields end early", Bytes(wire.begin(), wire.end() - 10), true, false},
      {"trailing bytes ignored", trailing, false, true},
      // The bit array's word count must match its bits.
      {"bit array of 1 bit in 2 words",
       {0x02, 0x01, 0x01, 0x01, 0x01, 0x00, 0x01, 0x01, 0x01, 0x01, 0x02, 0, 0, 0,
        0,    0,    0,    0,    1,    0,    0,    0,    0,    0,    0,    0, 0},
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [type, msg, err] = DecodeMessage(c.bz);
    EXPECT_EQ(err.IsNil(), !c.wantErr) << err.String();
    EXPECT_EQ(msg != nullptr, c.wantMsg);
  }
}

TEST_F(MessagesTest, Texts) {
  auto nrs = std::make_shared<NewRoundStepMessage>();
  nrs->Height = 4;
  nrs->Round = 1;
  nrs->Step = RoundStepPrecommit;
  auto cs = std::make_shared<CommitStepMessage>();
  cs->Height = 4;
  cs->BlockParts = ::types::PartSetHeader{3, Bytes(32, 0xAA)};
  cs->BlockBitArray = common::NewBitArray(3);
  cs->BlockBitArray->SetIndex(1, true);
  // Left at its defaults to show how an empty header and a null array print.
  auto csNil = std::make_shared<CommitStepMessage>();
  auto pr = std::make_shared<ProposalMessage>();
  pr->Proposal = std::make_shared<consensus::types::Proposal>();
  pr->Proposal->Height = 4;
  auto pm = std::make_shared<PartMessage>();
  pm->Height = 4;
  pm->Round = 2;
  // A value whose hex and decimal forms differ: the text must show 1A, not 26.
  pm->Type = 0x1A;
  pm->Part = std::make_shared<::types::Part>();
  auto vm = std::make_shared<VoteMessage>();
  vm->ValidatorIndex = 12;
  vm->Vote = SomeVote();
  auto has = std::make_shared<HasVoteMessage>();
  // Height 8, round 3 and type 2 print as 8/03/2, with the round padded to two digits.
  has->Height = 8;
  has->Round = 3;
  has->Type = 2;
  has->Index = 6;

  struct Case {
    std::shared_ptr<ConsensusMessage> msg;
    std::string text;
  };
  // Rows with a nested record build the expected text from that record's own String, so they pin
  // the wrapping and not the record's format.
  const std::vector<Case> cases = {
      {nrs, "[NewRoundStep H:4 R:1 S:RoundStepPrecommit]"},
      {cs, "[CommitStep H:4 BP:PartSet{T:3 AAAAAAAAAAAA} BA:BA{3:_X_}]"},
      {csNil, "[CommitStep H:0 BP:PartSet{T:0 000000000000} BA:nil-BitArray]"},
      {pr, "[Proposal " + pr->Proposal->String() + "]"},
      {std::make_shared<ProposalMessage>(), "[Proposal <nil>]"},
      {pm, "[Part H:4 R:2 T:1A P:" + pm->Part->String() + "]"},
      // The index shows twice.
      {vm, "[Vote VI:12 V:" + vm->Vote->String() + " VI:12]"},
      {has, "[HasVote VI:6 V:{8/03/2} VI:6]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.msg->String(), c.text);
  EXPECT_EQ(MessageTypeName(nullptr), "<nil>");
  EXPECT_EQ(MessageTypeName(vm.get()), "consensus.VoteMessage");
}

// What decodes but must not be used: each is refused, the sound forms pass.
TEST_F(MessagesTest, CheckMessage) {
  auto step = [](uint8_t s) {
    auto m = std::make_shared<NewRoundStepMessage>();
    m->Step = s;
    return m;
  };
  auto commitStep = [](uint64_t total, std::shared_ptr<common::BitArray> ba) {
    auto m = std::make_shared<CommitStepMessage>();
    m->BlockParts.Total = total;
    m->BlockBitArray = std::move(ba);
    return m;
  };
  // 65 bits need two 64-bit words. Cutting the array to one word leaves bit 64 without storage,
  // and because the row's part total is also 65, the word count is what gets it refused.
  auto shortWords = common::NewBitArray(65);
  shortWords->Elems.resize(1);
  auto proposal = std::make_shared<ProposalMessage>();
  // Left empty on purpose: for a proposal, part or vote the passing rows show that presence is
  // enough, and the contents are not judged here.
  proposal->Proposal = std::make_shared<consensus::types::Proposal>();
  auto part = std::make_shared<PartMessage>();
  part->Part = std::make_shared<::types::Part>();
  auto vote = std::make_shared<VoteMessage>();
  vote->Vote = SomeVote();

  struct Case {
    std::string name;
    std::shared_ptr<ConsensusMessage> msg;
    bool ok;
  };
  // The oversized commit step has as many bits as parts, so the limit on the total is what refuses
  // it. A HasVote passes even with type 0; an unknown type is met later, when PeerState applies
  // the message.
  const std::vector<Case> cases = {
      {"step 0", step(0), false},
      {"step NewHeight", step(RoundStepNewHeight), true},
      {"step Commit", step(RoundStepCommit), true},
      {"step 7", step(7), false},
      {"step 255", step(255), false},
      {"commit step without array", commitStep(2, nullptr), false},
      {"commit step, fewer bits than parts", commitStep(2, common::NewBitArray(1)), false},
      {"commit step, more bits than parts", commitStep(2, common::NewBitArray(3)), false},
      {"commit step, words short of its bits", commitStep(65, shortWords), false},
      {"commit step beyond any part set",
       commitStep(::types::kMaxPartSetTotal + 1,
                  common::NewBitArray(::types::kMaxPartSetTotal + 1)),
       false},
      {"commit step", commitStep(2, common::NewBitArray(2)), true},
      {"commit step of no parts", commitStep(0, common::NewBitArray(0)), true},
      {"absent proposal", std::make_shared<ProposalMessage>(), false},
      {"proposal", proposal, true},
      {"absent part", std::make_shared<PartMessage>(), false},
      {"part", part, true},
      {"absent vote", std::make_shared<VoteMessage>(), false},
      {"vote", vote, true},
      {"has vote of any type", std::make_shared<HasVoteMessage>(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckMessage(*c.msg).IsNil(), c.ok) << CheckMessage(*c.msg).String();
  }
}

// The receive bounds hold the largest honest message of each channel.
TEST_F(MessagesTest, ChannelsAndTheirBounds) {
  std::vector<p2p::ChannelDescriptor> chs = ConsensusChannels();
  // An assertion that ends the test, since the code below indexes three channels.
  ASSERT_EQ(chs.size(), 3u);
  const uint8_t ids[] = {0x20, 0x21, 0x22};
  const uint64_t queues[] = {100, 2, 40};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(chs[i].Id, ids[i]);
    EXPECT_EQ(chs[i].Priority, 5u);
    EXPECT_EQ(chs[i].SendQueueCapacity, queues[i]);
    EXPECT_EQ(chs[i].RecvBufferCapacity, 0u);
  }
  // The widest number on the wire: a size byte and eight value bytes, nine in all.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

  auto cs = std::make_shared<CommitStepMessage>();
  cs->Height = kMax;
  cs->BlockParts = ::types::PartSetHeader{::types::kMaxPartSetTotal, Bytes(32, 1)};
  // The bits can stay clear, as a word takes eight bytes whatever its value.
  cs->BlockBitArray = common::NewBitArray(::types::kMaxPartSetTotal);
  EXPECT_LE(Encode(cs).size(), chs[0].RecvMessageCapacity);
  auto nrs = std::make_shared<NewRoundStepMessage>();
  nrs->Height = nrs->Round = nrs->SecondsSinceStartTime = kMax;
  EXPECT_LE(Encode(nrs).size(), chs[0].RecvMessageCapacity);

  auto pm = std::make_shared<PartMessage>();
  pm->Height = pm->Round = kMax;
  pm->Type = partTypeProposalBlock;
  pm->Part = std::make_shared<::types::Part>();
  // Indices count from 0, so the last part of the largest set has index total - 1.
  pm->Part->Index = ::types::kMaxPartSetTotal - 1;
  pm->Part->Trail.assign(wire::kMaxTrailDepth, Bytes(32, 9));
  pm->Part->Bytes = Bytes(::types::kPartSize, 3);
  EXPECT_LE(Encode(pm).size(), chs[1].RecvMessageCapacity);
  auto pr = std::make_shared<ProposalMessage>();
  pr->Proposal = std::make_shared<consensus::types::Proposal>();
  pr->Proposal->Height = pr->Proposal->Round = kMax;
  pr->Proposal->BlockParts = pr->Proposal->POLParts =
      ::types::PartSetHeader{::types::kMaxPartSetTotal, Bytes(32, 1)};
  pr->Proposal->Signature.bytes = Bytes(64, 1);
  EXPECT_LE(Encode(pr).size(), chs[1].RecvMessageCapacity);

  auto vm = std::make_shared<VoteMessage>();
  vm->ValidatorIndex = kMax;
  vm->Vote = SomeVote();
  // Only the encoded width matters here, so the total need not be one a real part set could have.
  vm->Vote->Height = vm->Vote->Round = vm->Vote->BlockParts.Total = kMax;
  EXPECT_LE(Encode(vm).size(), chs[2].RecvMessageCapacity);
}

TEST_F(MessagesTest, SecondsSinceTruncatesTowardZero) {
  const common::Time start = common::Time::FromUnixNano(1'700'000'000'000'000'000);
  struct Case {
    int64_t elapsedNs;
    int64_t seconds;
  };
  // The row of -1.9 seconds tells truncation from rounding down: it must give -1, where a floor
  // would give -2. The result is cast back to signed before it is compared.
  const std::vector<Case> cases = {
      {0, 0}, {999'999'999, 0}, {1'900'000'000, 1}, {-1'900'000'000, -1}, {-2'000'000'000, -2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int64_t>(SecondsSince(start, AddNanos(start, c.elapsedNs))), c.seconds)
        << c.elapsedNs;
  }
}

}  // namespace
}  // namespace consensus
