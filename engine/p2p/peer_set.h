// PeerSet: the switch's connected peers, at most one per Key (remote IP text).
//
// List() hands out the current list as a snapshot that later Add and Remove calls never
// change, so callers loop over peers (and send to them) without holding any lock. Order is
// insertion order until a removal: removing a peer that is not the last moves the last one
// into its place.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace p2p {

class Peer;

using PeerList = std::vector<std::shared_ptr<Peer>>;

// The read-only view of a peer set that the switch hands out.
class IPeerSet {
 public:
  virtual ~IPeerSet() = default;
  // The peer with that key, or null.
  virtual std::shared_ptr<Peer> Get(const std::string& key) const = 0;
  virtual bool Has(const std::string& key) const = 0;
  // A snapshot; never changed afterwards. Never null.
  virtual std::shared_ptr<const PeerList> List() const = 0;
  virtual int64_t Size() const = 0;
};

class PeerSet final : public IPeerSet {
 public:
  // Room for 256 peers is reserved.
  PeerSet();

  // False, changing nothing, when a peer with the same Key is present. REQUIRES: peer not null.
  bool Add(const std::shared_ptr<Peer>& peer);
  // Nothing when the peer under peer's Key is not peer itself (or there is none).
  void Remove(const std::shared_ptr<Peer>& peer);

  std::shared_ptr<Peer> Get(const std::string& key) const override;
  bool Has(const std::string& key) const override;
  std::shared_ptr<const PeerList> List() const override;
  int64_t Size() const override;

 private:
  struct peerSetItem {
    std::shared_ptr<Peer> peer;
    size_t index;
  };

  mutable std::mutex mtx_;
  std::unordered_map<std::string, peerSetItem> lookup_;
  // Replaced, never changed in place, once handed out by List().
  std::shared_ptr<PeerList> list_;
  mutable bool shared_ = false;  // list_ has been handed out since it was last replaced
};

}  // namespace p2p
