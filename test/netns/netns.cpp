/*
 * Builds and removes the namespaces by running the `ip` program, and starts test processes inside
 * them with fork and exec. RunCommand is the base: it waits for one command and captures its
 * output, and both the setup steps and the cleanup go through it. The Network constructor records
 * each namespace once it exists, so that teardown, reached from the destructor or from a failed
 * constructor, deletes just what was made. Start hands back a Process whose pid and stdinFd turn
 * to -1 when they are used up, and Kill, Running and CloseStdin rely on that to be repeatable.
 */
#include "test/netns/netns.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/common/clock.h"
#include "engine/common/error.h"

extern char** environ;

namespace netns {
namespace {

// Every name this fixture makes starts with this, then the owner's pid and a dash.
constexpr std::string_view kFamily = "kvnt";

// Returns the first executable match in path order, or "" when there is none. A name with a slash
// is returned unchecked, so a wrong one shows up only when exec fails.
std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Root's tools live in the sbin folders, which a test runner's PATH may lack.
  path += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Argument and environment arrays built before fork: the child may only make
// async-signal-safe calls, so it must not allocate.
struct ExecArgs {
  std::vector<std::string> store;
  std::vector<char*> argv;
  std::vector<std::string> envStore;
  std::vector<char*> envp;

  // args[0] is dropped in favour of the resolved program path, which also becomes the child's
  // argv[0].
  ExecArgs(const std::string& program, const std::vector<std::string>& args,
           const std::vector<std::string>& extraEnv) {
    store.push_back(program);
    for (size_t i = 1; i < args.size(); ++i) store.push_back(args[i]);
    // Pointers are taken only once store is full: a later push_back could move the strings and
    // leave argv dangling. envStore and envp follow the same order.
    for (auto& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    // getenv takes the first match, so the additions go in front of what we inherit.
    for (const auto& e : extraEnv) envStore.push_back(e);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) envStore.emplace_back(*e);
    for (auto& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
};

// Signal 0 delivers nothing and only tests for existence; EPERM means the process exists under
// another user. The pid > 0 test matters because kill treats 0 and negative numbers as process
// groups.
bool processAlive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// The owner pid encoded in a name of the family, or -1.
pid_t ownerOf(std::string_view name) {
  // For "kvnt4321-0-h1" the prefix is cut, the dash is found at index 4 and the digits before it
  // give 4321. "kvnt-0" (no digits) and "kvntx1-0" (not a number) give -1, so CleanupStale leaves
  // such names alone.
  if (name.substr(0, kFamily.size()) != kFamily) return -1;
  name.remove_prefix(kFamily.size());
  size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos) return -1;
  pid_t pid = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return -1;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// A failing `ip` gives an empty list, which makes CleanupStale do nothing rather than throw.
std::vector<std::string> listNamespaces() {
  std::vector<std::string> out;
  CommandResult r = RunCommand({"ip", "netns", "list"});
  if (r.status != 0) return out;
  std::stringstream ss(r.output);
  std::string line;
  while (std::getline(ss, line)) {
    // "name" or "name (id: 3)".
    size_t sp = line.find(' ');
    // Without a space, find returns npos and substr keeps the whole line.
    out.push_back(line.substr(0, sp));
  }
  return out;
}

void killNamespacePids(const std::string& ns) {
  CommandResult r = RunCommand({"ip", "netns", "pids", ns});
  if (r.status != 0) return;
  std::stringstream ss(r.output);
  pid_t pid;
  while (ss >> pid) {
    // Never signals init or the test process itself, should either be listed.
    if (pid > 1 && pid != ::getpid()) ::kill(pid, SIGKILL);
  }
}

// For setup steps, where going on after a failure makes no sense. Cleanup calls RunCommand
// directly, so that one failed deletion does not stop the others.
void mustRun(const std::vector<std::string>& argv) {
  CommandResult r = RunCommand(argv);
  if (r.status != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    throw common::Panic("netns: `" + cmd + "` failed (" + std::to_string(r.status) +
                        "): " + r.output);
  }
}

// A file that does not exist yet reads as "". Callers that poll depend on this, since the child
// creates its output files some time after Start returns.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Keeps names apart when one process builds several Networks: with pid 4321 the first uses
// "kvnt4321-0-", the second "kvnt4321-1-".
std::atomic<int> gNetworkCounter{0};

}  // namespace

std::string Unavailable() {
  if (::geteuid() != 0) return "network namespaces need root";
  if (findProgram("ip").empty()) return "the `ip` program (iproute2) is not installed";
  return "";
}

// status stays -1 when the program is not found or when pipe2 or fork fails; 127 means the exec
// itself failed.
CommandResult RunCommand(const std::vector<std::string>& args) {
  CommandResult res;
  if (args.empty()) return res;
  std::string program = findProgram(args[0]);
  if (program.empty()) {
    res.output = args[0] + ": not found";
    return res;
  }
  ExecArgs ea(program, args, {});
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return res;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return res;
  }
  if (pid == 0) {
    // With /dev/null as input, a command that reads standard input sees its end instead of waiting
    // on the terminal. dup2 clears close-on-exec on its copies, so descriptors 0 to 2 survive the
    // exec while the pipe's own ends close.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execve(ea.argv[0], ea.argv.data(), ea.envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char buf[4096];
  // Drain the pipe before waitpid: a child that writes more than the pipe holds would block and
  // never exit. End of input comes only when every write end is closed, hence the parent's close
  // above.
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      res.output.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  res.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

void CleanupStale() {
  for (const auto& ns : listNamespaces()) {
    pid_t owner = ownerOf(ns);
    // Our own pid is skipped because other Networks of this process may still be in use.
    if (owner < 0 || owner == ::getpid() || processAlive(owner)) continue;
    killNamespacePids(ns);
    RunCommand({"ip", "netns", "del", ns});
  }
}

Network::Network(int hosts) {
  if (hosts < 1 || hosts > 254) common::Panicf("netns: %d hosts (1 to 254 fit the subnet)", hosts);
  CleanupStale();
  prefix_ = std::string(kFamily) + std::to_string(::getpid()) + "-" +
            std::to_string(gNetworkCounter.fetch_add(1)) + "-";
  const char* tmp = std::getenv("TMPDIR");
  std::string dirTemplate = tmp && *tmp ? tmp : "/tmp";
  dirTemplate.append("/").append(prefix_).append("XXXXXX");
  // mkdtemp replaces the X's in place, so dirTemplate then holds the real path.
  if (::mkdtemp(dirTemplate.data()) == nullptr) {
    throw common::Panic("netns: cannot make a folder from " + dirTemplate + ": " +
                        std::strerror(errno));
  }
  dir_ = dirTemplate;
  // A destructor does not run for an object whose constructor threw, so the catch block has to
  // call teardown itself.
  try {
    bridge_ = prefix_ + "br";
    mustRun({"ip", "netns", "add", bridge_});
    // Recorded only after the add succeeded, so teardown never deletes a namespace this object did
    // not create.
    made_.push_back(bridge_);
    mustRun({"ip", "-n", bridge_, "link", "set", "lo", "up"});
    mustRun({"ip", "-n", bridge_, "link", "add", "br0", "type", "bridge"});
    mustRun({"ip", "-n", bridge_, "link", "set", "br0", "up"});
    for (int k = 0; k < hosts; ++k) {
      std::string ns = prefix_ + "h" + std::to_string(k);
      mustRun({"ip", "netns", "add", ns});
      made_.push_back(ns);
      hosts_.push_back(ns);
      std::string port = "p";
      port += std::to_string(k);
      // Both ends are born inside namespaces: the host's own interface list never changes.
      mustRun({"ip", "-n", bridge_, "link", "add", port, "type", "veth", "peer", "name", "eth0",
               "netns", ns});
      mustRun({"ip", "-n", bridge_, "link", "set", port, "master", "br0"});
      mustRun({"ip", "-n", bridge_, "link", "set", port, "up"});
      mustRun({"ip", "-n", ns, "link", "set", "lo", "up"});
      mustRun({"ip", "-n", ns, "addr", "add", Address(k) + "/24", "dev", "eth0"});
      mustRun({"ip", "-n", ns, "link", "set", "eth0", "up"});
    }
  } catch (...) {
    teardown();
    throw;
  }
}

Network::~Network() { teardown(); }

void Network::teardown() {
  // CloseStdin comes along with Kill because Kill leaves the pipe's write end open.
  for (auto& p : procs_) {
    CloseStdin(p);
    Kill(p);
  }
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    // Anything a started process left running inside (a child of its own) goes too.
    killNamespacePids(*it);
    RunCommand({"ip", "netns", "del", *it});
  }
  // Clearing made_ and dir_ leaves a second call with nothing to delete.
  made_.clear();
  if (!dir_.empty()) {
    // The error_code overload reports failures without throwing a filesystem error, which would
    // end the program if it left the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

std::string Network::Address(int k) { return "198.51.100." + std::to_string(k + 1); }

CommandResult Network::Run(int host, const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"ip", "netns", "exec", Namespace(host)};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunCommand(full);
}

Network::Process& Network::Start(int host, const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env) {
  std::string ip = findProgram("ip");
  std::vector<std::string> full = {"ip", "netns", "exec", Namespace(host)};
  full.insert(full.end(), argv.begin(), argv.end());
  // `ip netns exec` replaces itself with argv, so the pid from fork becomes that of the started
  // program, and Kill hits it directly.
  ExecArgs ea(ip, full, env);

  Process p;
  p.host = host;
  // counter_ only grows, so each process gets its own files: proc0.out and proc0.err, then
  // proc1.out and so on.
  std::string base = dir_ + "/proc" + std::to_string(counter_++);
  p.stdoutPath = base + ".out";
  p.stderrPath = base + ".err";
  std::string outPath = p.stdoutPath, errPath = p.stderrPath;

  int in[2];
  // Close-on-exec keeps one child's input pipe out of every other child.
  if (::pipe2(in, O_CLOEXEC) != 0) throw common::Panic("netns: pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw common::Panic("netns: fork failed");
  }
  if (pid == 0) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 126 tells a failure to open the output files from 127, a failed exec of `ip`.
    if (out < 0 || err < 0) ::_exit(126);
    ::dup2(in[0], 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(ea.argv[0], ea.argv.data(), ea.envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  p.pid = pid;
  p.stdinFd = in[1];
  // A deque's push_back leaves references to existing elements valid; a vector would break the
  // references that earlier Start calls returned.
  procs_.push_back(std::move(p));
  return procs_.back();
}

bool Network::WriteStdin(Process& p, std::string_view text) {
  if (p.stdinFd < 0) return false;
  // A child that has died must give us EPIPE, not a signal that ends the test.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  struct sigaction old {};
  ::sigaction(SIGPIPE, &ign, &old);
  size_t off = 0;
  bool ok = true;
  // A pipe may take only part of the text, so the loop goes on from off. When the pipe is full,
  // write blocks until the child reads.
  while (off < text.size()) {
    ssize_t n = ::write(p.stdinFd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  ::sigaction(SIGPIPE, &old, nullptr);
  return ok;
}

void Network::CloseStdin(Process& p) {
  if (p.stdinFd >= 0) {
    ::close(p.stdinFd);
    // The -1 guards against a second close, which could hit an unrelated file that has since been
    // given the same number.
    p.stdinFd = -1;
  }
}

std::string Network::ReadStdout(const Process& p) { return readFile(p.stdoutPath); }
std::string Network::ReadStderr(const Process& p) { return readFile(p.stderrPath); }

bool Network::WaitForOutput(const Process& p, const std::function<bool(const std::string&)>& pred,
                            std::chrono::milliseconds timeout) {
  auto& clock = common::GetClock();
  auto deadline = clock.Now() + timeout;
  for (;;) {
    // pred is tested before the deadline, so even a zero timeout checks the output once.
    if (pred(ReadStdout(p))) return true;
    if (clock.Now() >= deadline) return false;
    clock.SleepFor(std::chrono::milliseconds(10));
  }
}

void Network::Kill(Process& p) {
  if (p.pid <= 0) return;
  ::kill(p.pid, SIGKILL);
  int status = 0;
  while (::waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A process ended by the signal gets -1. One that had already exited by itself but was not yet
  // reaped keeps its real exit status.
  p.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  p.pid = -1;
}

bool Network::Running(Process& p) {
  if (p.pid <= 0) return false;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended and been
  // reaped. Setting pid to -1 then keeps later calls from touching a reused pid.
  pid_t r = ::waitpid(p.pid, &status, WNOHANG);
  if (r == p.pid) {
    p.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    p.pid = -1;
    return false;
  }
  return true;
}

bool Network::WaitExit(Process& p, std::chrono::milliseconds timeout) {
  auto& clock = common::GetClock();
  auto deadline = clock.Now() + timeout;
  // Running does the reaping, so exitStatus is already set when this returns true.
  while (Running(p)) {
    if (clock.Now() >= deadline) return false;
    clock.SleepFor(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace netns
