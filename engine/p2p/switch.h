// Switch: the hub of the peer-to-peer layer. It owns the reactors and their channels, the
// listeners that bring inbound connections and the set of connected peers; it turns TCP
// connections into started peers, dials for the reactors and the node, tells every reactor
// when a peer comes and goes, broadcasts, and removes peers that fail.
//
// Life: built empty; reactors, listeners and NodeInfo added on the start-up thread; Start
// (reactors, then peers already added, then one thread per listener); Stop (listeners, then
// peers, without RemovePeer, then reactors). Both are idempotent.
//
// Inbound connections are shaken hands with on threads of their own, at most one at a time
// per remote IP (a further connection from that IP meanwhile is closed) and at most
// kMaxInboundHandshakes at once, so a silent client holds up nobody but itself; the handshake
// gives up after kHandshakeTimeout. Inbound connections beyond kMaxNumInboundPeers peers are
// closed. The peer-set and start steps are the same for every connection.
//
// No lock is held while a reactor is called.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/binary/codec.h"
#include "engine/common/channel.h"
#include "engine/common/cmap.h"
#include "engine/common/error.h"
#include "engine/p2p/connection.h"
#include "engine/p2p/handshake.h"
#include "engine/p2p/listener.h"
#include "engine/p2p/net_address.h"
#include "engine/p2p/peer.h"
#include "engine/p2p/peer_set.h"
#include "engine/p2p/reactor.h"
#include "engine/types/node.h"

namespace p2p {

inline constexpr std::chrono::seconds kDialTimeout{3};
inline constexpr size_t kMaxInboundHandshakes = 64;
inline constexpr int64_t kMaxNumInboundPeers = 256;

extern const common::Error ErrSwitchDuplicatePeer;        // "Duplicate peer"
extern const common::Error ErrSwitchTooManyInboundPeers;  // "Too many inbound peers"
extern const common::Error ErrSwitchHandshakeInProgress;  // "Handshake from this IP in progress"
extern const common::Error ErrSwitchTooManyHandshakes;    // "Too many inbound handshakes"
extern const common::Error ErrSwitchStopped;              // "Switch is stopped"

// Tunables; the defaults are the protocol's. Tests shorten them.
struct SwitchConfig {
  MConnConfig Connection;  // every peer connection
  std::chrono::steady_clock::duration HandshakeTimeout = kHandshakeTimeout;
  std::chrono::steady_clock::duration DialTimeout = kDialTimeout;
  size_t MaxInboundHandshakes = kMaxInboundHandshakes;
  int64_t MaxNumInboundPeers = kMaxNumInboundPeers;
};

class Switch {
 public:
  Switch();
  // Stops the switch and waits for every thread it started. REQUIRES: no call into the
  // switch is in progress on another thread (a dial, a broadcast).
  ~Switch();
  Switch(const Switch&) = delete;
  Switch& operator=(const Switch&) = delete;

  // Registers reactor and its channels under name and returns it. Aborts with
  // "Channel %X has multiple reactors %v & %v" when a channel already has a reactor.
  // REQUIRES: before Start.
  std::shared_ptr<p2p::Reactor> AddReactor(const std::string& name,
                                           std::shared_ptr<p2p::Reactor> reactor);
  const std::map<std::string, std::shared_ptr<p2p::Reactor>>& Reactors() const { return reactors_; }
  // The reactor registered under name, or null.
  std::shared_ptr<p2p::Reactor> Reactor(const std::string& name) const;

  // REQUIRES: before Start.
  void AddListener(std::shared_ptr<Listener> l);
  std::vector<std::shared_ptr<Listener>> Listeners() const;
  bool IsListening() const;

  // This node's record, sent in every handshake. REQUIRES: before Start.
  void SetNodeInfo(types::NodeInfo nodeInfo) { nodeInfo_ = std::move(nodeInfo); }
  const types::NodeInfo& NodeInfo() const { return nodeInfo_; }
  // REQUIRES: before Start (and before any peer is added).
  void SetConfig(SwitchConfig cfg) { cfg_ = std::move(cfg); }

  void Start();
  void Stop();
  bool IsRunning() const { return running_.load() != 0; }

  // Handshakes over conn, checks the peer's record and adds it as a peer (started at once
  // when the switch runs, else by Start). The switch owns conn: on every error it is closed.
  // Errors: the handshake's, CompatibleWith's, ErrSwitchDuplicatePeer, and for inbound
  // connections ErrSwitchTooManyInboundPeers.
  std::shared_ptr<Peer> AddPeerWithConnection(std::shared_ptr<TCPConn> conn, bool outbound,
                                              common::Error& err);
  // Dials addr (giving up after 3 s) and adds the connection as an outbound peer.
  std::shared_ptr<Peer> DialPeerWithAddress(const NetAddress& addr, common::Error& err);
  // A dial to addr's IP is in its TCP connect now.
  bool IsDialing(const NetAddress& addr) const { return dialing_.Has(addr.IPString()); }

  // Sends msg's binary form to every peer of one snapshot, each through its broadcast sender;
  // returns at once. The queue receives one result per peer (false for a peer that stopped,
  // whose backlog was full, or whose Send timed out) and has room for all of them.
  template <class T>
  BroadcastResults Broadcast(uint8_t chId, const T& msg) {
    return BroadcastBytes(chId, std::make_shared<const common::Bytes>(binary::BinaryBytes(msg)));
  }
  BroadcastResults BroadcastBytes(uint8_t chId, MsgBytes msg);

  struct PeerCounts {
    int64_t outbound = 0, inbound = 0, dialing = 0;
  };
  // Outbound and inbound peers of one snapshot, and dials in their connect.
  PeerCounts NumPeers() const;
  // Inbound connections whose handshake is in progress.
  size_t NumInboundHandshakes() const;
  // The current peer set (replaced by an empty one at Stop).
  std::shared_ptr<IPeerSet> Peers() const;

  // Removes and stops peer, then calls every reactor's RemovePeer with reason. Every call
  // does all of this, also for a peer an earlier call removed.
  void StopPeerForError(const std::shared_ptr<Peer>& peer, const common::Error& reason);
  // The same with no reason.
  void StopPeerGracefully(const std::shared_ptr<Peer>& peer);

 private:
  void startInitPeer(const std::shared_ptr<Peer>& peer);
  void addPeerToReactors(const std::shared_ptr<Peer>& peer);
  void removePeerFromReactors(const std::shared_ptr<Peer>& peer, const common::Error& reason);
  void listenerRoutine(std::shared_ptr<Listener> l);
  void acceptInbound(std::shared_ptr<TCPConn> conn);
  void reapHandshakesLocked(std::vector<std::thread>& done);
  std::shared_ptr<PeerSet> peerSet() const;
  void logInboundError(const common::Error& err);

  // Set before Start on the start-up thread, only read afterwards.
  std::map<std::string, std::shared_ptr<p2p::Reactor>> reactors_;
  std::vector<ChannelDescriptor> chDescs_;
  ReactorsByCh reactorsByCh_;
  std::map<uint8_t, std::string> channelOwners_;
  types::NodeInfo nodeInfo_;
  SwitchConfig cfg_;

  mutable std::mutex
      mu_;  // guards listeners_, peers_ and listenerThreads_; never held in calls out
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::shared_ptr<PeerSet> peers_;
  std::vector<std::thread> listenerThreads_;

  // Inbound handshakes in progress.
  mutable std::mutex hsMu_;
  std::set<std::string> hsIPs_;                           // remote IPs being shaken hands with
  std::map<uint64_t, std::shared_ptr<TCPConn>> hsConns_;  // closed by Stop to end them early
  std::map<uint64_t, std::thread> hsThreads_;
  std::vector<uint64_t> hsDone_;  // ended, not yet joined
  uint64_t hsNext_ = 0;
  bool hsStopping_ = false;

  // Serialises the peer-set step with the decision to start: a peer added while peers are
  // being started is started exactly once, and none is started after Stop took its list.
  // Also makes the inbound peer bound exact under concurrent handshakes.
  std::mutex addMu_;
  bool startPeers_ = false;  // guarded by addMu_

  common::CMap<NetAddress> dialing_;
  std::atomic<uint32_t> running_{0};
};

std::unique_ptr<Switch> NewSwitch();

}  // namespace p2p
