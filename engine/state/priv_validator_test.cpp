/*
 * Drives PrivValidator against a real file in a temporary directory: it signs votes, proposals and
 * rebonds, then compares the position in memory with what LoadPrivValidator reads back. Table
 * cases describe operations as small structs in the variant Op; SignOp turns one into a real vote,
 * proposal or transaction, signs it and verifies the signature. Loading tests write file text
 * directly, so that they can also hold records Save would not produce. Signing itself writes the
 * file, so a validator from GenPrivValidator needs SetFile before it can sign.
 */
#include "engine/state/priv_validator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <variant>

#include "engine/account/signable.h"
#include "engine/common/os.h"
#include "engine/common/temp_dir.h"
#include "engine/state/init.h"

namespace state {
namespace {

using common::Bytes;

// The round a rebond records. No 64-bit round is higher, so the round guard refuses any later vote
// at that height.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
const std::string kChain = "pv-chain";

class PrivValidatorTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, not before each one.
  static void SetUpTestSuite() { Init(); }

  // A failed read is recorded without stopping the test, because the ASSERT macros cannot be used
  // in a function that returns a value.
  std::string ReadText(const std::string& path) const {
    Bytes b;
    EXPECT_FALSE(common::ReadFile(path, b));
    return std::string(b.begin(), b.end());
  }

  // A death test's child re-runs the test and makes its own directory; TempDir removes it
  // when the child exits.
  common::TempDir tmp_{"kelvodb-pv"};
  // Members are initialized in declaration order, so tmp_ has to stay above dir_ and path_, which
  // ask it for their values.
  std::string dir_ = tmp_.Path();
  std::string path_ = tmp_.Join("priv_validator.json");
};

// The file text of a record with the given fields; "" leaves a key out.
std::string FileText(const std::string& address, const std::string& pubKey,
                     const std::string& privKey, const std::string& rest = "") {
  std::string s = "{";
  // The comma is written only once s holds more than the opening brace, so leaving out the first
  // key gives {"pub_key":... and not {,"pub_key":...
  auto add = [&](const std::string& kv) {
    if (kv.empty()) return;
    if (s.size() > 1) s += ",";
    s += kv;
  };
  add(address.empty() ? "" : "\"address\":\"" + address + "\"");
  // Keys take the [1,"hex"] form that Save writes, while the address is a bare hex string;
  // FileFormatRoundTrips pins both.
  add(pubKey.empty() ? "" : "\"pub_key\":[1,\"" + pubKey + "\"]");
  add(privKey.empty() ? "" : "\"priv_key\":[1,\"" + privKey + "\"]");
  add(rest);
  return s + "}";
}

// Two ops that differ only in block stand at the same position but have different sign bytes,
// which is the conflict the guard must refuse.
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

// The expected position applies to refused operations too: there it repeats the position of the
// step before, since a refusal must change nothing.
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
    // The one-byte block id is repeated to fill a 20-byte hash, so 0xB1 and 0xB2 name two
    // different blocks.
    vote.BlockHash = Bytes(20, v->block);
    common::Error err = pv.SignVote(kChain, vote);
    if (!err) {
      // The sign bytes are rebuilt from the vote after signing, so this also fails if SignVote
      // changed a signed field without signing the changed value.
      EXPECT_TRUE(pv.PubKey.VerifyBytes(account::SignBytes(kChain, vote), &vote.Signature));
    } else {
      // The vote was built just above with no signature, so a nonzero one here would mean that a
      // refused vote had still been signed.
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
  // Only the rebond alternative is left here; std::get would throw for a new kind of Op that has
  // no branch above.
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

// The steps of a case run in order on one validator, so each starts from the position the last one
// left. After a precommit at (5, 2), a prevote at (4, 9) fails on height although its round is
// higher, and a prevote at (5, 3) passes although its step is lower. After a commit at (5, 0) even
// round 3 is refused, and so is the same commit again, unlike a repeated precommit.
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
    // A new key for each case brings the position back to (0, 0, 0).
    auto pv = GenPrivValidator();
    pv->SetFile(path_);
    // Replaces the file the previous case left and gives the first ReadText below something to
    // read.
    pv->Save();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      std::string before = ReadText(path_);
      common::Error err = SignOp(*pv, s.op);
      // Success is expected to give an empty message, so one comparison covers both signing and
      // refusal.
      EXPECT_EQ(err.Message(), s.wantErr);
      EXPECT_EQ(pv->LastHeight, s.height);
      EXPECT_EQ(pv->LastRound, s.round);
      EXPECT_EQ(pv->LastStep, s.step);
      // Comparing the whole text covers the stored sign bytes and signature as well as the
      // position.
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
  // No Save comes first: the signing operation creates the file.
  ASSERT_FALSE(SignOp(*pv, RebondOp{7}));
  ASSERT_FALSE(SignOp(*pv, RebondOp{9}));
  auto restarted = LoadPrivValidator(path_);
  // A double has 53 significant bits and would round 2^64 - 1 up to 2^64.
  EXPECT_EQ(restarted->LastRound, kMax);  // read exactly, not through a double
  // The rebond left (9, 2^64 - 1, 255) in the file, so round 1000 at height 9 is a regression even
  // for a newly loaded validator.
  EXPECT_EQ(SignOp(*restarted, VoteOp{types::VoteTypePrevote, 9, 1000}).Message(),
            "Round regression in SignVote");

  ASSERT_FALSE(SignOp(*restarted, VoteOp{types::VoteTypePrecommit, 10, 0}));
  auto again = LoadPrivValidator(path_);
  // A repeat after a restart gets the stored signature; another block is refused.
  types::Vote vote;
  // Built by hand and not through SignOp, which keeps its vote to itself, so that the signature
  // can be compared with the stored one. The fields must match the op signed above, or the guard
  // would refuse them as different data.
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
  // The 64 private key bytes are a 32-byte seed followed by the 32-byte public key.
  EXPECT_EQ(Bytes(pv->PrivKey.bytes.begin() + 32, pv->PrivKey.bytes.end()), pv->PubKey.bytes);
  EXPECT_EQ(pv->Address, pv->PubKey.Address());
  EXPECT_EQ(pv->LastHeight + pv->LastRound + pv->LastStep, 0u);
  EXPECT_THROW(pv->Save(), common::Panic);  // no file path yet

  pv->SetFile(path_);
  pv->Save();
  std::string fresh = ReadText(path_);
  // Pins the exact text: key order, uppercase hex, an empty string for the sign bytes and null for
  // the signature. Renaming or reordering an entry in Fields() fails here.
  EXPECT_EQ(fresh, "{\"address\":\"" + common::HexUpper(pv->Address) + "\",\"pub_key\":[1,\"" +
                       common::HexUpper(pv->PubKey.bytes) + "\"],\"priv_key\":[1,\"" +
                       common::HexUpper(pv->PrivKey.bytes) +
                       "\"],\"last_height\":0,\"last_round\":0,\"last_step\":0,"
                       "\"last_signbytes\":\"\",\"last_signature\":null}");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The file holds the private key, so only its owner may read or write it. The mask drops the
  // file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_FALSE(SignOp(*pv, RebondOp{3}));
  std::string signed_ = ReadText(path_);
  // A rebond at height 3 stores round 2^64 - 1 and step 255 (stepRebond). The hex 7B22 is the two
  // characters {" that open the signed JSON.
  EXPECT_NE(signed_.find("\"last_round\":18446744073709551615,\"last_step\":255,"
                         "\"last_signbytes\":\"7B22"),
            std::string::npos)
      << signed_;
  EXPECT_NE(signed_.find("\"last_signature\":[1,\""), std::string::npos);

  // The two texts cover a null and a filled signature. The copy goes to another file, so the
  // comparison cannot simply read back the text written here.
  for (const std::string& text : {fresh, signed_}) {
    ASSERT_FALSE(common::WriteFileAtomic(path_, common::ToBytes(text)));
    auto loaded = LoadPrivValidator(path_);
    std::string other = dir_ + "/again.json";
    loaded->SetFile(other);
    loaded->Save();
    EXPECT_EQ(ReadText(other), text);
  }
  // The loaded copies are separate objects, so pv still stands where its own rebond at height 3
  // left it.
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
  // A precommit is step 3, past the recorded step 2, so it is a new position and the missing sign
  // bytes do not matter.
  EXPECT_FALSE(SignOp(*loaded, VoteOp{types::VoteTypePrecommit, 4, 1}));

  // Keys alone: the position starts at zero.
  ASSERT_FALSE(common::WriteFileAtomic(
      path_,
      common::ToBytes(FileText(common::HexUpper(pv->Address), common::HexUpper(pv->PubKey.bytes),
                               common::HexUpper(pv->PrivKey.bytes)))));
  auto partial = LoadPrivValidator(path_);
  EXPECT_EQ(partial->Address, pv->Address);
  EXPECT_EQ(partial->LastHeight, 0u);
  EXPECT_EQ(partial->LastStep, 0u);
  EXPECT_FALSE(SignOp(*partial, VoteOp{types::VoteTypePrevote, 1, 0}));
}

TEST_F(PrivValidatorTest, LoadFailures) {
  // An unreadable file throws, so it can be checked in this process; a damaged one ends the
  // process and needs the death tests below.
  EXPECT_THROW(LoadPrivValidator(dir_ + "/missing.json"), common::Panic);
  // In this style the child process runs the test again from its start, so it generates its own
  // keys and directory. The expected messages therefore must not contain key text or a path.
  GTEST_FLAG_SET(death_test_style, "threadsafe");

  auto pv = GenPrivValidator();
  // Supplies a public key and an address that are well formed but belong to another key.
  auto other = GenPrivValidator();
  const std::string addr = common::HexUpper(pv->Address);
  const std::string pub = common::HexUpper(pv->PubKey.bytes);
  const std::string priv = common::HexUpper(pv->PrivKey.bytes);
  // With several faults in a file, the priv_key length is reported first, as for the empty object.
  // Two hex digits make a byte: 32 digits of priv give 16 bytes, and ABCD gives 2. The number
  // 18446744073709551616 is 2^64, one more than uint64_t holds.
  struct Case {
    const char* name;
    std::string text;
    // Used as part of a regular expression, so special characters would need escaping. An empty
    // message checks only the prefix.
    std::string message;  // after "Error reading PrivValidator from <path>: "
  } cases[] = {
      {"not JSON", "{not json", ""},
      {"round past 2^64 - 1", "{\"last_round\":18446744073709551616}", "Invalid number for uint64"},
      // Each of these used to load and then sign as another key, or as the all-zero seed.
      {"empty object", "{}", "priv_key is 0 bytes, not 64"},
      {"position only", "{\"last_height\":12}", "priv_key is 0 bytes, not 64"},
      {"no priv_key", FileText(addr, pub, ""), "priv_key is 0 bytes, not 64"},
      {"16-byte priv_key", FileText(addr, pub, priv.substr(0, 32)), "priv_key is 16 bytes, not 64"},
      {"pub_key of another key", FileText(addr, common::HexUpper(other->PubKey.bytes), priv),
       "pub_key is not the public key of priv_key"},
      {"no pub_key", FileText(addr, "", priv), "pub_key is not the public key of priv_key"},
      {"address of another key", FileText(common::HexUpper(other->Address), pub, priv),
       "address is not the address of pub_key"},
      {"no address", FileText("", pub, priv), "address is not the address of pub_key"},
      {"short signature", FileText(addr, pub, priv, "\"last_signature\":[1,\"ABCD\"]"),
       "last_signature is 2 bytes, not 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(common::WriteFileAtomic(path_, common::ToBytes(c.text)));
    // EXPECT_EXIT matches only what the child writes to standard error, hence the redirection. The
    // path is matched by .* because the child's directory has another name.
    EXPECT_EXIT(
        {
          dup2(2, 1);  // common::Exit prints on standard output
          LoadPrivValidator(path_);
        },
        ::testing::ExitedWithCode(1), "Error reading PrivValidator from .*: " + c.message);
  }
  // The same keys with a full signature load.
  ASSERT_FALSE(common::WriteFileAtomic(
      path_,
      common::ToBytes(FileText(
          addr, pub, priv, "\"last_signature\":[1,\"" + common::HexUpper(Bytes(64, 7)) + "\"]"))));
  // Loading checks the length of last_signature, not whether it verifies: 64 bytes of value 7 are
  // accepted.
  EXPECT_EQ(LoadPrivValidator(path_)->LastSignature->bytes, Bytes(64, 7));
}

TEST_F(PrivValidatorTest, FailedWriteLeavesNothingToHandOut) {
  auto pv = GenPrivValidator();
  pv->SetFile(path_);
  ASSERT_FALSE(SignOp(*pv, VoteOp{types::VoteTypePrevote, 3, 0}));
  const std::string before = ReadText(path_);
  const Bytes signedBefore = pv->LastSignBytes;

  // A directory where the new file goes makes every write fail.
  ASSERT_TRUE(std::filesystem::create_directory(path_ + ".new"));
  // A precommit at (3, 0) follows the stored prevote, so the guard lets it through and the failure
  // comes from the write.
  types::Vote vote;
  vote.Type = types::VoteTypePrecommit;
  vote.Height = 3;
  vote.BlockHash = Bytes(20, 0xB1);
  // The second attempt matters: had the first moved the position in memory, the retry would find
  // the same bytes at the same position and be given the stored signature, though the file never
  // held it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    // The retry meets the same refusal: no signature that the file never held is given out.
    EXPECT_THROW(pv->SignVote(kChain, vote), common::Panic);
    EXPECT_TRUE(vote.Signature.IsZero());
    EXPECT_EQ(pv->LastStep, stepPrevote);
    EXPECT_EQ(pv->LastSignBytes, signedBefore);
    EXPECT_EQ(ReadText(path_), before);
  }
  // Height 4 is above the last height 3, so the rebond too passes its guard and fails at the
  // write.
  types::RebondTx tx;
  tx.Height = 4;
  EXPECT_THROW(pv->SignRebondTx(kChain, tx), common::Panic);
  EXPECT_EQ(pv->LastHeight, 3u);

  // Once the file can be written, the precommit is signed and stored before it is returned.
  std::filesystem::remove(path_ + ".new");
  // The same vote object now succeeds, which shows that the failed attempts did not use up its
  // position.
  ASSERT_FALSE(pv->SignVote(kChain, vote));
  auto restarted = LoadPrivValidator(path_);
  EXPECT_EQ(restarted->LastStep, stepPrecommit);
  ASSERT_NE(restarted->LastSignature, nullptr);
  EXPECT_EQ(restarted->LastSignature->bytes, vote.Signature.bytes);
}

TEST_F(PrivValidatorTest, UnknownVoteTypeAborts) {
  auto pv = GenPrivValidator();
  pv->SetFile(path_);
  types::Vote vote;
  // The number 4 is the step of a commit vote (stepCommit), not a vote type, so voteToStep throws.
  vote.Type = 4;
  vote.Height = 1;
  EXPECT_THROW(pv->SignVote(kChain, vote), common::Panic);
  EXPECT_EQ(pv->LastHeight, 0u);
  // SetFile creates nothing and Save was not called, so a missing file shows that the panic came
  // before any write.
  EXPECT_FALSE(common::FileExists(path_));
}

}  // namespace
}  // namespace state
