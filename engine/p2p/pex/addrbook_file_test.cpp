/*
 * Checks the address book's file from both ends: the time functions directly, the rest through
 * whole AddrBook objects. A typical test puts a text on disk or fills a book, lets Stop or Save
 * write the file, and then compares that text or loads it into a second book. FileEntry and
 * BookJSON supply the texts fed in and expected. A file that Start refuses shows up as a
 * common::Panic, which the tests catch to look at its message.
 */
#include "engine/p2p/pex/addrbook_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/common/clock.h"
#include "engine/common/temp_dir.h"
#include "engine/p2p/pex/addrbook_test_util.h"
#include "engine/p2p/switch_test_util.h"

namespace p2p::pex {
namespace {

using namespace std::chrono_literals;
using testing::A;
using testing::BookJSON;
using testing::FileEntry;
using testing::kKey;
using testing::LoadedBook;
using testing::Nth;
using testing::ReadText;
using testing::WriteText;

TEST(AddrBookFile, TimeTexts) {
  auto at = [](int64_t ns, int32_t offset) {
    common::Time t = common::Time::FromUnixNano(ns);
    t.offset = offset;
    return t;
  };
  struct Case {
    common::Time t;
    std::string text;
  };
  // 1433160000 is 12:00:00 UTC on 2015-06-01, so an offset of 7200 shows 14:00 and -19800 shows
  // 06:30. The last case lies one nanosecond before 1970 and needs the day and second rounded
  // down.
  const std::vector<Case> cases = {
      {common::Time(), "0001-01-01T00:00:00Z"},
      {at(1433160000123456789, 7200), "2015-06-01T14:00:00.123456789+02:00"},
      {at(1433160000120000000, 0), "2015-06-01T12:00:00.12Z"},
      {at(1433160000000000000, -19800), "2015-06-01T06:30:00-05:30"},
      {at(1433160000000000001, 0), "2015-06-01T12:00:00.000000001Z"},
      {at(-1, 0), "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.text);
    common::Time back;
    ASSERT_TRUE(ParseRFC3339(c.text, back)) << c.text;
    EXPECT_EQ(back, c.t) << c.text;
    // Compared by itself, so that the right instant read with the wrong zone fails too.
    EXPECT_EQ(back.offset, c.t.offset) << c.text;
  }
  common::Time t;
  // Each text breaks one rule: no T, no zone, month 13, 29 February outside a leap year, hour 24,
  // second 60, a dot without digits, an offset without its colon, text after the zone, and nothing
  // at all.
  for (const std::string bad :
       {"2015-06-01 12:00:00Z", "2015-06-01T12:00:00", "2015-13-01T12:00:00Z",
        "2015-02-29T12:00:00Z", "2015-06-01T24:00:00Z", "2015-06-01T12:00:60Z",
        "2015-06-01T12:00:00.Z", "2015-06-01T12:00:00+0200", "2015-06-01T12:00:00Zx", ""}) {
    EXPECT_FALSE(ParseRFC3339(bad, t)) << bad;
  }
  // Digits past nanoseconds are dropped.
  ASSERT_TRUE(ParseRFC3339("2015-06-01T12:00:00.1234567891Z", t));
  EXPECT_EQ(t.nsec, 123456789);
}

TEST(AddrBookFile, WrittenTextIsTheLayout) {
  common::TempDir dir;
  FileEntry newEntry;
  newEntry.ip = "203.0.113.7";
  newEntry.buckets = {152, 7};
  newEntry.lastAttempt = "2015-06-01T12:00:00.123456789+02:00";
  FileEntry oldEntry;
  oldEntry.ip = "2001:db8:1::7";  // loads as written, though the book would not take it
  oldEntry.type = 2;
  oldEntry.buckets = {3};
  oldEntry.lastAttempt = "2015-06-01T12:00:00.1Z";
  FileEntry bucketless;
  bucketless.ip = "8.8.8.8";
  bucketless.type = 2;
  bucketless.buckets = {};
  const std::string text = BookJSON(kKey, {newEntry, oldEntry, bucketless});

  auto book = LoadedBook(dir, kKey, {newEntry, oldEntry, bucketless});
  // Stop waits for the final save, so the text read next is the one the book wrote.
  book->Stop();
  // The saved text holds the same entries in the same layout; their order is free.
  const std::string saved = ReadText(dir.Join("addrbook.json"));
  // Entries may change places without changing the length, so equal sizes plus finding each
  // entry's text below rule out anything extra or missing.
  EXPECT_EQ(saved.size(), text.size());
  EXPECT_NE(saved.back(), '\n');
  for (const auto& e : {newEntry, oldEntry, bucketless}) {
    const std::string one = BookJSON(kKey, {e});
    // Cuts the single entry out of a one-entry document, from its opening brace to its closing
    // one; the 3 takes in the two tabs and the brace themselves.
    const std::string body =
        one.substr(one.find("\t\t{"), one.rfind("\t\t}") + 3 - one.find("\t\t{"));
    EXPECT_NE(saved.find(body), std::string::npos) << body << "\n---\n" << saved;
  }
  EXPECT_EQ(saved.substr(0, 45), text.substr(0, 45));

  // An empty book writes an empty list.
  auto empty = LoadedBook(dir, "k", {}, "empty.json");
  empty->Stop();
  EXPECT_EQ(ReadText(dir.Join("empty.json")), "{\n\t\"Key\": \"k\",\n\t\"Addrs\": []\n}");
}

TEST(AddrBookFile, SaveThenLoadKeepsEverything) {
  common::TempDir dir;
  const std::string path = dir.Join("addrbook.json");
  auto book = LoadedBook(dir, kKey);
  const NetAddress src = A("198.51.100.1", 1234);
  // Covers plain IPv4, IPv6 and IPv4 written as mapped IPv6, which all have to come back under the
  // same key.
  const std::vector<NetAddress> addrs = {A("203.0.113.7"), A("2600:1:2::3", 80),
                                         A("::ffff:8.8.4.4", 1), Nth(5), Nth(6)};
  for (const auto& a : addrs) book->AddAddress(a, src);
  // Since this is left to chance, the checks below compare with what the first book holds and not
  // with fixed bucket counts.
  book->AddAddress(addrs[0], Nth(900));  // may join a second bucket
  book->MarkAttempt(addrs[1]);
  book->MarkAttempt(addrs[1]);
  // Moves one entry to the old class with a success time, while the two attempts above give
  // another a count of 2, so both classes and both kinds of time pass through the file.
  book->MarkGood(addrs[3]);
  book->Stop();

  auto loaded = NewAddrBook(path);
  loaded->Start();
  EXPECT_EQ(loaded->Key(), kKey);
  EXPECT_EQ(loaded->NumNew(), book->NumNew());
  EXPECT_EQ(loaded->NumOld(), book->NumOld());
  for (const auto& a : addrs) {
    SCOPED_TRACE(a.String());
    auto want = book->Lookup(a);
    auto got = loaded->Lookup(a);
    ASSERT_TRUE(want);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Addr.String(), want->Addr.String());
    // The file holds IPv4 as short text that decodes to 4 bytes; 16 shows that the book widened it
    // on loading.
    EXPECT_EQ(got->Addr.IP.size(), 16u);
    EXPECT_EQ(got->Src.String(), want->Src.String());
    EXPECT_EQ(got->Src.IP.size(), 16u);
    EXPECT_EQ(got->Attempts, want->Attempts);
    EXPECT_EQ(got->LastAttempt, want->LastAttempt);  // to the nanosecond
    EXPECT_EQ(got->LastAttempt.nsec, want->LastAttempt.nsec);
    EXPECT_EQ(got->LastSuccess, want->LastSuccess);
    EXPECT_EQ(got->BucketType, want->BucketType);
    EXPECT_EQ(got->Buckets, want->Buckets);
    // Shows that the buckets themselves were filled again, not just the list kept in the entry.
    for (int64_t b : got->Buckets) EXPECT_GE(loaded->BucketLen(got->BucketType, b), 1u);
  }
  // The same key gives the same buckets to later additions.
  for (int i = 100; i < 110; ++i) {
    EXPECT_EQ(loaded->NewBucketOf(Nth(i), Nth(i + 1)), book->NewBucketOf(Nth(i), Nth(i + 1)));
    EXPECT_EQ(loaded->OldBucketOf(Nth(i)), book->OldBucketOf(Nth(i)));
  }
  loaded->Stop();
}

TEST(AddrBookFile, MissingFileStartsEmpty) {
  common::TempDir dir;
  auto book = NewAddrBook(dir.Join("none.json"));
  book->Start();
  EXPECT_EQ(book->Size(), 0);
  EXPECT_EQ(book->Key().size(), 24u);
  EXPECT_EQ(book->Key().find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two fresh books must not share a key. The second is never started, so it reads and writes no
  // file.
  EXPECT_NE(book->Key(), NewAddrBook("x")->Key());
  book->Stop();
}

TEST(AddrBookFile, CorruptFilesAreRefused) {
  FileEntry good;
  good.ip = "203.0.113.7";
  // Applies f to a copy of the good entry, so each case differs from a loadable file in one point.
  auto with = [&](auto f) {
    FileEntry e = good;
    f(e);
    return BookJSON(kKey, {e});
  };
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    size_t at = s.find(from);
    // Names the text that was not found, which is what happens when the layout changes and a case
    // no longer matches it.
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const std::string base = BookJSON(kKey, {good});
  struct Case {
    std::string name;
    std::string text;
  };
  // The two cases of a new entry without buckets differ in their text: the first has null for the
  // list, the second an empty pair of brackets.
  const std::vector<Case> cases = {
      {"class 3", with([](FileEntry& e) { e.type = 3; })},
      {"class 0", with([](FileEntry& e) { e.type = 0; })},
      {"new bucket 256", with([](FileEntry& e) { e.buckets = {256}; })},
      {"old bucket 64", with([](FileEntry& e) {
         e.type = 2;
         e.buckets = {64};
       })},
      {"negative bucket", with([](FileEntry& e) { e.buckets = {-1}; })},
      {"new entry in no bucket", with([](FileEntry& e) { e.buckets = {}; })},
      {"new entry with an empty list",
       replace(base, "\"Buckets\": [\n\t\t\t\t0\n\t\t\t]", "\"Buckets\": []")},
      {"no Addr", replace(base, "\"Addr\"", "\"Address\"")},
      {"null Addr",
       replace(base,
               "\"Addr\": {\n\t\t\t\t\"IP\": \"203.0.113.7\",\n\t\t\t\t\"Port\": 46656\n\t\t\t}",
               "\"Addr\": null")},
      {"repeated address", BookJSON(kKey, {good, good})},
      {"bad IP text", with([](FileEntry& e) { e.ip = "203.0.113"; })},
      {"port out of range", with([](FileEntry& e) { e.port = 65536; })},
      {"bad time", with([](FileEntry& e) { e.lastAttempt = "yesterday"; })},
      {"type as text", replace(base, "\"BucketType\": 1", "\"BucketType\": \"1\"")},
      {"fractional class", replace(base, "\"BucketType\": 1", "\"BucketType\": 1.5")},
      {"null entry", replace(base, "\"Addrs\": [", "\"Addrs\": [null,")},
      {"malformed JSON", base.substr(0, base.size() - 3)},
      {"not an object", "[1, 2]"},
  };
  common::TempDir dir;
  const std::string path = dir.Join("addrbook.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(path, c.text);
    auto book = NewAddrBook(path);
    try {
      book->Start();
      ADD_FAILURE() << "loaded";
    } catch (const common::Panic& p) {
      // rfind with position 0 can match only at the very start, so this tests the prefix; what
      // follows it depends on the case.
      EXPECT_EQ(std::string(p.what()).rfind("Error reading file " + path + ": ", 0), 0u)
          << p.what();
    }
  }
  // The good one loads.
  WriteText(path, base);
  // Guards the cases above: if base itself did not load, they would all be refused for the wrong
  // reason.
  auto book = NewAddrBook(path);
  book->Start();
  EXPECT_EQ(book->Size(), 1);
  book->Stop();

  // A path that exists but cannot be read.
  ASSERT_EQ(::mkdir(dir.Join("adir").c_str(), 0700), 0);
  // A directory exists, so it must not pass for a missing file and start an empty book. The
  // message differs from the one for text that does not decode.
  auto unreadable = NewAddrBook(dir.Join("adir"));
  try {
    unreadable->Start();
    ADD_FAILURE() << "loaded a directory";
  } catch (const common::Panic& p) {
    EXPECT_EQ(std::string(p.what()).rfind("Error opening file " + dir.Join("adir") + ": ", 0), 0u)
        << p.what();
  }
}

TEST(AddrBookFile, EntriesNoBucketHoldsLoadButAreNeverPicked) {
  common::TempDir dir;
  FileEntry e;
  e.ip = "203.0.113.7";
  e.type = 2;
  // Allowed for the old class only; the same entry marked as new would stop the load.
  e.buckets = {};
  auto book = LoadedBook(dir, kKey, {e});
  EXPECT_EQ(book->NumOld(), 1);
  // Only the old class has entries, but none of its buckets holds one.
  EXPECT_FALSE(book->PickAddress(0));
  book->Stop();
}

TEST(AddrBookFile, BookFedBadAddressesRestarts) {
  common::TempDir dir;
  const std::string path = dir.Join("addrbook.json");
  auto book = NewAddrBook(path);
  book->Start();
  // Of the six additions in this test only the last has a well-formed address and source. The
  // others must be dropped on the way in: a kept 5-byte IP, for one, would make the encoder fail
  // and the whole save with it.
  for (const std::string ip : {"bytes:5", "bytes:0", "bytes:15", "bytes:17"}) {
    book->AddAddress(A(ip), A("198.51.100.1"));
  }
  book->AddAddress(A("203.0.113.7"), A("bytes:7"));
  book->AddAddress(A("203.0.113.8"), A("198.51.100.1"));
  book->Stop();
  auto again = NewAddrBook(path);
  again->Start();
  EXPECT_EQ(again->Size(), 1);
  EXPECT_TRUE(again->Lookup(A("203.0.113.8")));
  again->Stop();
}

TEST(AddrBookFile, SaveFailureKeepsTheOldFile) {
  common::TempDir dir;
  const std::string path = dir.Join("addrbook.json");
  p2p::testing::LogCapture logs;
  // Never started, so no save thread runs and the calls to Save below are the only writes; that
  // makes the count of one log line exact.
  auto book = NewAddrBook(path);
  book->AddAddress(A("203.0.113.8"), A("198.51.100.1"));
  book->Save();
  const std::string before = ReadText(path);
  book->AddAddress(A("203.0.113.9"), A("198.51.100.1"));
  // The new text cannot be written where it goes first.
  ASSERT_EQ(::mkdir((path + ".new").c_str(), 0700), 0);
  // Save returns nothing, so a failure can be seen only in the log and in the unchanged file.
  book->Save();
  EXPECT_EQ(logs.Count("Failed to save AddrBook to file"), 1u);
  EXPECT_EQ(ReadText(path), before);
  ASSERT_EQ(::rmdir((path + ".new").c_str()), 0);
  // The failed save cost the book nothing: the second address is still in memory and reaches the
  // file once the way is clear.
  book->Save();
  EXPECT_NE(ReadText(path), before);
}

}  // namespace
}  // namespace p2p::pex
