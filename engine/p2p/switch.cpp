/*
 * Turns connections into peers and keeps reactors informed of them. Listener threads hand each
 * connection to acceptInbound, which runs the handshake on its own thread; dials run it on the
 * caller's. Both paths meet in AddPeerWithConnection, which checks the node record, adds to the
 * peer set under addMu_, starts the peer and then calls the reactors. Stop unwinds in dependency
 * order: listeners, handshakes, peers, reactors. Where locks nest, addMu_ or hsMu_ is taken before
 * mu_, and threads are joined with none of them held.
 */
#include "engine/p2p/switch.h"

#include <exception>

#include "engine/logger/logger.h"

namespace p2p {

const common::Error ErrSwitchDuplicatePeer("Duplicate peer");
const common::Error ErrSwitchTooManyInboundPeers("Too many inbound peers");
const common::Error ErrSwitchHandshakeInProgress("Handshake from this IP in progress");
const common::Error ErrSwitchTooManyHandshakes("Too many inbound handshakes");
const common::Error ErrSwitchStopped("Switch is stopped");

namespace {

const logger::Logger& plog() {
  static const logger::Logger l = logger::New("module", "p2p");
  return l;
}

// Opens a peer's gate when the AddPeer calls are over, also when one of them throws.
struct GateOpener {
  // A reference, so the caller's pointer has to outlive the opener.
  const std::shared_ptr<Peer>& peer;
  ~GateOpener() { peer->openGate(); }
};

}  // namespace

std::unique_ptr<Switch> NewSwitch() { return std::make_unique<Switch>(); }

Switch::Switch() : peers_(std::make_shared<PeerSet>()) {}

Switch::~Switch() { Stop(); }

std::shared_ptr<p2p::Reactor> Switch::AddReactor(const std::string& name,
                                                 std::shared_ptr<p2p::Reactor> reactor) {
  for (ChannelDescriptor desc : reactor->GetChannels()) {
    auto owner = channelOwners_.find(desc.Id);
    // The owner is recorded channel by channel, so a reactor that lists the same channel twice
    // aborts here too.
    if (owner != channelOwners_.end()) {
      common::Panicf("Channel %X has multiple reactors %s & %s", desc.Id, owner->second.c_str(),
                     name.c_str());
    }
    chDescs_.push_back(desc);
    reactorsByCh_[desc.Id] = reactor;
    channelOwners_[desc.Id] = name;
  }
  reactors_[name] = reactor;
  return reactor;
}

std::shared_ptr<p2p::Reactor> Switch::Reactor(const std::string& name) const {
  auto it = reactors_.find(name);
  return it == reactors_.end() ? nullptr : it->second;
}

void Switch::AddListener(std::shared_ptr<Listener> l) {
  std::scoped_lock lock(mu_);
  listeners_.push_back(std::move(l));
}

std::vector<std::shared_ptr<Listener>> Switch::Listeners() const {
  std::scoped_lock lock(mu_);
  return listeners_;
}

bool Switch::IsListening() const {
  std::scoped_lock lock(mu_);
  return !listeners_.empty();
}

// Hands out a copy of the pointer, so a caller keeps working on the set it took even when Stop
// puts a new one in place.
std::shared_ptr<PeerSet> Switch::peerSet() const {
  std::scoped_lock lock(mu_);
  return peers_;
}

std::shared_ptr<IPeerSet> Switch::Peers() const { return peerSet(); }

void Switch::Start() {
  uint32_t expected = 0;
  // Only the caller that flips 0 to 1 goes on; a repeated Start returns here.
  if (!running_.compare_exchange_strong(expected, 1)) return;
  {
    std::scoped_lock lock(hsMu_);
    hsStopping_ = false;
  }
  // Reactors start before any peer does, so AddPeer reaches a reactor whose Start has returned.
  for (auto& [name, r] : reactors_) r->Start(this);
  std::shared_ptr<const PeerList> waiting;
  {
    // Raising the flag and taking the list form one step. A peer added earlier is in the list and
    // started below; one added later sees startPeers_ and is started by its own adder.
    std::scoped_lock lock(addMu_);
    startPeers_ = true;
    waiting = peerSet()->List();
  }
  for (const auto& p : *waiting) startInitPeer(p);
  std::scoped_lock lock(mu_);
  for (const auto& l : listeners_) {
    listenerThreads_.emplace_back([this, l] { listenerRoutine(l); });
  }
}

void Switch::Stop() {
  uint32_t expected = 1;
  if (!running_.compare_exchange_strong(expected, 0)) return;

  std::vector<std::shared_ptr<Listener>> listeners;
  std::vector<std::thread> listenerThreads;
  {
    // Swapped out so that the joins run without mu_: a listener thread may be in acceptInbound,
    // where NumPeers needs that mutex, and joining it under the lock would deadlock.
    std::scoped_lock lock(mu_);
    listeners.swap(listeners_);
    listenerThreads.swap(listenerThreads_);
  }
  // A stopped listener closes its queue, which ends the thread draining it.
  for (const auto& l : listeners) l->Stop();
  for (auto& t : listenerThreads) t.join();

  // Handshakes still in progress fail at once once their sockets are closed.
  std::vector<std::thread> handshakes;
  {
    // No listener thread is left to add handshakes. The threads are moved out and joined after the
    // lock is released, because each one takes hsMu_ as its last step.
    std::scoped_lock lock(hsMu_);
    hsStopping_ = true;
    for (auto& [id, conn] : hsConns_) conn->Close();
    for (auto& [id, t] : hsThreads_) handshakes.push_back(std::move(t));
    hsThreads_.clear();
    hsDone_.clear();
  }
  for (auto& t : handshakes) t.join();

  std::shared_ptr<const PeerList> peers;
  {
    // With the flag down, a peer added from now on goes into the new set and is not started.
    // peerSet() locks mu_ itself, so it has to be called before lock2 is taken.
    std::scoped_lock lock(addMu_);
    startPeers_ = false;
    peers = peerSet()->List();
    std::scoped_lock lock2(mu_);
    peers_ = std::make_shared<PeerSet>();
  }
  for (const auto& p : *peers) p->stop();
  // A peer thread may be inside a reactor (a message, an error report): reactors stop only
  // once none is.
  for (const auto& p : *peers) p->Connection()->Join();

  for (auto& [name, r] : reactors_) r->Stop();
}

std::shared_ptr<Peer> Switch::AddPeerWithConnection(std::shared_ptr<TCPConn> conn, bool outbound,
                                                    common::Error& err) {
  types::NodeInfo peerNodeInfo;
  // An Error converts to true when it is set. Until the peer is built, each failure path has to
  // close conn itself.
  if ((err = peerHandshake(conn, nodeInfo_, peerNodeInfo, cfg_.HandshakeTimeout))) {
    conn->Close();
    return nullptr;
  }
  if ((err = nodeInfo_.CompatibleWith(peerNodeInfo))) {
    conn->Close();
    return nullptr;
  }
  auto peer = newPeer(
      conn, std::move(peerNodeInfo), outbound, reactorsByCh_, chDescs_,
      [this](const std::shared_ptr<Peer>& p, const common::Error& reason) {
        StopPeerForError(p, reason);
      },
      cfg_.Connection);

  bool started = false;
  {
    std::scoped_lock lock(addMu_);
    std::shared_ptr<PeerSet> set = peerSet();
    // Counting and adding share addMu_, so two handshakes cannot both take the last place. With a
    // bound of 256, a connection that finds 255 inbound peers gets in and the next finds 256 and
    // is refused. Outbound peers are neither counted nor limited.
    if (!outbound) {
      int64_t inbound = 0;
      for (const auto& p : *set->List()) inbound += p->IsOutbound() ? 0 : 1;
      if (inbound >= cfg_.MaxNumInboundPeers) {
        err = ErrSwitchTooManyInboundPeers;
        peer->stop();
        return nullptr;
      }
    }
    if (!set->Add(peer)) {
      plog().Info("Ignoring duplicate peer", "peer", *peer);
      err = ErrSwitchDuplicatePeer;
      peer->stop();
      return nullptr;
    }
    plog().Info("Added peer", "peer", *peer);
    // Started under the lock so that Stop, which takes the list under it, sees every peer
    // that runs; the reactors hear of it outside the lock.
    started = startPeers_ && peer->start();
  }
  // A peer added before Start skips this and is returned without an error; Start later starts it
  // and tells the reactors.
  if (started) {
    GateOpener opener{peer};
    addPeerToReactors(peer);
  }
  return peer;
}

// Start's counterpart to the last steps of AddPeerWithConnection, for peers that were already in
// the set. When start() returns false, the reactors hear nothing.
void Switch::startInitPeer(const std::shared_ptr<Peer>& peer) {
  if (!peer->start()) return;
  GateOpener opener{peer};
  addPeerToReactors(peer);
}

void Switch::addPeerToReactors(const std::shared_ptr<Peer>& peer) {
  // The map is ordered by name, so reactors are called one after another in name order, and a slow
  // AddPeer delays the ones behind it.
  for (auto& [name, r] : reactors_) r->AddPeer(peer);
}

void Switch::removePeerFromReactors(const std::shared_ptr<Peer>& peer,
                                    const common::Error& reason) {
  for (auto& [name, r] : reactors_) r->RemovePeer(peer, reason);
}

std::shared_ptr<Peer> Switch::DialPeerWithAddress(const NetAddress& addr, common::Error& err) {
  plog().Debug("Dialing address", "address", addr);
  std::string ip = addr.IPString();
  // Keyed by IP without the port, as IsDialing looks it up. It is deleted before err is checked,
  // so a failed dial leaves no mark.
  dialing_.Set(ip, addr);
  std::shared_ptr<TCPConn> conn = addr.DialTimeout(cfg_.DialTimeout, err);
  // The mark covers the TCP connect only, not the handshake.
  dialing_.Delete(ip);
  if (err) {
    plog().Debug("Failed dialing address", "address", addr, "error", err);
    return nullptr;
  }
  // Taken now because conn is moved away in the next call and the failure log still needs the
  // address.
  std::string connText = conn->RemoteAddr().String();
  std::shared_ptr<Peer> peer = AddPeerWithConnection(std::move(conn), true, err);
  if (err) {
    plog().Debug("Failed adding peer", "address", addr, "conn", connText, "error", err);
    return nullptr;
  }
  plog().Info("Dialed and added peer", "address", addr, "peer", *peer);
  return peer;
}

BroadcastResults Switch::BroadcastBytes(uint8_t chId, MsgBytes msg) {
  std::shared_ptr<const PeerList> peers = peerSet()->List();
  // One slot per peer in the snapshot: with three peers the channel holds three results, so a
  // sender need not wait for the caller to read. The same msg pointer goes to each peer.
  auto results = std::make_shared<common::Channel<bool>>(peers->size());
  plog().Debug("Broadcast", "channel", chId, "msg", common::ByteSpan(*msg));
  for (const auto& p : *peers) p->queueBroadcast(chId, msg, results);
  return results;
}

Switch::PeerCounts Switch::NumPeers() const {
  PeerCounts c;
  for (const auto& p : *peerSet()->List()) {
    if (p->IsOutbound()) {
      ++c.outbound;
    } else {
      ++c.inbound;
    }
  }
  // Read separately from the peer list, so a dial that ends in between may be missing from both
  // counts or still appear here.
  c.dialing = static_cast<int64_t>(dialing_.Size());
  return c;
}

size_t Switch::NumInboundHandshakes() const {
  std::scoped_lock lock(hsMu_);
  return hsConns_.size();
}

void Switch::StopPeerForError(const std::shared_ptr<Peer>& peer, const common::Error& reason) {
  plog().Info("Stopping peer for error", "peer", *peer, "error", reason);
  // The peer leaves the set first, so a broadcast that takes its snapshot after this passes it
  // over. Reactors are told last, once stop() has been called.
  peerSet()->Remove(peer);
  peer->stop();
  removePeerFromReactors(peer, reason);
}

void Switch::StopPeerGracefully(const std::shared_ptr<Peer>& peer) {
  plog().Info("Stopping peer gracefully", "peer", *peer);
  peerSet()->Remove(peer);
  peer->stop();
  removePeerFromReactors(peer, common::Error());
}

void Switch::logInboundError(const common::Error& err) {
  // The peer is always absent here: the connection never became one.
  plog().Info(
      common::Fmt("Ignoring error from inbound connection: %s\n%s", "<nil>", err.String().c_str()));
}

void Switch::listenerRoutine(std::shared_ptr<Listener> l) {
  // An empty optional means the queue is closed and ends the loop; a null connection is just
  // skipped.
  while (std::optional<std::shared_ptr<TCPConn>> conn = l->Connections().Receive()) {
    if (*conn) acceptInbound(std::move(*conn));
  }
}

// Requires hsMu_. Finished threads are moved into done rather than joined, so that the caller can
// join them after unlocking.
void Switch::reapHandshakesLocked(std::vector<std::thread>& done) {
  for (uint64_t id : hsDone_) {
    auto it = hsThreads_.find(id);
    // Stop may already have taken the thread of a handshake that reports itself done afterwards;
    // its id then has no entry.
    if (it == hsThreads_.end()) continue;
    done.push_back(std::move(it->second));
    hsThreads_.erase(it);
  }
  hsDone_.clear();
}

void Switch::acceptInbound(std::shared_ptr<TCPConn> conn) {
  std::string ip = peerKey(NewNetAddress(conn->RemoteAddr()));
  common::Error refused;
  std::vector<std::thread> done;
  {
    std::scoped_lock lock(hsMu_);
    // Done before the limit is checked, because hsThreads_ still counts ended threads until they
    // are taken out.
    reapHandshakesLocked(done);
    // Checked under the same lock Stop uses to take the threads, so none is added behind its back.
    if (hsStopping_ || !IsRunning()) {
      refused = ErrSwitchStopped;
    } else if (NumPeers().inbound >= cfg_.MaxNumInboundPeers) {
      // Checked again, exactly, when the peer is added; this spares the handshake.
      refused = ErrSwitchTooManyInboundPeers;
    } else if (hsIPs_.count(ip) != 0) {
      refused = ErrSwitchHandshakeInProgress;
    } else if (hsThreads_.size() >= cfg_.MaxInboundHandshakes) {
      refused = ErrSwitchTooManyHandshakes;
    } else {
      uint64_t id = hsNext_++;
      hsIPs_.insert(ip);
      hsConns_[id] = conn;
      // The thread reports itself done under hsMu_, which we hold until it is recorded.
      hsThreads_[id] = std::thread([this, id, ip, conn] {
        common::Error err;
        try {
          AddPeerWithConnection(conn, false, err);
        } catch (const std::exception& e) {
          conn->Close();
          err = common::Error(e.what());
        }
        if (err) logInboundError(err);
        std::scoped_lock lock(hsMu_);
        // Frees the IP for its next connection. The id is queued because a thread cannot join
        // itself; a later acceptInbound or Stop does that.
        hsIPs_.erase(ip);
        hsConns_.erase(id);
        hsDone_.push_back(id);
      });
    }
  }
  if (refused) {
    conn->Close();
    logInboundError(refused);
  }
  // These threads have already queued their ids, so each join waits only for the thread's exit.
  for (auto& t : done) t.join();
}

}  // namespace p2p
