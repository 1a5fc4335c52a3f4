/*
 * Keeps a sliding window of block requests, one per height from height_ upward, and a thread that
 * hands them to peers. Each round of run makes a pass under mu_, which assigns, repeats or gives
 * up requests, then sends the results to the two queues without the lock and sleeps until the next
 * due time or a wake. AddBlock fills a request; the consumer looks at the first two blocks with
 * PeekTwoBlocks, then calls PopRequest to move on or a redo method to fetch again. Methods whose
 * names end in Locked expect mu_ to be held.
 */
#include "engine/blockchain/pool.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/blockchain/messages.h"
#include "engine/common/clock.h"
#include "engine/common/error.h"
#include "engine/common/os.h"

namespace blockchain {

using TimePoint = std::chrono::steady_clock::time_point;

BlockPool::BlockPool(uint64_t start, std::shared_ptr<BlockRequestCh> requestsCh,
                     std::shared_ptr<PeerTimeoutCh> timeoutsCh)
    : requestsCh_(std::move(requestsCh)), timeoutsCh_(std::move(timeoutsCh)), height_(start) {
  Init();
  if (!requestsCh_ || !timeoutsCh_) throw common::Panic("BlockPool needs its two queues");
}

BlockPool::~BlockPool() {
  running_.store(0);
  quit_.Close();
  {
    std::scoped_lock lock(mu_);
    wakeLocked();
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  if (thread_.joinable()) thread_.detach();
}

void BlockPool::Start() {
  uint32_t expected = 0;
  if (!started_.compare_exchange_strong(expected, 1)) return;
  Log().Info("Starting BlockPool");
  running_.store(1);
  thread_ = std::thread([this] { run(); });
}

void BlockPool::Stop() {
  uint32_t expected = 1;
  if (!running_.compare_exchange_strong(expected, 0)) return;
  Log().Info("Stopping BlockPool");
  // Closing quit_ ends a put that waits on a full queue, and the wake ends the timed wait; the
  // join below needs both, as the thread may be in either.
  quit_.Close();
  {
    std::scoped_lock lock(mu_);
    wakeLocked();
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::pair<uint64_t, int32_t> BlockPool::GetStatus() const {
  std::scoped_lock lock(mu_);
  return {height_, numPending_};
}

BlockPool::Counts BlockPool::GetCounts() const {
  std::scoped_lock lock(mu_);
  Counts c{height_, numPending_, numUnassigned_, requests_.size(), 0};
  for (const auto& [id, p] : peers_) c.maxPeerHeight = std::max(c.maxPeerHeight, p.height);
  return c;
}

// The request for a height sits at index height - height_: with height_ 10 and three requests, 10
// to 12 are found and 9 and 13 give null. Testing for a lower height first keeps the unsigned
// subtraction from wrapping.
BlockPool::bpRequest* BlockPool::requestLocked(uint64_t height) {
  if (height < height_ || height - height_ >= requests_.size()) return nullptr;
  return &requests_[height - height_];
}

std::pair<std::shared_ptr<::types::Block>, std::shared_ptr<::types::Block>>
BlockPool::PeekTwoBlocks() const {
  std::scoped_lock lock(mu_);
  std::shared_ptr<::types::Block> first, second;
  if (!requests_.empty()) first = requests_[0].block;
  if (requests_.size() > 1) second = requests_[1].block;
  return {std::move(first), std::move(second)};
}

void BlockPool::PopRequest() {
  std::scoped_lock lock(mu_);
  if (requests_.empty() || !requests_.front().block) {
    throw common::Panic("PopRequest() requires a valid block");
  }
  // The front leaves and height_ rises together, or the indexes would no longer match the heights.
  // The counters stay, since AddBlock already took the filled request out of numPending_.
  requests_.pop_front();
  ++height_;
  wakeLocked();
}

std::string BlockPool::RedoRequest(uint64_t height) {
  std::scoped_lock lock(mu_);
  return redoRequestLocked(height, common::GetClock().Now());
}

// Gives up a refused pair of blocks at height and height + 1. If one peer sent both, both are
// dropped and its id is returned. Otherwise the first is dropped and, where possible, asked of the
// second block's sender, and the result is empty.
std::string BlockPool::RedoRefusedPair(uint64_t height) {
  std::scoped_lock lock(mu_);
  bpRequest* first = requestLocked(height);
  bpRequest* second = requestLocked(height + 1);
  if (first == nullptr || !first->block || second == nullptr || !second->block) {
    throw common::Panic("Expected block to be non-nil");
  }
  const TimePoint now = common::GetClock().Now();
  const std::string witness = second->peerId;
  if (first->peerId == witness) {
    redoRequestLocked(height, now);
    redoRequestLocked(height + 1, now);
    return witness;
  }
  redoRequestLocked(height, now);
  auto it = peers_.find(witness);
  if (it == peers_.end() || it->second.benched) {
    // Nobody can vouch for the second block now: it goes too, or it would fail every first
    // block that comes after.
    redoRequestLocked(height + 1, now);
    return "";
  }
  first = requestLocked(height);
  first->peerId = witness;
  first->tries = 0;  // the scheduler's next pass sends the first try
  // The redo counted this request as unassigned; giving it a peer by hand must move the same
  // counters as a pass does.
  --numUnassigned_;
  ++it->second.numRequests;
  return "";
}

std::string BlockPool::redoRequestLocked(uint64_t height, TimePoint now) {
  bpRequest* req = requestLocked(height);
  if (req == nullptr || !req->block) throw common::Panic("Expected block to be non-nil");
  // The sender's other unfilled requests go back too: it has just sent a refused block.
  std::string sender = req->peerId;
  releasePeerLocked(sender, false, now);
  req = requestLocked(height);
  // releasePeerLocked passes over filled requests, so this one is emptied and counted here.
  // Clearing its block before that call would count it as unassigned twice.
  req->block.reset();
  req->peerId.clear();
  req->tries = 0;
  req->due = now;
  ++numPending_;
  ++numUnassigned_;
  wakeLocked();
  return sender;
}

void BlockPool::AddBlock(std::shared_ptr<::types::Block> block, const std::string& peerId) {
  if (!block || !block->Header) return;
  std::scoped_lock lock(mu_);
  bpRequest* req = requestLocked(block->Header->Height);
  // Takes a block only from the peer the request is assigned to at present, and only the first;
  // one that arrives after a reassignment is dropped. peerId stays set, so a later redo knows the
  // sender.
  if (req == nullptr || req->block || req->peerId.empty() || req->peerId != peerId) return;
  req->block = std::move(block);
  --numPending_;
  if (auto it = peers_.find(peerId); it != peers_.end() && it->second.numRequests > 0) {
    --it->second.numRequests;
  }
  wakeLocked();
}

void BlockPool::SetPeerHeight(const std::string& peerId, uint64_t height) {
  std::scoped_lock lock(mu_);
  auto [it, added] = peers_.try_emplace(peerId, bpPeer{peerId, height, 0, false});
  if (!added) {
    it->second.height = height;
    it->second.benched = false;
  }
  // Requests that found no peer need not wait out their idle step for this one.
  const TimePoint now = common::GetClock().Now();
  for (bpRequest& req : requests_) {
    if (req.peerId.empty() && req.height <= height) req.due = std::min(req.due, now);
  }
  wakeLocked();
}

void BlockPool::RemovePeer(const std::string& peerId) {
  std::scoped_lock lock(mu_);
  releasePeerLocked(peerId, true, common::GetClock().Now());
}

void BlockPool::releasePeerLocked(const std::string& peerId, bool forget, TimePoint now) {
  // Unassigned requests have an empty peerId; an empty argument would match and count them a
  // second time.
  if (peerId.empty()) return;
  bool released = false;
  for (bpRequest& req : requests_) {
    if (req.block || req.peerId != peerId) continue;
    req.peerId.clear();
    req.tries = 0;
    req.due = now;
    ++numUnassigned_;
    released = true;
  }
  if (forget) {
    peers_.erase(peerId);
  } else if (auto it = peers_.find(peerId); it != peers_.end()) {
    it->second.numRequests = 0;
    it->second.benched = true;
  }
  if (released) wakeLocked();
}

std::optional<bpPeer> BlockPool::GetPeer(const std::string& peerId) const {
  std::scoped_lock lock(mu_);
  auto it = peers_.find(peerId);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

std::string BlockPool::RequestsString() const {
  std::scoped_lock lock(mu_);
  std::string s;
  for (const bpRequest& req : requests_) {
    s += "H(" + std::to_string(req.height) + "):B?(" + (req.block ? "true" : "false") + ") ";
  }
  return s;
}

// True while the thread waits with no wake pending and nothing due, so it has no pass to make at
// the current clock time.
bool BlockPool::Settled() const {
  std::scoped_lock lock(mu_);
  return waiting_ && !wake_ && common::GetClock().Now() < nextDue_;
}

void BlockPool::wakeLocked() {
  // The flag keeps a wake that comes while the thread is sending and not yet waiting; the
  // notification alone would be lost.
  wake_ = true;
  cv_.notify_all();
}

void BlockPool::makeNextRequestLocked(TimePoint now) {
  bpRequest req;
  req.height = height_ + requests_.size();
  req.due = now;
  requests_.push_back(std::move(req));
  ++numUnassigned_;
  ++numPending_;
}

bpPeer* BlockPool::pickIncrAvailablePeerLocked(uint64_t minHeight) {
  size_t eligible = 0;
  for (const auto& [id, p] : peers_) {
    if (!p.benched && p.numRequests < maxRequestsPerPeer && p.height >= minHeight) ++eligible;
  }
  if (eligible == 0) return nullptr;
  // Spread requests over the peers that have the height.
  uint64_t pick = common::RandUint64n(eligible);
  for (auto& [id, p] : peers_) {
    // pick-- stands last, so only eligible peers count it down: with pick 1, the first eligible
    // peer lowers it to 0 and the second is chosen. The count rises here, so the caller must
    // assign the request.
    if (!p.benched && p.numRequests < maxRequestsPerPeer && p.height >= minHeight && pick-- == 0) {
      ++p.numRequests;
      return &p;
    }
  }
  return nullptr;
}

TimePoint BlockPool::passLocked(std::vector<sentTry>& sends, std::vector<std::string>& timeouts) {
  const TimePoint now = common::GetClock().Now();
  while (numPending_ < maxPendingRequests &&
         requests_.size() < static_cast<size_t>(maxTotalRequests)) {
    makeNextRequestLocked(now);
  }
  TimePoint next = now + requestIntervalMS;
  // A blamed peer gives its requests back, also ones this pass went by: go round again.
  for (bool again = true; again;) {
    again = false;
    for (bpRequest& req : requests_) {
      if (req.block) continue;
      if (req.due <= now) {
        if (req.peerId.empty()) {
          if (bpPeer* p = pickIncrAvailablePeerLocked(req.height)) {
            req.peerId = p->id;
            req.tries = 1;
            req.due = now + requestTimeout;
            --numUnassigned_;
            sends.push_back(sentTry{req.height, req.peerId, req.tries});
          } else {
            req.due = now + requestIntervalMS;
          }
        } else if (req.tries < maxTries) {
          // The same peer is asked again; its first try was number 1, so it is asked maxTries
          // times before it is given up.
          ++req.tries;
          req.due = now + requestTimeout;
          sends.push_back(sentTry{req.height, req.peerId, req.tries});
        } else {
          // A copy, because releasePeerLocked takes a reference and clears req.peerId while it
          // still compares with it.
          std::string peerId = req.peerId;
          Log().Debug("Peer did not answer a block request", "peer", peerId, "height", req.height);
          releasePeerLocked(peerId, true, now);
          timeouts.push_back(std::move(peerId));
          again = true;
          break;
        }
      }
      next = std::min(next, req.due);
    }
  }
  return next;
}

template <class T>
bool BlockPool::put(common::Channel<T>& ch, T v) {
  // Case 1 is the send; case 0 means the pool is stopping and v was not delivered.
  return common::Select({quit_.RecvCase(), ch.SendCase(&v)}) == 1;
}

void BlockPool::run() {
  std::vector<sentTry> sends;
  std::vector<std::string> timeouts;
  common::Clock& clock = common::GetClock();
  while (IsRunning()) {
    TimePoint next;
    {
      std::scoped_lock lock(mu_);
      // Cleared before the pass, not after the sends, so that a change made while the lock is free
      // is still seen below.
      wake_ = false;
      next = passLocked(sends, timeouts);
    }
    // Outside the lock: a full queue waits for the reactor, which takes the lock meanwhile.
    bool stopped = false;
    for (const sentTry& s : sends) {
      if (!put(*requestsCh_, BlockRequest{s.height, s.peerId})) {
        stopped = true;
        break;
      }
    }
    for (std::string& id : timeouts) {
      if (stopped || !put(*timeoutsCh_, std::move(id))) {
        stopped = true;
        break;
      }
    }
    if (stopped) break;

    std::unique_lock<std::mutex> lock(mu_);
    if (!sends.empty()) {
      // A try runs from the moment the reactor has the request, not from when it was made.
      const TimePoint sent = clock.Now();
      for (const sentTry& s : sends) {
        bpRequest* req = requestLocked(s.height);
        // The request may have been popped, filled or reassigned while the lock was free; height,
        // peer and try number together show whether it is still the same try.
        if (req != nullptr && !req->block && req->peerId == s.peerId && req->tries == s.tries) {
          req->due = std::max(req->due, sent + requestTimeout);
        }
      }
    }
    sends.clear();
    timeouts.clear();
    if (wake_) continue;
    waiting_ = true;
    nextDue_ = next;
    clock.WaitUntil(cv_, lock, next, [&] { return wake_ || !IsRunning(); });
    waiting_ = false;
  }
  // The loop's lock is released by now, which GetStatus needs to take mu_ itself.
  Log().Debug("BlockPool not running. Stopping requestRoutine", "height", GetStatus().first);
}

}  // namespace blockchain
