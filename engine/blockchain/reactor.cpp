#include "engine/blockchain/reactor.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "engine/binary/codec.h"
#include "engine/common/clock.h"
#include "engine/p2p/peer.h"
#include "engine/p2p/switch.h"
#include "engine/state/exec_block.h"

namespace blockchain {

using TimePoint = std::chrono::steady_clock::time_point;

const common::Error ErrBlockchainTimeout("BlockchainReactor Timeout");
const common::Error ErrBlockchainBadBlocks("Sent a block and its successor that do not verify");

common::Error VerifySyncedBlock(const state::State& st, const ::types::Block& first,
                                const ::types::PartSet& firstParts, const ::types::Block& second) {
  return st.BondedValidators->VerifyValidation(st.ChainID, first.Hash(), firstParts.Header(),
                                               first.Header->Height, *second.Validation);
}

common::Error ApplySyncedBlock(state::State& st, BlockStore& store, const ::types::Block& block,
                               const ::types::PartSet& blockParts,
                               const ::types::Validation& seenValidation) {
  if (common::Error err = state::ExecBlock(st, block, blockParts.Header())) return err;
  // The block first: a crash between the two leaves the store one block ahead of the state,
  // which the node's start-up brings level.
  store.SaveBlock(block, blockParts, seenValidation);
  st.Save();
  return common::Error();
}

BlockchainReactor::BlockchainReactor(std::shared_ptr<state::State> state,
                                     std::shared_ptr<BlockStore> store, bool sync)
    : store_(std::move(store)),
      sync_(sync),
      requestsCh_(std::make_shared<BlockRequestCh>(100)),
      timeoutsCh_(std::make_shared<PeerTimeoutCh>(100)) {
  Init();
  if (!state || !store_) throw common::Panic("BlockchainReactor needs a state and a store");
  const uint64_t storeHeight = store_->Height();
  if (storeHeight != state->LastBlockHeight && storeHeight != state->LastBlockHeight + 1) {
    common::Panicf("state (%llu) and store (%llu) height mismatch",
                   static_cast<unsigned long long>(state->LastBlockHeight),
                   static_cast<unsigned long long>(storeHeight));
  }
  state_ = state->Copy();
  state_->SetFireable(nullptr);
  pool_ = std::make_unique<BlockPool>(storeHeight + 1, requestsCh_, timeoutsCh_);
}

BlockchainReactor::~BlockchainReactor() {
  quit_.Close();
  if (routine_.joinable() && routine_.get_id() != std::this_thread::get_id()) routine_.join();
  if (routine_.joinable()) routine_.detach();
  pool_->Stop();
}

std::shared_ptr<BlockchainReactor> NewBlockchainReactor(std::shared_ptr<state::State> state,
                                                        std::shared_ptr<BlockStore> store,
                                                        bool sync) {
  return std::make_shared<BlockchainReactor>(std::move(state), std::move(store), sync);
}

void BlockchainReactor::SetConsensusHandoff(std::shared_ptr<ConsensusHandoff> handoff) {
  handoff_ = std::move(handoff);
}

void BlockchainReactor::Start(p2p::Switch* sw) {
  uint32_t expected = 0;
  if (!started_.compare_exchange_strong(expected, 1)) return;
  Log().Info("Starting BlockchainReactor");
  p2p::BaseReactor::Start(sw);
  if (sync_) {
    pool_->Start();
    syncing_.store(true);
    routine_ = std::thread([this] { poolRoutine(); });
  }
}

void BlockchainReactor::Stop() {
  uint32_t expected = 0;
  if (!stopped_.compare_exchange_strong(expected, 1)) return;
  Log().Info("Stopping BlockchainReactor");
  quit_.Close();
  pool_->Stop();
  if (routine_.joinable() && routine_.get_id() != std::this_thread::get_id()) routine_.join();
}

std::vector<p2p::ChannelDescriptor> BlockchainReactor::GetChannels() {
  return {BlockchainChannelDescriptor()};
}

void BlockchainReactor::AddPeer(const std::shared_ptr<p2p::Peer>& peer) {
  bcStatusResponseMessage msg;
  msg.Height = store_->Height();
  peer->Send(BlockchainChannel, msg);
}

void BlockchainReactor::RemovePeer(const std::shared_ptr<p2p::Peer>& peer, const common::Error&) {
  pool_->RemovePeer(peer->Key);
}

void BlockchainReactor::Receive(uint8_t, const std::shared_ptr<p2p::Peer>& peer,
                                const common::Bytes& msgBytes) {
  auto [type, msg, err] = DecodeMessage(msgBytes);
  if (err) {
    Log().Warn("Error decoding message", "error", err);
    return;
  }
  if (msg) Log().Info("Received message", "msg", msg->String());
  if (auto* m = dynamic_cast<bcBlockRequestMessage*>(msg.get())) {
    answerBlockRequest(peer, m->Height);
  } else if (auto* m = dynamic_cast<bcBlockResponseMessage*>(msg.get())) {
    // The pool routine verifies and executes what the pool holds, with no way to refuse a
    // block that lacks a member: such a block never gets that far.
    if (common::Error bad = CheckMessage(*m)) throw common::Panic(bad.String());
    pool_->AddBlock(std::move(m->Block), peer->Key);
  } else if (dynamic_cast<bcStatusRequestMessage*>(msg.get()) != nullptr) {
    bcStatusResponseMessage resp;
    resp.Height = store_->Height();
    peer->TrySend(BlockchainChannel, resp);
  } else if (auto* m = dynamic_cast<bcStatusResponseMessage*>(msg.get())) {
    pool_->SetPeerHeight(peer->Key, m->Height);
  } else {
    Log().Warn(
        common::Fmt("Unknown message type %s", std::string(MessageTypeName(msg.get())).c_str()));
  }
}

void BlockchainReactor::answerBlockRequest(const std::shared_ptr<p2p::Peer>& peer,
                                           uint64_t height) {
  // Heights from outside are checked before the store, whose loads abort on a missing one.
  if (height < 1 || height > store_->Height()) return;
  // A block is loaded only when its answer can be queued now.
  const std::shared_ptr<p2p::MConnection>& conn = peer->Connection();
  if (!peer->IsRunning() || !conn) return;
  for (const auto& ch : conn->Status().Channels) {
    if (ch.ID == BlockchainChannel && ch.SendQueueSize >= ch.SendQueueCapacity) return;
  }
  // The stored parts are the block's codec form: the answer is built without decoding it.
  common::Bytes bytes = store_->LoadBlockBytes(height);
  bytes.insert(bytes.begin(), {msgTypeBlockResponse, 0x01});
  peer->TrySendBytes(BlockchainChannel, std::make_shared<const common::Bytes>(std::move(bytes)));
}

void BlockchainReactor::BroadcastStatusRequest() {
  p2p::Switch* sw = GetSwitch();
  if (sw == nullptr) return;
  bcStatusRequestMessage msg;
  msg.Height = store_->Height();
  sw->Broadcast(BlockchainChannel, msg);
}

void BlockchainReactor::BroadcastStatusResponse() {
  p2p::Switch* sw = GetSwitch();
  if (sw == nullptr) return;
  bcStatusResponseMessage msg;
  msg.Height = store_->Height();
  sw->Broadcast(BlockchainChannel, msg);
}

void BlockchainReactor::handleRequest(const BlockRequest& req) {
  std::shared_ptr<p2p::Peer> peer = GetSwitch()->Peers()->Get(req.PeerId);
  if (!peer) return;  // gone: the pool's retries move the height to another peer
  bcBlockRequestMessage msg;
  msg.Height = req.Height;
  peer->TrySend(BlockchainChannel, msg);
}

void BlockchainReactor::handleTimeout(const std::string& peerId) {
  p2p::Switch* sw = GetSwitch();
  if (std::shared_ptr<p2p::Peer> peer = sw->Peers()->Get(peerId)) {
    sw->StopPeerForError(peer, ErrBlockchainTimeout);
  }
}

void BlockchainReactor::syncStep() {
  for (int i = 0; i < maxBlocksPerSyncTick; ++i) {
    auto [first, second] = pool_->PeekTwoBlocks();
    // A block is applied only once its successor, which carries its commits, is there.
    if (!first || !second) return;
    std::shared_ptr<::types::PartSet> firstParts = first->MakePartSet();
    if (common::Error err = VerifySyncedBlock(*state_, *first, *firstParts, *second)) {
      Log().Debug("error in validation", "error", err);
      // The evidence that failed may be the second block's validation as much as the first
      // block: both heights are fetched again, and both senders leave the pool.
      // Either block may be the false one. The first is asked for again from the sender of the
      // second, so the next try compares two blocks of one store, which always verify: a
      // sender of both that fails lied, and is stopped.
      const std::string liar = pool_->RedoRefusedPair(first->Header->Height);
      if (!liar.empty()) {
        if (std::shared_ptr<p2p::Peer> peer = GetSwitch()->Peers()->Get(liar)) {
          GetSwitch()->StopPeerForError(peer, ErrBlockchainBadBlocks);
        }
      }
      return;
    }
    pool_->PopRequest();
    common::Error err =
        handoff_ ? handoff_->ApplyBlock(state_, *store_, *first, *firstParts, *second->Validation)
                 : ApplySyncedBlock(*state_, *store_, *first, *firstParts, *second->Validation);
    if (err) common::Panicf("Failed to process committed block: %s", err.String().c_str());
  }
}

bool BlockchainReactor::trySwitchToConsensus() {
  p2p::Switch::PeerCounts peers = GetSwitch()->NumPeers();
  BlockPool::Counts c = pool_->GetCounts();
  Log().Debug("Consensus ticker", "numUnassigned", c.numUnassigned, "numPending", c.numPending,
              "total", c.numRequests, "outbound", peers.outbound, "inbound", peers.inbound);
  // The window is as full as it gets and no peer reports any of its heights. A peer benched
  // for a refused block is given nothing, but it may still have blocks ahead. A refused pair
  // can leave more than 200 requests pending for good (at the tip nobody has the second
  // height), so more counts as full too.
  const bool caughtUp = c.numPending >= maxPendingRequests && c.numPending == c.numUnassigned &&
                        c.maxPeerHeight <= c.height;
  caughtUpTicks_ = caughtUp ? caughtUpTicks_ + 1 : 0;
  if (!caughtUp) return false;
  // With fewer than three peers the rule alone would keep a small network in sync forever;
  // a condition that holds on several ticks in a row stands in for the missing peers.
  if (peers.outbound + peers.inbound < minPeersToSwitch && caughtUpTicks_ < caughtUpTicksToSwitch) {
    return false;
  }
  Log().Info("Time to switch to consensus reactor!", "height", c.height);
  pool_->Stop();
  if (handoff_) handoff_->SwitchToConsensus(std::move(state_));
  state_.reset();
  return true;
}

void BlockchainReactor::poolRoutine() {
  common::Clock& clock = common::GetClock();
  const TimePoint start = clock.Now();
  TimePoint nextSync = start + trySyncIntervalMS;
  TimePoint nextStatus = start + statusUpdateInterval;
  TimePoint nextSwitch = start + switchToConsensusInterval;
  // A tick that came due while a batch ran is taken once, then the period starts again.
  auto advance = [](TimePoint& next, TimePoint now, std::chrono::steady_clock::duration period) {
    next += period;
    if (next <= now) next = now + period;
  };
  try {
    for (;;) {
      TimePoint now = clock.Now();
      if (now >= nextStatus) {
        advance(nextStatus, now, statusUpdateInterval);
        BroadcastStatusRequest();
      }
      if (now >= nextSwitch) {
        advance(nextSwitch, now, switchToConsensusInterval);
        if (trySwitchToConsensus()) break;
      }
      if (now >= nextSync) {
        advance(nextSync, now, trySyncIntervalMS);
        syncStep();
      }
      std::optional<BlockRequest> req;
      std::optional<std::string> timeout;
      const TimePoint deadline = std::min({nextSync, nextStatus, nextSwitch});
      int i = common::SelectUntil(
          {quit_.RecvCase(), requestsCh_->RecvCase(&req), timeoutsCh_->RecvCase(&timeout)},
          deadline);
      if (i == 0) break;
      if (i == 1 && req) handleRequest(*req);
      if (i == 2 && timeout) handleTimeout(*timeout);
    }
  } catch (const std::exception& e) {
    // This node's own state is wrong or a store write failed: nothing more may be applied,
    // and nothing is handed to consensus. The node keeps answering its peers.
    Log().Crit("Block sync stopped", "error", std::string(e.what()));
    pool_->Stop();
  }
  syncing_.store(false);
}

}  // namespace blockchain
