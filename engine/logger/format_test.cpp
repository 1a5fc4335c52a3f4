/*
 * Pins the exact bytes of both log line forms and of the value form they share. MakeRecord builds
 * a record at a fixed instant, small helpers render it, and the expected text is spelt out with
 * its colour codes. The process zone is UTC for the whole suite, and the one test that changes it
 * has to set it back. The escaping test also works in reverse: it removes the colour codes the
 * formatter adds and checks that no raw control byte remains.
 */
#include "engine/logger/format.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace logger {
namespace {

const std::string kEsc = "\x1b";

// 2026-03-04 05:06:07 UTC.
constexpr int64_t kT0 = 1772600767;

class FormatTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    // localtime_r need not read TZ again by itself, so tzset must follow each change of the
    // variable.
    tzset();
  }
};

// The record holds spans of the fields, so the arrays from MakeFields must outlive it; the tests
// keep them in locals. The call pairs come before ctx here, though the line shows ctx first.
Record MakeRecord(Lvl lvl, std::string_view msg, std::span<const Field> call = {},
                  std::span<const Field> ctx = {}) {
  Record r;
  r.time.sec = kT0;
  r.time.nsec = 0;
  r.lvl = lvl;
  r.msg = msg;
  r.ctx = ctx;
  r.call = call;
  return r;
}

std::string Terminal(const Record& r) {
  std::string out;
  TerminalFormat()(r, out);
  return out;
}

// This helper hides the type of the same name inside the unnamed namespace, so the type is written
// logger::Value.
std::string Value(const logger::Value& v) {
  std::string out;
  AppendLogfmtValue(v, out);
  return out;
}

TEST_F(FormatTest, InfoWithModulePairIsPaddedToForty) {
  auto ctx = internal::MakeFields("module", "p2p");
  std::string got = Terminal(MakeRecord(Lvl::Info, "Hello", {}, ctx));
  std::string want = kEsc + "[32mINFO" + kEsc + "[0m[03-04|05:06:07] Hello " +
                     std::string(35, ' ') + kEsc + "[32mmodule" + kEsc + "[0m=p2p\n";
  EXPECT_EQ(got, want);
}

TEST_F(FormatTest, EachLevelHasItsNameAndColour) {
  struct Case {
    Lvl lvl;
    const char* shown;
  };
  for (const Case& c :
       {Case{Lvl::Crit, "[35mCRIT"}, Case{Lvl::Error, "[31mEROR"}, Case{Lvl::Warn, "[33mWARN"},
        Case{Lvl::Info, "[32mINFO"}, Case{Lvl::Debug, "[36mDBUG"}}) {
    // Without pairs the message is not padded, but keeps its trailing blank.
    EXPECT_EQ(Terminal(MakeRecord(c.lvl, "m")), kEsc + c.shown + kEsc + "[0m[03-04|05:06:07] m \n");
  }
}

TEST_F(FormatTest, PairsFollowContextThenCallAndLongMessagesAreNotPadded) {
  auto ctx = internal::MakeFields("module", "consensus");
  auto call = internal::MakeFields("height", 12, "round", 0u);
  std::string msg(45, 'x');
  std::string got = Terminal(MakeRecord(Lvl::Warn, msg, call, ctx));
  std::string key = kEsc + "[33m";
  std::string reset = kEsc + "[0m";
  EXPECT_EQ(got, key + "WARN" + reset + "[03-04|05:06:07] " + msg + " " + key + "module" + reset +
                     "=consensus " + key + "height" + reset + "=12 " + key + "round" + reset +
                     "=0\n");
  // A 39-character message gets one blank of padding, one of 40 none.
  auto one = internal::MakeFields("k", 1);
  std::string info = kEsc + "[32mk";
  // The key's colour code directly after the blanks fixes their number: one blank too many would
  // break the match.
  EXPECT_NE(Terminal(MakeRecord(Lvl::Info, std::string(39, 'a'), one))
                .find(std::string(39, 'a') + "  " + info),
            std::string::npos);
  EXPECT_NE(Terminal(MakeRecord(Lvl::Info, std::string(40, 'a'), one))
                .find(std::string(40, 'a') + " " + info),
            std::string::npos);
}

TEST_F(FormatTest, TimeIsLocal) {
  // POSIX TZ counts offsets west of Greenwich as positive, so -05:30 means five and a half hours
  // east, +0530 in the output.
  setenv("TZ", "XST-05:30", 1);
  tzset();
  // Another second than the other tests use, so no per-thread cached conversion applies.
  Record r = MakeRecord(Lvl::Info, "m");
  r.time.sec = kT0 + 3600 * 20;  // 2026-03-05 01:06:07 UTC = 06:36:07 at +05:30
  std::string got = Terminal(r);
  std::string logfmt;
  LogfmtFormat()(r, logfmt);
  // The zone goes back to UTC for later tests. They use kT0, another second than the one now
  // cached, so they convert afresh.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_NE(got.find("[03-05|06:36:07] m \n"), std::string::npos) << got;
  EXPECT_EQ(logfmt, "t=2026-03-05T06:36:07+0530 lvl=info msg=m\n");
}

TEST_F(FormatTest, LogfmtValues) {
  struct Thing {
    std::string String() const { return "thing one"; }
  };
  Thing thing;
  common::Bytes bytes = {0x01, 0xAB};
  common::Time t;
  t.sec = kT0;
  // 05:06:07 minus seven hours is 22:06:07 on the day before; the value's own offset counts here,
  // not the process zone.
  t.offset = -7 * 3600;
  struct Case {
    logger::Value v;
    const char* want;
  };
  // A null char pointer gives nil, but an empty text gives two quotes. The largest uint64_t would
  // print as -1 if it were taken as signed.
  std::vector<Case> cases = {
      {internal::MakeValue("plain"), "plain"},
      {internal::MakeValue("two words"), "\"two words\""},
      {internal::MakeValue("a=b"), "\"a=b\""},
      {internal::MakeValue("say \"hi\""), "\"say \\\"hi\\\"\""},
      {internal::MakeValue("back\\slash"), "\"back\\\\slash\""},
      {internal::MakeValue(""), "\"\""},
      {internal::MakeValue("h\xc3\xa9llo"), "h\xc3\xa9llo"},
      {internal::MakeValue(-5), "-5"},
      {internal::MakeValue(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {internal::MakeValue(1.5), "1.500"},
      {internal::MakeValue(true), "true"},
      {internal::MakeValue(nullptr), "nil"},
      {internal::MakeValue(static_cast<const char*>(nullptr)), "nil"},
      {internal::MakeValue(common::Error()), "nil"},
      {internal::MakeValue(common::Error("EOF")), "EOF"},
      {internal::MakeValue(common::Error("unexpected EOF")), "\"unexpected EOF\""},
      {internal::MakeValue(bytes), "01AB"},
      {internal::MakeValue(t), "2026-03-03T22:06:07-0700"},
      {internal::MakeValue(thing), "\"thing one\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Value(c.v), c.want);
}

// Peer-supplied texts reach the terminal: none of their bytes may start an escape sequence
// or end the line, wherever they appear in the record.
// Byte strings are shown up to kMaxLoggedBytes; the rest is counted, not written.
TEST_F(FormatTest, LongByteStringsAreCut) {
  // One length sits exactly on the limit, where no note may follow, and one is 5 bytes past it;
  // the 1024 bytes shown make 2048 hex digits.
  const common::Bytes exact(kMaxLoggedBytes, 0xAB), over(kMaxLoggedBytes + 5, 0xAB);
  const std::string hex = [] {
    std::string h;
    for (size_t i = 0; i < kMaxLoggedBytes; ++i) h += "AB";
    return h;
  }();
  EXPECT_EQ(Value(internal::MakeValue(common::ByteSpan(exact))), hex);
  EXPECT_EQ(Value(internal::MakeValue(common::ByteSpan(over))), hex + "...(5 bytes left out)");
}

TEST_F(FormatTest, ControlBytesFromOutsideAreEscaped) {
  struct Case {
    std::string in;
    std::string value;  // as a pair's value
  };
  // The CSI literal is split because a hex escape takes in all hex digits that follow: \x9b31
  // would be read as one number.
  std::vector<Case> cases = {
      {"\x1b[2J", "\"\\x1b[2J\""},
      {"a\nb", "\"a\\nb\""},
      {"tab\there\r", "\"tab\\there\\r\""},
      {"bell\x07", "\"bell\\x07\""},
      {"del\x7f", "\"del\\x7f\""},
      {"csi\xc2\x9b"
       "31m",
       "\"csi\\u009b31m\""},  // U+009B, the 8-bit CSI
      {"bad\xff\xfe", "\"bad\\xff\\xfe\""},
      {"cut\xe2\x82", "\"cut\\xe2\\x82\""},    // truncated sequence
      {"over\xc0\xaf", "\"over\\xc0\\xaf\""},  // overlong '/'
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Value(internal::MakeValue(c.in)), c.value) << c.in;
    // The same text serves as message, key and value, since each takes its own path to the line.
    auto call = internal::MakeFields(c.in, c.in);
    std::string line = Terminal(MakeRecord(Lvl::Info, c.in, call));
    // Only the colour sequences may carry ESC; only the end of the line a line feed.
    std::string stripped = line;
    for (const char* seq : {"\x1b[32m", "\x1b[0m"}) {
      for (size_t p; (p = stripped.find(seq)) != std::string::npos;) {
        stripped.erase(p, std::string(seq).size());
      }
    }
    ASSERT_EQ(stripped.back(), '\n');
    // One line feed is taken off the end, so any other one let through from the input fails the
    // loop below.
    stripped.pop_back();
    for (unsigned char ch : stripped) {
      EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << "raw byte " << int(ch) << " in " << line;
    }
    // Bytes from 0x80 up pass the loop above, so the raw C1 character and the invalid byte are
    // looked for separately.
    EXPECT_EQ(stripped.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(stripped.find('\xff'), std::string::npos);
  }
}

TEST_F(FormatTest, PaddingCountsCharactersNotBytes) {
  auto call = internal::MakeFields("k", 1);
  std::string msg = "gr\xc3\xbc\xc3\x9f";  // 4 characters in 6 bytes
  std::string got = Terminal(MakeRecord(Lvl::Info, msg, call));
  // Counting the 6 bytes would give 34 blanks of padding; the 4 characters need 36.
  EXPECT_NE(got.find(msg + " " + std::string(36, ' ') + "\x1b[32mk"), std::string::npos);
}

TEST_F(FormatTest, LogfmtLine) {
  auto ctx = internal::MakeFields("module", "state");
  common::Bytes hash = {0xDE, 0xAD};
  auto call = internal::MakeFields("height", 7, "hash", hash);
  std::string out;
  LogfmtFormat()(MakeRecord(Lvl::Error, "Block failed", call, ctx), out);
  // Logfmt has no padding or colour; the message is quoted for its blank, and context pairs come
  // before call pairs.
  EXPECT_EQ(out,
            "t=2026-03-04T05:06:07+0000 lvl=eror msg=\"Block failed\" module=state height=7 "
            "hash=DEAD\n");
}

}  // namespace
}  // namespace logger
