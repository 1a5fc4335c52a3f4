#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/common/bytes.h"
#include "engine/common/cmap.h"
#include "engine/common/heap.h"
#include "engine/common/io.h"
#include "engine/common/os.h"
#include "engine/common/temp_dir.h"
#include "engine/common/time.h"
#include "engine/common/word256.h"

namespace common {
namespace {

struct Prio {
  int p;
  bool Less(const Prio& o) const { return p < o.p; }
};

TEST(Heap, TieBreakingIsFixed) {
  Heap<std::string, Prio> h;
  h.Push("A", {1});
  h.Push("B", {1});
  h.Push("C", {1});
  // The first pop swaps C to the root; C then stays above its equal child B.
  EXPECT_EQ(h.Pop(), "A");
  EXPECT_EQ(h.Pop(), "C");
  EXPECT_EQ(h.Pop(), "B");
  EXPECT_EQ(h.Len(), 0);
  EXPECT_FALSE(h.Peek().has_value());

  h.Push("only", {5});
  h.Update("new", {7});
  EXPECT_EQ(h.Peek().value(), "new");
}

TEST(Heap, EqualChildrenAndParentsFollowTheSiftRules) {
  // Pushes a:2 b:1 c:1 d:1 e:2. Worked by hand from the sift rules: the list becomes
  // [b d c a e]; the first pop sinks e to the right of two equal children (c), and so on.
  Heap<char, Prio> h;
  const int prios[] = {2, 1, 1, 1, 2};
  for (int i = 0; i < 5; ++i) h.Push(static_cast<char>('a' + i), {prios[i]});
  std::string order;
  while (h.Len() > 0) order.push_back(h.Pop());
  EXPECT_EQ(order, "bcdea");
}

TEST(Word256, ConversionsAndOrder) {
  EXPECT_LT(Uint64ToWord256(1).Compare(One256), 0);
  EXPECT_EQ(One256[0], 1);
  EXPECT_EQ(Zero256.Compare(Zero256), 0);
  EXPECT_NE(Uint64ToWord256(1).Compare(Zero256), 0);
  uint64_t x = 0x0102030405060708ull;
  Bytes post = Uint64ToWord256(x).Postfix(8);
  EXPECT_EQ(GetUint64BE(post.data()), x);
  EXPECT_EQ(Uint64FromWord256(Uint64ToWord256(x)), x);
  EXPECT_TRUE(Uint64ToWord256(x).Prefix(0).empty());
  EXPECT_TRUE(Uint64ToWord256(x).Postfix(0).empty());
  EXPECT_EQ(LeftPadWord256(Bytes{0xAB})[31], 0xAB);
  EXPECT_EQ(RightPadWord256(Bytes{0xAB})[0], 0xAB);

  Tuple256Slice s{{Uint64ToWord256(2), Uint64ToWord256(0)},
                  {Uint64ToWord256(1), Uint64ToWord256(9)}};
  SortTuple256Slice(s);
  EXPECT_EQ(Uint64FromWord256(s[0].First), 1u);
}

TEST(CivilDate, DaysAndDatesConvertBothWays) {
  struct Case {
    int64_t y;
    unsigned m, d;
    int64_t days;
  } cases[] = {
      {1, 1, 1, -719162},  {1969, 12, 31, -1},   {1970, 1, 1, 0},     {2000, 2, 29, 11016},
      {2000, 3, 1, 11017}, {2024, 2, 29, 19782}, {2100, 3, 1, 47541}, {9999, 12, 31, 2932896},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(DaysFromCivil(c.y, c.m, c.d), c.days);
    CivilDate date = CivilFromDays(c.days);
    EXPECT_EQ(date.year, c.y);
    EXPECT_EQ(date.month, c.m);
    EXPECT_EQ(date.day, c.d);
  }
  // Every day of four centuries around the epoch, leap rules included, comes back unchanged
  // and follows the day before it.
  CivilDate prev = CivilFromDays(-73049);
  for (int64_t day = -73048; day <= 73048; ++day) {
    CivilDate date = CivilFromDays(day);
    ASSERT_EQ(DaysFromCivil(date.year, date.month, date.day), day);
    if (date.day != 1) {
      ASSERT_EQ(date.day, prev.day + 1) << day;
      ASSERT_EQ(date.month, prev.month) << day;
    }
    prev = date;
  }
}

TEST(CMap, Basics) {
  CMap<std::shared_ptr<int>> m;
  EXPECT_TRUE(m.Values().empty());
  EXPECT_EQ(m.Get("x"), nullptr);
  std::thread t([&] {
    for (int i = 0; i < 1000; ++i) m.Set(std::to_string(i), std::make_shared<int>(i));
  });
  for (int i = 0; i < 1000; ++i) m.Has(std::to_string(i));
  t.join();
  EXPECT_EQ(m.Size(), 1000u);
  m.Delete("5");
  m.Delete("absent");
  EXPECT_FALSE(m.Has("5"));
  EXPECT_EQ(*m.Get("6"), 6);
  m.Clear();
  EXPECT_EQ(m.Size(), 0u);
}

TEST(PrefixedReader, ReplaysPrefixAlone) {
  Bytes inner = {1, 2, 3};
  BytesReader r(inner);
  PrefixedReader p(Bytes{9}, r);
  uint8_t buf[100];
  Error err;
  EXPECT_EQ(p.Read(buf, 100, err), 1u);
  EXPECT_EQ(buf[0], 9);
  EXPECT_EQ(p.Read(buf, 100, err), 3u);
  EXPECT_EQ(buf[0], 1);
}

class Files : public ::testing::Test {
 protected:
  void TearDown() override { ::chmod(dir_.c_str(), 0700); }
  TempDir tmp_{"kelvodb-common"};
  std::string dir_ = tmp_.Path();
};

std::string Slurp(const std::string& p) {
  Bytes b;
  EXPECT_FALSE(ReadFile(p, b));
  return std::string(b.begin(), b.end());
}

int Mode(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(Files, WriteFileAtomicKeepsBackupAndOwnerOnlyModes) {
  std::string p = dir_ + "/f.json";
  ASSERT_FALSE(WriteFileAtomic(p, ToBytes("one")));
  EXPECT_EQ(Slurp(p), "one");
  EXPECT_FALSE(FileExists(p + ".bak"));
  EXPECT_FALSE(FileExists(p + ".new"));
  // A looser pre-existing side file must not hand its mode to the target.
  ASSERT_FALSE(WriteFile(p + ".new", ToBytes("stale")));
  ::chmod((p + ".new").c_str(), 0666);
  ASSERT_FALSE(WriteFileAtomic(p, ToBytes("two")));
  EXPECT_EQ(Slurp(p), "two");
  EXPECT_EQ(Slurp(p + ".bak"), "one");
  EXPECT_EQ(Mode(p), 0600);
  EXPECT_EQ(Mode(p + ".bak"), 0600);
}

TEST_F(Files, WriteFileAtomicReplacesTheBackupWhole) {
  std::string p = dir_ + "/f.json";
  ASSERT_FALSE(WriteFileAtomic(p, ToBytes("one")));
  ASSERT_FALSE(WriteFileAtomic(p, ToBytes("two")));
  // A second name for the backup shows whether it is rewritten in place (where a crash
  // could leave it empty) or replaced by a complete new file.
  std::string held = dir_ + "/held";
  ASSERT_EQ(::link((p + ".bak").c_str(), held.c_str()), 0);
  ASSERT_FALSE(WriteFileAtomic(p, ToBytes("three")));
  EXPECT_EQ(Slurp(p), "three");
  EXPECT_EQ(Slurp(p + ".bak"), "two");
  EXPECT_EQ(Slurp(held), "one");
  EXPECT_FALSE(FileExists(p + ".bak.new"));
  EXPECT_FALSE(FileExists(p + ".new"));

  // When the backup cannot be installed, nothing is replaced.
  ASSERT_TRUE(std::filesystem::create_directory(p + ".bak.new"));
  Error err = WriteFileAtomic(p, ToBytes("four"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("Could not write file " + p + ".bak. ", 0), 0u) << err.Message();
  EXPECT_EQ(Slurp(p), "three");
  EXPECT_EQ(Slurp(p + ".bak"), "two");
}

TEST_F(Files, WriteFileAtomicReportsTheSideFileItCouldNotWrite) {
  // A parent that is a regular file refuses every create, also for root.
  std::string parent = dir_ + "/plain";
  ASSERT_FALSE(WriteFile(parent, ToBytes("x")));
  std::string p = parent + "/f";
  Error err = WriteFileAtomic(p, ToBytes("new"));
  ASSERT_TRUE(err);
  // The path's status is "not a directory", not "missing", so the old content is read first.
  EXPECT_EQ(err.Message().rfind("Could not read file " + p + ". ", 0), 0u) << err.Message();
  EXPECT_EQ(Slurp(parent), "x");
}

TEST_F(Files, WriteFileAtomicInReadOnlyDirReportsTheNewFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  std::string p = dir_ + "/f";
  ::chmod(dir_.c_str(), 0500);
  Error err = WriteFileAtomic(p, ToBytes("new"));
  ::chmod(dir_.c_str(), 0700);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("Could not write file " + p + ".new. ", 0), 0u) << err.Message();
  EXPECT_FALSE(FileExists(p));
}

TEST_F(Files, DirsAndExistence) {
  std::string d = dir_ + "/a/b/c";
  EXPECT_FALSE(EnsureDir(d));
  EXPECT_TRUE(FileExists(d));
  EXPECT_EQ(Mode(d), 0700);
  EXPECT_EQ(Mode(dir_ + "/a"), 0700);
  std::string f = dir_ + "/file";
  ASSERT_FALSE(WriteFile(f, ToBytes("x")));
  EXPECT_FALSE(EnsureDir(f));  // a regular file is left alone
  EXPECT_EQ(Slurp(f), "x");
  // A file where a parent should be: nothing can be created below it, at any depth.
  for (const std::string& under : {f + "/sub", f + "/sub/deeper"}) {
    Error err = EnsureDir(under);
    ASSERT_TRUE(err) << under;
    EXPECT_EQ(err.Message().rfind("Could not create directory " + under + ". ", 0), 0u)
        << err.Message();
  }
  EXPECT_FALSE(FileExists(dir_ + "/missing"));
}

TEST(Random, HexAndGenerator) {
  EXPECT_EQ(CRandHex(7).size(), 6u);
  EXPECT_EQ(CRandHex(0), "");
  EXPECT_EQ(CRandBytes(32).size(), 32u);
  SeedRand(42);
  uint64_t a = RandUint64();
  SeedRand(42);
  EXPECT_EQ(RandUint64(), a);
  for (int i = 0; i < 100; ++i) EXPECT_LT(RandUint64n(3), 3u);
  // The generator is shared by every gossip thread.
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([] {
      for (int i = 0; i < 10000; ++i) RandUint64n(64);
    });
  for (auto& t : ts) t.join();
}

TEST(Exit, PrintsMessageUnchangedAndExitsWithOne) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::fflush(stdout);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], 1);
    Exit("100% done %s");
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t r;
  while ((r = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(out, "100% done %s\n");
}

}  // namespace
}  // namespace common
