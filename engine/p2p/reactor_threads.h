// The threads a reactor starts: its own routines and one or more per peer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace p2p {

// Threads that ended are joined when the next one starts, so a long run keeps no dead
// handles; JoinAll ends the group. Safe to use from any thread.
class ReactorThreads {
 public:
  ReactorThreads() = default;
  // Joins what is left (see JoinAll).
  ~ReactorThreads();
  ReactorThreads(const ReactorThreads&) = delete;
  ReactorThreads& operator=(const ReactorThreads&) = delete;

  // Runs body on a new thread; does nothing once JoinAll has begun.
  void Spawn(std::function<void()> body);
  // From now on starts nothing and joins every thread started; one of them calling this is
  // detached instead, since it cannot join itself. Idempotent.
  void JoinAll();

 private:
  std::mutex mu_;  // guards everything below
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_;  // ended, not yet joined
  uint64_t next_ = 0;
  bool joining_ = false;  // JoinAll took the threads: no more are started
};

}  // namespace p2p
