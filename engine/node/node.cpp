#include "engine/node/node.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/common/channel.h"
#include "engine/common/os.h"
#include "engine/config/config.h"
#include "engine/consensus/blocksync_adapter.h"
#include "engine/consensus/init.h"
#include "engine/consensus/reactor.h"
#include "engine/db/db.h"
#include "engine/logger/logger.h"
#include "engine/mempool/init.h"
#include "engine/mempool/mempool.h"
#include "engine/mempool/reactor.h"
#include "engine/p2p/listener.h"
#include "engine/p2p/net_address.h"
#include "engine/p2p/pex/addrbook.h"
#include "engine/p2p/pex/pex_reactor.h"
#include "engine/p2p/switch.h"
#include "engine/p2p/upnp/listener_hook.h"
#include "engine/state/exec_block.h"
#include "engine/state/genesis.h"

namespace node {
namespace {

struct Module {
  std::mutex mu;
  config::ConfigPtr config;  // guarded by mu
  logger::Logger log;
};

Module& mod() {
  // Never destroyed: node threads may log while the process exits.
  static Module* m = new Module;
  return *m;
}

const logger::Logger& log() { return mod().log; }

config::ConfigPtr cfg() {
  std::scoped_lock lock(mod().mu);
  if (!mod().config) throw common::Panic("node: the configuration was not applied");
  return mod().config;
}

// Host and port text of addr by the usual host:port rule ("[v6]:port" for IPv6); the port is
// empty when addr does not split.
std::string portText(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return "";
    }
    return std::string(addr.substr(close + 2));
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.find(':') != colon) return "";
  return std::string(addr.substr(colon + 1));
}

// A decimal integer with an optional sign that fits 64 bits, as the usual text-to-int rule.
bool parseInt(const std::string& text, int64_t& out) {
  if (text.empty()) return false;
  size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == text.size()) return false;
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return false;
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || end != text.c_str() + text.size()) return false;
  out = v;
  return true;
}

// The ledger state the block store agrees with. A crash between the store's save and the
// state's leaves the store one block ahead: that block is executed and saved here, so that
// consensus starts at the right height. Anything else is a store and a state that belong to
// different histories, and nothing should start on them.
void bringStateToStore(state::State& s, const blockchain::BlockStore& store) {
  const uint64_t stateHeight = s.LastBlockHeight;
  const uint64_t storeHeight = store.Height();
  if (storeHeight == stateHeight) return;
  if (storeHeight != stateHeight + 1) {
    common::Panicf(
        "Cannot start: the block store ends at height %llu but the state is at height %llu; "
        "the store must be level with the state or one block ahead of it",
        static_cast<unsigned long long>(storeHeight), static_cast<unsigned long long>(stateHeight));
  }
  std::shared_ptr<::types::Block> block = store.LoadBlock(storeHeight);
  std::shared_ptr<::types::BlockMeta> meta = store.LoadBlockMeta(storeHeight);
  if (common::Error err = state::ExecBlock(s, *block, meta->Parts)) {
    common::Panicf("Cannot start: stored block %llu does not apply to the state: %s",
                   static_cast<unsigned long long>(storeHeight), err.String().c_str());
  }
  s.Save();
  log().Info("Applied the stored block the state lacked", "height", storeHeight);
}

}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    consensus::Init();
    mempool::Init();
    mod().log = logger::New("module", "node");
    // The listener cannot reach the UPnP module itself (it sits below); it is used only by
    // listeners on all interfaces.
    p2p::SetUPNPDiscovery(p2p::upnp::ListenerHook<p2p::UPNPDiscovery>());
    config::OnConfig([](const config::ConfigPtr& c) {
      std::scoped_lock lock(mod().mu);
      mod().config = c;
    });
  });
}

void SetFireable(events::Fireable* evsw, const std::vector<events::Eventable*>& eventables) {
  for (events::Eventable* e : eventables) {
    if (e != nullptr) e->SetFireable(evsw);
  }
}

std::shared_ptr<Node> NewNode() {
  Init();
  config::ConfigPtr c = cfg();
  std::shared_ptr<Node> n(new Node());

  // 1. Blocks.
  n->blockStore_ = blockchain::NewBlockStore(db::GetDB("blockstore"));

  // 2. The ledger state: stored, or built from the genesis document and saved at once.
  db::DBPtr stateDB = db::GetDB("state");
  std::shared_ptr<state::State> st = state::LoadState(stateDB);
  if (!st) {
    st = state::MakeGenesisStateFromFile(stateDB, c->GetString("genesis_file"));
    st->Save();
  }
  bringStateToStore(*st, *n->blockStore_);

  // 3. From here on every reader of "chain_id" sees the ledger's.
  c->Set("chain_id", st->ChainID);

  // 4. The private validator.
  const std::string pvFile = c->GetString("priv_validator_file");
  if (common::FileExists(pvFile)) {
    n->privValidator_ = state::LoadPrivValidator(pvFile);
    log().Info("Loaded PrivValidator", "file", pvFile, "privValidator", *n->privValidator_);
  } else {
    n->privValidator_ = state::GenPrivValidator();
    n->privValidator_->SetFile(pvFile);
    n->privValidator_->Save();
    log().Info("Generated PrivValidator", "file", pvFile);
  }

  // 5. The event switch.
  n->evsw_ = std::make_shared<events::EventSwitch>();
  n->evsw_->Start();

  // 6. The address book over "addrbook_file" and the peer exchange over it.
  n->book_ = p2p::pex::NewAddrBook(c->GetString("addrbook_file"));
  n->pexReactor_ = p2p::pex::NewPEXReactor(n->book_);
  // 7. Block sync over the state (on a copy of its own), the store and "fast_sync".
  n->blockchainReactor_ =
      blockchain::NewBlockchainReactor(st, n->blockStore_, c->GetBool("fast_sync"));

  // 8. The pool works on a copy; the consensus state below gets the state itself.
  auto pool = mempool::NewMempool(st->Copy());
  n->mempoolReactor_ = mempool::NewMempoolReactor(pool);

  // 9. The consensus state.
  n->consensusState_ = consensus::NewConsensusState(st, n->blockStore_, n->mempoolReactor_);

  // 10. The consensus reactor takes the private validator and hands it on.
  n->consensusReactor_ = consensus::NewConsensusReactor(
      n->consensusState_, n->blockStore_, n->mempoolReactor_, c->GetBool("fast_sync"));
  n->consensusReactor_->SetPrivValidator(n->privValidator_);
  // Synced blocks reach the consensus state (which readers copy) and the pool block by block;
  // the end of the sync goes to the consensus reactor.
  n->blockchainReactor_->SetConsensusHandoff(consensus::NewBlocksyncAdapter(
      n->consensusState_, pool,
      [cr = std::weak_ptr<consensus::ConsensusReactor>(n->consensusReactor_)](
          std::shared_ptr<state::State> synced) {
        if (auto r = cr.lock()) r->SwitchToConsensus(std::move(synced));
      }));

  // 11. The switch, reactors in their order: "PEX", "MEMPOOL", "BLOCKCHAIN", "CONSENSUS".
  n->sw_ = std::shared_ptr<p2p::Switch>(p2p::NewSwitch().release());
  n->sw_->AddReactor(kReactorPEX, n->pexReactor_);
  n->sw_->AddReactor(kReactorMempool, n->mempoolReactor_);
  n->sw_->AddReactor(kReactorBlockchain, n->blockchainReactor_);
  n->sw_->AddReactor(kReactorConsensus, n->consensusReactor_);

  // 12. Every reactor fires into the event switch; the consensus reactor hands it to the
  // consensus state.
  SetFireable(n->evsw_.get(),
              {n->pexReactor_.get(), n->blockchainReactor_.get(), n->consensusReactor_.get()});
  n->mempoolReactor_->SetFireable(n->evsw_.get());
  return n;
}

Node::~Node() {
  // Threads of this node use its parts: end them first (block sync may hand over to the
  // consensus reactor until it stops).
  if (blockchainReactor_) blockchainReactor_->Stop();
  if (consensusReactor_) consensusReactor_->Stop();
  if (consensusState_) consensusState_->Stop();
  dialQuit_.Close();
  for (auto& t : dialers_) {
    if (t.joinable()) t.join();
  }
  // The switch owns the reactors and may go first: the peer exchange's dials use it.
  if (pexReactor_) {
    pexReactor_->Stop();
    pexReactor_->Wait();
  }
}

void Node::Start() {
  uint32_t expected = 0;
  if (!started_.compare_exchange_strong(expected, 1)) return;
  log().Info("Starting Node");
  book_->Start();
  sw_->SetNodeInfo(makeNodeInfo(*sw_));
  sw_->Start();
}

void Node::Stop() {
  uint32_t expected = 0;
  if (!stopped_.compare_exchange_strong(expected, 1)) return;
  log().Info("Stopping Node");
  dialQuit_.Close();
  for (auto& t : dialers_) {
    if (t.joinable()) t.join();
  }
  dialers_.clear();
  sw_->Stop();
  // A dial the peer exchange has in progress still uses the switch and the book.
  pexReactor_->Wait();
  book_->Stop();
}

void Node::AddListener(std::shared_ptr<p2p::Listener> listener) {
  log().Info(common::Fmt("Added %s", listener->String().c_str()));
  const p2p::NetAddress ext = listener->ExternalAddress();
  sw_->AddListener(std::move(listener));
  book_->AddOurAddress(ext);
}

void Node::DialSeed() {
  const std::string seeds = cfg()->GetString("seeds");
  std::vector<std::string> entries;
  size_t start = 0;
  for (;;) {
    size_t comma = seeds.find(',', start);
    entries.push_back(seeds.substr(start, comma - start));  // as written: no trimming
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // A random permutation from the process-wide source.
  std::vector<size_t> perm(entries.size());
  std::iota(perm.begin(), perm.end(), 0);
  for (size_t i = perm.size(); i > 1; --i) {
    std::swap(perm[i - 1], perm[common::RandUint64n(i)]);
  }
  for (size_t i : perm) {
    const auto sleep = std::chrono::milliseconds(common::RandUint64n(3000));
    dialers_.emplace_back([this, entry = entries[i], sleep] {
      // The sleep decides which seed is dialled first; Stop cuts it short.
      dialQuit_.ReceiveFor(sleep);
      if (dialQuit_.Closed()) return;
      dialSeed(entry);
    });
  }
}

void Node::dialSeed(const std::string& entry) {
  common::Error err;
  std::shared_ptr<p2p::Peer> peer;
  std::optional<p2p::NetAddress> addr;
  try {
    addr = p2p::NewNetAddressString(entry);
    peer = sw_->DialPeerWithAddress(*addr, err);
  } catch (const common::Panic& e) {
    // An entry that is no host:port, or whose host does not resolve.
    err = common::Error(e.what());
  }
  if (err || !peer) {
    log().Error("Error dialing seed", "error", err);
    return;
  }
  log().Info("Connected to seed", "peer", *peer);
  book_->AddAddress(*addr, *addr);
}

types::NodeInfo makeNodeInfo(p2p::Switch& sw) {
  config::ConfigPtr c = cfg();
  types::NodeInfo ni;
  ni.Moniker = c->GetString("moniker");
  ni.ChainID = c->GetString("chain_id");
  ni.Version = c->GetString("version");
  std::vector<std::shared_ptr<p2p::Listener>> listeners = sw.Listeners();
  if (listeners.empty()) return ni;
  p2p::NetAddress ext = listeners.front()->ExternalAddress();
  ni.Host = ext.IPString();
  ni.P2PPort = ext.Port;
  const std::string port = portText(c->GetString("rpc_laddr"));
  int64_t value = 0;
  if (!parseInt(port, value)) {
    common::Panicf("Expected numeric RPC.ListenAddr port but got %s", port.c_str());
  }
  ni.RPCPort = static_cast<uint16_t>(static_cast<uint64_t>(value));  // the low 16 bits
  return ni;
}

}  // namespace node
