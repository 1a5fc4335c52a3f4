/*
 * Checks which records reach which handler, and the exact text they leave there. The LoggerTest
 * cases mostly log into a Capture, installed either on a child logger or on the root through
 * RootSwap, and compare its lines; others read back a real stream or file. The ModuleTest cases
 * call Init once and then drive the level through an applied configuration. The root handler is
 * shared by the whole process, so tests that replace it put a usable one back, and those that may
 * end the process or drop the stored configuration run in a child.
 */
#include "engine/logger/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/common/temp_dir.h"
#include "engine/config/config.h"
#include "engine/logger/subprocess_test_util.h"

namespace logger {
namespace {

// Keeps each record as "lvl msg k=v k=v" (pairs in logfmt).
class Capture : public Handler {
 public:
  void Log(const Record& r) override {
    // The record's views are valid only during this call, so the line is built as an owned string.
    std::string s(LvlString(r.lvl));
    s += ' ';
    s += r.msg;
    for (auto span : {r.ctx, r.call}) {
      for (const Field& f : span) {
        s += ' ';
        s += f.key;
        s += '=';
        AppendLogfmtValue(f.value, s);
      }
    }
    // Formatting works on locals, so only the append needs the lock.
    std::scoped_lock lock(mu_);
    lines_.push_back(std::move(s));
  }
  std::vector<std::string> Lines() {
    std::scoped_lock lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Swaps the root handler for the duration of a test.
class RootSwap {
 public:
  // saved_ is initialised before the body runs, so it holds the handler from before the swap.
  explicit RootSwap(HandlerPtr h) : saved_(CurrentRootHandler()) { Root().SetHandler(h); }
  ~RootSwap() { Root().SetHandler(saved_); }

 private:
  HandlerPtr saved_;
};

// One record per level, from most to least severe, so a filter at Warn should leave exactly the
// first three.
void LogAllLevels(const Logger& l) {
  l.Crit("c");
  l.Error("e");
  l.Warn("w");
  l.Info("i");
  l.Debug("d");
}

TEST(LoggerTest, LevelFilterPassesItsLevelAndMoreSevere) {
  struct Case {
    Lvl lvl;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {Lvl::Crit, {"crit c"}},
      {Lvl::Error, {"crit c", "eror e"}},
      {Lvl::Warn, {"crit c", "eror e", "warn w"}},
      {Lvl::Info, {"crit c", "eror e", "warn w", "info i"}},
      {Lvl::Debug, {"crit c", "eror e", "warn w", "info i", "dbug d"}},
  };
  for (const Case& c : cases) {
    auto cap = std::make_shared<Capture>();
    // A new child for each case takes the handler, which leaves the root's own untouched.
    Logger l = Root().New();
    l.SetHandler(LvlFilterHandler(c.lvl, cap));
    LogAllLevels(l);
    EXPECT_EQ(cap->Lines(), c.want) << LvlString(c.lvl);
  }
}

TEST(LoggerTest, ChildrenFollowTheRootHandlerOfTheMomentUnlessTheyHaveTheirOwn) {
  auto a = std::make_shared<Capture>();
  auto b = std::make_shared<Capture>();
  auto own = std::make_shared<Capture>();
  RootSwap swap(a);
  Logger p2p = New("module", "p2p");
  Logger peer = p2p.New("peer", "10.0.0.1:46656");
  Logger mine = New("module", "vm");
  mine.SetHandler(own);
  // Has no handler itself, so it follows mine first and reaches the root only when mine has none.
  Logger mineChild = mine.New("frame", 1);

  p2p.Info("one");
  peer.Info("two");
  mine.Info("three");
  // No logger is rebuilt after this swap; the handler is looked up at each call, so "four" lands
  // in b.
  Root().SetHandler(b);
  p2p.Info("four", "n", 4);
  mineChild.Info("five");
  mine.SetHandler(nullptr);  // back to following the root
  mineChild.Info("six");

  EXPECT_EQ(a->Lines(), (std::vector<std::string>{"info one module=p2p",
                                                  "info two module=p2p peer=10.0.0.1:46656"}));
  EXPECT_EQ(b->Lines(),
            (std::vector<std::string>{"info four module=p2p n=4", "info six module=vm frame=1"}));
  EXPECT_EQ(own->Lines(),
            (std::vector<std::string>{"info three module=vm", "info five module=vm frame=1"}));
}

// The cap wraps the handler the root holds when NewCapped runs. Replacing the root's handler
// afterwards, even with a more permissive one, must neither redirect the logger nor lift its cap.
TEST(LoggerTest, CappedLoggerKeepsTheRootHandlerOfItsCreation) {
  auto first = std::make_shared<Capture>();
  auto later = std::make_shared<Capture>();
  RootSwap swap(first);
  Logger binary = NewCapped(Lvl::Warn, "module", "binary");
  Root().SetHandler(LvlFilterHandler(Lvl::Debug, later));
  LogAllLevels(binary);
  EXPECT_EQ(first->Lines(),
            (std::vector<std::string>{"crit c module=binary", "eror e module=binary",
                                      "warn w module=binary"}));
  EXPECT_TRUE(later->Lines().empty());
}

TEST(LoggerTest, ContextPairsOutliveTheirArguments) {
  auto cap = std::make_shared<Capture>();
  RootSwap swap(cap);
  struct Named {
    std::string name;
    std::string String() const { return "named " + name; }
  };
  Logger l;
  {
    std::string peer = "peer-" + std::to_string(42);
    common::Bytes key = {0xAB, 0xCD};
    Named n{"x"};
    // Covers the kinds of value whose storage differs: text, bytes, an object with String(), and
    // an error, plus a key that is a temporary. All of them are destroyed before the record is
    // logged, so the line can only come from the node's copies.
    l = New("peer", peer, "key", key, "who", n, std::string("k") + "ey2", common::Error("boom"));
  }
  l.Info("m");
  EXPECT_EQ(cap->Lines(),
            (std::vector<std::string>{"info m peer=peer-42 key=ABCD who=\"named x\" key2=boom"}));
}

TEST(LoggerTest, FilteredRecordsAreNotFormatted) {
  struct Counting {
    int* calls;
    std::string String() const {
      ++*calls;
      return "v";
    }
  };
  int calls = 0;
  auto cap = std::make_shared<Capture>();
  RootSwap swap(LvlFilterHandler(Lvl::Info, cap));
  Logger l = New("module", "test");
  // Enabled is false for Debug under an Info filter, so Log returns before it builds the fields
  // and String() is not called.
  l.Debug("dropped", "v", Counting{&calls});
  EXPECT_EQ(calls, 0);
  l.Info("kept", "v", Counting{&calls});
  // Capture formats the value once, which makes the single expected call.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cap->Lines(), (std::vector<std::string>{"info kept module=test v=v"}));
}

TEST(LoggerTest, LinesFromManyThreadsNeverInterleave) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  Logger l = New("module", "test");
  l.SetHandler(StreamHandler(f, TerminalFormat()));
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      // Length and letter both identify the thread: thread 0 writes 100 times 'a', thread 7 writes
      // 100 + 7 * 37 = 359 times 'h'. A line with a foreign piece in it then fails the comparison
      // below.
      std::string payload(100 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) l.Info("Line", "thread", t, "i", i, "payload", payload);
    });
  }
  for (auto& t : ts) t.join();
  std::fflush(f);
  // Back to the start, since the writers left the position at the end.
  std::rewind(f);
  std::string all;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  std::fclose(f);
  std::regex line_re(
      "\x1b\\[32mINFO\x1b\\[0m\\[\\d\\d-\\d\\d\\|\\d\\d:\\d\\d:\\d\\d\\] Line +\x1b\\[32mmodule"
      "\x1b\\[0m=test \x1b\\[32mthread\x1b\\[0m=(\\d) \x1b\\[32mi\x1b\\[0m=\\d+ "
      "\x1b\\[32mpayload\x1b\\[0m=([a-h]+)");
  std::istringstream in(all);
  std::string line;
  std::vector<int> per_thread(kThreads);
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line.substr(0, 200);
    int t = std::stoi(m[1]);
    // The pattern accepts a mix of letters a to h; this is the check that the payload is whole and
    // belongs to the thread named in the line.
    EXPECT_EQ(m[2].str(), std::string(100 + t * 37, static_cast<char>('a' + t)));
    ++per_thread[t];
  }
  // Finds lost lines, which the per-line checks cannot notice.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_thread[t], kLines);
}

TEST(LoggerTest, FileHandlerAppendsLogfmtLinesToAnOwnerOnlyFile) {
  common::TempDir tmp("kelvodb-logger-test");
  const std::string& dir = tmp.Path();
  std::string path = tmp.Join("node.log");
  common::Error err;
  // The second round opens the file again, so finding both lines afterwards shows that opening
  // appends and does not truncate.
  for (int round = 0; round < 2; ++round) {
    HandlerPtr h = FileHandler(path, LogfmtFormat(), err);
    ASSERT_TRUE(err.IsNil()) << err.Message();
    Logger l = New("module", "rpc");
    l.SetHandler(h);
    l.Warn("Round", "n", round);
    // Detaches the handler but does not close the file, as installed handlers are retained. The
    // line is readable anyway, because the handler writes straight to the descriptor without
    // buffering.
    l.SetHandler(nullptr);
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string l1, l2, rest;
  std::getline(in, l1);
  std::getline(in, l2);
  // Exactly two lines: a third would mean a record was written twice.
  EXPECT_FALSE(std::getline(in, rest));
  std::regex re(
      "t=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d{4} lvl=warn msg=Round "
      "module=rpc n=(\\d)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(l1, m, re)) << l1;
  EXPECT_EQ(m[1].str(), "0");
  ASSERT_TRUE(std::regex_match(l2, m, re)) << l2;
  EXPECT_EQ(m[1].str(), "1");

  // Opening a directory for writing fails, which gives the null handler and the error without
  // relying on permissions.
  HandlerPtr none = FileHandler(dir, LogfmtFormat(), err);  // a directory
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(err.IsNil());
}

TEST(LoggerTest, LevelNames) {
  struct Case {
    const char* text;
    Lvl lvl;
  };
  for (const Case& c : {Case{"crit", Lvl::Crit}, Case{"error", Lvl::Error},
                        Case{"eror", Lvl::Error}, Case{"warn", Lvl::Warn}, Case{"info", Lvl::Info},
                        Case{"debug", Lvl::Debug}, Case{"dbug", Lvl::Debug}}) {
    Lvl got = Lvl::Crit;
    EXPECT_TRUE(LvlFromString(c.text, got).IsNil()) << c.text;
    EXPECT_EQ(got, c.lvl) << c.text;
  }
  // Names must match exactly: no other case, no longer form, no empty text and no surrounding
  // space.
  for (const char* bad : {"Debug", "INFO", "warning", "", " info"}) {
    // Left unset because a failed lookup does not write it, and only the error is compared.
    Lvl got;
    EXPECT_EQ(LvlFromString(bad, got), common::Error(std::string("Unknown level: ") + bad));
  }
}

// The module set-up writes to standard output, as the process does.
class ModuleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Formats show local time, so the zone is pinned; tzset makes the C library take up the new
    // value.
    setenv("TZ", "UTC", 1);
    tzset();
    Init();
  }
  // Drops the level filter a test may have left on the root, so the next test starts unfiltered.
  void TearDown() override { Root().SetHandler(StreamHandler(stdout, TerminalFormat())); }

  // Goes through the hook Init registered, so the level changes the way it does in the running
  // process.
  static void Apply(const std::string& level) {
    auto c = std::make_shared<config::MapConfig>();
    c->Set("log_level", level);
    config::ApplyConfig(c);
  }
};

TEST_F(ModuleTest, LogLevelSettingGovernsEveryModuleLogger) {
  struct Case {
    const char* level;
    std::vector<std::string> shown;
  };
  // Ends with the strictest level after the loosest, so the setting is shown to tighten as well as
  // loosen.
  std::vector<Case> cases = {
      {"warn", {"CRIT", "EROR", "WARN"}},
      {"info", {"CRIT", "EROR", "WARN", "INFO"}},
      {"dbug", {"CRIT", "EROR", "WARN", "INFO", "DBUG"}},
      {"crit", {"CRIT"}},
  };
  // Made before any configuration is applied, as module loggers are.
  Logger early = New("module", "state");
  for (const Case& c : cases) {
    Apply(c.level);
    std::string out = testing::CaptureStdout([&] { LogAllLevels(early); });
    std::vector<std::string> shown;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      ASSERT_GE(line.size(), 9u);
      EXPECT_NE(line.find("module\x1b[0m=state"), std::string::npos) << line;
      // Skips the colour sequence, five characters such as ESC[32m, and takes the four-letter
      // level name after it. The size check above covers these 5 + 4 = 9 characters.
      shown.push_back(line.substr(5, 4));
    }
    EXPECT_EQ(shown, c.shown) << c.level;
  }
}

TEST_F(ModuleTest, WithoutConfigurationTheLevelIsDebug) {
  auto res = testing::RunInChild("", [] {
    // Done in the child, so the configuration stored in the test process is kept.
    internal::ForgetConfigForTest();
    Reset();
    New("module", "p2p").Debug("Dialing", "addr", "127.0.0.1:46656");
  });
  EXPECT_EQ(res.exit_code, 0);
  // "Dialing" and its 34 spaces fill 41 characters, as do the 19 of "Error reading stdin" and its
  // 22 spaces in the prompt test.
  std::regex re(
      "\x1b\\[36mDBUG\x1b\\[0m\\[\\d\\d-\\d\\d\\|\\d\\d:\\d\\d:\\d\\d\\] Dialing {34}"
      "\x1b\\[36mmodule\x1b\\[0m=p2p \x1b\\[36maddr\x1b\\[0m=127.0.0.1:46656\n");
  EXPECT_TRUE(std::regex_match(res.out, re)) << res.out;
}

TEST_F(ModuleTest, InvalidLogLevelEndsTheProcess) {
  struct Case {
    const char* level;
    const char* out;
  };
  for (const Case& c : {Case{"Debug", "Invalid log level Debug: Unknown level: Debug\n"},
                        Case{"verbose", "Invalid log level verbose: Unknown level: verbose\n"}}) {
    auto res = testing::RunInChild("", [&] {
      // The hook calls Reset, and getLevel ends the process there, so the line printed next must
      // be missing from the output.
      Apply(c.level);
      std::printf("still running\n");
    });
    EXPECT_EQ(res.exit_code, 1) << c.level;
    EXPECT_EQ(res.out, c.out);
  }
}

TEST_F(ModuleTest, PromptWarningGoesToTheConfigLogger) {
  // The input stops without a newline, so Prompt reports EOF and gives the default, not the
  // partial text. The warning follows the prompt on the same line, and level "info" lets it
  // through.
  auto res = testing::RunInChild("no line end", [] {
    Apply("info");
    std::string got = config::Prompt("Type hostname: ", "anonymous");
    std::printf("answer=%s\n", got.c_str());
  });
  EXPECT_EQ(res.exit_code, 0);
  std::regex re(
      "Type hostname: \x1b\\[33mWARN\x1b\\[0m\\[[^\\]]+\\] Error reading stdin {22}"
      "\x1b\\[33mmodule\x1b\\[0m=config \x1b\\[33merr\x1b\\[0m=EOF\nanswer=anonymous\n");
  EXPECT_TRUE(std::regex_match(res.out, re)) << res.out;
}

}  // namespace
}  // namespace logger
