// A throw-away network of Linux network namespaces for multi-process tests.
//
// Network(n) makes n host namespaces and one bridge namespace. Each host has loopback up and
// an interface eth0 with 198.51.100.(k+1)/24 (host k counts from 0), plugged by a veth pair
// into a bridge that lives in the bridge namespace. Every interface is created inside the
// namespaces, so the machine's own interfaces and routes are never touched.
//
// Processes started with Start run inside a host's namespace (`ip netns exec`), with a pipe
// on standard input and standard output and error going to files in a per-run directory.
// The destructor ends every process it started by its pid, deletes every namespace and the
// directory, also when the test failed part-way. Names carry the pid of the test process
// (prefix "kvnt<pid>-"), and construction first removes namespaces of that prefix family whose
// owning process is gone, so a crashed run leaves nothing behind for long.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace netns {

// Why the fixture cannot run on this machine: "" when it can, otherwise the reason (not
// root, or no `ip` program). Tests GTEST_SKIP with it.
std::string Unavailable();

// The result of a command run to its end.
struct CommandResult {
  int status = -1;     // exit status; -1 when it did not exit normally
  std::string output;  // standard output and error together
};

// Runs argv (argv[0] looked up in PATH and the sbin folders) and waits for it.
CommandResult RunCommand(const std::vector<std::string>& argv);

// Deletes every namespace named with the fixture's prefix whose owning process has ended,
// after killing the processes still inside it. Network's constructor calls it.
void CleanupStale();

class Network {
 public:
  // One started process.
  struct Process {
    pid_t pid = -1;  // -1 once ended and reaped
    int host = 0;
    std::string stdoutPath;
    std::string stderrPath;
    int stdinFd = -1;     // write end of the child's standard input; -1 once closed
    int exitStatus = -1;  // once reaped: the exit status, or -1 when killed by a signal
  };

  // REQUIRES: Unavailable() is empty, 1 <= hosts <= 254. Throws common::Panic naming the
  // command that failed; whatever was made by then is removed first.
  explicit Network(int hosts);
  // Kills and reaps every process still running, deletes the namespaces and the run folder.
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  int Hosts() const { return static_cast<int>(hosts_.size()); }
  // The namespace name of host k. REQUIRES: 0 <= k < Hosts().
  const std::string& Namespace(int k) const { return hosts_.at(k); }
  const std::string& BridgeNamespace() const { return bridge_; }
  // "198.51.100.(k+1)".
  static std::string Address(int k);
  // The per-run folder (under $TMPDIR), removed by the destructor.
  const std::string& Dir() const { return dir_; }

  // Runs argv to its end inside host k's namespace.
  CommandResult Run(int host, const std::vector<std::string>& argv);

  // Starts argv inside host k's namespace with env added to this process's environment
  // ("KEY=value" entries). argv[0] is used as given (an absolute path, or looked up in PATH
  // by `ip netns exec`). The reference stays valid for the life of the Network.
  Process& Start(int host, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env = {});

  // Writes text to the process's standard input; false when it is closed or the write fails.
  bool WriteStdin(Process& p, std::string_view text);
  // Closes the process's standard input (it then reads end of input).
  void CloseStdin(Process& p);
  // Everything the process has written to standard output (or error) so far.
  static std::string ReadStdout(const Process& p);
  static std::string ReadStderr(const Process& p);
  // Polls standard output every 10 ms until pred holds on it or timeout passes (on the
  // process clock); returns whether it held.
  bool WaitForOutput(const Process& p, const std::function<bool(const std::string&)>& pred,
                     std::chrono::milliseconds timeout);

  // Sends SIGKILL to the process by its pid and reaps it. Nothing for an ended process.
  void Kill(Process& p);
  // Whether the process is still running (reaps it when it has exited).
  bool Running(Process& p);
  // Waits until the process has exited by itself (polling every 10 ms on the process clock);
  // false when it still runs at the timeout.
  bool WaitExit(Process& p, std::chrono::milliseconds timeout);

 private:
  void teardown();

  std::string prefix_;
  std::string bridge_;
  std::vector<std::string> hosts_;
  std::vector<std::string> made_;  // namespaces created so far, deleted by teardown
  std::string dir_;
  std::deque<Process> procs_;
  int counter_ = 0;
};

}  // namespace netns
