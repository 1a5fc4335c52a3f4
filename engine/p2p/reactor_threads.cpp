/*
 * Each spawned thread records its own id once its body returns, and the next Spawn joins and
 * erases those recorded, while JoinAll takes the whole map and waits for what is left.
 */
#include "engine/p2p/reactor_threads.h"

#include <utility>

namespace p2p {

ReactorThreads::~ReactorThreads() { JoinAll(); }

void ReactorThreads::Spawn(std::function<void()> body) {
  std::scoped_lock lock(mu_);
  if (joining_) return;
  for (uint64_t id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    if (it->second.joinable()) it->second.join();
    threads_.erase(it);
  }
  finished_.clear();
  const uint64_t id = next_++;
  threads_.emplace(id, std::thread([this, id, body = std::move(body)] {
                     body();
                     std::scoped_lock done(mu_);
                     finished_.push_back(id);
                   }));
}

void ReactorThreads::JoinAll() {
  std::map<uint64_t, std::thread> threads;
  {
    std::scoped_lock lock(mu_);
    joining_ = true;
    threads.swap(threads_);
  }
  // Joined without mu_, since an ending thread must take mu_ to record its id; waiting under it
  // would deadlock.
  for (auto& [id, t] : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

}  // namespace p2p
