// Query filters: the field conditions of list queries (accounts, blocks) turned into one
// predicate. A condition names a field, an operator and a value, all text; the field picks
// a filter kind registered for the collection, which configures itself from the value (checked
// first) and the operator; several conditions combine by logical AND.
//
// A factory is filled at start-up and only read afterwards; each query builds its own filter
// objects, so matching needs no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine/account/account.h"
#include "engine/binary/field.h"
#include "engine/common/error.h"
#include "engine/types/block.h"

namespace kelvodb::pipe {

struct FilterData {
  std::string Field;
  std::string Op;
  std::string Value;

  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("field", &FilterData::Field),
                           binary::Field("op", &FilterData::Op),
                           binary::Field("value", &FilterData::Value));
  }
  friend bool operator==(const FilterData&, const FilterData&) = default;
};

// What a filter is asked about: one account or one block meta (the other is null).
struct FilterSubject {
  const account::Account* Account = nullptr;
  const types::BlockMeta* BlockMeta = nullptr;
};

class Filter {
 public:
  virtual ~Filter() = default;
  virtual bool Match(const FilterSubject& subject) const = 0;
};

class ConfigurableFilter : public Filter {
 public:
  // Takes the value, then the operator; the first that does not fit is the error.
  virtual common::Error Configure(const FilterData& fd) = 0;
};

class MatchAllFilter final : public Filter {
 public:
  bool Match(const FilterSubject&) const override { return true; }
};

class CompositeFilter final : public Filter {
 public:
  void SetData(std::vector<std::unique_ptr<Filter>> filters) { filters_ = std::move(filters); }
  // True when every filter matches (also for none).
  bool Match(const FilterSubject& subject) const override;

 private:
  std::vector<std::unique_ptr<Filter>> filters_;
};

// "code": hex value (either case) compared byte for byte; "==" and "!=".
class AccountCodeFilter final : public ConfigurableFilter {
 public:
  common::Error Configure(const FilterData& fd) override;
  bool Match(const FilterSubject& subject) const override;

 private:
  std::string op_;
  common::Bytes value_;
  bool (*match_)(const common::Bytes&, const common::Bytes&) = nullptr;
};

// "balance": the balance taken as a signed 64-bit number; the six range operators.
class AccountBalanceFilter final : public ConfigurableFilter {
 public:
  common::Error Configure(const FilterData& fd) override;
  bool Match(const FilterSubject& subject) const override;

 private:
  std::string op_;
  int64_t value_ = 0;
  bool (*match_)(int64_t, int64_t) = nullptr;
};

// "height" of a block meta: "min" is 0 and "max" 4294967295; the six operators over unsigned
// numbers.
class BlockHeightFilter final : public ConfigurableFilter {
 public:
  common::Error Configure(const FilterData& fd) override;
  bool Match(const FilterSubject& subject) const override;

 private:
  std::string op_;
  uint64_t value_ = 0;
  bool (*match_)(uint64_t, uint64_t) = nullptr;
};

// Hands out a fresh, unconfigured filter of one kind on every call.
using FilterPool = std::function<std::unique_ptr<ConfigurableFilter>()>;

class FilterFactory {
 public:
  // The field name is stored in lower case.
  void RegisterFilterPool(const std::string& fieldName, FilterPool pool);
  // No conditions: a MatchAllFilter. One: that filter. More: a CompositeFilter of them in
  // list order. The first condition that fails ends the call with its error.
  std::pair<std::unique_ptr<Filter>, common::Error> NewFilter(
      const std::vector<FilterData>& fds) const;
  // The configured filter for one condition; a field without a pool gives "Field is not
  // supported: " and the field as given.
  std::pair<std::unique_ptr<ConfigurableFilter>, common::Error> newSingleFilter(
      const FilterData& fd) const;

 private:
  std::map<std::string, FilterPool> filterPools_;
};

std::unique_ptr<FilterFactory> NewFilterFactory();

// "min" and "max" are the signed 64-bit extremes; other texts are signed decimal numbers
// ("Wrong value type." for anything else, or a number outside the range).
std::pair<int64_t, common::Error> ParseNumberValue(const std::string& text);

// The comparison a OP b for "==", "!=", "<=", ">=", "<", ">"; any other operator gives
// "Op: <op> is not supported for '<fieldName>' filtering".
std::pair<bool (*)(int64_t, int64_t), common::Error> GetRangeFilter(const std::string& op,
                                                                    const std::string& fieldName);

// Digits only, of a number that fits 64 bits; false otherwise.
bool ParseUint64(const std::string& text, uint64_t& out);

}  // namespace kelvodb::pipe
