#include "engine/p2p/peer_set.h"

#include <algorithm>

#include "engine/p2p/peer.h"

namespace p2p {
namespace {
constexpr size_t kReservedPeers = 256;
}  // namespace

PeerSet::PeerSet() : list_(std::make_shared<PeerList>()) { list_->reserve(kReservedPeers); }

bool PeerSet::Add(const std::shared_ptr<Peer>& peer) {
  std::scoped_lock lock(mtx_);
  if (lookup_.count(peer->Key) != 0) return false;
  // A list someone holds stays as it was: copy it first. Lists nobody saw grow in place.
  if (shared_) {
    auto copy = std::make_shared<PeerList>();
    copy->reserve(std::max(kReservedPeers, list_->size() + 1));
    *copy = *list_;
    list_ = std::move(copy);
    shared_ = false;
  }
  lookup_.emplace(peer->Key, peerSetItem{peer, list_->size()});
  list_->push_back(peer);
  return true;
}

void PeerSet::Remove(const std::shared_ptr<Peer>& peer) {
  std::scoped_lock lock(mtx_);
  auto it = lookup_.find(peer->Key);
  // Another peer that came later from the same IP is not this one: a late stop of an old
  // peer must not drop its successor from the set while it runs.
  if (it == lookup_.end() || it->second.peer != peer) return;
  size_t index = it->second.index;
  size_t last = list_->size() - 1;
  auto next = std::make_shared<PeerList>();
  next->reserve(std::max(kReservedPeers, last));
  next->assign(list_->begin(), list_->begin() + static_cast<std::ptrdiff_t>(last));
  if (index != last) {
    const std::shared_ptr<Peer>& moved = (*list_)[last];
    (*next)[index] = moved;
    lookup_[moved->Key].index = index;
  }
  list_ = std::move(next);
  shared_ = false;
  lookup_.erase(it);
}

std::shared_ptr<Peer> PeerSet::Get(const std::string& key) const {
  std::scoped_lock lock(mtx_);
  auto it = lookup_.find(key);
  return it == lookup_.end() ? nullptr : it->second.peer;
}

bool PeerSet::Has(const std::string& key) const {
  std::scoped_lock lock(mtx_);
  return lookup_.count(key) != 0;
}

std::shared_ptr<const PeerList> PeerSet::List() const {
  std::scoped_lock lock(mtx_);
  shared_ = true;
  return list_;
}

int64_t PeerSet::Size() const {
  std::scoped_lock lock(mtx_);
  return static_cast<int64_t>(list_->size());
}

}  // namespace p2p
