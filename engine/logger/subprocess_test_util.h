// Test helpers: run code in a child process with a given standard input, or capture what
// this process writes to standard output.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>

namespace logger::testing {

struct ChildResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string out;     // everything the child wrote to standard output
};

// Runs body in a forked child whose standard input holds `input` (then end of input) and
// whose standard output is captured. The child exits 0 when body returns, 3 when it throws.
inline ChildResult RunInChild(const std::string& input, const std::function<void()>& body) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[0]);
    ::close(out[1]);
    std::clearerr(stdin);
    int code = 0;
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child threw: %s\n", e.what());
      code = 3;
    }
    std::fflush(stdout);
    ::_exit(code);
  }
  ::close(in[0]);
  ::close(out[1]);
  // A child that never reads its input may be gone before the write: the write must fail
  // with EPIPE instead of killing this process.
  std::signal(SIGPIPE, SIG_IGN);
  size_t off = 0;
  while (off < input.size()) {
    ssize_t w = ::write(in[1], input.data() + off, input.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  ::close(in[1]);
  ChildResult res;
  char buf[4096];
  for (;;) {
    ssize_t r = ::read(out[0], buf, sizeof buf);
    if (r <= 0) break;
    res.out.append(buf, static_cast<size_t>(r));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  return res;
}

// What body writes to this process's standard output (stdio and raw writes alike).
inline std::string CaptureStdout(const std::function<void()>& body) {
  std::fflush(stdout);
  FILE* tmp = std::tmpfile();
  if (tmp == nullptr) std::abort();
  int saved = ::dup(1);
  ::dup2(::fileno(tmp), 1);
  body();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::string res;
  std::rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) res.append(buf, n);
  std::fclose(tmp);
  return res;
}

}  // namespace logger::testing
