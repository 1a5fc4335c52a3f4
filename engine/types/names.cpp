#include "engine/types/names.h"

#include <array>

namespace types {

namespace {

// Byte classes, built at compile time; any byte of 0x80 or above is in neither.
constexpr std::array<bool, 256> makeClass(std::string_view extra) {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : extra) t[static_cast<unsigned char>(c)] = true;
  return t;
}

constexpr auto kNameChars = makeClass("._/");
constexpr auto kDataChars = makeClass("_/ -\"':,\n\t.{}()[]");

bool allIn(const std::array<bool, 256>& cls, std::string_view s) {
  for (char c : s) {
    if (!cls[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

}  // namespace

bool validateNameRegEntryName(std::string_view name) { return allIn(kNameChars, name); }
bool validateNameRegEntryData(std::string_view data) { return allIn(kDataChars, data); }

}  // namespace types
