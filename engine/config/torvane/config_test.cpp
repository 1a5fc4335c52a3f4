/*
 * Checks how a root directory becomes a config store: what a first run asks and writes, what later
 * runs leave alone, how file values and defaults merge, and which files end the process. Cases
 * that feed stdin or inspect printed output and exit codes go through Run, where a child process
 * calls GetConfig and prints the store with Describe. The other store cases call GetConfig in this
 * process, after writing both files so that nothing is asked. Cases that loop over root_ remove it
 * between rounds, because files left there would change the next result.
 */
#include "engine/config/torvane/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "engine/common/temp_dir.h"
#include "engine/config/torvane/defaults.h"
#include "engine/logger/subprocess_test_util.h"

namespace config::torvane {
namespace {

using logger::testing::RunInChild;

// Describe prints in this order, so ExpectedStore and the literal stores in
// DefaultsCompleteTheFile have to list the keys in the same sequence.
const char* kKeys[] = {
    "chain_id",  "version",       "genesis_file",        "moniker",    "node_laddr", "seeds",
    "fast_sync", "addrbook_file", "priv_validator_file", "db_backend", "db_dir",     "log_level",
    "rpc_laddr"};

// Every key the engine reads, one line each, with its type.
std::string Describe(const MapConfig& c) {
  std::string out;
  for (const char* k : kKeys) {
    std::any v = c.Get(k);
    out += k;
    // An absent key and an empty string must look different: "seeds unset" against seeds="".
    if (!v.has_value()) {
      out += " unset\n";
    } else if (const bool* b = std::any_cast<bool>(&v)) {
      out += *b ? "=true\n" : "=false\n";
    } else if (const std::string* s = std::any_cast<std::string>(&v)) {
      out += "=\"" + *s + "\"\n";
    } else {
      out += " has another type\n";
    }
  }
  return out;
}

// The store expected when the generated config.toml is read back. chain_id, version and the four
// paths do not come from that file; the remaining values repeat its lines.
std::string ExpectedStore(const std::string& root, const std::string& moniker,
                          const std::string& log_level) {
  return "chain_id=\"torvane_testnet_5\"\n"
         "version=\"0.3.0\"\n"
         "genesis_file=\"" +
         root +
         "/genesis.json\"\n"
         "moniker=\"" +
         moniker +
         "\"\n"
         "node_laddr=\"0.0.0.0:46656\"\n"
         "seeds=\"seed.torvane.invalid:46656\"\n"
         "fast_sync=true\n"
         "addrbook_file=\"" +
         root +
         "/addrbook.json\"\n"
         "priv_validator_file=\"" +
         root +
         "/priv_validator.json\"\n"
         "db_backend=\"leveldb\"\n"
         "db_dir=\"" +
         root +
         "/data\"\n"
         "log_level=\"" +
         log_level +
         "\"\n"
         "rpc_laddr=\"0.0.0.0:46657\"\n";
}

// Takes the whole moniker line, not the bare name, so callers spell out the escaped form by hand
// and the escaping under test is not used to check itself.
std::string ExpectedConfigFile(const std::string& moniker_line) {
  return "# This is a TOML config file.\n"
         "# For more information, see https://toml.io/en/v1.0.0\n"
         "\n" +
         moniker_line +
         "\n"
         "node_laddr = \"0.0.0.0:46656\"\n"
         "seeds = \"seed.torvane.invalid:46656\"\n"
         "fast_sync = true\n"
         "db_backend = \"leveldb\"\n"
         "log_level = \"debug\"\n"
         "rpc_laddr = \"0.0.0.0:46657\"\n";
}

// A file that cannot be opened gives nullopt, which keeps a missing file apart from an empty one.
std::optional<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

// Replaces what the file held. The directory must exist already, and the stream closes on return,
// so the text is on disk before GetConfig reads it.
void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Returns the permission bits alone, without the file type. 0 for a failed stat cannot be mistaken
// for the 0700 or 0600 the callers expect.
unsigned Mode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class TorvaneTest : public ::testing::Test {
 protected:
  // GetConfig in a child process fed with input, printing the store after it.
  logger::testing::ChildResult Run(const std::string& input) {
    // GetConfig may end the process, which here ends just the child. In that case the store is not
    // printed, and the output holds only what GetConfig wrote itself.
    return RunInChild(input, [&] {
      auto c = GetConfig(root_);
      std::fputs(Describe(*c).c_str(), stdout);
    });
  }

  // Must stay declared before root_, whose initializer calls Join on it.
  common::TempDir tmp_{"kelvodb-torvane-test"};
  std::string root_ = tmp_.Join("node");
};

TEST_F(TorvaneTest, FirstRunAsksForTheMonikerAndWritesBothFiles) {
  struct Case {
    std::string input;
    std::string moniker;
  };
  // Blanks and tabs around the answer are trimmed, and an answer of blanks alone counts as empty.
  // The third input also shows that a blank first line is final: "second line" is not taken
  // instead.
  for (const Case& c : {Case{"\n", "anonymous"}, Case{"  node-7 \t\n", "node-7"},
                        Case{"   \nsecond line\n", "anonymous"}}) {
    SCOPED_TRACE(c.input);
    auto res = Run(c.input);
    EXPECT_EQ(res.exit_code, 0);
    // The prompt has no line end of its own, so the first "File written" message continues on its
    // line. config.toml is written before genesis.json.
    EXPECT_EQ(res.out, "Type hostname: File written to " + root_ + "/config.toml.\n" +
                           "File written to " + root_ + "/genesis.json.\n" +
                           // The first-run file sets "debug", not the default "info".
                           ExpectedStore(root_, c.moniker, "debug"));
    EXPECT_EQ(ReadAll(root_ + "/config.toml"),
              ExpectedConfigFile("moniker = \"" + c.moniker + "\""));
    EXPECT_EQ(ReadAll(root_ + "/genesis.json"), std::string(defaultGenesis));
    // Owner-only access is part of the contract, for the directory as well as both files.
    EXPECT_EQ(Mode(root_), 0700u);
    EXPECT_EQ(Mode(root_ + "/config.toml"), 0600u);
    EXPECT_EQ(Mode(root_ + "/genesis.json"), 0600u);
    // With the files still in place, the next round would count as a later run and ask nothing.
    std::filesystem::remove_all(root_);
  }
}

TEST_F(TorvaneTest, InputEndingBeforeALineFeedGivesTheDefaultMoniker) {
  // The input has no line feed, so the partial name is discarded rather than used as the moniker.
  auto res = Run("half a name");
  EXPECT_EQ(res.exit_code, 0);
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(res.out.rfind("Type hostname: ", 0), 0u) << res.out;
  EXPECT_NE(res.out.find("Error reading stdin"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find(ExpectedStore(root_, "anonymous", "debug")), std::string::npos);
  EXPECT_EQ(ReadAll(root_ + "/config.toml"), ExpectedConfigFile("moniker = \"anonymous\""));
}

TEST_F(TorvaneTest, LaterRunsAskNothingAndOverwriteNothing) {
  // Fatal on failure, since the next line dereferences the text of a file that this run has to
  // create.
  ASSERT_EQ(Run("first\n").exit_code, 0);
  // The extra key here and the "{}" genesis below differ from the generated texts, so a rewrite of
  // either file would be noticed.
  std::string config = *ReadAll(root_ + "/config.toml") + "custom = 5\n";
  WriteAll(root_ + "/config.toml", config);
  WriteAll(root_ + "/genesis.json", "{}");

  auto res = Run("second\n");
  EXPECT_EQ(res.exit_code, 0);
  // Comparing the whole output proves that no prompt and no "File written" line came before the
  // store; the moniker is still "first".
  EXPECT_EQ(res.out, ExpectedStore(root_, "first", "debug"));
  EXPECT_EQ(ReadAll(root_ + "/config.toml"), config);
  EXPECT_EQ(ReadAll(root_ + "/genesis.json"), "{}");
}

TEST_F(TorvaneTest, OnlyAMissingGenesisIsWritten) {
  std::filesystem::create_directories(root_);
  WriteAll(root_ + "/config.toml", "moniker = \"kept\"\n");
  auto res = Run("not read\n");
  EXPECT_EQ(res.exit_code, 0);
  // Looks at the first output line alone. A prompt would stand at its start and break the
  // equality.
  EXPECT_EQ(res.out.substr(0, res.out.find('\n') + 1),
            "File written to " + root_ + "/genesis.json.\n");
  EXPECT_EQ(ReadAll(root_ + "/genesis.json"), std::string(defaultGenesis));
  EXPECT_EQ(ReadAll(root_ + "/config.toml"), "moniker = \"kept\"\n");
}

TEST_F(TorvaneTest, BadConfigFilesEndTheProcess) {
  struct Case {
    const char* name;
    std::string config;  // empty: config.toml is a directory
    std::string out_prefix;
  };
  // The two-key case names version first in the file yet expects the chain_id message: the order
  // of the checks decides, not the order of the lines.
  std::vector<Case> cases = {
      {"not TOML", "moniker = \n", "Could not read config: "},
      {"unterminated text", "moniker = \"abc\n", "Could not read config: "},
      {"chain_id", "chain_id = \"other\"\n", "Cannot set 'chain_id' via config.toml\n"},
      {"chain_id before version", "version = \"9\"\nchain_id = \"other\"\n",
       "Cannot set 'chain_id' via config.toml\n"},
      {"version", "version = \"9\"\n", "Cannot set 'version' via config.toml\n"},
      {"unreadable", "", "MustReadFile failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    // With a genesis present, no "File written" line can precede the error message.
    WriteAll(root_ + "/genesis.json", "{}");
    if (c.config.empty()) {
      // A directory exists under the right name but cannot be read as a file, even by a root user
      // whom permission bits would not stop.
      std::filesystem::create_directory(root_ + "/config.toml");
    } else {
      WriteAll(root_ + "/config.toml", c.config);
    }
    auto res = Run("");
    EXPECT_EQ(res.exit_code, 1);
    // Also rules out empty output, for which the next check would hold by accident: find and
    // size() - 1 would both equal npos.
    EXPECT_EQ(res.out.rfind(c.out_prefix, 0), 0u) << res.out;
    // One message line, and nothing after it.
    EXPECT_EQ(res.out.find('\n'), res.out.size() - 1) << res.out;
  }
}

TEST_F(TorvaneTest, DefaultsCompleteTheFile) {
  struct Case {
    std::string root_suffix;
    std::string config;
    std::string want;
  };
  // R stands for root_ in the expected text. seeds has no default, so it stays unset when left out
  // but counts as set when the file makes it empty. The default log_level is "info", unlike the
  // "debug" of a generated file.
  std::vector<Case> cases = {
      // Keys the file leaves out get their defaults; file defaults are plain concatenations,
      // so a root given with a trailing "/" keeps it.
      {"/", "moniker = \"m\"\n",
       "chain_id=\"torvane_testnet_5\"\nversion=\"0.3.0\"\ngenesis_file=\"R//genesis.json\"\n"
       "moniker=\"m\"\nnode_laddr=\"0.0.0.0:46656\"\nseeds unset\nfast_sync=true\n"
       "addrbook_file=\"R//addrbook.json\"\npriv_validator_file=\"R//priv_validator.json\"\n"
       "db_backend=\"leveldb\"\ndb_dir=\"R//data\"\nlog_level=\"info\"\n"
       "rpc_laddr=\"0.0.0.0:46657\"\n"},
      // Values from the file win over the defaults, also false and empty ones.
      {"",
       "fast_sync = false\nmoniker = \"\"\ndb_backend = \"memdb\"\nseeds = \"\"\n"
       "db_dir = \"/elsewhere\"\nlog_level = \"warn\"\n",
       "chain_id=\"torvane_testnet_5\"\nversion=\"0.3.0\"\ngenesis_file=\"R/genesis.json\"\n"
       "moniker=\"\"\nnode_laddr=\"0.0.0.0:46656\"\nseeds=\"\"\nfast_sync=false\n"
       "addrbook_file=\"R/addrbook.json\"\npriv_validator_file=\"R/priv_validator.json\"\n"
       "db_backend=\"memdb\"\ndb_dir=\"/elsewhere\"\nlog_level=\"warn\"\n"
       "rpc_laddr=\"0.0.0.0:46657\"\n"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    WriteAll(root_ + "/config.toml", c.config);
    WriteAll(root_ + "/genesis.json", "{}");
    std::string want = c.want;
    // Matches the opening quote too but replaces only the R after it, so "R//data" becomes root_
    // followed by "//data". The loop ends because a replaced path no longer matches, provided
    // root_ does not itself begin with "R/".
    for (size_t p; (p = want.find("\"R/")) != std::string::npos;) want.replace(p + 1, 1, root_);
    EXPECT_EQ(Describe(*GetConfig(root_ + c.root_suffix)), want);
  }
}

TEST_F(TorvaneTest, OtherKeysKeepTheTypesOfTheFile) {
  std::filesystem::create_directories(root_);
  WriteAll(root_ + "/genesis.json", "{}");
  WriteAll(root_ + "/config.toml",
           "count = 5\nratio = 0.25\nlist = [\"a\", \"b\"]\nmixed = [1, \"x\"]\n"
           "when = 1979-05-27T07:32:00-08:00\n[section]\nkey = \"v\"\n");
  auto c = GetConfig(root_);
  EXPECT_EQ(c->GetInt("count"), 5);
  EXPECT_EQ(c->GetFloat64("ratio"), 0.25);
  EXPECT_EQ(c->GetStringSlice("list"), (StringSlice{"a", "b"}));
  // A list of mixed types arrives as a vector of std::any, while the list of strings above is a
  // StringSlice.
  EXPECT_EQ(std::any_cast<std::vector<std::any>>(c->Get("mixed")).size(), 2u);
  common::Time when = c->GetTime("when");
  EXPECT_EQ(when.sec, 296667120);  // 1979-05-27 15:32:00 UTC
  // The offset is kept beside the UTC seconds: 07:32 at -08:00 is 15:32 UTC, with -28800 stored.
  EXPECT_EQ(when.offset, -8 * 3600);
  EXPECT_EQ(std::any_cast<std::string>(c->GetStringMap("section").at("key")), "v");
}

TEST_F(TorvaneTest, AnyMonikerReadsBackAsTyped) {
  struct Case {
    std::string typed;
    std::string line;  // in config.toml
    std::string read;  // from the store
  };
  // read differs from typed only for the invalid byte, which comes back as U+FFFD. Some literals
  // are split because a hex escape takes in every hex digit that follows: "\x07de" would not end
  // after 07.
  std::vector<Case> cases = {
      {"plain", "moniker = \"plain\"", "plain"},
      {"my \"node\"", "moniker = \"my \\\"node\\\"\"", "my \"node\""},
      {"C:\\nodes\\one", "moniker = \"C:\\\\nodes\\\\one\"", "C:\\nodes\\one"},
      {"a\tb", "moniker = \"a\\tb\"", "a\tb"},
      {"bell\x07"
       "del\x7f",
       "moniker = \"bell\\u0007del\\u007F\"",
       "bell\x07"
       "del\x7f"},
      {"\"\nchain_id = \"evil", "moniker = \"\\\"\\nchain_id = \\\"evil\"",
       "\"\nchain_id = \"evil"},
      {"n\xc3\xb8"
       "de",
       "moniker = \"n\xc3\xb8"
       "de\"",
       "n\xc3\xb8"
       "de"},
      {"bad\xff", "moniker = \"bad\xef\xbf\xbd\"", "bad\xef\xbf\xbd"},
      {"__MONIKER__", "moniker = \"__MONIKER__\"", "__MONIKER__"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    // Called directly instead of through the prompt, so that texts holding a line feed, which a
    // one-line answer cannot contain, are covered too.
    std::string text = defaultConfig(c.typed);
    EXPECT_EQ(text, ExpectedConfigFile(c.line));
    WriteAll(root_ + "/config.toml", text);
    WriteAll(root_ + "/genesis.json", "{}");
    auto cfg = GetConfig(root_);
    EXPECT_EQ(cfg->GetString("moniker"), c.read);
    // Unescaped, the typed quote and line feed would close the moniker and begin a separate
    // chain_id line; escaped, they remain part of the value.
    EXPECT_FALSE(cfg->IsSet("chain_id") && cfg->GetString("chain_id") == "evil");
  }
}

TEST(GenesisTest, DefaultDocument) {
  std::string text(defaultGenesis);
  // ordered_json keeps the keys as the file has them. The plain json type sorts them, putting
  // "accounts" before "chain_id", and dump would not reproduce the text.
  auto doc = nlohmann::ordered_json::parse(text);
  // Four spaces per level, keys in their order, no line end after the closing brace.
  EXPECT_EQ(doc.dump(4), text);
  ASSERT_EQ(text.back(), '}');
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"chain_id", "accounts", "validators"}));
  EXPECT_EQ(doc["chain_id"], "torvane_testnet_5");

  // Accepts upper-case digits only and an exact length: 40 digits are 20 bytes, 64 are 32.
  auto isHex = [](const std::string& s, size_t n) {
    return s.size() == n && s.find_first_not_of("0123456789ABCDEF") == std::string::npos;
  };
  const auto& accounts = doc["accounts"];
  ASSERT_EQ(accounts.size(), 4u);
  std::vector<int64_t> amounts;
  for (const auto& a : accounts) {
    EXPECT_EQ(a.size(), 2u);
    EXPECT_TRUE(isHex(a["address"], 40));
    amounts.push_back(a["amount"]);
  }
  EXPECT_EQ(amounts,
            (std::vector<int64_t>{690000000000, 565000000000, 525000000000, 110000000000}));
  EXPECT_EQ(accounts[1]["address"], std::string(38, '0') + "02");
  EXPECT_EQ(accounts[3]["address"], std::string(38, '0') + "04");

  const auto& validators = doc["validators"];
  ASSERT_EQ(validators.size(), 6u);
  std::set<std::string> pubkeys;
  for (size_t i = 0; i < validators.size(); ++i) {
    const auto& v = validators[i];
    ASSERT_EQ(v["pub_key"].size(), 2u);
    EXPECT_EQ(v["pub_key"][0], 1);
    EXPECT_TRUE(isHex(v["pub_key"][1], 64));
    pubkeys.insert(v["pub_key"][1]);
    EXPECT_EQ(v["amount"], 5000000000);
    // Fatal, because indexing element 0 below is undefined on an empty const array.
    ASSERT_EQ(v["unbond_to"].size(), 1u);
    EXPECT_EQ(v["unbond_to"][0]["amount"], 5000000000);
    std::string to = v["unbond_to"][0]["address"];
    EXPECT_TRUE(isHex(to, 40));
    // The first five validators share one unbond address; the sixth uses that of the third
    // account, as checked after the loop.
    if (i < 5) {
      EXPECT_EQ(to, validators[0]["unbond_to"][0]["address"]);
    }
  }
  // The set drops duplicates, so six entries mean that no public key is repeated.
  EXPECT_EQ(pubkeys.size(), 6u);
  EXPECT_EQ(validators[5]["unbond_to"][0]["address"], accounts[2]["address"]);
  EXPECT_NE(validators[0]["unbond_to"][0]["address"], accounts[2]["address"]);
}

TEST(RootTest, RootDirectoryResolution) {
  struct Env {
    const char* name;
    std::optional<std::string> saved;
  };
  // setenv changes the whole test process, so both variables are saved and put back at the end.
  // The optional tells an unset variable from an empty one.
  Env env[] = {{"TVROOT", {}}, {"HOME", {}}};
  for (auto& e : env) {
    if (const char* v = std::getenv(e.name)) e.saved = v;
  }
  struct Case {
    std::string arg;
    std::optional<std::string> tvroot;
    std::string home;
    std::string want;
  };
  // The argument wins, then a non-empty TVROOT, then .torvane under HOME. An empty TVROOT behaves
  // like an unset one.
  std::vector<Case> cases = {
      {"/srv/node", "/ignored", "/home/op", "/srv/node"},
      {"", "/var/tv", "/home/op", "/var/tv"},
      {"", "", "/home/op", "/home/op/.torvane"},
      {"", std::nullopt, "/home/op", "/home/op/.torvane"},
  };
  for (const Case& c : cases) {
    if (c.tvroot) {
      setenv("TVROOT", c.tvroot->c_str(), 1);
    } else {
      unsetenv("TVROOT");
    }
    setenv("HOME", c.home.c_str(), 1);
    // Not fatal, so a failing case still reaches the loop that restores the environment.
    EXPECT_EQ(getTVRoot(c.arg), c.want);
  }
  for (auto& e : env) {
    if (e.saved) {
      setenv(e.name, e.saved->c_str(), 1);
    } else {
      unsetenv(e.name);
    }
  }
}

}  // namespace
}  // namespace config::torvane
