// Files, process exit and randomness.
#pragma once

#include <cstdint>
#include <string>

#include "engine/common/bytes.h"
#include "engine/common/error.h"

namespace common {

// Writes s unchanged and a line feed to standard output, then ends the process with status 1.
[[noreturn]] void Exit(const std::string& s);

// Creates dir with its missing parents (mode 0700) when it does not exist. Error text:
// "Could not create directory %v. %v", also when a component of dir is not a directory. An
// existing path, even a regular file, is no error.
Error EnsureDir(const std::string& dir);
// False only when the path is reported missing.
bool FileExists(const std::string& path);
// Whole content of path; Exit("MustReadFile failed: ...") on failure.
Bytes MustReadFile(const std::string& path);
// Reads the whole file into out.
Error ReadFile(const std::string& path, Bytes& out);
// Creates or truncates path (0600 when created), writes contents and prints
// "File written to %v.\n".
Error WriteFile(const std::string& path, ByteSpan contents);
void MustWriteFile(const std::string& path, ByteSpan contents);

// Replaces path with newBytes: the old content goes to path.bak, the new one to path.new,
// which is flushed to disk and renamed over path; the directory is flushed after the rename.
// The backup is installed the same way (through path.bak.new), so after a crash it holds a
// whole earlier content, never a torn one. Every file it writes gets mode 0600, whatever
// mode an earlier file had.
Error WriteFileAtomic(const std::string& path, ByteSpan newBytes);

// n bytes from the operating system's cryptographic source; throws Panic if it fails.
Bytes CRandBytes(size_t n);
// Lower-case hex of CRandBytes(n / 2).
std::string CRandHex(size_t n);

// The process-wide pseudo-random generator for non-cryptographic choices. Seeded from 8
// bytes of CRandBytes on first use (or by SeedRand); safe from any thread.
void SeedRand(uint64_t seed);
uint64_t RandUint64();
uint32_t RandUint32();
// Uniform in [0, n). REQUIRES: n > 0.
uint64_t RandUint64n(uint64_t n);
int64_t RandInt63();

}  // namespace common
