// The texts written into a new root directory on first run.
#pragma once

#include <string>
#include <string_view>

namespace config::torvane {

// config.toml as written on first run: ten lines, "__MONIKER__" standing for the moniker.
extern const std::string_view defaultConfigTmpl;

// genesis.json as written on first run: four spaces per level, no line end at the end.
extern const std::string_view defaultGenesis;

// The template with every "__MONIKER__" replaced by moniker written as the contents of a
// TOML basic string: quotes, backslashes and control characters escaped, invalid UTF-8
// replaced by U+FFFD, so any answer at the prompt gives a file that reads back as written.
std::string defaultConfig(std::string_view moniker);

// s as the contents of a TOML basic string (without the surrounding quotes): quotes,
// backslashes and control characters escaped, invalid UTF-8 replaced by U+FFFD.
std::string EscapeTOMLString(std::string_view s);
// The same, appended to out.
void AppendTOMLString(std::string& out, std::string_view s);

}  // namespace config::torvane
