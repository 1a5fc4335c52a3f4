/*
 * Checks the parser against a table of query texts, each paired with either the records or the
 * exact message it must give, and then with direct calls for empty text and for single statements.
 * Outputs are handed over with stale content, because a fresh argument could not show that the
 * functions clear what they are given.
 */
#include "kelvodb/query_parser.h"

#include <gtest/gtest.h>

namespace kelvodb {
namespace {

using pipe::FilterData;

// One query and its outcome. An empty err selects success and compares want; otherwise want is
// ignored and the result list must be empty.
struct Row {
  std::string query;
  std::vector<FilterData> want;  // when err is empty
  // The full message, prefix and offending text together, compared for equality.
  std::string err;
};

// Each row gets its own stale list, so rows do not depend on each other and can be added or moved
// freely.
TEST(QueryParserTest, TermsBecomeRecordsInOrder) {
  const std::vector<Row> rows = {
      {"code:0A1B", {{"code", "==", "0A1B"}}, ""},
      {"code:", {{"code", "==", ""}}, ""},
      {"balance:>=1000", {{"balance", ">=", "1000"}}, ""},
      {"balance:>1000", {{"balance", ">", "1000"}}, ""},
      {"balance:!=0", {{"balance", "!=", "0"}}, ""},
      {"balance:=5", {{"balance", "=", "5"}}, ""},
      {"balance:==5", {{"balance", "==", "5"}}, ""},
      {"balance:<", {{"balance", "<", ""}}, ""},
      {"balance:!", {{"balance", "!", ""}}, ""},
      {"balance:<=", {{"balance", "<=", ""}}, ""},
      // An operator statement keeps the rest verbatim: no range, no trimming.
      {"balance:>=1..2", {{"balance", ">=", "1..2"}}, ""},
      {"balance:> 1", {}, "Malformed query. Missing ':' separator: 1"},
      {"balance:>=*", {{"balance", ">=", "*"}}, ""},
      {"height:10..20", {{"height", ">=", "10"}, {"height", "<=", "20"}}, ""},
      {"height:*..20", {{"height", ">=", "min"}, {"height", "<=", "20"}}, ""},
      {"height:10..*", {{"height", ">=", "10"}, {"height", "<=", "max"}}, ""},
      {"height:*..*", {{"height", ">=", "min"}, {"height", "<=", "max"}}, ""},
      // "*" counts only as a whole bound.
      {"height:**..2*", {{"height", ">=", "**"}, {"height", "<=", "2*"}}, ""},
      {"height:*", {{"height", "==", "*"}}, ""},
      {"height:1...2", {{"height", ">=", "1"}, {"height", "<=", ".2"}}, ""},
      {"height:>=5 balance:<100", {{"height", ">=", "5"}, {"balance", "<", "100"}}, ""},
      {"Balance:1 CODE:", {{"Balance", "==", "1"}, {"CODE", "==", ""}}, ""},
      {"height:..20", {}, "Malformed query statement: ..20"},
      {"height:20..", {}, "Malformed query statement: 20.."},
      {"height:..", {}, "Malformed query statement: .."},
      {"height:1..2..3", {}, "Malformed query statement: 1..2..3"},
      {"height:1....2", {}, "Malformed query statement: 1....2"},
      {":5", {}, "Malformed query. Field name missing: :5"},
      {":", {}, "Malformed query. Field name missing: :"},
      {"balance", {}, "Malformed query. Missing ':' separator: balance"},
      {"code:AB:CD", {}, "Malformed query. Missing ':' separator: code:AB:CD"},
      {"code::", {}, "Malformed query. Missing ':' separator: code::"},
      // Blanks: every one splits, so doubled, leading and trailing blanks make
      // empty terms.
      {"a:1  b:2", {}, "Malformed query. Missing ':' separator: "},
      {" ", {}, "Malformed query. Missing ':' separator: "},
      {" a:1", {}, "Malformed query. Missing ':' separator: "},
      {"a:1 ", {}, "Malformed query. Missing ':' separator: "},
      // The first bad term wins; later ones are not looked at.
      {"a:1 b c:..", {}, "Malformed query. Missing ':' separator: b"},
      {"a:.. b", {}, "Malformed query statement: .."},
      // The offending text comes back exactly as received.
      {"x%25:%s", {{"x%25", "==", "%s"}}, ""},
      {"100%", {}, "Malformed query. Missing ':' separator: 100%"},
      {"h:%d..%s..%n", {}, "Malformed query statement: %d..%s..%n"},
  };
  for (const Row &r : rows) {
    // Names the query in a failure, since the rows share the same assertions.
    SCOPED_TRACE(r.query);
    std::vector<FilterData> got = {{"stale", "==", ""}};
    common::Error err = _parseQuery(r.query, got);
    if (r.err.empty()) {
      // Ends the whole test at the first row that fails here, while the EXPECT checks let later
      // rows run.
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(got, r.want);
    } else {
      EXPECT_EQ(err.Message(), r.err);
      // In "a:1 b c:.." the first term parses before "b" fails, and its record must not show up.
      EXPECT_TRUE(got.empty()) << "no partial list";
    }
  }
}

TEST(QueryParserTest, EmptyTextIsNoFilter) {
  // The stale record shows that the list is cleared before the early return for empty text.
  std::vector<FilterData> got = {{"stale", "==", ""}};
  EXPECT_FALSE(_parseQuery("", got));
  EXPECT_TRUE(got.empty());
}

TEST(QueryParserTest, StatementsGiveOneOrTwoRecords) {
  FilterData first;
  // Starts with a value, which a plain statement must reset; otherwise it would pass for a range.
  std::optional<FilterData> second = FilterData{"stale", "", ""};
  ASSERT_FALSE(toFilterData("height", "3", first, second));
  EXPECT_EQ(first, (FilterData{"height", "==", "3"}));
  EXPECT_FALSE(second.has_value());
  ASSERT_FALSE(toFilterData("height", "3..4", first, second));
  EXPECT_EQ(first, (FilterData{"height", ">=", "3"}));
  // Has to be an ASSERT, since the next check dereferences second.
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, (FilterData{"height", "<=", "4"}));
  // A missing side is refused rather than taken as open; an open bound is written "*".
  EXPECT_EQ(toFilterData("height", "3..", first, second).Message(),
            "Malformed query statement: 3..");
}

}  // namespace
}  // namespace kelvodb
