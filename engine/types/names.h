// The name registry: its entries, limits, prices and the character rules of names and data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/binary/field.h"
#include "engine/common/bytes.h"

namespace types {

inline constexpr uint64_t MaxNameLength = 32;             // bytes
inline constexpr uint64_t MaxDataLength = 65536;          // bytes
inline constexpr uint64_t MinNameRegistrationPeriod = 5;  // blocks
inline constexpr uint64_t NameCostPerBlock = 1;
inline constexpr uint64_t NameCostPerByte = 1;

// One entry of the registry, stored under its name in the state's name tree.
struct NameRegEntry {
  std::string Name;
  common::Bytes Owner;  // address of the owning account
  std::string Data;
  uint64_t Expires = 0;  // block height at which the registration ends

  static constexpr std::string_view kTypeName = "types.NameRegEntry";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("name", &NameRegEntry::Name),
                           binary::Field("owner", &NameRegEntry::Owner),
                           binary::Field("data", &NameRegEntry::Data),
                           binary::Field("expires", &NameRegEntry::Expires));
  }

  std::shared_ptr<NameRegEntry> Copy() const { return std::make_shared<NameRegEntry>(*this); }
};

// True when every byte of name is a letter a-z or A-Z, a digit, '.', '_' or '/'. The empty
// text passes (emptiness is checked separately).
bool validateNameRegEntryName(std::string_view name);

// True when every byte of data is a letter, a digit or one of _ / blank - " ' : , line feed
// tab . { } ( ) [ ]: the kind of things found in a JSON file. The empty text passes.
bool validateNameRegEntryData(std::string_view data);

}  // namespace types
