#include "engine/config/config.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace config {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { internal::ResetForTest(); }
  void TearDown() override { internal::ResetForTest(); }
};

TEST_F(ConfigTest, HooksRunInOrderAndLateOnesAtOnce) {
  std::vector<std::string> calls;
  OnConfig([&](const ConfigPtr&) { calls.push_back("first"); });
  OnConfig([&](const ConfigPtr&) {
    calls.push_back("second");
    // Registered while the hooks run: not in the running copy, so it runs once, at once.
    static bool once = false;
    if (!once) {
      once = true;
      OnConfig([&](const ConfigPtr&) { calls.push_back("inner"); });
    }
  });
  auto c = std::make_shared<MapConfig>();
  ApplyConfig(c);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "inner"}));
  EXPECT_EQ(GlobalConfig(), c);

  calls.clear();
  OnConfig([&](const ConfigPtr& got) {
    EXPECT_EQ(got, c);
    calls.push_back("late");
  });
  EXPECT_EQ(calls, (std::vector<std::string>{"late"}));
  calls.clear();
  ApplyConfig(c);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "inner", "late"}));
}

TEST_F(ConfigTest, MapConfigValues) {
  MapConfig m;
  m.Set("moniker", std::string("node"));
  m.SetDefault("moniker", std::string("other"));
  m.SetDefault("fast_sync", false);
  m.Set("empty", std::string());
  m.Set("n", int64_t{7});
  m.Set("seeds", StringSlice{"a", "b"});
  EXPECT_EQ(m.GetString("moniker"), "node");
  EXPECT_TRUE(m.IsSet("fast_sync"));
  EXPECT_FALSE(m.GetBool("fast_sync"));
  EXPECT_TRUE(m.IsSet("empty"));
  EXPECT_EQ(m.GetInt("n"), 7);
  EXPECT_EQ(m.GetStringSlice("seeds").size(), 2u);
  // A missing key gives the zero value of the getter's type.
  EXPECT_EQ(m.GetString("absent"), "");
  EXPECT_EQ(m.GetInt("absent"), 0);
  EXPECT_TRUE(m.GetStringSlice("absent").empty());
  EXPECT_FALSE(m.Get("absent").has_value());
  // A value of another type is a start-up error naming the key.
  EXPECT_EXIT(m.GetString("n"), ::testing::ExitedWithCode(1), "");
}

// Runs Prompt in a child whose standard input is `input`; returns what Prompt returned.
std::string PromptWith(const std::string& input) {
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[1]);
    close(out[0]);
    std::string got = Prompt("Type hostname: ", "default");
    std::string line = "\n<<" + got + ">>";
    (void)!write(out[1], line.data(), line.size());
    std::fflush(stdout);
    _exit(0);
  }
  close(in[0]);
  close(out[1]);
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  std::string result;
  char buf[256];
  ssize_t r;
  while ((r = read(out[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<size_t>(r));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  auto a = result.find("<<");
  auto b = result.rfind(">>");
  return a == std::string::npos ? "?" : result.substr(a + 2, b - a - 2);
}

TEST_F(ConfigTest, PromptTrimsAndFallsBack) {
  struct C {
    std::string input, want;
  } cases[] = {
      {"  mynode \n", "mynode"}, {"\n", "default"},
      {"   \t \n", "default"},   {"noline", "default"},  // input ends before a line feed
      {"", "default"},           {"first\nsecond\n", "first"},
  };
  for (const auto& c : cases) EXPECT_EQ(PromptWith(c.input), c.want) << c.input;
}

}  // namespace
}  // namespace config
