// Text pieces of the JSON form: string escaping and the time layout.
#pragma once

#include <string>
#include <string_view>

#include "engine/common/error.h"
#include "engine/common/time.h"

namespace binary {

// Appends s as a JSON string: \" \\ \n \r \t; other bytes below 0x20 and < > & as \u00xx
// (lower-case hex); U+2028 and U+2029 as \u2028 \u2029; bytes that are not valid UTF-8 as
// \ufffd; everything else as it is.
void AppendJSONString(std::string& out, std::string_view s);

// "Mon Jan 02 15:04:05 -0700 2006", in the time's own zone offset.
std::string FormatTime(const common::Time& t);
// Parses the layout above; the result carries the offset it was written with.
common::Time ParseTime(std::string_view s, common::Error& err);

}  // namespace binary
