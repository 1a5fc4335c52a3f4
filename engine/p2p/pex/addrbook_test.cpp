/*
 * Checks how the address book groups, stores, expires, picks and saves peer addresses. Addresses
 * come from the helpers A and Nth; LoadedBook supplies a started book with a fixed key wherever a
 * test needs known bucket numbers or a prepared set of entries. Tests that depend on elapsed time
 * install a fake clock before they create the book, so that time moves by Advance alone. Work done
 * on the book's own thread is awaited in real time, since the fake clock would stand still during
 * the wait.
 */
#include "engine/p2p/pex/addrbook.h"

#include <gtest/gtest.h>

#include <set>

#include "engine/common/clock.h"
#include "engine/common/temp_dir.h"
#include "engine/p2p/pex/addrbook_test_util.h"
#include "engine/p2p/switch_test_util.h"

namespace p2p::pex {
namespace {

using namespace std::chrono_literals;
using p2p::testing::LogCapture;
using testing::A;
using testing::kKey;
using testing::LoadedBook;
using testing::Nth;

TEST(AddrBookGroups, GroupKeysAndWhatTheBookTakes) {
  struct Case {
    std::string ip;
    // The expected group text keeps the whole address and adds the prefix length that defines the
    // group.
    std::string group;
    bool added;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "local", false},
      {"0.1.2.3", "local", false},
      {"::1", "local", false},
      {"10.1.2.3", "unroutable", false},
      {"192.168.0.1", "unroutable", false},
      {"172.31.255.255", "unroutable", false},
      {"169.254.0.1", "unroutable", false},
      {"fe80::1", "unroutable", false},
      {"fc00::1", "unroutable", false},
      {"2001:10::1", "unroutable", false},
      {"2001:db8::1", "unroutable", false},
      {"0.0.0.0", "local", false},
      {"::", "unroutable", false},
      {"255.255.255.255", "unroutable", false},
      {"203.0.113.7", "203.0.113.7/16", true},
      {"::ffff:203.0.113.7", "203.0.113.7/16", true},
      {"172.32.0.1", "172.32.0.1/16", true},
      {"8.8.8.8", "8.8.8.8/16", true},
      {"198.51.100.1", "198.51.100.1/16", true},
      {"2001:470:1:2::5", "2001:470:1:2::5/36", true},
      {"2600:1:2::3", "2600:1:2::3/32", true},
      {"2002:cb00:7107::1", "203.0.113.7/16", true},   // 6to4
      {"2001::34ff:8ef8", "203.0.113.7/16", true},     // Teredo
      {"::ffff:0:cb00:7107", "203.0.113.7/16", true},  // IPv4-translated
      {"64:ff9b::cb00:7107", "203.0.113.7/16", true},  // IPv4-embedded
  };
  common::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(groupKey(A(c.ip)), c.group);
    // A fresh book per row makes the size exactly 0 or 1, whatever the rows before it added.
    auto book = NewAddrBook(dir.Join("book.json"));
    book->AddAddress(A(c.ip), A("198.51.100.1"));
    EXPECT_EQ(book->Size(), c.added ? 1 : 0);
  }
  // An IP of five bytes is neither IPv4 nor IPv6; it must get a group instead of failing.
  EXPECT_EQ(groupKey(A("bytes:5")), "unroutable");
}

TEST(AddrBookGroups, BucketsOfTheExampleKey) {
  common::TempDir dir;
  auto book = LoadedBook(dir, kKey);
  const NetAddress addr = A("203.0.113.7"), src = A("198.51.100.1");
  // Both numbers belong to kKey and these two addresses, so a change to the hashing or the key
  // shows up here. The old bucket is computed without the source.
  EXPECT_EQ(book->NewBucketOf(addr, src), 152);
  EXPECT_EQ(book->OldBucketOf(addr), 56);

  book->AddAddress(addr, src);
  auto ka = book->Lookup(addr);
  ASSERT_TRUE(ka);
  EXPECT_EQ(ka->Buckets, (std::vector<int64_t>{152}));
  EXPECT_TRUE(ka->isNew());
  EXPECT_EQ(book->BucketLen(bucketTypeNew, 152), 1u);

  // MarkGood moves the entry from the new class to the old one: bucket 152 must end up empty and
  // bucket 56 must hold it, or the counts and buckets would disagree.
  book->MarkGood(addr);
  ka = book->Lookup(addr);
  ASSERT_TRUE(ka);
  EXPECT_TRUE(ka->isOld());
  EXPECT_EQ(ka->Buckets, (std::vector<int64_t>{56}));
  EXPECT_EQ(ka->Attempts, 0u);
  EXPECT_FALSE(ka->LastSuccess.IsZero());
  EXPECT_EQ(book->NumNew(), 0);
  EXPECT_EQ(book->NumOld(), 1);
  EXPECT_EQ(book->BucketLen(bucketTypeNew, 152), 0u);
  EXPECT_EQ(book->BucketLen(bucketTypeOld, 56), 1u);
  book->Stop();
}

TEST(AddrBookAdd, RepeatsOldAndFourBuckets) {
  common::TempDir dir;
  auto book = NewAddrBook(dir.Join("book.json"));
  const NetAddress addr = A("203.0.113.7"), src = A("198.51.100.1");
  // The same address and source lead to the same bucket, so repeats must add neither an entry nor
  // a bucket.
  for (int i = 0; i < 50; ++i) book->AddAddress(addr, src);
  EXPECT_EQ(book->Size(), 1);
  EXPECT_EQ(book->Lookup(addr)->Buckets.size(), 1u);

  // Sources of other groups spread it over more buckets, never more than 4.
  for (int i = 0; i < 2000; ++i) book->AddAddress(addr, Nth(i + 1));
  auto ka = book->Lookup(addr);
  ASSERT_TRUE(ka);
  EXPECT_EQ(ka->Buckets.size(), 4u);
  // The set drops duplicates, so a size of 4 shows that no bucket is listed twice.
  EXPECT_EQ(std::set<int64_t>(ka->Buckets.begin(), ka->Buckets.end()).size(), 4u);
  // An entry in four buckets still counts as one address.
  EXPECT_EQ(book->Size(), 1);
  EXPECT_EQ(book->NumNew(), 1);

  // An old address is never added again.
  book->MarkGood(addr);
  // These sources lie in 1.11 and 1.12, groups not used above, so a refusal can't be put down to a
  // bucket the address already had.
  for (int i = 0; i < 200; ++i) book->AddAddress(addr, Nth(i + 3000));
  ka = book->Lookup(addr);
  EXPECT_TRUE(ka->isOld());
  EXPECT_EQ(ka->Buckets.size(), 1u);
  EXPECT_EQ(book->NumOld(), 1);
  EXPECT_EQ(book->NumNew(), 0);
}

TEST(AddrBookAdd, OursAndMalformedAreNotEntries) {
  common::TempDir dir;
  LogCapture logs;
  auto book = NewAddrBook(dir.Join("book.json"));
  // This address is routable, so the one thing that keeps it out of the book is its registration
  // as our own.
  book->AddOurAddress(A("203.0.113.9"));
  book->AddAddress(A("203.0.113.9"), A("198.51.100.1"));
  // IPs of no IP's length, from a peer's list.
  book->AddAddress(A("bytes:5"), A("198.51.100.1"));
  book->AddAddress(A("bytes:0"), A("198.51.100.1"));
  // Here the address is fine and the source is malformed; that is enough to drop it.
  book->AddAddress(A("203.0.113.8"), A("bytes:3"));
  EXPECT_EQ(book->Size(), 0);
  // Three drops: two malformed addresses and one malformed source. Our own address is refused
  // without this message.
  EXPECT_EQ(logs.Count("Dropping address with a malformed IP"), 3u);
  // A well-formed but private address takes another path, with its own log text.
  book->AddAddress(A("10.0.0.1"), A("198.51.100.1"));
  EXPECT_TRUE(logs.Has("Cannot add non-routable address 10.0.0.1:46656"));
  ASSERT_EQ(book->OurAddresses().size(), 1u);
  EXPECT_EQ(book->OurAddresses()[0].String(), "203.0.113.9:46656");
}

// Distinct addresses from one source that all map to the bucket of the first.
std::vector<NetAddress> sameBucket(const AddrBook& book, const NetAddress& src, size_t n,
                                   int64_t& bucket) {
  std::vector<NetAddress> out;
  bucket = book.NewBucketOf(Nth(0), src);
  // The search has no upper limit and ends once n matches are found. It starts at 0 again, so the
  // first result is Nth(0) itself. Nth repeats from i = 589 824 on (nine values of the first byte
  // times 65 536), which bounds how far the results stay distinct.
  for (int i = 0; out.size() < n; ++i) {
    if (book.NewBucketOf(Nth(i), src) == bucket) out.push_back(Nth(i));
  }
  return out;
}

TEST(AddrBookAdd, SixtySixthAddressExpiresOne) {
  common::FakeClock clock;
  // The fake clock has to be in place before the book is made, because the order of expiry rests
  // on the times it records.
  common::ScopedClock scope(&clock);
  common::TempDir dir;
  auto book = LoadedBook(dir, kKey);
  const NetAddress src = A("198.51.100.1");
  int64_t bucket = 0;
  // 65 addresses fill the bucket, and two more each force one entry out.
  std::vector<NetAddress> addrs = sameBucket(*book, src, 67, bucket);
  LogCapture logs;
  for (size_t i = 0; i < 65; ++i) {
    book->AddAddress(addrs[i], src);
    // One second between additions gives every entry its own time, so addrs[0] is clearly the
    // oldest.
    clock.Advance(1s);
  }
  // 65 entries fit without an expiry; the next one triggers it.
  EXPECT_EQ(book->BucketLen(bucketTypeNew, bucket), 65u);
  EXPECT_FALSE(logs.Has("new bucket is full, expiring old "));

  // No bad entry: the one tried longest ago goes.
  book->AddAddress(addrs[65], src);
  EXPECT_EQ(logs.Count("new bucket is full, expiring old "), 1u);
  EXPECT_EQ(book->BucketLen(bucketTypeNew, bucket), 65u);
  EXPECT_EQ(book->Size(), 65);
  EXPECT_FALSE(book->Lookup(addrs[0]));
  EXPECT_TRUE(book->Lookup(addrs[65]));

  // A bad entry (3 failed attempts, none in the last minute) goes before the oldest.
  for (int i = 0; i < 3; ++i) book->MarkAttempt(addrs[10]);
  // An entry tried within the last minute is not bad, so without this step addrs[10] would be
  // spared. The others have no failed attempts and stay good.
  clock.Advance(2min);
  book->AddAddress(addrs[66], src);
  EXPECT_TRUE(logs.Has("expiring bad address " + addrs[10].String()));
  EXPECT_FALSE(book->Lookup(addrs[10]));
  // addrs[1] is now the oldest entry. Its survival shows that the bad entry was chosen first and
  // that just one was removed.
  EXPECT_TRUE(book->Lookup(addrs[1]));
  EXPECT_EQ(book->BucketLen(bucketTypeNew, bucket), 65u);
  EXPECT_EQ(book->Size(), 65);
  book->Stop();
}

TEST(AddrBookAdd, BadEntries) {
  const common::Time now = common::Time::FromUnixNano(1'700'000'000'000'000'000);
  // Gives the time secsAgo seconds before now; the part below a second is left alone.
  auto at = [&](int64_t secsAgo) {
    common::Time t = now;
    t.sec -= secsAgo;
    return t;
  };
  constexpr int64_t kDay = 86400;
  struct Case {
    std::string name;
    int64_t attemptAgo;
    int64_t successAgo;  // -1: never
    uint32_t attempts;
    bool bad;
  };
  // The rows pair up around each limit: 2 and 3 failures without a success, 9 and 10 failures
  // after one, and a success 6 or 8 days old. The first row shows that a try 30 s ago outweighs
  // even 100 failures, the second that 31 days without a try is bad despite a recent success and
  // no failures.
  const std::vector<Case> cases = {
      {"tried in the last minute", 30, -1, 100, false},
      {"tried over 30 days ago", 31 * kDay, 1, 0, true},
      {"3 failures, never a success", 120, -1, 3, true},
      {"2 failures, never a success", 120, -1, 2, false},
      {"10 failures since a success over 7 days ago", 120, 8 * kDay, 10, true},
      {"10 failures since a recent success", 120, 6 * kDay, 10, false},
      {"9 failures since an old success", 120, 8 * kDay, 9, false},
  };
  for (const auto& c : cases) {
    knownAddress ka;
    ka.LastAttempt = at(c.attemptAgo);
    // For -1 LastSuccess keeps its default value, which stands for no success yet.
    if (c.successAgo >= 0) ka.LastSuccess = at(c.successAgo);
    ka.Attempts = c.attempts;
    EXPECT_EQ(ka.isBad(now), c.bad) << c.name;
  }
}

TEST(AddrBookPick, ByClassAndBias) {
  common::TempDir dir;
  auto book = NewAddrBook(dir.Join("book.json"));
  EXPECT_FALSE(book->PickAddress(50));  // empty
  const NetAddress src = A("198.51.100.1");
  for (int i = 0; i < 20; ++i) book->AddAddress(Nth(i), src);
  // The bias is the weight of the new class. With no old entries, each positive bias must still
  // find a new one. Picks are random, hence the 50 rounds.
  for (int bias : {10, 50, 100}) {
    for (int k = 0; k < 50; ++k) {
      auto pick = book->PickAddress(bias);
      ASSERT_TRUE(pick);
      EXPECT_TRUE(book->Lookup(*pick)->isNew());
    }
  }
  // Both weights are zero with a bias of 0 and no old entry: the new class is drawn.
  EXPECT_TRUE(book->PickAddress(0));

  // Marking all 20 good empties the new class, so the picks below can come from old entries alone.
  for (int i = 0; i < 20; ++i) book->MarkGood(Nth(i));
  ASSERT_EQ(book->NumOld(), 20);
  // A negative bias is accepted and behaves here like 0.
  for (int bias : {-5, 0, 10, 99}) {
    for (int k = 0; k < 50; ++k) {
      auto pick = book->PickAddress(bias);
      ASSERT_TRUE(pick);
      EXPECT_TRUE(book->Lookup(*pick)->isOld());
    }
  }
  // Bias 100 with no new entry: none, at once.
  EXPECT_FALSE(book->PickAddress(100));
  // A bias above 100 gives the same result as 100.
  EXPECT_FALSE(book->PickAddress(250));
}

TEST(AddrBookPick, MarksAndForgets) {
  common::FakeClock clock;
  common::ScopedClock scope(&clock);
  common::TempDir dir;
  auto book = NewAddrBook(dir.Join("book.json"));
  const NetAddress addr = A("203.0.113.7");
  book->MarkAttempt(addr);  // unknown: nothing
  book->AddAddress(addr, A("198.51.100.1"));
  // Adding an address already sets LastAttempt, so this is the base for the comparison below.
  const common::Time added = book->Lookup(addr)->LastAttempt;
  clock.Advance(5s);
  book->MarkAttempt(addr);
  book->MarkAttempt(addr);
  auto ka = book->Lookup(addr);
  EXPECT_EQ(ka->Attempts, 2u);
  // The clock moved once, by 5 s, so both attempts carry the same time.
  EXPECT_EQ(ka->LastAttempt.sec, added.sec + 5);
  book->MarkBad(addr);
  EXPECT_FALSE(book->Lookup(addr));
  EXPECT_EQ(book->Size(), 0);
  // The bucket is worked out again from the same source, to show that MarkBad cleared the bucket
  // as well as the lookup.
  EXPECT_EQ(book->BucketLen(bucketTypeNew, book->NewBucketOf(addr, A("198.51.100.1"))), 0u);
}

TEST(AddrBookSelection, Sizes) {
  struct Case {
    int entries;
    size_t want;
  };
  // 200 entries give 46, which is 23 percent. At that rate 100 would give 23, but 32 is the least
  // while the book has that many, and 20000 would give 4600 but stops at 2500. Smaller books hand
  // out everything.
  const std::vector<Case> cases = {{0, 0}, {10, 10}, {32, 32}, {100, 32}, {200, 46}, {20000, 2500}};
  common::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries);
    // Each case has its own file name, so no book reads or overwrites another's entries.
    auto book = LoadedBook(dir, kKey, testing::ManyEntries(c.entries),
                           "book" + std::to_string(c.entries) + ".json");
    ASSERT_EQ(book->Size(), c.entries);
    std::vector<NetAddress> sel = book->GetSelection();
    EXPECT_EQ(sel.size(), c.want);
    std::set<std::string> distinct;
    for (const auto& a : sel) {
      distinct.insert(a.String());
      EXPECT_TRUE(book->Lookup(a));
    }
    // Equal sizes show that no address was selected twice.
    EXPECT_EQ(distinct.size(), c.want);
  }
}

TEST(AddrBookSelection, NeedMoreAddrs) {
  common::TempDir dir;
  // The limit lies between these sizes: 999 entries are too few, 1000 are enough. Separate file
  // names keep the books apart.
  auto book999 = LoadedBook(dir, kKey, testing::ManyEntries(999), "a.json");
  auto book1000 = LoadedBook(dir, kKey, testing::ManyEntries(1000), "b.json");
  EXPECT_TRUE(book999->NeedMoreAddrs());
  EXPECT_FALSE(book1000->NeedMoreAddrs());
}

TEST(AddrBookLife, StartAndStopOnce) {
  common::TempDir dir;
  LogCapture logs;
  auto book = NewAddrBook(dir.Join("book.json"));
  book->Start();
  book->Start();
  book->AddAddress(A("203.0.113.7"), A("198.51.100.1"));
  book->Stop();
  book->Stop();
  EXPECT_EQ(logs.Count("Starting AddrBook"), 1u);
  EXPECT_EQ(logs.Count("Stopping AddrBook"), 1u);
  // The line is checked right after Stop returns, so the book's thread must have finished by then.
  EXPECT_EQ(logs.Count("Address handler done"), 1u);
  // The final save wrote the entry.
  auto again = NewAddrBook(dir.Join("book.json"));
  again->Start();
  EXPECT_EQ(again->Size(), 1);
  again->Stop();
}

TEST(AddrBookLife, SavesEveryTwoMinutes) {
  common::FakeClock clock;
  common::ScopedClock scope(&clock);
  common::TempDir dir;
  const std::string path = dir.Join("book.json");
  auto book = NewAddrBook(path);
  book->Start();
  book->AddAddress(A("203.0.113.7"), A("198.51.100.1"));
  // Neither Start nor AddAddress writes the file, so its later appearance comes from the timer.
  EXPECT_FALSE(common::FileExists(path));
  // The save thread's timer waits for its first period.
  ASSERT_TRUE(testing::RealEventually([&] { return clock.Waiters() > 0; }));
  // Advancing before the save thread waits could start its period after the jump, and the tick
  // would not come.
  clock.Advance(kDumpAddressInterval);
  // This check must precede Stop, which saves too and would hide a timer that did nothing.
  ASSERT_TRUE(testing::RealEventually([&] { return common::FileExists(path); }));
  book->Stop();
}

TEST(AddrBookLife, ConcurrentUse) {
  common::TempDir dir;
  auto book = NewAddrBook(dir.Join("book.json"));
  book->Start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // The threads use separate ranges (0 to 499, 1000 to 1499 and so on), 2000 distinct
        // addresses in all.
        book->AddAddress(Nth(t * 1000 + i), Nth(t));
        if (auto pick = book->PickAddress(50)) book->MarkAttempt(*pick);
        if (i % 50 == 0) {
          book->GetSelection();
          book->Save();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each entry must be counted in exactly one class, even after interleaved changes.
  EXPECT_EQ(book->NumNew() + book->NumOld(), book->Size());
  // The bound is well under 2000 because full buckets expire entries.
  EXPECT_GT(book->Size(), 1000);
  book->Stop();
}

}  // namespace
}  // namespace p2p::pex
