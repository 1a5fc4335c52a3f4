// What the pipe needs of the node, as interfaces of its own: the node assembly implements
// them over its parts (node_pipe.h), tests over fakes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/account/account.h"
#include "engine/blockchain/store.h"
#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/consensus/round_state.h"
#include "engine/events/event_switch.h"
#include "engine/mempool/mempool.h"
#include "engine/state/state.h"
#include "engine/types/node.h"
#include "engine/types/tx.h"

namespace kelvodb::pipe {

// The consensus state machine, read through copies taken under its lock.
class ConsensusReader {
 public:
  virtual ~ConsensusReader() = default;
  // A copy of the last committed ledger state, the caller's to use freely. Never null.
  virtual std::shared_ptr<state::State> GetState() = 0;
  // A shallow copy of the round state.
  virtual consensus::RoundState GetRoundState() = 0;
};

// The pool of unconfirmed transactions.
class PoolAccess {
 public:
  virtual ~PoolAccess() = default;
  // The account as the pool sees it (unconfirmed effects included), or null; records
  // nothing in the pool's cache.
  virtual std::shared_ptr<account::Account> GetAccount(common::ByteSpan address) = 0;
  // A private copy of the pool's view, to run simulated code on without the pool's lock.
  virtual std::unique_ptr<mempool::MempoolView> CopyView() = 0;
  // Checks tx against the pool and, when accepted, sends it to every peer. The pool's
  // refusal is returned unchanged.
  virtual common::Error BroadcastTx(std::shared_ptr<types::Tx> tx) = 0;
  // The pooled transactions in acceptance order.
  virtual std::vector<std::shared_ptr<types::Tx>> ProposalTxs() = 0;
};

struct PeerInfo {
  std::string Key;  // the remote IP as text
  types::NodeInfo NodeInfo;
  bool IsOutbound = false;
};

// The switch's listeners and peers.
class NetReader {
 public:
  virtual ~NetReader() = default;
  // The text form of each listener, in the switch's order.
  virtual std::vector<std::string> Listeners() = 0;
  // The connected peers now.
  virtual std::vector<PeerInfo> Peers() = 0;
};

// The node's parts the pipe reads; none is null.
struct NodeParts {
  std::shared_ptr<ConsensusReader> Consensus;
  std::shared_ptr<PoolAccess> Pool;
  std::shared_ptr<blockchain::BlockStore> BlockStore;
  std::shared_ptr<NetReader> Net;
  std::shared_ptr<events::EventSwitch> EventSwitch;
};

}  // namespace kelvodb::pipe
