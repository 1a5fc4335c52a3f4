// BlockPool: the download window of block sync.
//
// From the height after the last stored block it keeps a contiguous run of block requests, one
// per height, assigns each to a peer that reported reaching that height, retries and blames
// peers that do not answer, and collects the blocks that arrive for the reactor to apply in
// height order. It never touches the network: block requests and blamed peers go out on two
// queues that the reactor drains; the reactor feeds in peer heights and received blocks.
//
// Limits: no new request while 200 lack a block or the window holds 300; a peer is given at
// most 300 requests at a time; a request is tried 3 times for 3 s on its peer, after which
// that peer leaves the pool and is reported on the time-out queue; with no peer that has a
// height, its request waits in 500 ms steps (or until a peer reports a height).
//
// One scheduler thread serves every request of the window (each request has exactly one
// schedule), so the counters stay exact: numUnassigned is the number of requests without a
// peer, numPending the number without a block, and a peer's numRequests the requests assigned
// to it that still lack a block. A peer that leaves the pool gives its unfilled requests back
// at once, so a peer that returns starts with none.
//
// A block is kept only from the peer its request is assigned to, for a request that holds no
// block yet; every other block is ignored. The sender of a refused block is benched: it keeps
// its place in the list (so its height still counts against being caught up) but is given no
// requests until its next height report.
//
// All methods may be called from any thread; the one lock is never held while a queue is
// waited on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/common/channel.h"
#include "engine/types/block.h"

namespace blockchain {

inline constexpr int32_t maxPendingRequests = 200;
inline constexpr int32_t maxTotalRequests = 300;
inline constexpr int32_t maxRequestsPerPeer = 300;
inline constexpr int32_t maxTries = 3;
inline constexpr std::chrono::seconds requestTimeout{3};
inline constexpr std::chrono::milliseconds requestIntervalMS{500};

// One request handed to the reactor: ask PeerId for the block at Height.
struct BlockRequest {
  uint64_t Height = 0;
  std::string PeerId;
};

using BlockRequestCh = common::Channel<BlockRequest>;
using PeerTimeoutCh = common::Channel<std::string>;

// A peer as the pool knows it.
struct bpPeer {
  std::string id;
  uint64_t height = 0;      // the height it last reported
  int32_t numRequests = 0;  // requests assigned to it that lack a block
  // It sent a refused block: it is given nothing until it reports its height again, but its
  // height still tells that the node is not caught up.
  bool benched = false;
};

class BlockPool {
 public:
  // An empty window starting at height start; not running. REQUIRES: both queues not null.
  BlockPool(uint64_t start, std::shared_ptr<BlockRequestCh> requestsCh,
            std::shared_ptr<PeerTimeoutCh> timeoutsCh);
  // Stops the pool and waits for its thread.
  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // Once: logs "Starting BlockPool" and starts the scheduler.
  void Start();
  // Once, after Start: logs "Stopping BlockPool", ends the scheduler (also when it waits on a
  // full queue) and waits for it unless called from it. Requests, blocks and peers stay; a
  // stopped pool still takes blocks and peer heights, but sends nothing.
  void Stop();
  bool IsRunning() const { return running_.load() == 1; }

  // (height of the next block to apply, requests without a block).
  std::pair<uint64_t, int32_t> GetStatus() const;

  struct Counts {
    uint64_t height = 0;
    int32_t numPending = 0;
    int32_t numUnassigned = 0;
    size_t numRequests = 0;      // the window's size
    uint64_t maxPeerHeight = 0;  // the highest height a listed peer reported, benched or not
  };
  // All counters at one moment.
  Counts GetCounts() const;

  // The blocks at the next height and the one after, each null while absent.
  std::pair<std::shared_ptr<::types::Block>, std::shared_ptr<::types::Block>> PeekTwoBlocks() const;
  // Drops the request at the next height and moves on. Throws Panic "PopRequest() requires a
  // valid block" when it has no block.
  void PopRequest();
  // The block at height was refused: its sender is benched and the height is asked for
  // again. Returns the sender. Throws Panic "Expected block to be non-nil" when the request
  // is absent or holds no block.
  std::string RedoRequest(uint64_t height);
  // The block at height was refused on the evidence of the block at height + 1, and either
  // may be the false one. When one peer sent both, it lied: both heights are asked for again
  // and its id is returned. Otherwise the first block's sender is benched and height is asked
  // for again from the second block's sender, whose two blocks then verify together or prove
  // it lied; when that sender has left the pool or is benched, both heights are asked for
  // again. Returns empty then. Throws Panic as RedoRequest when either request lacks a block.
  std::string RedoRefusedPair(uint64_t height);

  // Keeps block when the request at its height is assigned to peerId and holds no block yet;
  // ignores it otherwise (also a block without a header).
  void AddBlock(std::shared_ptr<::types::Block> block, const std::string& peerId);
  // Records the peer's height, adding the peer with no requests when it is new; a benched
  // peer may be given requests again.
  void SetPeerHeight(const std::string& peerId, uint64_t height);
  // Forgets the peer; its requests that lack a block become unassigned.
  void RemovePeer(const std::string& peerId);

  // The peer as the pool knows it, or nothing.
  std::optional<bpPeer> GetPeer(const std::string& peerId) const;
  // The window for debugging: "H(%v):B?(%v) " per height, with whether it holds a block.
  std::string RequestsString() const;
  // The scheduler has made its pass for the present moment and waits for time or news
  // (tests).
  bool Settled() const;

 private:
  struct bpRequest {
    uint64_t height = 0;
    std::string peerId;  // empty while unassigned
    std::shared_ptr<::types::Block> block;
    int32_t tries = 0;  // tries sent to peerId
    // Unassigned: when to look for a peer again. Assigned: when the current try runs out.
    std::chrono::steady_clock::time_point due{};
  };
  struct sentTry {
    uint64_t height;
    std::string peerId;
    int32_t tries;
  };

  void run();
  // One pass over the window: new requests, assignments, retries and blamed peers. Returns
  // the earliest moment something falls due.
  std::chrono::steady_clock::time_point passLocked(std::vector<sentTry>& sends,
                                                   std::vector<std::string>& timeouts);
  bpRequest* requestLocked(uint64_t height);
  // RedoRequest under the lock.
  std::string redoRequestLocked(uint64_t height, std::chrono::steady_clock::time_point now);
  void makeNextRequestLocked(std::chrono::steady_clock::time_point now);
  // A peer with room and a height of at least minHeight, not benched, picked at random; its
  // count is raised. Null when none fits.
  bpPeer* pickIncrAvailablePeerLocked(uint64_t minHeight);
  // Gives the peer's unfilled requests back; then forgets it, or benches it.
  void releasePeerLocked(const std::string& peerId, bool forget,
                         std::chrono::steady_clock::time_point now);
  void wakeLocked();
  // Hands v to ch unless the pool stops first; false when it stopped.
  template <class T>
  bool put(common::Channel<T>& ch, T v);

  const std::shared_ptr<BlockRequestCh> requestsCh_;
  const std::shared_ptr<PeerTimeoutCh> timeoutsCh_;
  common::Channel<common::Empty> quit_;  // closed by Stop

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<bpRequest> requests_;  // heights height_ .. height_ + size - 1
  uint64_t height_;
  int32_t numUnassigned_ = 0;
  int32_t numPending_ = 0;
  std::map<std::string, bpPeer> peers_;
  bool wake_ = false;                                // news since the scheduler's last pass
  bool waiting_ = false;                             // the scheduler waits for time or news
  std::chrono::steady_clock::time_point nextDue_{};  // until then, while waiting_

  std::atomic<uint32_t> running_{0};
  std::atomic<uint32_t> started_{0};
  std::thread thread_;
};

}  // namespace blockchain
