// ConsensusReactor: the consensus state machine's link to the peers on channels 0x20-0x22.
//
// It feeds what peers send (proposals, block and proof-of-lock parts, votes) into the state
// machine, tells every peer the node's round step whenever it changes (one broadcaster
// thread draining the machine's NewStepCh), and runs per peer two gossip threads that push,
// one item per pass, the data and the votes the peer lacks according to its PeerState; each
// item is marked as held once sent. A peer behind by a height or more is sent the stored
// block's parts and commits.
//
// While the node catches up by block sync the reactor is in sync mode: Receive ignores
// everything and the machine is not started; peers are still added and told the round step.
// SwitchToConsensus ends that mode.
//
// Receive runs on the peer's receive thread, where anything thrown stops that peer: bad
// records (an absent proposal, part or vote, an unknown step, a bit array that does not fit
// its header, an unknown vote type) are refused that way. The gossip and broadcaster threads
// have nothing of the sort: they log what they meet, and a gossip thread then stops its peer.
//
// The reactor holds no lock of its own while calling the consensus state; the peer states'
// locks are never held across calls either.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/blockchain/store.h"
#include "engine/common/channel.h"
#include "engine/common/error.h"
// Before any header that declares consensus::types: this one names ::types as types::.
#include "engine/consensus/block_events.h"
#include "engine/consensus/messages.h"
#include "engine/consensus/peer_state.h"
#include "engine/consensus/round_state.h"
#include "engine/consensus/state.h"
#include "engine/events/fireable.h"
#include "engine/mempool/reactor.h"
#include "engine/p2p/peer.h"
#include "engine/p2p/reactor.h"
#include "engine/p2p/reactor_threads.h"
#include "engine/state/priv_validator.h"
#include "engine/state/state.h"

namespace consensus {

// Every idle wait of the gossip threads.
inline constexpr std::chrono::milliseconds kPeerGossipSleep{100};

// Sends one message to the peer a gossip pass serves; whether it went out.
using GossipSendFunc =
    std::function<bool(uint8_t chId, std::shared_ptr<const ConsensusMessage> msg)>;

// A vote gossip thread's idle marker: 0 at the start and after a stretch of sends.
struct VoteGossipIdle {
  int marker = 0;
};

class ConsensusReactor final : public p2p::Reactor, public events::Eventable {
 public:
  // In sync mode when sync (the "fast_sync" setting). mempoolReactor receives the evidence
  // of conflicting votes; null drops it. REQUIRES: conS and blockStore are not null.
  ConsensusReactor(std::shared_ptr<ConsensusState> conS,
                   std::shared_ptr<blockchain::BlockStore> blockStore,
                   std::shared_ptr<mempool::MempoolReactor> mempoolReactor, bool sync);
  // Stops the reactor and joins its threads.
  ~ConsensusReactor() override;
  ConsensusReactor(const ConsensusReactor&) = delete;
  ConsensusReactor& operator=(const ConsensusReactor&) = delete;

  // Once: keeps sw, starts the machine unless in sync mode, starts the broadcaster.
  void Start(p2p::Switch* sw) override;
  // Once, after Start: stops the machine, ends the broadcaster and joins every thread (a
  // gossip thread ends within one pass: its sleeps end at once, a send at the peer's stop).
  void Stop() override;
  bool IsRunning() const { return running_.load() == 1; }
  bool IsSyncing() const { return sync_.load(); }

  // The three channels of ConsensusChannels().
  std::vector<p2p::ChannelDescriptor> GetChannels() override;
  // When running: the peer's PeerState under kPeerStateKey, its data and vote gossip
  // threads, and the node's round step sent to it.
  void AddPeer(const std::shared_ptr<p2p::Peer>& peer) override;
  // Nothing: the peer's gossip threads end once it stops running.
  void RemovePeer(const std::shared_ptr<p2p::Peer>&, const common::Error&) override {}
  // One message from peer; see reactor.cpp. Throws Panic for a message that must stop it.
  void Receive(uint8_t chId, const std::shared_ptr<p2p::Peer>& peer,
               const common::Bytes& msgBytes) override;

  // Hand the private validator and the event sink to the consensus state. Before Start.
  void SetPrivValidator(std::shared_ptr<state::PrivValidator> pv);
  void SetFireable(events::Fireable* evsw) override;

  // Block sync is done: the consensus state moves to the height after `state` (not
  // contiguously), its round step goes to the peers, sync mode ends and the machine starts.
  // REQUIRES: running, in sync mode.
  void SwitchToConsensus(std::shared_ptr<state::State> state);

  // One pass of a data gossip thread (the proposal, its block and proof-of-lock parts, the
  // stored parts of an earlier height) for the peer of ps. True when an item went out (the
  // thread starts over at once), false when the thread sleeps.
  bool GossipDataPass(PeerState& ps, const GossipSendFunc& send);
  // One pass of a vote gossip thread (votes of the peer's height, then the commits of an
  // earlier height it lacks); idle carries the thread's marker between passes.
  bool GossipVotesPass(PeerState& ps, const GossipSendFunc& send, VoteGossipIdle& idle);

  // The round-step messages of rs: a NewRoundStepMessage, and in step Commit a
  // CommitStepMessage with the proposal block's part set.
  static std::vector<std::shared_ptr<ConsensusMessage>> MakeRoundStepMessages(const RoundState& rs);

 private:
  void sendNewRoundStep(const std::shared_ptr<p2p::Peer>& peer);
  void broadcastNewRoundStepRoutine();
  void gossipDataRoutine(std::shared_ptr<p2p::Peer> peer, std::shared_ptr<PeerState> ps);
  void gossipVotesRoutine(std::shared_ptr<p2p::Peer> peer, std::shared_ptr<PeerState> ps);
  // Runs a gossip thread's body; anything it throws is logged and stops the peer.
  void runPeerRoutine(const char* name, const std::shared_ptr<p2p::Peer>& peer,
                      const std::function<void()>& body);
  // Sleeps one gossip wait, or less once the reactor stops.
  void sleep();

  void receiveVote(const VoteMessage& msg, const RoundState& rs, PeerState& ps);
  bool trySendVote(PeerState& ps, const GossipSendFunc& send, uint64_t height,
                   const VoteSet* voteSet, const common::BitArray* peerBits);
  bool trySendCommitFromValidation(PeerState& ps, const GossipSendFunc& send,
                                   const PeerRoundState& prs, const ::types::BlockMeta& meta,
                                   const ::types::Validation* validation,
                                   const common::BitArray* peerBits);
  bool catchupCommits(PeerState& ps, const GossipSendFunc& send, const RoundState& rs,
                      const PeerRoundState& prs);

  const std::shared_ptr<ConsensusState> conS_;
  const std::shared_ptr<blockchain::BlockStore> blockStore_;
  const std::shared_ptr<mempool::MempoolReactor> mempoolReactor_;
  std::atomic<bool> sync_;
  std::atomic<uint32_t> running_{0};
  std::atomic<uint32_t> stopped_{0};
  std::atomic<p2p::Switch*> sw_{nullptr};
  events::Fireable* evsw_ = nullptr;
  common::Channel<common::Empty> quit_;  // closed by Stop

  p2p::ReactorThreads threads_;  // joined by Stop: no more are started after it
};

// Same as the constructor (the system's constructor name).
std::shared_ptr<ConsensusReactor> NewConsensusReactor(
    std::shared_ptr<ConsensusState> conS, std::shared_ptr<blockchain::BlockStore> blockStore,
    std::shared_ptr<mempool::MempoolReactor> mempoolReactor, bool sync);

}  // namespace consensus
