#include "engine/common/os.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

namespace common {
namespace {

std::string ErrnoText(int e) { return std::strerror(e); }

bool IsMissing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Writes all of data to fd; returns errno or 0.
int WriteAll(int fd, ByteSpan data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<size_t>(w);
  }
  return 0;
}

// Creates or truncates path with mode 0600 (forced, also on an existing file) and writes data;
// with sync, the data reaches the disk before it returns.
Error WriteOwnerOnly(const std::string& path, ByteSpan data, bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error(ErrnoText(errno));
  int e = 0;
  if (::fchmod(fd, 0600) != 0) e = errno;
  if (e == 0) e = WriteAll(fd, data);
  if (e == 0 && sync && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  return e == 0 ? Error() : Error(ErrnoText(e));
}

void SyncDir(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = std::filesystem::path(".");
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes data to path + ".new" (mode 0600, flushed), renames it over path and flushes the
// directory, so that path holds either its old content or all of data. Errors: "Could not
// write file <path>.new. <cause>", "rename <path>.new <path>: <cause>".
Error ReplaceDurably(const std::string& path, ByteSpan data) {
  std::string tmp(path);
  tmp.append(".new");
  if (Error err = WriteOwnerOnly(tmp, data, true))
    return Errorf("Could not write file %s. %s", tmp.c_str(), err.Message().c_str());
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return Errorf("rename %s %s: %s", tmp.c_str(), path.c_str(), ErrnoText(errno).c_str());
  // The rename is durable only once the directory entry is.
  SyncDir(path);
  return Error();
}

}  // namespace

void Exit(const std::string& s) {
  std::fflush(stdout);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  std::exit(1);
}

Error EnsureDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return Error();
  // A file where a parent should be can never hold the directory: saying it exists would
  // only move the failure to the first write below it.
  if (errno == ENOTDIR)
    return Errorf("Could not create directory %s. %s", dir.c_str(), ErrnoText(ENOTDIR).c_str());
  if (errno != ENOENT) return Error();
  // Each missing level is made owner-only; create_directories would leave the parents at
  // 0777 minus the umask.
  std::filesystem::path target(dir);
  std::filesystem::path at;
  for (const auto& part : target) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST)
      return Errorf("Could not create directory %s. %s", dir.c_str(), ErrnoText(errno).c_str());
  }
  return Error();
}

bool FileExists(const std::string& path) { return !IsMissing(path); }

Error ReadFile(const std::string& path, Bytes& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path.c_str(), ErrnoText(errno).c_str());
  out.clear();
  uint8_t buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Errorf("read %s: %s", path.c_str(), ErrnoText(e).c_str());
    }
    if (r == 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  ::close(fd);
  return Error();
}

Bytes MustReadFile(const std::string& path) {
  Bytes out;
  Error err = ReadFile(path, out);
  if (err) Exit("MustReadFile failed: " + err.Message());
  return out;
}

Error WriteFile(const std::string& path, ByteSpan contents) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("open %s: %s", path.c_str(), ErrnoText(errno).c_str());
  int e = WriteAll(fd, contents);
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) return Errorf("write %s: %s", path.c_str(), ErrnoText(e).c_str());
  std::printf("File written to %s.\n", path.c_str());
  std::fflush(stdout);
  return Error();
}

void MustWriteFile(const std::string& path, ByteSpan contents) {
  Error err = WriteFile(path, contents);
  if (err) Exit("MustWriteFile failed: " + err.Message());
}

Error WriteFileAtomic(const std::string& path, ByteSpan newBytes) {
  if (!IsMissing(path)) {
    Bytes old;
    if (Error err = ReadFile(path, old))
      return Errorf("Could not read file %s. %s", path.c_str(), err.Message().c_str());
    std::string bak(path);
    bak.append(".bak");
    // The backup is installed the way the file is (flushed copy, rename, directory flush):
    // written in place, a crash could leave it empty while the file is being replaced.
    if (Error err = ReplaceDurably(bak, old))
      return Errorf("Could not write file %s. %s", bak.c_str(), err.Message().c_str());
  }
  return ReplaceDurably(path, newBytes);
}

Bytes CRandBytes(size_t n) {
  Bytes out(n);
  size_t off = 0;
  while (off < n) {
    ssize_t r = ::getrandom(out.data() + off, n - off, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      Panicf("%s", ErrnoText(errno).c_str());
    }
    off += static_cast<size_t>(r);
  }
  return out;
}

std::string CRandHex(size_t n) { return HexLower(CRandBytes(n / 2)); }

namespace {
struct ProcessRand {
  std::mutex mu;
  std::mt19937_64 gen;
  ProcessRand() {
    Bytes seed = CRandBytes(8);
    gen.seed(GetUint64BE(seed.data()));
  }
};
ProcessRand& Rand() {
  static ProcessRand r;
  return r;
}
}  // namespace

void SeedRand(uint64_t seed) {
  auto& r = Rand();
  std::scoped_lock lock(r.mu);
  r.gen.seed(seed);
}

uint64_t RandUint64() {
  auto& r = Rand();
  std::scoped_lock lock(r.mu);
  return r.gen();
}

uint32_t RandUint32() { return static_cast<uint32_t>(RandUint64() >> 32); }

uint64_t RandUint64n(uint64_t n) {
  auto& r = Rand();
  std::scoped_lock lock(r.mu);
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(r.gen);
}

int64_t RandInt63() { return static_cast<int64_t>(RandUint64() >> 1); }

}  // namespace common
