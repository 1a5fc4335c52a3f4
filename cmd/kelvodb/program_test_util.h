// Fixtures for the program's process tests: a child process with its output in a file, a
// network namespace with only loopback up, and base directories for a one-validator chain.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/error.h"
#include "engine/node/node_test_util.h"
#include "server/server_config.h"
#include "test/netns/netns.h"

namespace program::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A child process; standard output and error go to outPath ("" for /dev/null), standard
// input is a pipe. Killed (SIGKILL) and reaped when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& outPath,
        const std::map<std::string, std::string>& env = {})
      : outPath_(outPath) {
    int in[2];
    if (::pipe(in) != 0) throw common::Panic("pipe");
    std::fflush(stdout);
    pid_ = ::fork();
    if (pid_ < 0) throw common::Panic("fork");
    if (pid_ == 0) {
      int out = ::open(outPath.empty() ? "/dev/null" : outPath.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
      ::dup2(in[0], 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::close(in[0]);
      ::close(in[1]);
      ::close(out);
      // A process group of its own: a script's children end with it.
      ::setpgid(0, 0);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(in[0]);
    in_ = in[1];
    std::signal(SIGPIPE, SIG_IGN);
  }
  ~Child() {
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
    }
    if (in_ >= 0) ::close(in_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  void WriteStdin(const std::string& text) {
    if (in_ >= 0) (void)!::write(in_, text.data(), text.size());
  }
  void Signal(int sig) {
    if (!reaped_) ::kill(pid_, sig);
  }
  std::string Output() const { return outPath_.empty() ? "" : ReadFile(outPath_); }
  // Polls the output every 20 ms (real time) until pred holds; false at the timeout or when
  // the process has ended without it.
  bool WaitForOutput(const std::function<bool(const std::string&)>& pred,
                     std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (pred(Output())) return true;
      if (!Running() || std::chrono::steady_clock::now() > deadline) return pred(Output());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool Running() {
    if (reaped_) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
  }
  // Waits for the exit; the exit status, or -1 when killed by a signal or still running at
  // the timeout.
  int WaitExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Running()) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  // Resident memory in KiB, or 0 when it cannot be read.
  long RssKiB() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
  }

 private:
  std::string outPath_;
  pid_t pid_ = -1;
  int in_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

// A network namespace with nothing but loopback up, removed (with every process in it) when
// the object goes. A P2P listener on all interfaces announces a non-loopback address, which
// a veth pair with both ends inside the namespace, left down, provides: no packet can leave
// through it.
class LoopbackNamespace {
 public:
  LoopbackNamespace() {
    static int counter = 0;
    name_ = "kvapi" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    must({"ip", "netns", "add", name_});
    try {
      must({"ip", "-n", name_, "link", "set", "lo", "up"});
      must({"ip", "-n", name_, "link", "add", "d0", "type", "veth", "peer", "name", "d1"});
      must({"ip", "-n", name_, "addr", "add", "198.51.100.250/32", "dev", "d0"});
    } catch (...) {
      netns::RunCommand({"ip", "netns", "delete", name_});
      throw;
    }
  }
  ~LoopbackNamespace() {
    netns::CommandResult r = netns::RunCommand({"ip", "netns", "pids", name_});
    std::stringstream ss(r.output);
    pid_t pid;
    while (ss >> pid) {
      if (pid > 1 && pid != ::getpid()) ::kill(pid, SIGKILL);
    }
    netns::RunCommand({"ip", "netns", "delete", name_});
  }
  LoopbackNamespace(const LoopbackNamespace&) = delete;
  LoopbackNamespace& operator=(const LoopbackNamespace&) = delete;

  const std::string& Name() const { return name_; }
  // argv run inside the namespace.
  std::vector<std::string> Exec(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return argv;
  }
  netns::CommandResult Run(const std::vector<std::string>& argv) const {
    return netns::RunCommand(Exec(argv));
  }

 private:
  static void must(const std::vector<std::string>& argv) {
    netns::CommandResult r = netns::RunCommand(argv);
    if (r.status != 0) throw common::Panic("`" + argv[0] + " ...` failed: " + r.output);
  }
  std::string name_;
};

// The server configuration of the tests: the API on 127.0.0.1:port.
inline server::ServerConfig LoopbackServerConfig(int port) {
  server::ServerConfig c = server::DefaultServerConfig();
  c.Bind.Address = "127.0.0.1";
  c.Bind.Port = static_cast<uint16_t>(port);
  return c;
}

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
    ++n;
  }
  return n;
}

}  // namespace program::testing
