/*
 * Puts an assembled node behind the interfaces the pipe reads. Three small adapters share
 * ownership of the node and look up the part they need on each call, so they hold no copy that
 * could go stale. The block store and the event switch need no adapter and are handed over
 * directly. NodePartsOf gathers the five handles and NewPipe builds the pipe over them.
 */
#include "kelvodb/pipe/node_pipe.h"

#include "engine/consensus/state.h"
#include "engine/mempool/reactor.h"
#include "engine/p2p/listener.h"
#include "engine/p2p/peer.h"
#include "engine/p2p/switch.h"

namespace kelvodb::pipe {

namespace {

class consensusReader final : public ConsensusReader {
 public:
  explicit consensusReader(std::shared_ptr<node::Node> n) : node_(std::move(n)) {}
  std::shared_ptr<state::State> GetState() override { return node_->ConsensusState()->GetState(); }
  consensus::RoundState GetRoundState() override {
    return node_->ConsensusState()->GetRoundState();
  }

 private:
  std::shared_ptr<node::Node> node_;
};

class poolAccess final : public PoolAccess {
 public:
  explicit poolAccess(std::shared_ptr<node::Node> n) : node_(std::move(n)) {}
  std::shared_ptr<account::Account> GetAccount(common::ByteSpan address) override {
    return node_->MempoolReactor()->Mempool->GetAccount(address);
  }
  std::unique_ptr<mempool::MempoolView> CopyView() override {
    return node_->MempoolReactor()->Mempool->CopyView();
  }
  common::Error BroadcastTx(std::shared_ptr<types::Tx> tx) override {
    return node_->MempoolReactor()->BroadcastTx(std::move(tx));
  }
  std::vector<std::shared_ptr<types::Tx>> ProposalTxs() override {
    mempool::TxSnapshot txs = node_->MempoolReactor()->Mempool->GetProposalTxs();
    // A null snapshot is turned into an empty list, so callers need no null check. Otherwise the
    // list is copied while the transactions in it stay shared.
    if (!txs) return {};
    return *txs;
  }

 private:
  std::shared_ptr<node::Node> node_;
};

class netReader final : public NetReader {
 public:
  explicit netReader(std::shared_ptr<node::Node> n) : node_(std::move(n)) {}
  std::vector<std::string> Listeners() override {
    std::vector<std::string> out;
    for (const auto& l : node_->Switch()->Listeners()) {
      // Null entries are skipped, so the result can be shorter than the switch's own list.
      if (l) out.push_back(l->String());
    }
    return out;
  }
  std::vector<PeerInfo> Peers() override {
    std::vector<PeerInfo> out;
    // Holding the shared pointer keeps this list alive for the whole loop.
    std::shared_ptr<const p2p::PeerList> list = node_->Switch()->Peers()->List();
    for (const auto& p : *list) {
      // The fields are stored by value, so the result stays usable after a peer disconnects.
      if (p) out.push_back(PeerInfo{p->Key, p->Info(), p->IsOutbound()});
    }
    return out;
  }

 private:
  std::shared_ptr<node::Node> node_;
};

}  // namespace

// n must not be null: the block store and the event switch are fetched from it at once, while the
// adapters touch it only when they are called.
NodeParts NodePartsOf(const std::shared_ptr<node::Node>& n) {
  NodeParts parts;
  parts.Consensus = std::make_shared<consensusReader>(n);
  parts.Pool = std::make_shared<poolAccess>(n);
  parts.BlockStore = n->BlockStore();
  parts.Net = std::make_shared<netReader>(n);
  parts.EventSwitch = n->EventSwitch();
  return parts;
}

std::shared_ptr<Pipe> NewPipe(const std::shared_ptr<node::Node>& n) {
  return NewPipe(NodePartsOf(n));
}

}  // namespace kelvodb::pipe
