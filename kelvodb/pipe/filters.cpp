/*
 * Builds and runs the predicates behind filtered list queries. A factory keeps one maker function
 * per field name; for each condition it makes a new filter and has it configured before handing it
 * out. Configuring parses the value once and picks the comparison as a plain function pointer, so
 * matching only has to fetch the subject's field and call it. The number parsers and the operator
 * table are shared by the filter kinds, which keeps their error texts alike.
 */
#include "kelvodb/pipe/filters.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "engine/common/bytes.h"

namespace kelvodb::pipe {

namespace {

const common::Error kWrongValueType("Wrong value type.");

// The lambdas capture nothing, which is what lets them convert to plain function pointers. The
// result is null for an unknown operator, and callers must test for that before storing it.
template <class T>
bool (*rangeOp(const std::string& op))(T, T) {
  if (op == "==") return [](T a, T b) { return a == b; };
  if (op == "!=") return [](T a, T b) { return a != b; };
  if (op == "<=") return [](T a, T b) { return a <= b; };
  if (op == ">=") return [](T a, T b) { return a >= b; };
  if (op == "<") return [](T a, T b) { return a < b; };
  if (op == ">") return [](T a, T b) { return a > b; };
  return nullptr;
}

common::Error unsupportedOp(const std::string& op, const std::string& field) {
  return common::Error("Op: " + op + " is not supported for '" + field + "' filtering");
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// The out parameter counts only when the result is true: for "12a" the parser stores 12 and stops
// at the letter, and the call still returns false.
bool ParseUint64(const std::string& text, uint64_t& out) {
  if (text.empty()) return false;
  const char* first = text.data();
  const char* last = first + text.size();
  if (*first < '0' || *first > '9') return false;
  auto [p, ec] = std::from_chars(first, last, out);
  // Both tests are needed. The error code catches numbers that are too large, such as
  // 18446744073709551616, and the pointer catches text left over after the digits.
  return ec == std::errc() && p == last;
}

std::pair<int64_t, common::Error> ParseNumberValue(const std::string& text) {
  if (text == "min") return {std::numeric_limits<int64_t>::min(), common::Error()};
  if (text == "max") return {std::numeric_limits<int64_t>::max(), common::Error()};
  if (text.empty()) return {0, kWrongValueType};
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars does not accept a leading plus, so it is skipped here: "+5" is read as 5.
  if (*first == '+') ++first;
  // A lone "+" leaves no text to parse and is refused here.
  if (first == last || (*first != '-' && (*first < '0' || *first > '9'))) {
    return {0, kWrongValueType};
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || p != last) return {0, kWrongValueType};
  return {v, common::Error()};
}

std::pair<bool (*)(int64_t, int64_t), common::Error> GetRangeFilter(const std::string& op,
                                                                    const std::string& fieldName) {
  auto f = rangeOp<int64_t>(op);
  if (f == nullptr) return {nullptr, unsupportedOp(op, fieldName)};
  return {f, common::Error()};
}

// Stops at the first filter that says no, so later filters are not asked.
bool CompositeFilter::Match(const FilterSubject& subject) const {
  for (const auto& f : filters_) {
    if (!f->Match(subject)) return false;
  }
  return true;
}

// The members are set only after both value and operator were accepted. A failed call on a new
// filter therefore leaves match_ null, and Match answers false.
common::Error AccountCodeFilter::Configure(const FilterData& fd) {
  common::Error herr;
  common::Bytes value = common::HexDecode(fd.Value, herr);
  if (herr) return kWrongValueType;
  bool (*match)(const common::Bytes&, const common::Bytes&) = nullptr;
  if (fd.Op == "==") {
    match = [](const common::Bytes& a, const common::Bytes& b) { return a == b; };
  } else if (fd.Op == "!=") {
    match = [](const common::Bytes& a, const common::Bytes& b) { return a != b; };
  } else {
    return unsupportedOp(fd.Op, "code");
  }
  op_ = fd.Op;
  value_ = std::move(value);
  match_ = match;
  return common::Error();
}

bool AccountCodeFilter::Match(const FilterSubject& subject) const {
  // A subject that carries a block meta instead of an account never matches.
  if (subject.Account == nullptr || match_ == nullptr) return false;
  return match_(subject.Account->Code, value_);
}

common::Error AccountBalanceFilter::Configure(const FilterData& fd) {
  // The value is checked before the operator, so a condition with both wrong reports the value.
  auto [value, verr] = ParseNumberValue(fd.Value);
  if (verr) return verr;
  auto [match, oerr] = GetRangeFilter(fd.Op, "balance");
  if (oerr) return oerr;
  op_ = fd.Op;
  value_ = value;
  match_ = match;
  return common::Error();
}

bool AccountBalanceFilter::Match(const FilterSubject& subject) const {
  if (subject.Account == nullptr || match_ == nullptr) return false;
  // The balance is converted to the signed type of the parsed value, so that both sides of the
  // comparison have the same type.
  return match_(static_cast<int64_t>(subject.Account->Balance), value_);
}

common::Error BlockHeightFilter::Configure(const FilterData& fd) {
  uint64_t value = 0;
  if (fd.Value == "min") {
    value = 0;
  } else if (fd.Value == "max") {
    value = 4294967295u;
  } else if (!ParseUint64(fd.Value, value)) {
    return kWrongValueType;
  }
  // Uses the unsigned form of the operator table, since GetRangeFilter offers only the signed one.
  auto match = rangeOp<uint64_t>(fd.Op);
  if (match == nullptr) return unsupportedOp(fd.Op, "height");
  op_ = fd.Op;
  value_ = value;
  match_ = match;
  return common::Error();
}

bool BlockHeightFilter::Match(const FilterSubject& subject) const {
  // A meta without a header has no height to compare and counts as no match; the check also
  // protects the access below.
  if (subject.BlockMeta == nullptr || !subject.BlockMeta->Header || match_ == nullptr) {
    return false;
  }
  return match_(subject.BlockMeta->Header->Height, value_);
}

// Registering the same field again, in whatever case, replaces the earlier maker.
void FilterFactory::RegisterFilterPool(const std::string& fieldName, FilterPool pool) {
  filterPools_[lower(fieldName)] = std::move(pool);
}

std::pair<std::unique_ptr<ConfigurableFilter>, common::Error> FilterFactory::newSingleFilter(
    const FilterData& fd) const {
  // The lookup is in lower case to fit the stored names, so "Balance" finds "balance", while the
  // error text keeps the caller's spelling.
  auto it = filterPools_.find(lower(fd.Field));
  if (it == filterPools_.end()) {
    return {nullptr, common::Error("Field is not supported: " + fd.Field)};
  }
  // Each condition gets its own object, so two conditions on one field, such as balance > 5 and
  // balance < 9, do not overwrite each other's value.
  std::unique_ptr<ConfigurableFilter> f = it->second();
  if (common::Error err = f->Configure(fd)) return {nullptr, err};
  return {std::move(f), common::Error()};
}

std::pair<std::unique_ptr<Filter>, common::Error> FilterFactory::NewFilter(
    const std::vector<FilterData>& fds) const {
  if (fds.empty()) return {std::make_unique<MatchAllFilter>(), common::Error()};
  if (fds.size() == 1) {
    auto [f, err] = newSingleFilter(fds[0]);
    // Passes a failure on as it is: the filter is then null and the error is set.
    return {std::move(f), err};
  }
  std::vector<std::unique_ptr<Filter>> filters;
  filters.reserve(fds.size());
  for (const auto& fd : fds) {
    auto [f, err] = newSingleFilter(fd);
    // The filters built so far are freed with the vector when the call ends early.
    if (err) return {nullptr, err};
    filters.push_back(std::move(f));
  }
  auto composite = std::make_unique<CompositeFilter>();
  composite->SetData(std::move(filters));
  return {std::move(composite), common::Error()};
}

std::unique_ptr<FilterFactory> NewFilterFactory() { return std::make_unique<FilterFactory>(); }

}  // namespace kelvodb::pipe
