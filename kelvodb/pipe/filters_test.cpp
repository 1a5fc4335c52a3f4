/*
 * Checks how query conditions (field, operator, value text) turn into filters, how those filters
 * judge accounts and block metas, and how height conditions shrink a range of heights. Most tests
 * are tables: a loop feeds each row to the factory, to a filter's Configure or to getHeightMinMax
 * and looks at the error before it uses the result. The exact error text and the edges of the
 * number ranges are part of what is pinned down. The last test is separate and covers the text
 * form of times.
 */
#include "kelvodb/pipe/filters.h"

#include <gtest/gtest.h>

#include <limits>

#include "kelvodb/pipe/pipe.h"

namespace kelvodb::pipe {
namespace {

// The names are registered as "code" and "Balance" while the rows ask for "CODE" and "balance", so
// these tests also show that field names are looked up without regard to case.
std::unique_ptr<FilterFactory> accountFactory() {
  auto f = NewFilterFactory();
  f->RegisterFilterPool("code", [] { return std::make_unique<AccountCodeFilter>(); });
  f->RegisterFilterPool("Balance", [] { return std::make_unique<AccountBalanceFilter>(); });
  return f;
}

account::Account acct(uint64_t balance, common::Bytes code = {}) {
  account::Account a;
  a.Balance = balance;
  a.Code = std::move(code);
  return a;
}

// Each row runs one condition list against three accounts. All conditions of a list must hold: for
// ">= 10" with "<= 20", balance 10 passes both, while 0 and 2^63 (read as -9223372036854775808)
// fail the first. An empty list matches everything.
TEST(FiltersTest, AccountConditions) {
  auto factory = accountFactory();
  const account::Account none = acct(0), rich = acct(10, {0xAB, 0xcd}), big = acct(1ull << 63);
  struct Case {
    std::vector<FilterData> fds;
    bool none, rich, big;
  } cases[] = {
      {{}, true, true, true},
      {{{"code", "==", ""}}, true, false, true},
      {{{"CODE", "==", "abCD"}}, false, true, false},
      {{{"code", "!=", ""}}, false, true, false},
      {{{"balance", "<", "max"}}, true, true, true},  // 2^63 reads as a negative balance
      {{{"balance", ">=", "min"}}, true, true, true},
      {{{"balance", "<", "1000"}}, true, true, true},
      {{{"balance", ">", "0"}}, false, true, false},
      {{{"balance", ">=", "10"}, {"balance", "<=", "20"}}, false, true, false},
      {{{"balance", "!=", "-9223372036854775808"}}, true, true, false},
      {{{"balance", "==", "+10"}}, false, true, false},
  };
  // An error has to stop the test here, because a refused query comes with a null filter and the
  // Match calls below would dereference it.
  for (const auto& c : cases) {
    auto [filter, err] = factory->NewFilter(c.fds);
    ASSERT_FALSE(err) << err.String();
    EXPECT_EQ(filter->Match({&none, nullptr}), c.none) << c.fds.size();
    EXPECT_EQ(filter->Match({&rich, nullptr}), c.rich);
    EXPECT_EQ(filter->Match({&big, nullptr}), c.big);
  }
  // A subject of another collection never matches.
  types::BlockMeta meta;
  // ">= min" holds for the lowest balance there is, so a false result can only come from the
  // missing account.
  auto [f, err] = factory->NewFilter({{"balance", ">=", "min"}});
  EXPECT_FALSE(f->Match({nullptr, &meta}));
}

// A refused query gives a message and a null filter. An unknown field is echoed in the letter case
// it was sent in. Balances are parsed as signed 64-bit numbers: 9223372036854775808 is one above
// the maximum and is refused, and so is a leading blank, though a leading "+" is accepted.
TEST(FiltersTest, RefusalsNameWhatWasSent) {
  auto factory = accountFactory();
  struct Case {
    std::vector<FilterData> fds;
    std::string err;
  } cases[] = {
      {{{"Nonce", "==", "1"}}, "Field is not supported: Nonce"},
      {{{"code", "==", "xyz"}}, "Wrong value type."},
      {{{"code", "==", "abc"}}, "Wrong value type."},  // odd length
      {{{"code", ">", "ab"}}, "Op: > is not supported for 'code' filtering"},
      // The value is looked at before the operator.
      {{{"code", ">", "zz"}}, "Wrong value type."},
      {{{"balance", "~", "1"}}, "Op: ~ is not supported for 'balance' filtering"},
      {{{"balance", "==", "ten"}}, "Wrong value type."},
      {{{"balance", "==", "9223372036854775808"}}, "Wrong value type."},
      {{{"balance", "==", " 1"}}, "Wrong value type."},
      {{{"balance", "~", "x"}}, "Wrong value type."},
      // The first failing condition of a list ends the query.
      {{{"balance", ">", "1"}, {"code", "<", "00"}, {"x", "==", "1"}},
       "Op: < is not supported for 'code' filtering"},
  };
  for (const auto& c : cases) {
    auto [filter, err] = factory->NewFilter(c.fds);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(filter, nullptr);
  }
}

// Heights are unsigned 64-bit: 18446744073709551615 is accepted and "-1" is refused. "max" stands
// for 4294967295 here, so height 4294967296 is no longer "<= max".
TEST(FiltersTest, BlockHeightFilter) {
  types::BlockMeta meta;
  // The loop writes each height through Header, so it must exist before the first row.
  meta.Header = std::make_shared<types::Header>();
  struct Case {
    FilterData fd;
    uint64_t height;
    bool want;
    std::string err;
  } cases[] = {
      {{"height", "<=", "max"}, 4294967295u, true, ""},
      {{"height", "<=", "max"}, 4294967296u, false, ""},
      {{"height", ">=", "min"}, 0, true, ""},
      {{"height", "==", "18446744073709551615"}, UINT64_MAX, true, ""},
      {{"height", "!=", "5"}, 5, false, ""},
      {{"height", ">", "-1"}, 5, false, "Wrong value type."},
      {{"height", "=~", "5"}, 5, false, "Op: =~ is not supported for 'height' filtering"},
  };
  for (const auto& c : cases) {
    BlockHeightFilter f;
    common::Error err = f.Configure(c.fd);
    EXPECT_EQ(err.Message(), c.err);
    if (err) continue;
    meta.Header->Height = c.height;
    EXPECT_EQ(f.Match({nullptr, &meta}), c.want) << c.fd.Op << c.fd.Value;
  }
}

// Each row starts from the window [0, 20], as the chain height passed in is 20. A bound outside
// the current window is ignored instead of leaving an empty window; only "==" with an absent
// height is an error. "max" means the chain height here, not the 4294967295 of the filter test
// above.
TEST(HeightWindowTest, BoundsInsideOrOnTheEdgeNarrowTheWindow) {
  struct Case {
    std::vector<FilterData> fds;
    uint64_t min, max;
    std::string err;
  } cases[] = {
      {{{"height", ">=", "5"}, {"height", "<=", "9"}}, 5, 9, ""},
      {{{"height", "==", "7"}}, 7, 7, ""},
      {{{"height", "==", "20"}}, 20, 20, ""},
      {{{"height", "==", "25"}}, 0, 0, "No such block: 25 (chain height: 20\n"},
      {{{"height", ">=", "20"}}, 20, 20, ""},  // the upper edge: that block alone
      {{{"height", ">", "19"}}, 20, 20, ""},
      {{{"height", ">=", "0"}}, 0, 20, ""},  // the lower edge is already the bound
      {{{"height", "<=", "20"}}, 0, 20, ""},
      {{{"height", "<=", "0"}}, 0, 0, ""},
      {{{"height", "<", "1"}}, 0, 0, ""},
      {{{"height", "<", "0"}}, 0, 20, ""},    // nothing below 0 to narrow to
      {{{"height", ">=", "30"}}, 0, 20, ""},  // outside the window: ignored
      {{{"height", ">", "20"}}, 0, 20, ""},
      {{{"height", ">", "18446744073709551615"}}, 0, 20, ""},
      {{{"height", ">=", "max"}}, 20, 20, ""},
      {{{"height", "<=", "min"}}, 0, 0, ""},
      {{{"HEIGHT", ">=", "3"}}, 3, 20, ""},
      {{{"height", ">=", "x"}}, 0, 0, "Wrong value type"},
      {{{"height", "~", "x"}}, 0, 0, "Wrong value type"},
      {{{"height", "~", "3"}}, 0, 0, "Operator not supported"},
      // A list of height conditions is applied first, last, second to last, ...: here
      // ">= 12" (first), then "<= 8" (last) is outside [12, 20], then ">= 3" is too.
      {{{"height", ">=", "12"}, {"height", ">=", "3"}, {"height", "<=", "8"}}, 12, 20, ""},
      // Other order: ">= 3", then "<= 8" (last), then ">= 12" is outside [3, 8].
      {{{"height", ">=", "3"}, {"height", ">=", "12"}, {"height", "<=", "8"}}, 3, 8, ""},
  };
  for (const auto& c : cases) {
    auto [w, err] = getHeightMinMax(c.fds, 20);
    // The failure label reads the first condition, so a row needs at least one.
    EXPECT_EQ(err.Message(), c.err) << c.fds[0].Op << c.fds[0].Value;
    if (err) continue;
    EXPECT_EQ(w.min, c.min) << c.fds[0].Op << c.fds[0].Value;
    EXPECT_EQ(w.max, c.max) << c.fds[0].Op << c.fds[0].Value;
    // The rows hold nothing but height conditions, and those are used up even when their bound is
    // ignored.
    EXPECT_TRUE(w.rest.empty());
  }
}

// A height condition is removed by moving the last element into its place and shortening the list:
// [a, height, b, c] becomes [a, c, b]. The same move explains the order in the table above: once
// the first condition is taken, the last one sits at its index and comes next.
TEST(HeightWindowTest, OtherFieldsRemainInOrderOfTheSwaps) {
  std::vector<FilterData> fds = {
      {"a", "==", "1"}, {"height", ">=", "2"}, {"b", "==", "1"}, {"c", "==", "1"}};
  auto [w, err] = getHeightMinMax(fds, 10);
  ASSERT_FALSE(err);
  EXPECT_EQ(w.min, 2u);
  // The height condition's place was taken by the last element.
  std::vector<FilterData> want = {{"a", "==", "1"}, {"c", "==", "1"}, {"b", "==", "1"}};
  EXPECT_EQ(w.rest, want);
}

TEST(TimeTextTest, Layout) {
  common::Time zero;
  EXPECT_EQ(TimeText(zero), "0001-01-01 00:00:00 +0000 UTC");
  // The instant stays at this second in the steps below; offset, in seconds, only moves the clock
  // reading, so 7200 turns 09:30 into 11:30. A zone without a name shows its offset twice.
  common::Time t = common::Time::FromUnixNano(1434101401250000000);  // 2015-06-12 09:30:01.25 UTC
  EXPECT_EQ(TimeText(t), "2015-06-12 09:30:01.25 +0000 UTC");
  t.offset = 2 * 3600;
  EXPECT_EQ(TimeText(t), "2015-06-12 11:30:01.25 +0200 +0200");
  t.offset = -(5 * 3600 + 30 * 60);
  // One nanosecond prints all nine digits, since only trailing zeros are cut.
  t.nsec = 1;
  EXPECT_EQ(TimeText(t), "2015-06-12 04:00:01.000000001 -0530 -0530");
  t.offset = 0;
  t.nsec = 0;
  EXPECT_EQ(TimeText(t), "2015-06-12 09:30:01 +0000 UTC");
  // The local zone is named by its abbreviation.
  setenv("TZ", "UTC", 1);
  // Makes the C library take up the new TZ value, so the expected abbreviation does not depend on
  // the machine's own zone.
  tzset();
  EXPECT_EQ(TimeText(t.InLocal()), "2015-06-12 09:30:01 +0000 UTC");
}

}  // namespace
}  // namespace kelvodb::pipe
