// Peer: a connected, handshaken node, wrapping the one MConnection to it.
//
// The peer is the record the peer sent in the handshake (its NodeInfo fields are read as the
// peer's own), the connection, the direction of the dial, and Data, where each reactor keeps
// its own per-peer state under its own key. Its identity in the switch (Key) is the remote
// IP as text, without the port: a node keeps at most one peer per remote IP.
//
// Incoming messages go to the reactor that owns their channel, on the connection's receive
// thread, but only once the switch has opened the peer's gate (after every reactor's AddPeer
// has returned); until then the receive thread waits, and so does a connection failure's
// report to the switch, so no reactor hears RemovePeer before AddPeer.
//
// Broadcasts reach the connection through one sender thread per peer with a bounded backlog:
// a slow peer costs one waiting thread however many messages are broadcast, and a message
// that does not fit in the backlog is dropped for that peer.
//
// Peers are shared (std::shared_ptr); the switch, reactors and in-flight callbacks may all
// hold one. Every method may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/common/channel.h"
#include "engine/common/cmap.h"
#include "engine/common/error.h"
#include "engine/common/io.h"
#include "engine/p2p/connection.h"
#include "engine/p2p/socket.h"
#include "engine/types/node.h"

namespace p2p {

class Reactor;
class Peer;

// Messages a peer's broadcast sender may hold beyond the one it is sending.
inline constexpr size_t kPeerBroadcastBacklog = 100;

// Called when a peer's connection fails, after the peer has stopped.
using peerErrorFunc =
    std::function<void(const std::shared_ptr<Peer>& peer, const common::Error& reason)>;
using ReactorsByCh = std::map<uint8_t, std::shared_ptr<Reactor>>;

// Where a broadcast's per-peer results go; room for one result from every peer.
using BroadcastResults = std::shared_ptr<common::Channel<bool>>;

class Peer : public types::NodeInfo, public std::enable_shared_from_this<Peer> {
 public:
  // Use newPeer.
  struct Token {};
  Peer(Token, bool outbound, types::NodeInfo nodeInfo, std::string key);
  // Stops the peer and waits for its broadcast sender.
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The peer's identity in the switch: the connection's remote IP as text.
  const std::string Key;
  // Per-peer values of the reactors, each under a key of its own:
  //   peer->Data.Set("MyReactor.peerState", std::make_shared<PeerState>(...));
  //   auto ps = std::static_pointer_cast<PeerState>(peer->Data.Get("MyReactor.peerState"));
  common::CMap<std::shared_ptr<void>> Data;

  // The record the peer sent in the handshake.
  const types::NodeInfo& Info() const { return *this; }

  bool IsRunning() const { return state_.load() == kRunning; }
  bool IsOutbound() const { return outbound_; }
  const std::shared_ptr<MConnection>& Connection() const { return mconn_; }

  // False while the peer is not running; otherwise the connection's result: Send waits up
  // to 10 s for room in the channel's queue, TrySend only takes room that is there now.
  template <class T>
  bool Send(uint8_t chId, const T& msg) {
    if (!IsRunning()) return false;
    return mconn_->Send(chId, msg);
  }
  template <class T>
  bool TrySend(uint8_t chId, const T& msg) {
    if (!IsRunning()) return false;
    return mconn_->TrySend(chId, msg);
  }
  // The same with a message already in binary form. REQUIRES: msg not null.
  bool SendBytes(uint8_t chId, MsgBytes msg);
  bool TrySendBytes(uint8_t chId, MsgBytes msg);
  bool CanSend(uint8_t chId) const;

  // Key as the codec writes a text (length, then bytes).
  void WriteTo(common::Writer& w, int64_t& n, common::Error& err) const;
  // "Peer{->MConn{1.2.3.4:46656}}" when this node dialled, "Peer{MConn{...}->}" otherwise.
  std::string String() const;
  bool Equals(const Peer& other) const { return Key == other.Key; }

  // --- for the switch ---

  // Starts the connection and the broadcast sender, once: true for the call that did.
  // A stopped peer never starts. REQUIRES: built by newPeer.
  bool start();
  // Stops once: the connection, then the sender (which reports false for what it still
  // held). Wakes a receive thread held at the gate, which then drops its message.
  void stop();
  // Lets messages through to the reactors. Idempotent.
  void openGate();
  // Hands msg to the broadcast sender, which later puts Send's result into results. When the
  // peer is not running or the backlog is full, false goes into results at once.
  void queueBroadcast(uint8_t chId, const MsgBytes& msg, const BroadcastResults& results);

 private:
  friend std::shared_ptr<Peer> newPeer(std::shared_ptr<TCPConn> conn, types::NodeInfo nodeInfo,
                                       bool outbound, ReactorsByCh reactorsByCh,
                                       std::vector<ChannelDescriptor> chDescs,
                                       peerErrorFunc onPeerError, const MConnConfig& cfg);
  struct BroadcastItem {
    uint8_t chId;
    MsgBytes msg;
    BroadcastResults results;
  };

  void onReceive(uint8_t chId, const common::Bytes& msgBytes);
  void onError(const common::Error& reason);
  // Waits until the gate is open; with untilStopped, also gives up once the peer stopped.
  // Returns whether the gate is open.
  bool waitForGate(bool untilStopped);
  void broadcastRoutine();

  const bool outbound_;
  std::shared_ptr<MConnection> mconn_;
  ReactorsByCh reactorsByCh_;
  peerErrorFunc onPeerError_;
  // New, then running once started, then stopped for good (also when never started).
  static constexpr uint32_t kNew = 0, kRunning = 1, kStopped = 2;
  std::atomic<uint32_t> state_{kNew};

  std::mutex gateMu_;  // guards gateOpen_
  std::condition_variable gateCv_;
  bool gateOpen_ = false;

  common::Channel<BroadcastItem> backlog_{kPeerBroadcastBacklog};
  std::mutex senderMu_;  // guards sender_
  std::thread sender_;
};

// A new, not started peer over conn (whose handshake gave nodeInfo). Messages on a channel
// without a reactor in reactorsByCh stop the peer ("Unknown channel %X"); a connection failure
// stops it and then calls onPeerError. cfg tunes the connection (tests shorten its periods).
std::shared_ptr<Peer> newPeer(std::shared_ptr<TCPConn> conn, types::NodeInfo nodeInfo,
                              bool outbound, ReactorsByCh reactorsByCh,
                              std::vector<ChannelDescriptor> chDescs, peerErrorFunc onPeerError,
                              const MConnConfig& cfg = MConnConfig());

// The text of addr's IP, which is a peer's Key.
std::string peerKey(const NetAddress& addr);

}  // namespace p2p
