// Node: one node of the ledger assembled from the applied engine configuration.
//
// NewNode opens the "blockstore" and "state" stores, loads the ledger state (or builds and
// saves the genesis state), loads or creates the private validator, and builds the event
// switch, the address book ("addrbook_file"), the pool, the consensus state and the reactors
// on one switch, under their names: "PEX" (peer exchange), "MEMPOOL", "BLOCKCHAIN" (block
// sync) and "CONSENSUS".
//
// The consensus reactor starts the state machine with the switch (unless "fast_sync": then
// block sync catches up first and hands over to it) and stops it with the switch.
//
// NewNode, AddListener, Start, DialSeed and Stop run on one thread, one after another; the
// accessors may be called from any thread once NewNode has returned.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/blockchain/reactor.h"
#include "engine/blockchain/store.h"
#include "engine/common/channel.h"
#include "engine/common/error.h"
#include "engine/consensus/state.h"
#include "engine/events/event_switch.h"
#include "engine/events/fireable.h"
#include "engine/state/priv_validator.h"
#include "engine/state/state.h"
#include "engine/types/node.h"

namespace consensus {
class ConsensusReactor;
}
namespace mempool {
class MempoolReactor;
}
namespace p2p {
class Listener;
class NetAddress;
class Switch;
namespace pex {
class AddrBook;
class PEXReactor;
}  // namespace pex
}  // namespace p2p

namespace node {

// The names the reactors are registered under on the switch, in this order.
inline constexpr char kReactorPEX[] = "PEX";
inline constexpr char kReactorMempool[] = "MEMPOOL";
inline constexpr char kReactorBlockchain[] = "BLOCKCHAIN";
inline constexpr char kReactorConsensus[] = "CONSENSUS";

// Registers the configuration hook, makes the module logger ("module" = "node") and installs
// the UPnP client that listeners on all interfaces use, after the lower modules' start-up.
// Idempotent; before the configuration is applied and before any listener is opened.
void Init();

class Node {
 public:
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

  // Logs "Starting Node", starts the address book (loading its file), gives the switch this
  // node's NodeInfo (makeNodeInfo) and starts the switch (reactors, then listeners).
  // Throws Panic "Expected numeric RPC.ListenAddr port but got %v" when the switch has a
  // listener and "rpc_laddr" has no numeric port.
  void Start();
  // Logs "Stopping Node"; stops the switch (with it the reactors and the consensus machine),
  // waits for the peer exchange's dials, then stops the address book with its final save.
  // The event switch keeps running and the stores stay open.
  void Stop();
  // Logs "Added %v"; the listener joins the switch and its external address joins the
  // address book as this node's own. REQUIRES: before Start.
  void AddListener(std::shared_ptr<p2p::Listener> listener);
  // Dials every entry of "seeds" (split at ",", not trimmed) in random order, each on its own
  // thread after a random 0-2999 ms sleep; a seed that connects joins the address book with
  // itself as the source. Returns at once. REQUIRES: after Start.
  void DialSeed();

  const std::shared_ptr<p2p::Switch>& Switch() const { return sw_; }
  const std::shared_ptr<p2p::pex::AddrBook>& AddrBook() const { return book_; }
  const std::shared_ptr<blockchain::BlockStore>& BlockStore() const { return blockStore_; }
  const std::shared_ptr<p2p::pex::PEXReactor>& PEXReactor() const { return pexReactor_; }
  const std::shared_ptr<blockchain::BlockchainReactor>& BlockchainReactor() const {
    return blockchainReactor_;
  }
  const std::shared_ptr<consensus::ConsensusState>& ConsensusState() const {
    return consensusState_;
  }
  const std::shared_ptr<mempool::MempoolReactor>& MempoolReactor() const { return mempoolReactor_; }
  const std::shared_ptr<consensus::ConsensusReactor>& ConsensusReactor() const {
    return consensusReactor_;
  }
  const std::shared_ptr<events::EventSwitch>& EventSwitch() const { return evsw_; }
  const std::shared_ptr<state::PrivValidator>& PrivValidator() const { return privValidator_; }

 private:
  friend std::shared_ptr<Node> NewNode();
  Node() = default;
  void dialSeed(const std::string& entry);

  std::shared_ptr<p2p::Switch> sw_;
  std::shared_ptr<events::EventSwitch> evsw_;
  std::shared_ptr<p2p::pex::AddrBook> book_;
  std::shared_ptr<blockchain::BlockStore> blockStore_;
  std::shared_ptr<p2p::pex::PEXReactor> pexReactor_;
  std::shared_ptr<blockchain::BlockchainReactor> blockchainReactor_;
  std::shared_ptr<mempool::MempoolReactor> mempoolReactor_;
  std::shared_ptr<consensus::ConsensusState> consensusState_;
  std::shared_ptr<consensus::ConsensusReactor> consensusReactor_;
  std::shared_ptr<state::PrivValidator> privValidator_;

  std::atomic<uint32_t> started_{0};
  std::atomic<uint32_t> stopped_{0};
  common::Channel<common::Empty> dialQuit_;  // closed by Stop: seed dialers give up
  std::vector<std::thread> dialers_;
};

// Builds the node (see the file comment). REQUIRES: Init ran and the configuration was
// applied. Start-up failures throw Panic: a block store neither level with the state nor one
// block ahead of it, a genesis or state that cannot be read, a private validator file that
// cannot be saved.
std::shared_ptr<Node> NewNode();

// This node's handshake record: "moniker", "chain_id" and "version" from the configuration;
// without a listener an empty host and ports 0; otherwise the first listener's external
// address and the port of "rpc_laddr" cut to its low 16 bits (Panic as Node::Start).
types::NodeInfo makeNodeInfo(p2p::Switch& sw);

// Gives every reactor the event switch, in list order.
void SetFireable(events::Fireable* evsw, const std::vector<events::Eventable*>& eventables);

}  // namespace node
