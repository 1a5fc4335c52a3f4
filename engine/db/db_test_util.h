// Shared pieces of the db tests.
#pragma once

#include <string>

#include "engine/common/bytes.h"
#include "engine/common/temp_dir.h"

namespace db::testing {

using common::TempDir;

inline common::Bytes B(std::initializer_list<uint8_t> b) { return common::Bytes(b); }
inline common::Bytes T(std::string_view s) { return common::ToBytes(s); }

}  // namespace db::testing
