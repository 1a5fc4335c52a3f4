// Text forms of log records.
//
// Every text that reaches a line (message, keys, values) has its control bytes, C1 control
// characters and invalid UTF-8 escaped, so a peer-supplied text can neither start a terminal
// escape sequence nor break a record across lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/logger/log.h"

namespace logger {

// Appends one record, ending in a line feed, to out.
using Format = void (*)(const Record& r, std::string& out);

// Colour-coded line for a terminal: the level in capitals in its colour, the local time as
// "[01-02|15:04:05]", the message (padded to 40 characters when pairs follow), the pairs.
Format TerminalFormat();
// "t=<local time> lvl=<level> msg=<message>" followed by the pairs, as logfmt.
Format LogfmtFormat();

// The logfmt form of a value: texts are quoted when they hold blanks, "=", quotes or
// escaped bytes; numbers in decimal (floats with three decimals); byte strings in upper-case
// hex, at most kMaxLoggedBytes of them followed by "...(N bytes left out)"; times as
// "2006-01-02T15:04:05-0700"; nil and an empty error as "nil".
inline constexpr size_t kMaxLoggedBytes = 1024;
void AppendLogfmtValue(const Value& v, std::string& out);

}  // namespace logger
