/*
 * Tests the length first, then scans the characters, stopping at the first non-hexadecimal one.
 */
#include "util/address.h"

namespace util {

bool IsAddress(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace util
