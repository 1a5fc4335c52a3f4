#include "engine/p2p/peer.h"

#include "engine/binary/primitives.h"
#include "engine/logger/logger.h"
#include "engine/p2p/reactor.h"

namespace p2p {
namespace {

const logger::Logger& plog() {
  static const logger::Logger l = logger::New("module", "p2p");
  return l;
}

}  // namespace

std::string peerKey(const NetAddress& addr) { return addr.IPString(); }

Peer::Peer(Token, bool outbound, types::NodeInfo nodeInfo, std::string key)
    : types::NodeInfo(std::move(nodeInfo)), Key(std::move(key)), outbound_(outbound) {}

Peer::~Peer() { stop(); }

std::shared_ptr<Peer> newPeer(std::shared_ptr<TCPConn> conn, types::NodeInfo nodeInfo,
                              bool outbound, ReactorsByCh reactorsByCh,
                              std::vector<ChannelDescriptor> chDescs, peerErrorFunc onPeerError,
                              const MConnConfig& cfg) {
  std::string key = peerKey(NewNetAddress(conn->RemoteAddr()));
  auto peer = std::make_shared<Peer>(Peer::Token{}, outbound, std::move(nodeInfo), std::move(key));
  peer->reactorsByCh_ = std::move(reactorsByCh);
  peer->onPeerError_ = std::move(onPeerError);
  // The connection's threads must not keep the peer alive (the peer owns the connection), so
  // its callbacks reach the peer only while someone else still holds it.
  std::weak_ptr<Peer> weak = peer;
  peer->mconn_ = NewMConnection(
      std::move(conn), std::move(chDescs),
      [weak](uint8_t chId, common::Bytes msgBytes) {
        if (auto p = weak.lock()) p->onReceive(chId, msgBytes);
      },
      [weak](const common::Error& reason) {
        if (auto p = weak.lock()) p->onError(reason);
      },
      cfg);
  return peer;
}

void Peer::onReceive(uint8_t chId, const common::Bytes& msgBytes) {
  // A peer stopped before the reactors heard of it has nobody to deliver to.
  if (!waitForGate(true)) return;
  auto it = reactorsByCh_.find(chId);
  if (it == reactorsByCh_.end()) common::Panicf("Unknown channel %X", chId);
  it->second->Receive(chId, shared_from_this(), msgBytes);
}

void Peer::onError(const common::Error& reason) {
  stop();
  // The switch tells every reactor RemovePeer; hold that back until they have all heard
  // AddPeer. The gate opens as soon as the AddPeer calls return, whatever they did.
  waitForGate(false);
  if (onPeerError_) onPeerError_(shared_from_this(), reason);
}

bool Peer::waitForGate(bool untilStopped) {
  std::unique_lock<std::mutex> lock(gateMu_);
  gateCv_.wait(lock, [&] { return gateOpen_ || (untilStopped && !IsRunning()); });
  return gateOpen_;
}

void Peer::openGate() {
  {
    std::scoped_lock lock(gateMu_);
    gateOpen_ = true;
  }
  gateCv_.notify_all();
}

bool Peer::start() {
  uint32_t expected = kNew;
  if (!state_.compare_exchange_strong(expected, kRunning)) return false;
  plog().Debug("Starting Peer", "peer", *this);
  {
    std::scoped_lock lock(senderMu_);
    sender_ = std::thread([this] { broadcastRoutine(); });
  }
  mconn_->Start();
  return true;
}

void Peer::stop() {
  uint32_t was = state_.exchange(kStopped);
  if (was == kStopped) return;
  if (was == kNew) {
    // Never started, and now never will be; its socket is closed all the same, so that a
    // refused or abandoned peer does not keep it.
    if (mconn_) mconn_->Stop();
    backlog_.Close();
    return;
  }
  plog().Debug("Stopping Peer", "peer", *this);
  mconn_->Stop();
  // Stopping the connection woke the sender if it was waiting for room; it now reports
  // false for everything still in the backlog and ends.
  backlog_.Close();
  {
    // A receive thread at the gate checks IsRunning under this lock: taking it here means
    // it either saw the stop or is waiting and gets the notification.
    std::scoped_lock lock(gateMu_);
  }
  gateCv_.notify_all();
  std::thread sender;
  {
    std::scoped_lock lock(senderMu_);
    sender = std::move(sender_);
  }
  if (sender.joinable()) {
    if (sender.get_id() == std::this_thread::get_id()) {
      sender.detach();
    } else {
      sender.join();
    }
  }
}

bool Peer::SendBytes(uint8_t chId, MsgBytes msg) {
  if (!IsRunning()) return false;
  return mconn_->SendBytes(chId, std::move(msg));
}

bool Peer::TrySendBytes(uint8_t chId, MsgBytes msg) {
  if (!IsRunning()) return false;
  return mconn_->TrySendBytes(chId, std::move(msg));
}

bool Peer::CanSend(uint8_t chId) const {
  if (!IsRunning()) return false;
  return mconn_->CanSend(chId);
}

void Peer::queueBroadcast(uint8_t chId, const MsgBytes& msg, const BroadcastResults& results) {
  if (!IsRunning()) {
    results->TrySend(false);
    return;
  }
  if (!backlog_.TrySend(BroadcastItem{chId, msg, results})) {
    plog().Debug("Broadcast backlog full, message dropped", "peer", *this, "channel", chId);
    results->TrySend(false);
  }
}

void Peer::broadcastRoutine() {
  for (;;) {
    std::optional<BroadcastItem> item = backlog_.Receive();
    if (!item) return;
    bool ok = mconn_->SendBytes(item->chId, std::move(item->msg));
    // The results queue has room for every peer's answer: this never waits.
    item->results->TrySend(ok);
  }
}

void Peer::WriteTo(common::Writer& w, int64_t& n, common::Error& err) const {
  binary::WriteString(Key, w, n, err);
}

std::string Peer::String() const {
  std::string conn = mconn_ ? mconn_->String() : "MConn{<nil>}";
  if (outbound_) return "Peer{->" + conn + "}";
  return "Peer{" + conn + "->}";
}

}  // namespace p2p
