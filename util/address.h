// Checks of texts that clients send as account addresses.
#pragma once

#include <string_view>

namespace util {

// True exactly when s is 40 hexadecimal digits (either case): a 20-byte address as text. No
// "0x" prefix, no blanks.
bool IsAddress(std::string_view s);

}  // namespace util
