/*
 * Spreads consensus state between this node and its peers. One broadcaster thread announces new
 * round steps, and two gossip threads per peer send what that peer lacks: one handles the
 * proposal, block and proof parts, the other votes. Receive feeds incoming messages both into the
 * PeerState, which records what the peer holds, and into the ConsensusState, which judges them.
 * The gossip passes compare snapshots of those two and mark what they send, so the next pass picks
 * something else. While sync_ is set, incoming messages are dropped and the consensus state is not
 * started until SwitchToConsensus.
 */
#include "engine/consensus/reactor.h"

#include <exception>
#include <string>
#include <utility>

#include "engine/binary/codec.h"
#include "engine/consensus/init.h"
#include "engine/p2p/switch.h"
#include "engine/types/tx.h"

namespace consensus {

namespace {

// Texts for log pairs, made only when the record is written.
struct msgText {
  // Borrowed, like the pointers in the structs below, so the object must live until the record is
  // written.
  const ConsensusMessage* msg;
  std::string String() const { return msg ? msg->String() : std::string("<nil>"); }
};
struct bitsText {
  const common::BitArray* ba;
  std::string String() const { return common::BitArrayString(ba); }
};
struct voteBitsText {
  const VoteSet* vs;
  std::string String() const { return common::BitArrayString(VoteSetBitArray(vs).get()); }
};
struct metaText {
  const ::types::BlockMeta* meta;
  std::string String() const {
    if (!meta) return "<nil>";
    return "BlockMeta{" + common::HexUpper(meta->Hash) + " " + meta->Parts.String() + "}";
  }
};
struct validationText {
  const ::types::Validation* v;
  std::string String() const { return v ? v->StringIndented("") : std::string("<nil>"); }
};

p2p::MsgBytes encode(const std::shared_ptr<const ConsensusMessage>& msg) {
  return std::make_shared<const common::Bytes>(binary::BinaryBytes(msg));
}

GossipSendFunc peerSend(p2p::Peer* peer) {
  // Captures a raw pointer, so the caller must hold the peer for as long as it uses the function.
  // The gossip routines do so through their shared_ptr parameter.
  return [peer](uint8_t chId, std::shared_ptr<const ConsensusMessage> msg) {
    return peer->SendBytes(chId, encode(msg));
  };
}

void warnUnknown(const ConsensusMessage* msg) {
  Log().Warn(common::Fmt("Unknown message type %s", std::string(MessageTypeName(msg)).c_str()));
}

// The lacking bits of ours against a copy of the peer's (absent: the peer holds none).
std::pair<uint64_t, bool> pickLacking(const common::BitArray& ours,
                                      const common::BitArray* theirs) {
  // With ours 1101 and theirs 0100 the difference is 1001, so the pick is index 0 or 3. The bool
  // is false when nothing is lacking. A random pick makes it less likely that several nodes send
  // the peer the same piece.
  if (!theirs) return ours.PickRandom();
  return ours.Sub(*theirs->Copy())->PickRandom();
}

// Store lookups for a peer's height: nothing for a height the store does not hold, and
// nothing for a record that is missing or damaged (the store aborts on those, and these
// threads must not).
template <class F>
auto storeLookup(const blockchain::BlockStore& store, uint64_t height, F load) -> decltype(load()) {
  if (height == 0 || height > store.Height()) return nullptr;
  try {
    return load();
  } catch (const common::Panic& e) {
    // Other exceptions pass through. On a gossip thread they reach runPeerRoutine, which stops the
    // peer.
    Log().Warn("Block store lookup failed", "height", height, "error", common::Error(e.what()));
    return nullptr;
  }
}

// One part of the proposal block or of its proof-of-lock block, for the peer to assemble.
void sendPart(const GossipSendFunc& send, uint64_t height, uint64_t round, uint8_t type,
              std::shared_ptr<::types::Part> part) {
  auto msg = std::make_shared<PartMessage>();
  msg->Height = height;
  msg->Round = round;
  msg->Type = type;
  msg->Part = std::move(part);
  send(ConsensusDataChannel, std::move(msg));
}

// Sends the vote at index and marks the peer as holding it.
void sendVote(PeerState& ps, const GossipSendFunc& send, uint64_t index,
              std::shared_ptr<::types::Vote> vote) {
  auto msg = std::make_shared<VoteMessage>();
  msg->ValidatorIndex = index;
  msg->Vote = vote;
  send(ConsensusVoteChannel, std::move(msg));
  // Without this mark the next pass could pick the same vote again.
  ps.SetHasVote(*vote, index);
}

}  // namespace

ConsensusReactor::ConsensusReactor(std::shared_ptr<ConsensusState> conS,
                                   std::shared_ptr<blockchain::BlockStore> blockStore,
                                   std::shared_ptr<mempool::MempoolReactor> mempoolReactor,
                                   bool sync)
    : conS_(std::move(conS)),
      blockStore_(std::move(blockStore)),
      mempoolReactor_(std::move(mempoolReactor)),
      sync_(sync) {
  InitMessages();
  // The mempool reactor may be null; receiveVote then just does not publish evidence.
  if (!conS_ || !blockStore_) {
    throw common::Panic("ConsensusReactor needs a consensus state and a block store");
  }
}

std::shared_ptr<ConsensusReactor> NewConsensusReactor(
    std::shared_ptr<ConsensusState> conS, std::shared_ptr<blockchain::BlockStore> blockStore,
    std::shared_ptr<mempool::MempoolReactor> mempoolReactor, bool sync) {
  return std::make_shared<ConsensusReactor>(std::move(conS), std::move(blockStore),
                                            std::move(mempoolReactor), sync);
}

// Stop does nothing unless the reactor is running, so the close and the join are repeated here for
// one that was never started.
ConsensusReactor::~ConsensusReactor() {
  Stop();
  // Threads may also remain from a reactor that was never stopped through the switch.
  quit_.Close();
  threads_.JoinAll();
}

void ConsensusReactor::Start(p2p::Switch* sw) {
  // Stopping is final: quit_ is closed and nothing here reopens it, so a new broadcaster would
  // return at once.
  if (stopped_.load() != 0) return;
  uint32_t expected = 0;
  // The exchange lets a single caller through when several start at the same time.
  if (!running_.compare_exchange_strong(expected, 1)) return;
  Log().Info("Starting ConsensusReactor");
  // Set before the broadcaster is spawned, because that thread drops steps while the switch is
  // null.
  sw_.store(sw);
  // During block sync the consensus state stays idle, and SwitchToConsensus starts it later.
  if (!sync_.load()) conS_->Start();
  threads_.Spawn([this] { broadcastNewRoundStepRoutine(); });
}

void ConsensusReactor::Stop() {
  uint32_t expected = 1;
  // The exchange makes a second call, such as the destructor's, return at once.
  if (!running_.compare_exchange_strong(expected, 0)) return;
  stopped_.store(1);
  Log().Info("Stopping ConsensusReactor");
  conS_->Stop();
  // Closing quit_ wakes the broadcaster and the sleeping gossip threads, so it must come before
  // the join. Stop must not run on one of these threads, since it would then wait for itself.
  quit_.Close();
  threads_.JoinAll();
}

std::vector<p2p::ChannelDescriptor> ConsensusReactor::GetChannels() { return ConsensusChannels(); }

void ConsensusReactor::SetPrivValidator(std::shared_ptr<state::PrivValidator> pv) {
  conS_->SetPrivValidator(std::move(pv));
}

void ConsensusReactor::SetFireable(events::Fireable* evsw) {
  evsw_ = evsw;
  conS_->SetFireable(evsw);
}

// Waits on quit_ with a time limit rather than sleeping outright, so that Stop cuts the pause
// short.
void ConsensusReactor::sleep() { quit_.ReceiveFor(kPeerGossipSleep); }

// --- round steps ---

std::vector<std::shared_ptr<ConsensusMessage>> ConsensusReactor::MakeRoundStepMessages(
    const RoundState& rs) {
  // The round step goes first, so that a peer knows the height and round before it reads the
  // CommitStep for them.
  std::vector<std::shared_ptr<ConsensusMessage>> out;
  auto nrs = std::make_shared<NewRoundStepMessage>();
  nrs->Height = rs.Height;
  nrs->Round = rs.Round;
  nrs->Step = rs.Step;
  nrs->SecondsSinceStartTime = SecondsSince(rs.StartTime, common::Time::Now());
  out.push_back(std::move(nrs));
  // Peers refuse a CommitStep without the bit array, so none is sent without the set.
  if (rs.Step == RoundStepCommit && rs.ProposalBlockParts) {
    auto cs = std::make_shared<CommitStepMessage>();
    cs->Height = rs.Height;
    cs->BlockParts = rs.ProposalBlockParts->Header();
    cs->BlockBitArray = rs.ProposalBlockParts->BitArray();
    out.push_back(std::move(cs));
  }
  return out;
}

void ConsensusReactor::broadcastNewRoundStepRoutine() {
  for (;;) {
    std::optional<RoundState> rs;
    int fired = common::Select({quit_.RecvCase(), conS_->NewStepCh().RecvCase(&rs)});
    // Case 0 is quit_. An empty rs means that the step channel delivered no value, which ends the
    // thread as well.
    if (fired == 0 || !rs) return;
    try {
      p2p::Switch* sw = sw_.load();
      // A step taken while there is no switch is dropped, not queued; AddPeer sends the current
      // step to a new peer anyway.
      if (sw == nullptr) continue;
      for (const auto& msg : MakeRoundStepMessages(*rs)) {
        sw->BroadcastBytes(ConsensusStateChannel, encode(msg));
      }
    } catch (const std::exception& e) {
      // A failed broadcast is logged and the loop goes on, because this one thread serves the
      // whole set of peers.
      Log().Error("Error in broadcastNewRoundStepRoutine", "error", common::Error(e.what()));
    }
  }
}

// Broadcasts go out only when the step changes, so a new peer would otherwise not learn our
// position until the next change.
void ConsensusReactor::sendNewRoundStep(const std::shared_ptr<p2p::Peer>& peer) {
  for (const auto& msg : MakeRoundStepMessages(conS_->GetRoundState())) {
    peer->SendBytes(ConsensusStateChannel, encode(msg));
  }
}

// --- peers ---

void ConsensusReactor::AddPeer(const std::shared_ptr<p2p::Peer>& peer) {
  if (!IsRunning()) return;
  auto ps = std::make_shared<PeerState>(peer->Key);
  // Stored before the threads start and before our step is sent, because Receive ignores a peer
  // that has no state under this key.
  peer->Data.Set(kPeerStateKey, ps);
  // The thread's copies of peer and ps keep both alive until the routine ends. The inner lambda
  // may capture by reference because runPeerRoutine calls it before returning.
  threads_.Spawn([this, peer, ps] {
    runPeerRoutine("gossipDataRoutine", peer, [&] { gossipDataRoutine(peer, ps); });
  });
  threads_.Spawn([this, peer, ps] {
    runPeerRoutine("gossipVotesRoutine", peer, [&] { gossipVotesRoutine(peer, ps); });
  });
  sendNewRoundStep(peer);
}

void ConsensusReactor::runPeerRoutine(const char* name, const std::shared_ptr<p2p::Peer>& peer,
                                      const std::function<void()>& body) {
  // An error in one peer's gossip costs that peer its connection and leaves the other threads
  // running. Without a switch it is only logged.
  try {
    body();
  } catch (const std::exception& e) {
    const common::Error reason(e.what());
    Log().Error(common::Fmt("Stopping peer for error in %s", name), "peer", *peer, "error", reason);
    if (p2p::Switch* sw = sw_.load()) sw->StopPeerForError(peer, reason);
  }
}

void ConsensusReactor::gossipDataRoutine(std::shared_ptr<p2p::Peer> peer,
                                         std::shared_ptr<PeerState> ps) {
  const GossipSendFunc send = peerSend(peer.get());
  for (;;) {
    if (!peer->IsRunning() || !IsRunning()) {
      Log().Info(common::Fmt("Stopping gossipDataRoutine for %s.", peer->String().c_str()));
      return;
    }
    // True from a pass means progress, so the next pass follows at once; the pause comes only when
    // there was nothing to do.
    if (!GossipDataPass(*ps, send)) sleep();
  }
}

void ConsensusReactor::gossipVotesRoutine(std::shared_ptr<p2p::Peer> peer,
                                          std::shared_ptr<PeerState> ps) {
  const GossipSendFunc send = peerSend(peer.get());
  // Lives as long as the thread, so the idle log is throttled per peer.
  VoteGossipIdle idle;
  for (;;) {
    if (!peer->IsRunning() || !IsRunning()) {
      Log().Info(common::Fmt("Stopping gossipVotesRoutine for %s.", peer->String().c_str()));
      return;
    }
    if (!GossipVotesPass(*ps, send, idle)) sleep();
  }
}

// --- receive ---

void ConsensusReactor::Receive(uint8_t chId, const std::shared_ptr<p2p::Peer>& peer,
                               const common::Bytes& msgBytes) {
  if (sync_.load() || !IsRunning()) return;
  // The unchecked cast relies on AddPeer storing a PeerState under this key.
  auto ps = std::static_pointer_cast<PeerState>(peer->Data.Get(kPeerStateKey));
  if (!ps) return;
  // Taken before decoding and passed on to receiveVote, so the height, step and validators used
  // there belong to one moment even if the consensus state moves on.
  const RoundState rs = conS_->GetRoundState();

  auto [type, msg, err] = DecodeMessage(msgBytes);
  // Bytes that do not decode are logged and dropped, and the peer stays. A message that decodes
  // but fails CheckMessage throws instead.
  if (err) {
    Log().Warn("Error decoding message", "channel", chId, "peer", *peer, "msg", nullptr, "error",
               err, "bytes", common::ByteSpan(msgBytes));
    return;
  }
  // Before anything looks at it, the log line included: what fails here stops the peer.
  if (msg) {
    if (common::Error bad = CheckMessage(*msg)) throw common::Panic(bad.Message());
  }
  Log().Debug("Receive", "channel", chId, "peer", *peer, "msg", msgText{msg.get()});

  common::Error kept;
  // A null message gets kind 0, which leads to the unknown-message branches, so the casts below
  // are not reached with it. They also rely on CheckMessage having passed.
  const uint8_t kind = msg ? type : 0;
  switch (chId) {
    case ConsensusStateChannel:
      switch (kind) {
        case msgTypeNewRoundStep:
          ps->ApplyNewRoundStepMessage(static_cast<const NewRoundStepMessage&>(*msg));
          break;
        case msgTypeCommitStep:
          ps->ApplyCommitStepMessage(static_cast<const CommitStepMessage&>(*msg));
          break;
        case msgTypeHasVote:
          ps->ApplyHasVoteMessage(static_cast<const HasVoteMessage&>(*msg));
          break;
        default:
          warnUnknown(msg.get());
      }
      break;
    case ConsensusDataChannel:
      if (kind == msgTypeProposal) {
        const auto& m = static_cast<const ProposalMessage&>(*msg);
        // Recorded before our own state judges the proposal: the peer sent it and so holds it,
        // even if SetProposal refuses it. The part branches below keep the same order.
        ps->SetHasProposal(*m.Proposal);
        kept = conS_->SetProposal(m.Proposal);
      } else if (kind == msgTypePart) {
        const auto& m = static_cast<const PartMessage&>(*msg);
        if (m.Type == partTypeProposalBlock) {
          ps->SetHasProposalBlockPart(m.Height, m.Round, m.Part->Index);
          kept = conS_->AddProposalBlockPart(m.Height, m.Round, m.Part).second;
        } else if (m.Type == partTypeProposalPOL) {
          ps->SetHasProposalPOLPart(m.Height, m.Round, m.Part->Index);
          kept = conS_->AddProposalPOLPart(m.Height, m.Round, m.Part).second;
        } else {
          Log().Warn(common::Fmt("Unknown part type %u", static_cast<unsigned>(m.Type)));
        }
      } else {
        warnUnknown(msg.get());
      }
      break;
    case ConsensusVoteChannel:
      if (kind == msgTypeVote) {
        receiveVote(static_cast<const VoteMessage&>(*msg), rs, *ps);
      } else {
        warnUnknown(msg.get());
      }
      break;
    default:
      Log().Warn(common::Fmt("Unknown channel %X", static_cast<unsigned>(chId)));
  }
  // A refusal by the consensus state, for a proposal or a part, is logged without stopping the
  // peer.
  if (kept) Log().Warn("Error in Receive()", "error", kept);
}

void ConsensusReactor::receiveVote(const VoteMessage& msg, const RoundState& rs, PeerState& ps) {
  const std::shared_ptr<::types::Vote>& vote = msg.Vote;
  if (vote->Height != rs.Height) {
    // A commit for the block just committed may still arrive while the node waits for the
    // next height's start; anything else of another height is of no use here.
    const bool lateCommit = IsOneAbove(rs.Height, vote->Height) && rs.Step == RoundStepNewHeight &&
                            vote->Type == ::types::VoteTypeCommit;
    // At height 11 in the NewHeight step, a commit for height 10 passes, while a prevote for 10 or
    // a vote for 9 is dropped.
    if (!lateCommit) return;
  }
  common::Bytes address;
  // An index outside the set leaves the address empty, and AddVote decides what becomes of the
  // vote.
  if (msg.ValidatorIndex < rs.Validators->Size()) {
    address = rs.Validators->GetByIndex(msg.ValidatorIndex).first;
  }
  AddVoteResult r = conS_->AddVote(address, vote);
  if (r.err) {
    // A conflict carries two votes, and both go into the evidence together with the address.
    if (r.conflict) {
      Log().Warn("Found conflicting vote. Publish evidence");
      auto evidence = std::make_shared<::types::DupeoutTx>();
      evidence->Address = address;
      evidence->VoteA = *r.conflict->VoteA;
      evidence->VoteB = *r.conflict->VoteB;
      // The pool's refusal (a known or invalid piece of evidence) changes nothing here.
      if (mempoolReactor_) (void)mempoolReactor_->BroadcastTx(std::move(evidence));
    } else {
      Log().Warn("Error attempting to add vote", "error", r.err);
    }
  }
  // The arrays have to exist before SetHasVote can mark a bit in them.
  ps.EnsureVoteBitArrays(rs.Height, rs.Validators->Size());
  // A conflicting vote is marked too, since the peer evidently holds a vote at that index. Other
  // errors mark nothing. The index is the one AddVote returned, not the one the peer named.
  if (!r.err || r.conflict) ps.SetHasVote(*vote, r.index);
  // Announced only when the vote was newly added, so that peers can skip sending it here.
  if (r.added) {
    HasVoteMessage has;
    has.Height = vote->Height;
    has.Round = vote->Round;
    has.Type = vote->Type;
    has.Index = r.index;
    if (p2p::Switch* sw = sw_.load()) sw->Broadcast(ConsensusStateChannel, has);
  }
}

// --- data gossip ---

bool ConsensusReactor::GossipDataPass(PeerState& ps, const GossipSendFunc& send) {
  // Works on two snapshots and sends at most one item per pass, so the next choice is made from
  // fresh state. The order is parts of a block both sides share, stored parts for a peer behind,
  // the proposal, then parts of its proof.
  const RoundState rs = conS_->GetRoundState();
  const PeerRoundState prs = ps.GetRoundState();

  // Parts of the block the peer is assembling, when it is ours too.
  if (rs.ProposalBlockParts && rs.ProposalBlockParts->HasHeader(prs.ProposalBlockParts)) {
    auto [index, ok] =
        pickLacking(*rs.ProposalBlockParts->BitArray(), prs.ProposalBlockBitArray.get());
    if (ok) {
      // When the part cannot be fetched, control falls through to the cases below instead of
      // ending the pass.
      if (std::shared_ptr<::types::Part> part = rs.ProposalBlockParts->GetPart(index)) {
        sendPart(send, rs.Height, rs.Round, partTypeProposalBlock, std::move(part));
        ps.SetHasProposalBlockPart(rs.Height, rs.Round, index);
        return true;
      }
    }
  }

  // A peer at an earlier height gets the stored block's parts.
  if (0 < prs.Height && prs.Height < rs.Height) {
    // A stored block is complete, so what the peer lacks is simply the complement of its bits:
    // 0110 leaves 0 and 3 to pick from.
    auto missing = common::BitArrayNot(prs.ProposalBlockBitArray.get());
    auto [index, ok] = common::BitArrayPickRandom(missing.get());
    if (!ok) return false;
    auto meta = storeLookup(*blockStore_, prs.Height,
                            [&] { return blockStore_->LoadBlockMeta(prs.Height); });
    if (!meta) return false;
    // Parts of the stored block cannot complete a set with another header, so nothing is sent
    // until the peer's header matches.
    if (!meta->Parts.Equals(prs.ProposalBlockParts)) {
      Log().Debug("Peer ProposalBlockParts mismatch, sleeping", "peerHeight", prs.Height,
                  "blockParts", meta->Parts, "peerBlockParts", prs.ProposalBlockParts);
      return false;
    }
    std::shared_ptr<::types::Part> part;
    // The index comes from the peer's bit array, whose length need not agree with the stored
    // total. An index beyond the total leaves part null and ends the pass below.
    if (index < meta->Parts.Total) {
      part = storeLookup(*blockStore_, prs.Height,
                         [&] { return blockStore_->LoadBlockPart(prs.Height, index); });
    }
    if (!part) {
      Log().Warn("Could not load part", "index", index, "peerHeight", prs.Height, "blockParts",
                 meta->Parts, "peerBlockParts", prs.ProposalBlockParts);
      return false;
    }
    // Carries the peer's own height and round, not ours, because the part is meant for the block
    // it is assembling now.
    sendPart(send, prs.Height, prs.Round, partTypeProposalBlock, std::move(part));
    ps.SetHasProposalBlockPart(prs.Height, prs.Round, index);
    return true;
  }

  // The proposal and its proof belong to one height and round, so from here on the peer must be at
  // exactly ours.
  if (rs.Height != prs.Height || rs.Round != prs.Round) return false;

  // Goes ahead of the proof's parts, which can be sent only once the peer's state holds a matching
  // proof header.
  if (rs.Proposal && !prs.Proposal) {
    auto msg = std::make_shared<ProposalMessage>();
    msg->Proposal = rs.Proposal;
    send(ConsensusDataChannel, std::move(msg));
    ps.SetHasProposal(*rs.Proposal);
    return true;
  }

  // A proof is gossiped like a block: the headers must match, then one lacking part goes out and
  // is marked.
  if (rs.ProposalPOLParts && rs.ProposalPOLParts->HasHeader(prs.ProposalPOLParts)) {
    auto [index, ok] = pickLacking(*rs.ProposalPOLParts->BitArray(), prs.ProposalPOLBitArray.get());
    if (ok) {
      if (std::shared_ptr<::types::Part> part = rs.ProposalPOLParts->GetPart(index)) {
        sendPart(send, rs.Height, rs.Round, partTypeProposalPOL, std::move(part));
        ps.SetHasProposalPOLPart(rs.Height, rs.Round, index);
        return true;
      }
    }
  }
  return false;
}

// --- vote gossip ---

bool ConsensusReactor::trySendVote(PeerState& ps, const GossipSendFunc& send, uint64_t height,
                                   const VoteSet* voteSet, const common::BitArray* peerBits) {
  if (!voteSet) return false;
  // Nothing is sent in this case. The arrays are set up and true is returned, so that the caller
  // runs another pass without sleeping and finds them in a new snapshot.
  if (!peerBits) {
    ps.EnsureVoteBitArrays(height, voteSet->Size());
    return true;
  }
  auto [index, ok] = pickLacking(*voteSet->BitArray(), peerBits);
  // An index the peer's array cannot mark would be picked again on every pass.
  if (!ok || index >= peerBits->Size()) return false;
  std::shared_ptr<::types::Vote> vote = voteSet->GetByIndex(index);
  if (!vote) return false;
  sendVote(ps, send, index, std::move(vote));
  return true;
}

bool ConsensusReactor::trySendCommitFromValidation(PeerState& ps, const GossipSendFunc& send,
                                                   const PeerRoundState& prs,
                                                   const ::types::BlockMeta& meta,
                                                   const ::types::Validation* validation,
                                                   const common::BitArray* peerBits) {
  if (!validation) return false;
  if (!peerBits) {
    // The meta of the peer's height is for that height: its height, not the header's, so
    // that a damaged record cannot keep this thread from ever sleeping.
    ps.EnsureVoteBitArrays(prs.Height, validation->Commits.size());
    return true;
  }
  auto [index, ok] = pickLacking(*validation->BitArray(), peerBits);
  // The index must fit both arrays: the peer's, so that it can be marked, and the commits, so that
  // it can be read.
  if (!ok || index >= peerBits->Size() || index >= validation->Commits.size()) return false;
  const ::types::Commit& commit = validation->Commits[index];
  Log().Debug("Picked commit to send", "index", index, "commit", commit);
  // Rebuilds the full vote from the stored pieces. The round and signature come from the commit,
  // the block hash and parts from the meta. The signature covers these fields, so they must be the
  // ones that were signed.
  auto vote = std::make_shared<::types::Vote>();
  vote->Height = prs.Height;
  vote->Round = commit.Round;
  vote->Type = ::types::VoteTypeCommit;
  vote->BlockHash = meta.Hash;
  vote->BlockParts = meta.Parts;
  vote->Signature = commit.Signature;
  sendVote(ps, send, index, std::move(vote));
  return true;
}

bool ConsensusReactor::catchupCommits(PeerState& ps, const GossipSendFunc& send,
                                      const RoundState& rs, const PeerRoundState& prs) {
  const bool oneBehind = IsOneAbove(rs.Height, prs.Height);
  // With us at height 11 and the peer at 10, LastCommits holds the commits for 10 that it needs,
  // and the store is not read.
  if (oneBehind && VoteSetSize(rs.LastCommits.get()) != 0) {
    if (trySendVote(ps, send, prs.Height, rs.LastCommits.get(), prs.Commits.get())) return true;
    // Nothing is left to offer, so the flag keeps later passes from coming back here for this
    // height.
    ps.SetHasAllCatchupCommits(prs.Height);
    return false;
  }
  // A peer at our height or above has nothing to catch up on. The comparison comes before the
  // subtraction because the heights are unsigned, and 3 - 5 would wrap to a huge number.
  if (!oneBehind && !(rs.Height > prs.Height && rs.Height - prs.Height >= 2)) return false;

  // One behind without last commits (after block sync): the seen validation of the peer's
  // height. Further behind: the validation block prs.Height + 1 carries.
  const uint64_t validationHeight = oneBehind ? prs.Height : prs.Height + 1;
  auto meta =
      storeLookup(*blockStore_, prs.Height, [&] { return blockStore_->LoadBlockMeta(prs.Height); });
  // With us at 11, a peer at 10 is served from the seen validation of 10, and a peer at 7 from the
  // validation inside block 8, which holds the commits for 7.
  auto validation = storeLookup(*blockStore_, validationHeight, [&] {
    return oneBehind ? blockStore_->LoadSeenValidation(validationHeight)
                     : blockStore_->LoadBlockValidation(validationHeight);
  });
  // Not stored (yet): nothing to send now, and nothing settled either.
  if (!meta || !validation) return false;
  Log().Debug(
      oneBehind ? "Loaded SeenValidation for catch-up" : "Loaded BlockValidation for catch-up",
      "height", validationHeight, "blockMeta", metaText{meta.get()}, "validation",
      validationText{validation.get()});
  if (trySendCommitFromValidation(ps, send, prs, *meta, validation.get(), prs.Commits.get())) {
    return true;
  }
  ps.SetHasAllCatchupCommits(prs.Height);
  return false;
}

bool ConsensusReactor::GossipVotesPass(PeerState& ps, const GossipSendFunc& send,
                                       VoteGossipIdle& idle) {
  const RoundState rs = conS_->GetRoundState();
  const PeerRoundState prs = ps.GetRoundState();
  // The marker limits the idle log to one record per quiet stretch. The first idle pass logs at 0
  // and leaves 1; the next turns 1 into 2 here and back into 1 at the end, without logging. A pass
  // that sends returns early and leaves 2, which the following pass turns into 0, so the next
  // quiet stretch is logged again.
  if (idle.marker == 1) {
    idle.marker = 2;
  } else if (idle.marker == 2) {
    idle.marker = 0;
  }

  if (rs.Height == prs.Height) {
    // A peer at 11 that still waits in NewHeight can use more commits for 10, hence the height one
    // below ours.
    if (prs.Round == 0 && prs.Step == RoundStepNewHeight &&
        trySendVote(ps, send, rs.Height - 1, rs.LastCommits.get(), prs.LastCommits.get())) {
      return true;
    }
    // Prevotes are offered until the peer has passed the prevote step, and precommits below until
    // it has passed the precommit step. Both need equal rounds because the sets belong to one
    // round.
    if (rs.Round == prs.Round && prs.Step <= RoundStepPrevote &&
        trySendVote(ps, send, rs.Height, rs.Prevotes.get(), prs.Prevotes.get())) {
      return true;
    }
    if (rs.Round == prs.Round && prs.Step <= RoundStepPrecommit &&
        trySendVote(ps, send, rs.Height, rs.Precommits.get(), prs.Precommits.get())) {
      return true;
    }
    // No test of round or step here: a commit counts beyond the round it was cast in.
    if (trySendVote(ps, send, rs.Height, rs.Commits.get(), prs.Commits.get())) return true;
  }

  // Height 0 means that no height is known for the peer yet, so there is nothing to look up.
  if (prs.Height != 0 && !prs.HasAllCatchupCommits && catchupCommits(ps, send, rs, prs)) {
    return true;
  }

  if (idle.marker == 0) {
    idle.marker = 1;
    Log().Debug("No votes to send, sleeping", "peer", ps.Key, "localPV",
                voteBitsText{rs.Prevotes.get()}, "peerPV", bitsText{prs.Prevotes.get()}, "localPC",
                voteBitsText{rs.Precommits.get()}, "peerPC", bitsText{prs.Precommits.get()},
                "localCM", voteBitsText{rs.Commits.get()}, "peerCM", bitsText{prs.Commits.get()});
  } else if (idle.marker == 2) {
    idle.marker = 1;
  }
  return false;
}

// --- switch to consensus ---

void ConsensusReactor::SwitchToConsensus(std::shared_ptr<state::State> state) {
  // The new state goes in while sync_ is still set, so Receive cannot feed messages into the old
  // one. The resulting step is handed to the broadcaster by hand, which tells the peers our new
  // height before consensus starts.
  RoundState rs = conS_->UpdateToState(std::move(state));
  // The broadcaster takes it; a stop meanwhile ends the wait.
  common::Select({quit_.RecvCase(), conS_->NewStepCh().SendCase(&rs)});
  // Cleared before Start, so that messages are already accepted when the consensus state begins to
  // run.
  sync_.store(false);
  conS_->Start();
}

}  // namespace consensus
