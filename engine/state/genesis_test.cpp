/*
 * Checks how a genesis JSON document becomes the first state: parsing, the limits on totals and
 * sizes, the effect of entry order on the hash, and loading from disk. Doc assembles a small
 * document from accounts and validators, Replace damages one spot in it, and Build parses it and
 * makes a state over a new in-memory database. Bad documents fail in two ways. Text that cannot be
 * parsed throws a Panic, while a parsed document with unacceptable contents ends the process with
 * code 1, so those cases run as death tests.
 */
#include "engine/state/genesis.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "engine/common/os.h"
#include "engine/common/temp_dir.h"
#include "engine/config/torvane/defaults.h"
#include "engine/db/mem_db.h"
#include "engine/state/init.h"
#include "engine/state/state.h"

namespace state {
namespace {

using common::Bytes;

class GenesisTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Init();
    // The threadsafe style runs the test binary again for each death test instead of only forking,
    // so the child does not start from a copy of a process whose other threads are gone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

// The same seed byte gives the same key in every run, so a test can name a validator by one
// number. The 32-byte key comes out as 64 hex digits.
std::string Key(uint8_t seed) {
  Bytes s(32, seed);
  return common::HexUpper(account::PubKeyBytesFromSeed(s.data()));
}

// Amounts are strings because Doc pastes them into the JSON without quotes, which lets a test
// write numbers that no uint64_t can hold or that are not plain integers, such as 1e3.
struct V {
  uint8_t seed;
  std::string amount;
  std::string unbond = "0";  // the one unbond_to output's amount
};

// A document with the given accounts (address byte, amount) and validators.
std::string Doc(const std::vector<std::pair<uint8_t, std::string>>& accounts,
                const std::vector<V>& validators, const std::string& extra = "") {
  // extra lands right after chain_id and must bring its own leading comma, as the genesis_time
  // case does.
  std::string s = "{\"chain_id\":\"g\"" + extra + ",\"accounts\":[";
  for (size_t i = 0; i < accounts.size(); ++i) {
    if (i) s += ",";
    s += "{\"address\":\"" + common::HexUpper(Bytes(20, accounts[i].first)) +
         "\",\"amount\":" + accounts[i].second + "}";
  }
  s += "],\"validators\":[";
  for (size_t i = 0; i < validators.size(); ++i) {
    if (i) s += ",";
    // Each validator pays its unbond_to output to the address of twenty 0xEE bytes, which the
    // 21-byte case later finds by its text.
    s += "{\"pub_key\":[1,\"" + Key(validators[i].seed) + "\"],\"amount\":" + validators[i].amount +
         ",\"unbond_to\":[{\"address\":\"" + common::HexUpper(Bytes(20, 0xEE)) +
         "\",\"amount\":" + validators[i].unbond + "}]}";
  }
  return s + "]}";
}

// json with its one occurrence of from replaced by to.
std::string Replace(std::string json, const std::string& from, const std::string& to) {
  // Only the first match is replaced, so from has to be unique in the document. If it is absent
  // the test fails, because the case would otherwise run on an undamaged document.
  size_t at = json.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) json.replace(at, from.size(), to);
  return json;
}

// A refused document would end the whole test process here, so only acceptable ones may go through
// Build. Each call has its own database, which keeps two states in one test independent.
std::shared_ptr<State> Build(const std::string& json) {
  auto doc = GenesisDocFromJSON(common::ToBytes(json));
  return MakeGenesisState(db::NewMemDB(), *doc);
}

// Runs fn in a child with standard output on standard error, so that EXPECT_EXIT sees what
// common::Exit prints.
#define EXPECT_EXIT_PRINTS(stmt, text) \
  EXPECT_EXIT(                         \
      {                                \
        dup2(2, 1);                    \
        stmt;                          \
      },                               \
      ::testing::ExitedWithCode(1), text)

TEST_F(GenesisTest, DefaultDocument) {
  auto doc = GenesisDocFromJSON(common::ToBytes(config::torvane::defaultGenesis));
  EXPECT_EQ(doc->ChainID, "torvane_testnet_5");
  ASSERT_EQ(doc->Accounts.size(), 4u);
  EXPECT_EQ(doc->Accounts[1].Address,
            Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}));
  ASSERT_EQ(doc->Validators.size(), 6u);
  // The default document names no time, so parsing leaves the field zero. MakeGenesisState then
  // fills it in on the document passed to it, which the first check after the call relies on.
  EXPECT_TRUE(doc->GenesisTime.IsZero());

  auto s = MakeGenesisState(db::NewMemDB(), *doc);
  EXPECT_EQ(doc->GenesisTime, DefaultGenesisTime());
  EXPECT_EQ(s->ChainID, "torvane_testnet_5");
  EXPECT_EQ(s->LastBlockHeight, 0u);
  EXPECT_TRUE(s->LastBlockHash.empty());
  EXPECT_TRUE(s->LastBlockParts.IsZero());
  EXPECT_EQ(s->LastBondedValidators->Size(), 0u);
  EXPECT_EQ(s->UnbondingValidators->Size(), 0u);
  EXPECT_EQ(s->GetAccount(doc->Accounts[0].Address)->Balance, 690000000000u);
  // A genesis account starts without a key; checkInputPubKey sets it from the first input that
  // spends from the account.
  EXPECT_EQ(s->GetAccount(doc->Accounts[0].Address)->PubKey, nullptr);

  // The bonded set is in address order, whatever the document's order, and each validator
  // has its record.
  const auto& vals = s->BondedValidators->Validators;
  ASSERT_EQ(vals.size(), 6u);
  for (size_t i = 0; i < vals.size(); ++i) {
    if (i > 0) {
      // The strict comparison also rules out the same address appearing twice.
      EXPECT_LT(vals[i - 1]->Address, vals[i]->Address);
    }
    EXPECT_EQ(vals[i]->VotingPower, 5000000000u);
    EXPECT_EQ(vals[i]->Accum, 0);
    auto info = s->GetValidatorInfo(vals[i]->Address);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->FirstBondAmount, 5000000000u);
    EXPECT_EQ(info->PubKey.bytes, vals[i]->PubKey.bytes);
    ASSERT_EQ(info->UnbondTo.size(), 1u);
    EXPECT_EQ(info->UnbondTo[0]->Amount, 5000000000u);
  }
  // Looks the validator up by the address of its key, since an index into the document does not
  // match one into the sorted set.
  EXPECT_EQ(s->GetValidatorInfo(doc->Validators[5].PubKey.Address())->UnbondTo[0]->Address,
            doc->Accounts[2].Address);
}

TEST_F(GenesisTest, GenesisTime) {
  std::string json = Doc({{1, "5"}}, {{1, "10"}});
  auto a = Build(json);
  // Lets the clock advance by 2 ms between the builds, so a start time read from the clock would
  // differ and fail the comparisons below.
  usleep(2000);
  auto b = Build(json);
  // No genesis time: one fixed instant, so every node gives block 1 the same LastBlockTime.
  EXPECT_EQ(a->LastBlockTime, common::Time::FromUnixNano(0));
  EXPECT_EQ(b->LastBlockTime, a->LastBlockTime);
  EXPECT_EQ(b->Hash(), a->Hash());

  auto given =
      Build(Doc({{1, "5"}}, {{1, "10"}}, ",\"genesis_time\":\"Tue Mar 05 10:00:00 +0000 2024\""));
  // Midnight UTC on 5 March 2024 is 1709596800, and ten hours add 36000 seconds. The +0000 offset
  // shifts nothing.
  EXPECT_EQ(given->LastBlockTime.sec, 1709632800);
  EXPECT_EQ(given->Hash(), a->Hash());  // the time is not in the state hash
}

TEST_F(GenesisTest, Accounts) {
  // A later entry at an address replaces the earlier one.
  auto dup = Build(Doc({{1, "5"}, {2, "6"}, {1, "7"}}, {{1, "10"}}));
  // Three entries name two addresses: the 7 overwrites the 5 rather than adding up to 12, and the
  // tree holds two accounts.
  EXPECT_EQ(dup->GetAccount(Bytes(20, 1))->Balance, 7u);
  EXPECT_EQ(dup->GetAccounts()->Size(), 2u);

  auto none = Build(Doc({}, {{1, "10"}}));
  EXPECT_EQ(none->GetAccounts()->Size(), 0u);
  // An empty tree has an empty hash, not the hash of an empty string.
  EXPECT_TRUE(none->GetAccounts()->Hash().empty());

  // Tree shapes follow insertion order, and so does the genesis hash.
  // 1, 2, 3 leaves a root over 1 and {2, 3}; 3, 2, 1 a root over {1, 2} and 3.
  auto ordered = Build(Doc({{1, "1"}, {2, "1"}, {3, "1"}}, {{1, "10"}}));
  // The same accounts and amounts in another order give another state hash, so nodes must start
  // from documents that list the accounts in the same order.
  auto swapped = Build(Doc({{3, "1"}, {2, "1"}, {1, "1"}}, {{1, "10"}}));
  EXPECT_NE(ordered->Hash(), swapped->Hash());

  // Hex digits of either case.
  auto lower = Build(
      "{\"chain_id\":\"g\",\"accounts\":[{\"address\":\"" + common::HexLower(Bytes(20, 0xAB)) +
      "\",\"amount\":1}],\"validators\":[{\"pub_key\":[1,\"" + Key(1) + "\"],\"amount\":1}]}");
  EXPECT_EQ(lower->GetAccount(Bytes(20, 0xAB))->Balance, 1u);
}

TEST_F(GenesisTest, AmountsLengthsAndKeysAreChecked) {
  // This is 2^64 - 1, the largest uint64_t. The cases below land exactly on it or go past it.
  const std::string max = "18446744073709551615";
  // Accounts and validators are totalled separately: the accounts reach the limit on their own,
  // and the validators reach it again with 18446744073709551614 + 1.
  auto atMax = Build(Doc({{1, max}}, {{1, "18446744073709551614"}, {2, "1"}}));
  EXPECT_EQ(atMax->GetAccount(Bytes(20, 1))->Balance, 18446744073709551615u);
  EXPECT_EQ(atMax->BondedValidators->TotalVotingPower(), VotingPower{18446744073709551615u});
  // An unbond_to amount counts towards the accounts' total, and 18446744073709551610 + 5 is
  // exactly the limit.
  auto unbondAtMax = Build(Doc({{1, "18446744073709551610"}}, {{1, "1", "5"}}));
  EXPECT_EQ(unbondAtMax->GetAccounts()->Size(), 1u);

  // These documents parse but are refused by MakeGenesisState. Each message is a pattern searched
  // for in the child's output, so the beginning of a text is enough where the rest varies, as with
  // the repeated address. The 31-byte key is made by cutting 64 hex digits to 62.
  struct Refused {
    const char* name;
    std::string json;
    std::string message;
  } refused[] = {
      {"accounts over", Doc({{1, max}, {2, "1"}}, {{1, "1"}}),
       "The genesis file's account and unbond_to amounts sum to more than 18446744073709551615"},
      {"unbond_to over", Doc({{1, max}}, {{1, "1", "1"}}),
       "The genesis file's account and unbond_to amounts sum to more than 18446744073709551615"},
      {"validators over", Doc({}, {{1, max}, {2, "1"}}),
       "The genesis file's validator amounts sum to more than 18446744073709551615"},
      {"one key twice", Doc({}, {{1, "1"}, {2, "1"}, {1, "2"}}),
       "The genesis file has two validators with the address "},
      {"empty validators", Doc({{1, "1"}}, {}), "The genesis file has no validators"},
      {"19-byte account address",
       Replace(Doc({{1, "1"}}, {{1, "1"}}), common::HexUpper(Bytes(20, 1)),
               common::HexUpper(Bytes(19, 1))),
       "The genesis file has an account address of 19 bytes; an address is 20 bytes"},
      {"account without address",
       Replace(Doc({{1, "1"}}, {{1, "1"}}), "\"" + common::HexUpper(Bytes(20, 1)) + "\"", "\"\""),
       "The genesis file has an account address of 0 bytes; an address is 20 bytes"},
      {"21-byte unbond_to address",
       Replace(Doc({}, {{1, "1"}}), common::HexUpper(Bytes(20, 0xEE)),
               common::HexUpper(Bytes(21, 0xEE))),
       "The genesis file has an unbond_to address of 21 bytes; an address is 20 bytes"},
      {"31-byte pub_key", Replace(Doc({}, {{2, "1"}, {1, "1"}}), Key(1), Key(1).substr(0, 62)),
       "The genesis file has a validator pub_key of 31 bytes; a public key is 32 bytes"},
      {"validator without pub_key",
       Replace(Doc({}, {{1, "1"}}), "\"pub_key\":[1,\"" + Key(1) + "\"],", ""),
       "The genesis file has a validator pub_key of 0 bytes; a public key is 32 bytes"},
      {"missing validators", "{\"chain_id\":\"g\"}", "The genesis file has no validators"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Parsing stays outside the death test, so the expected exit can come only from
    // MakeGenesisState.
    auto doc = GenesisDocFromJSON(common::ToBytes(c.json));
    EXPECT_EXIT_PRINTS(MakeGenesisState(db::NewMemDB(), *doc), c.message);
  }

  // Here reading itself fails. Amounts must be plain unsigned integers: 18446744073709551616 is
  // one past the limit, and 1e3 is refused although its value is whole.
  struct Unreadable {
    const char* name;
    std::string json;
    std::string message;
  } unreadable[] = {
      {"2^64", Doc({{1, "18446744073709551616"}}, {{1, "1"}}),
       "Couldn't read GenesisDoc: Invalid number for uint64"},
      {"fraction", Doc({{1, "1.5"}}, {{1, "1"}}),
       "Couldn't read GenesisDoc: Invalid number for uint64"},
      {"exponent", Doc({}, {{1, "1e3"}}), "Couldn't read GenesisDoc: Invalid number for uint64"},
      {"negative", Doc({{1, "-1"}}, {{1, "1"}}), "Couldn't read GenesisDoc: Expected unsigned"},
      {"null", "null", "Couldn't read GenesisDoc: Expected map"},
      {"not JSON", "{\"chain_id\":", "Couldn't read GenesisDoc: "},
      {"wrong kind", "{\"accounts\":{}}", "Couldn't read GenesisDoc: Expected array"},
  };
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.name);
    try {
      GenesisDocFromJSON(common::ToBytes(c.json));
      // Reached only when nothing was thrown; without it an accepted document would pass
      // unnoticed.
      ADD_FAILURE() << "parsed";
    } catch (const common::Panic& e) {
      // rfind starting at position 0 can match only at the very beginning, so this is a prefix
      // test and the parser may add details after it.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

TEST_F(GenesisTest, FromFile) {
  common::TempDir tmp("kelvodb-genesis");
  std::string path = tmp.Join("genesis.json");
  // The file does not exist yet. A missing file is a Panic that the caller can catch, not an exit.
  try {
    MakeGenesisStateFromFile(db::NewMemDB(), path);
    ADD_FAILURE() << "read a missing file";
  } catch (const common::Panic& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Couldn't read GenesisDoc file: ", 0), 0u) << e.what();
  }
  std::string json = Doc({{1, "5"}}, {{1, "10"}});
  // An Error converts to true on failure, so this requires the write to have succeeded.
  ASSERT_FALSE(common::WriteFile(path, common::ToBytes(json)));
  auto db = db::NewMemDB();
  auto s = MakeGenesisStateFromFile(db, path);
  // Going through the file must give the same state as building from the text directly.
  EXPECT_EQ(s->Hash(), Build(json)->Hash());
  EXPECT_EQ(db->Get(common::ToBytes("stateKey")), std::nullopt);  // the caller saves it
}

}  // namespace
}  // namespace state
