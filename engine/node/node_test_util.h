// Fixtures for the node tests: a base directory with a one-validator genesis and its key, a
// free loopback port, and a node program run as a child process.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/common/bytes.h"
#include "engine/common/os.h"
#include "engine/common/temp_dir.h"
#include "engine/init/init.h"
#include "engine/state/exec_test_util.h"
#include "engine/state/priv_validator.h"

namespace node::testing {

using state::testing::Addr;
using state::testing::kChain;

// A TCP port on 127.0.0.1 that nothing listens on right now.
inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof(a);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw common::Panic("no free loopback port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

struct BaseDirOptions {
  int p2pPort = 0;  // 0: a free one
  std::string rpcLaddr = "127.0.0.1:46657";
  bool fastSync = false;
  std::string seeds;
  std::string logLevel = "info";
  std::string dbBackend = "leveldb";
  // Accounts of the deterministic test keys (state::testing::Key) with their balances.
  std::vector<std::pair<uint8_t, uint64_t>> accounts = {
      {10, 1'000'000}, {11, 1'000'000}, {12, 1'000'000}, {13, 1'000'000}};
  // The validator's key: a deterministic test key, or 0 for a fresh random one.
  uint8_t validatorKey = 0;
};

// Writes config.toml, genesis.json (chain kChain, this node's key as the one validator) and
// priv_validator.json into dir; returns the private validator.
inline std::shared_ptr<state::PrivValidator> WriteBaseDir(const std::string& dir,
                                                          BaseDirOptions o = {}) {
  init::InitModules();  // the key records are written with their type bytes
  if (o.p2pPort == 0) o.p2pPort = FreeLoopbackPort();
  std::shared_ptr<state::PrivValidator> pv;
  if (o.validatorKey == 0) {
    pv = state::GenPrivValidator();
  } else {
    pv = std::make_shared<state::PrivValidator>();
    pv->Address = Addr(o.validatorKey);
    pv->PubKey = state::testing::EdKey(o.validatorKey);
    pv->PrivKey = *std::dynamic_pointer_cast<account::PrivKeyEd25519>(
        state::testing::Key(o.validatorKey)->PrivKey);
  }
  pv->SetFile(dir + "/priv_validator.json");
  pv->Save();

  std::string config = "moniker = \"test-node\"\n";
  config += "node_laddr = \"127.0.0.1:" + std::to_string(o.p2pPort) + "\"\n";
  config += "seeds = \"" + o.seeds + "\"\n";
  config += std::string("fast_sync = ") + (o.fastSync ? "true" : "false") + "\n";
  config += "db_backend = \"" + o.dbBackend + "\"\n";
  config += "log_level = \"" + o.logLevel + "\"\n";
  config += "rpc_laddr = \"" + o.rpcLaddr + "\"\n";
  common::MustWriteFile(dir + "/config.toml", common::ToBytes(config));

  std::string genesis = "{\"chain_id\": \"" + std::string(kChain) + "\", \"accounts\": [";
  for (size_t i = 0; i < o.accounts.size(); ++i) {
    if (i > 0) genesis += ", ";
    genesis += "{\"address\": \"" + common::HexUpper(Addr(o.accounts[i].first)) +
               "\", \"amount\": " + std::to_string(o.accounts[i].second) + "}";
  }
  genesis += "], \"validators\": [{\"pub_key\": [1, \"" + common::HexUpper(pv->PubKey.bytes) +
             "\"], \"amount\": 10, \"unbond_to\": [{\"address\": \"" + common::HexUpper(Addr(200)) +
             "\", \"amount\": 10}]}]}";
  common::MustWriteFile(dir + "/genesis.json", common::ToBytes(genesis));
  return pv;
}

// A program run as a child process: standard input from the test, standard output read line
// by line, killed and reaped at the latest when the object goes.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw common::Panic("pipe");
    std::fflush(stdout);
    pid_ = ::fork();
    if (pid_ < 0) throw common::Panic("fork");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[0]);
      ::close(in[1]);
      ::close(out[0]);
      ::close(out[1]);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    std::signal(SIGPIPE, SIG_IGN);
    reader_ = std::thread([this, fd = out[0]] {
      std::string buf;
      char chunk[4096];
      for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
          std::string line = buf.substr(0, nl);
          buf.erase(0, nl + 1);
          std::scoped_lock lock(mu_);
          lines_.push_back(std::move(line));
          cv_.notify_all();
        }
      }
      ::close(fd);
      std::scoped_lock lock(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~ChildProcess() {
    Kill(SIGKILL);
    Wait();
    if (in_ >= 0) ::close(in_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  void Send(const std::string& line) {
    std::string l = line + "\n";
    if (in_ >= 0) (void)!::write(in_, l.data(), l.size());
  }
  void Kill(int sig) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
  }
  // Reaps the child (blocking) and returns its wait status; joins the reader.
  int Wait() {
    if (pid_ > 0 && !reaped_) {
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
    if (reader_.joinable()) reader_.join();
    return status_;
  }
  // Waits (real time) for a line that pred accepts, from line `from` on; its index, or
  // nullopt at the timeout or when the output ended.
  std::optional<size_t> WaitForLine(const std::function<bool(const std::string&)>& pred,
                                    std::chrono::milliseconds timeout, size_t from = 0) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<size_t> found;
    cv_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (pred(lines_[i])) {
          found = i;
          return true;
        }
      }
      return eof_;
    });
    return found;
  }
  std::vector<std::string> Lines() const {
    std::scoped_lock lock(mu_);
    return lines_;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

}  // namespace node::testing
