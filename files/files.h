// Whole-file reading and writing for the client API's own files (its server configuration).
#pragma once

#include <sys/types.h>

#include <string>

#include "engine/common/bytes.h"
#include "engine/common/error.h"

namespace files {

// The whole content of the file at path.
common::Error ReadFile(const std::string& path, common::Bytes& out);

// Creates the file with the permission bits perm (less the process's umask) or truncates an
// existing one, writes data and closes it. When the file cannot be opened, prints
// "ERROR OPENING: <error>" on standard output; when a write fails, "ERROR WRITING: <error>";
// both return that error. A write that stops short without an error gives "short write".
common::Error WriteFile(const std::string& path, common::ByteSpan data, mode_t perm);

// WriteFile with the permission bits 0666.
common::Error WriteFileRW(const std::string& path, common::ByteSpan data);

}  // namespace files
