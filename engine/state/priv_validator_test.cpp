#include "engine/state/priv_validator.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <variant>

#include "engine/account/signable.h"
#include "engine/common/os.h"
#include "engine/state/init.h"

namespace state {
namespace {

using common::Bytes;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
const std::string kChain = "pv-chain";

class PrivValidatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }
  void SetUp() override {
    char tmpl[] = "/tmp/kelvodb-pv-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/priv_validator.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string ReadText(const std::string& path) const {
    Bytes b;
    EXPECT_FALSE(common::ReadFile(path, b));
    return std::string(b.begin(), b.end());
  }

  std::string dir_, path_;
};

struct VoteOp {
  uint8_t type;
  uint64_t height, round;
  uint8_t block = 0xB1;  // which block the vote is for
};
struct ProposalOp {
  uint64_t height, round;
};
struct RebondOp {
  uint64_t height;
};
using Op = std::variant<VoteOp, ProposalOp, RebondOp>;

struct Step {
  Op op;
  std::string wantErr;  // "" when the signature is given
  uint64_t height, round;
  uint8_t step;  // position afterwards
};

// Runs op; on success checks that the signature it placed verifies under the key.
common::Error SignOp(PrivValidator& pv, const Op& op) {
  if (const auto* v = std::get_if<VoteOp>(&op)) {
    types::Vote vote;
    vote.Type = v->type;
    vote.Height = v->height;
    vote.Round = v->round;
    vote.BlockHash = Bytes(20, v->block);
    common::Error err = pv.SignVote(kChain, vote);
    if (!err) {
      EXPECT_TRUE(pv.PubKey.VerifyBytes(account::SignBytes(kChain, vote), &vote.Signature));
    } else {
      EXPECT_TRUE(vote.Signature.IsZero());
    }
    return err;
  }
  if (const auto* p = std::get_if<ProposalOp>(&op)) {
    consensus::types::Proposal prop;
    prop.Height = p->height;
    prop.Round = p->round;
    common::Error err = pv.SignProposal(kChain, prop);
    if (!err) {
      EXPECT_TRUE(pv.PubKey.VerifyBytes(account::SignBytes(kChain, prop), &prop.Signature));
    }
    return err;
  }
  const auto& r = std::get<RebondOp>(op);
  types::RebondTx tx;
  tx.Address = pv.Address;
  tx.Height = r.height;
  common::Error err = pv.SignRebondTx(kChain, tx);
  if (!err) {
    EXPECT_TRUE(pv.PubKey.VerifyBytes(account::SignBytes(kChain, tx), &tx.Signature));
  }
  return err;
}

TEST_F(PrivValidatorTest, SigningGuards) {
  using types::VoteTypeCommit;
  using types::VoteTypePrecommit;
  using types::VoteTypePrevote;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"proposal after a prevote at its height",
       {{VoteOp{VoteTypePrevote, 1, 0}, "", 1, 0, stepPrevote},
        {ProposalOp{1, 0}, "Attempt of duplicate signing of proposal: Height 1, Round 0", 1, 0,
         stepPrevote},
        {ProposalOp{1, 1}, "", 1, 1, stepPropose}}},
      {"proposal from the fresh position", {{ProposalOp{0, 0}, "", 0, 0, stepPropose}}},
      {"regressions within a height",
       {{VoteOp{VoteTypePrevote, 5, 2}, "", 5, 2, stepPrevote},
        {VoteOp{VoteTypePrecommit, 5, 2}, "", 5, 2, stepPrecommit},
        {VoteOp{VoteTypePrevote, 5, 2}, "Step regression in SignVote", 5, 2, stepPrecommit},
        // The same vote again gets the same signature; a vote for another block does not.
        {VoteOp{VoteTypePrecommit, 5, 2}, "", 5, 2, stepPrecommit},
        {VoteOp{VoteTypePrecommit, 5, 2, 0xB2},
         "Refusing to sign different data at the last signed position", 5, 2, stepPrecommit},
        {VoteOp{VoteTypePrevote, 5, 1}, "Round regression in SignVote", 5, 2, stepPrecommit},
        {VoteOp{VoteTypePrevote, 4, 9}, "Height regression in SignVote", 5, 2, stepPrecommit},
        {VoteOp{VoteTypePrevote, 5, 3}, "", 5, 3, stepPrevote}}},
      {"nothing more at a committed height",
       {{VoteOp{VoteTypeCommit, 5, 0}, "", 5, 0, stepCommit},
        {VoteOp{VoteTypePrevote, 5, 3}, "SignVote on matching height after a commit", 5, 0,
         stepCommit},
        {VoteOp{VoteTypeCommit, 5, 0}, "SignVote on matching height after a commit", 5, 0,
         stepCommit},
        {VoteOp{VoteTypePrevote, 6, 0}, "", 6, 0, stepPrevote}}},
      {"rebond closes its height",
       {{RebondOp{7}, "", 7, kMax, stepRebond},
        {VoteOp{VoteTypePrevote, 7, 0}, "Round regression in SignVote", 7, kMax, stepRebond},
        {ProposalOp{7, 5}, "Attempt of duplicate signing of proposal: Height 7, Round 5", 7, kMax,
         stepRebond},
        {RebondOp{7}, "Attempt of duplicate signing of rebondTx: Height 7", 7, kMax, stepRebond},
        {VoteOp{VoteTypePrevote, 8, 0}, "", 8, 0, stepPrevote}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pv = GenPrivValidator();
    pv->SetFile(path_);
    pv->Save();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      std::string before = ReadText(path_);
      common::Error err = SignOp(*pv, s.op);
      EXPECT_EQ(err.Message(), s.wantErr);
      EXPECT_EQ(pv->LastHeight, s.height);
      EXPECT_EQ(pv->LastRound, s.round);
      EXPECT_EQ(pv->LastStep, s.step);
      if (err) {
        EXPECT_EQ(ReadText(path_), before);
      }
      // The file always holds the position in memory, also across a restart.
      auto reloaded = LoadPrivValidator(path_);
      EXPECT_EQ(reloaded->LastHeight, s.height);
      EXPECT_EQ(reloaded->LastRound, s.round);
      EXPECT_EQ(reloaded->LastStep, s.step);
    }
  }
}

TEST_F(PrivValidatorTest, GuardsHoldAfterRestart) {
  auto pv = GenPrivValidator();
  pv->SetFile(path_);
  ASSERT_FALSE(SignOp(*pv, RebondOp{7}));
  ASSERT_FALSE(SignOp(*pv, RebondOp{9}));
  auto restarted = LoadPrivValidator(path_);
  EXPECT_EQ(restarted->LastRound, kMax);  // read exactly, not through a double
  EXPECT_EQ(SignOp(*restarted, VoteOp{types::VoteTypePrevote, 9, 1000}).Message(),
            "Round regression in SignVote");

  ASSERT_FALSE(SignOp(*restarted, VoteOp{types::VoteTypePrecommit, 10, 0}));
  auto again = LoadPrivValidator(path_);
  // A repeat after a restart gets the stored signature; another block is refused.
  types::Vote vote;
  vote.Type = types::VoteTypePrecommit;
  vote.Height = 10;
  vote.BlockHash = Bytes(20, 0xB1);
  ASSERT_FALSE(again->SignVote(kChain, vote));
  EXPECT_EQ(vote.Signature.bytes, again->LastSignature->bytes);
  EXPECT_EQ(SignOp(*again, VoteOp{types::VoteTypePrecommit, 10, 0, 0xB2}).Message(),
            "Refusing to sign different data at the last signed position");
}

TEST_F(PrivValidatorTest, FileFormatRoundTrips) {
  auto pv = GenPrivValidator();
  EXPECT_EQ(pv->PrivKey.bytes.size(), 64u);
  EXPECT_EQ(Bytes(pv->PrivKey.bytes.begin() + 32, pv->PrivKey.bytes.end()), pv->PubKey.bytes);
  EXPECT_EQ(pv->Address, pv->PubKey.Address());
  EXPECT_EQ(pv->LastHeight + pv->LastRound + pv->LastStep, 0u);
  EXPECT_THROW(pv->Save(), common::Panic);  // no file path yet

  pv->SetFile(path_);
  pv->Save();
  std::string fresh = ReadText(path_);
  EXPECT_EQ(fresh, "{\"address\":\"" + common::HexUpper(pv->Address) + "\",\"pub_key\":[1,\"" +
                       common::HexUpper(pv->PubKey.bytes) + "\"],\"priv_key\":[1,\"" +
                       common::HexUpper(pv->PrivKey.bytes) +
                       "\"],\"last_height\":0,\"last_round\":0,\"last_step\":0,"
                       "\"last_signbytes\":\"\",\"last_signature\":null}");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_FALSE(SignOp(*pv, RebondOp{3}));
  std::string signed_ = ReadText(path_);
  EXPECT_NE(signed_.find("\"last_round\":18446744073709551615,\"last_step\":255,"
                         "\"last_signbytes\":\"7B22"),
            std::string::npos)
      << signed_;
  EXPECT_NE(signed_.find("\"last_signature\":[1,\""), std::string::npos);

  for (const std::string& text : {fresh, signed_}) {
    ASSERT_FALSE(common::WriteFileAtomic(path_, common::ToBytes(text)));
    auto loaded = LoadPrivValidator(path_);
    std::string other = dir_ + "/again.json";
    loaded->SetFile(other);
    loaded->Save();
    EXPECT_EQ(ReadText(other), text);
  }
  EXPECT_EQ(pv->String(), "PrivValidator{" + common::HexUpper(pv->Address) +
                              " LH:3, LR:18446744073709551615, LS:255}");
}

TEST_F(PrivValidatorTest, OlderAndPartialFiles) {
  auto pv = GenPrivValidator();
  // A file from before the signed bytes were kept, at a prevote position.
  std::string old = "{\"address\":\"" + common::HexUpper(pv->Address) + "\",\"pub_key\":[1,\"" +
                    common::HexUpper(pv->PubKey.bytes) + "\"],\"priv_key\":[1,\"" +
                    common::HexUpper(pv->PrivKey.bytes) +
                    "\"],\"last_height\":4,\"last_round\":1,\"last_step\":2}";
  ASSERT_FALSE(common::WriteFileAtomic(path_, common::ToBytes(old)));
  auto loaded = LoadPrivValidator(path_);
  EXPECT_EQ(loaded->LastHeight, 4u);
  EXPECT_TRUE(loaded->LastSignBytes.empty());
  EXPECT_EQ(loaded->LastSignature, nullptr);
  // What was signed there is unknown, so nothing more is signed at that position.
  EXPECT_EQ(SignOp(*loaded, VoteOp{types::VoteTypePrevote, 4, 1}).Message(),
            "Refusing to sign different data at the last signed position");
  EXPECT_FALSE(SignOp(*loaded, VoteOp{types::VoteTypePrecommit, 4, 1}));

  ASSERT_FALSE(common::WriteFileAtomic(path_, common::ToBytes("{\"last_height\":12}")));
  auto partial = LoadPrivValidator(path_);
  EXPECT_EQ(partial->LastHeight, 12u);
  EXPECT_TRUE(partial->Address.empty());
  EXPECT_TRUE(partial->PrivKey.bytes.empty());
  EXPECT_EQ(partial->LastStep, 0u);
}

TEST_F(PrivValidatorTest, LoadFailures) {
  EXPECT_THROW(LoadPrivValidator(dir_ + "/missing.json"), common::Panic);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* text : {"{not json", "{\"last_round\":18446744073709551616}"}) {
    SCOPED_TRACE(text);
    ASSERT_FALSE(common::WriteFileAtomic(path_, common::ToBytes(text)));
    EXPECT_EXIT(LoadPrivValidator(path_), ::testing::ExitedWithCode(1), "");
  }
}

TEST_F(PrivValidatorTest, UnknownVoteTypeAborts) {
  auto pv = GenPrivValidator();
  pv->SetFile(path_);
  types::Vote vote;
  vote.Type = 4;
  vote.Height = 1;
  EXPECT_THROW(pv->SignVote(kChain, vote), common::Panic);
  EXPECT_EQ(pv->LastHeight, 0u);
  EXPECT_FALSE(common::FileExists(path_));
}

}  // namespace
}  // namespace state
