/*
 * Turns query text into a flat list of field, operator and value records. The text is cut at
 * blanks into terms, each term at its colon into field and statement, and the statement's first
 * character and any ".." decide between one record and two. Pieces stay views into the caller's
 * text until they become records, which own copies, so the result outlives that text.
 */
#include "kelvodb/query_parser.h"

namespace kelvodb {

namespace {

// The pieces of s between every occurrence of sep, empty pieces included; s itself when sep
// does not occur.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(start, at - start));
    // Skips the whole separator, so matches do not overlap: "1...2" cut at ".." gives "1" and
    // ".2".
    start = at + sep.size();
  }
  out.push_back(s.substr(start));
  return out;
}

pipe::FilterData record(std::string_view field, std::string_view op, std::string_view value) {
  return pipe::FilterData{std::string(field), std::string(op), std::string(value)};
}

bool isOperatorChar(char c) { return c == '>' || c == '<' || c == '=' || c == '!'; }

}  // namespace

common::Error toFilterData(std::string_view field, std::string_view statement,
                           pipe::FilterData& first, std::optional<pipe::FilterData>& second) {
  // Must come before the returns below, since the caller takes a held second for the upper bound
  // of a range.
  second.reset();
  if (statement.empty()) {
    first = record(field, "==", "");
    return common::Error();
  }
  if (isOperatorChar(statement[0])) {
    // An operator statement takes the rest as its value verbatim: "1..2" after ">=" is one
    // value, which the filters then judge.
    size_t opLen = statement.size() >= 2 && statement[1] == '=' ? 2 : 1;
    // ">=5" has length 2 and gives the value "5"; "<" has length 1 and gives an empty value, as
    // substr may start at the end.
    first = record(field, statement.substr(0, opLen), statement.substr(opLen));
    return common::Error();
  }
  std::vector<std::string_view> bounds = split(statement, "..");
  if (bounds.size() == 1) {
    first = record(field, "==", statement);
    return common::Error();
  }
  if (bounds.size() != 2 || bounds[0].empty() || bounds[1].empty()) {
    return common::Error("Malformed query statement: " + std::string(statement));
  }
  first = record(field, ">=", bounds[0] == "*" ? std::string_view("min") : bounds[0]);
  second = record(field, "<=", bounds[1] == "*" ? std::string_view("max") : bounds[1]);
  return common::Error();
}

common::Error _parseQuery(std::string_view text, std::vector<pipe::FilterData>& out) {
  out.clear();
  if (text.empty()) return common::Error();
  // Filled apart from out, so a bad term after good ones leaves out empty.
  std::vector<pipe::FilterData> list;
  for (std::string_view term : split(text, " ")) {
    std::vector<std::string_view> parts = split(term, ":");
    if (parts.size() != 2) {
      return common::Error("Malformed query. Missing ':' separator: " + std::string(term));
    }
    if (parts[0].empty()) {
      return common::Error("Malformed query. Field name missing: " + std::string(term));
    }
    pipe::FilterData first;
    std::optional<pipe::FilterData> second;
    if (common::Error err = toFilterData(parts[0], parts[1], first, second)) return err;
    list.push_back(std::move(first));
    if (second) list.push_back(std::move(*second));
  }
  out = std::move(list);
  return common::Error();
}

}  // namespace kelvodb
