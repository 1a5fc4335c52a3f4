/*
 * Reads and writes whole files through the plain system calls, looping until the end of the data
 * and retrying calls that a signal interrupted. Failures come back as an error with the operation,
 * the path and the system's reason. Writing also prints open and write failures to standard
 * output, while reading stays silent.
 */
#include "files/files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>

namespace files {

namespace {

// The path and the system's reason, the way the standard library's file errors read.
common::Error pathError(const char* op, const std::string& path, int errnum) {
  return common::Errorf("%s %s: %s", op, path.c_str(), strerror(errnum));
}

void printLine(const std::string& prefix, const common::Error& err) {
  std::string line = prefix + err.Message() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

common::Error ReadFile(const std::string& path, common::Bytes& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  common::Bytes data;
  uint8_t buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return pathError("read", path, e);
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  ::close(fd);
  // Assigned only after a complete read, so a failure leaves the caller's buffer as it was.
  out = std::move(data);
  return common::Error();
}

common::Error WriteFile(const std::string& path, common::ByteSpan data, mode_t perm) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) {
    common::Error err = pathError("open", path, errno);
    printLine("ERROR OPENING: ", err);
    return err;
  }
  size_t done = 0;
  common::Error err;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = pathError("write", path, errno);
      printLine("ERROR WRITING: ", err);
      break;
    }
    if (n == 0) {
      err = common::Error("short write");
      break;
    }
    // write may take fewer bytes than offered, so the next round continues from here.
    done += static_cast<size_t>(n);
  }
  // A close failure is returned only when no earlier error would be hidden by it, and isn't
  // printed.
  if (::close(fd) != 0 && !err) err = pathError("close", path, errno);
  return err;
}

common::Error WriteFileRW(const std::string& path, common::ByteSpan data) {
  return WriteFile(path, data, 0666);
}

}  // namespace files
