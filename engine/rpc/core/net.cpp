// "status", "net_info", "genesis", "list_validators" and "dump_consensus_state".
#include <utility>

#include "engine/binary/codec.h"
#include "engine/blockchain/store.h"
#include "engine/common/os.h"
#include "engine/consensus/block_events.h"
#include "engine/consensus/peer_state.h"
#include "engine/consensus/state.h"
#include "engine/p2p/listener.h"
#include "engine/p2p/peer.h"
#include "engine/p2p/peer_set.h"
#include "engine/p2p/switch.h"
#include "engine/rpc/core/core_internal.h"
#include "engine/state/priv_validator.h"

namespace rpc::core {

using detail::cfg;
using detail::env;

// Fails while the stored genesis hash holds an error, before any other field is filled in.
Result<std::shared_ptr<ctypes::ResponseStatus>> Status() {
  std::shared_ptr<const detail::Env> e = env();
  if (e->genesisHash.Err) return {nullptr, e->genesisHash.Err};
  config::ConfigPtr c = cfg();
  auto res = std::make_shared<ctypes::ResponseStatus>();
  res->Moniker = c->GetString("moniker");
  res->ChainID = c->GetString("chain_id");
  res->Version = c->GetString("version");
  res->GenesisHash = e->genesisHash.Value;
  res->PubKey = std::make_shared<account::PubKeyEd25519>(e->parts.privValidator->PubKey);
  // The height is read once and used for the meta and for the reported height, so hash, time and
  // height describe the same block even if another is committed during the call.
  const uint64_t height = e->parts.blockStore->Height();
  // Height 0 means there is no block yet: the answer then keeps its default hash and time and is
  // still a success.
  if (height != 0) {
    if (auto meta = e->parts.blockStore->LoadBlockMeta(height)) {
      res->LatestBlockHash = meta->Hash;
      if (meta->Header) res->LatestBlockTime = meta->Header->Time.UnixNano();
    }
  }
  res->LatestBlockHeight = height;
  return {std::move(res), common::Error()};
}

Result<std::shared_ptr<ctypes::ResponseNetInfo>> NetInfo() {
  std::shared_ptr<const detail::Env> e = env();
  const p2p::Switch& sw = *e->parts.p2pSwitch;
  auto res = std::make_shared<ctypes::ResponseNetInfo>();
  std::vector<std::shared_ptr<p2p::Listener>> listeners = sw.Listeners();
  res->Listening = !listeners.empty();
  for (const auto& l : listeners) res->Listeners.push_back(l->String());
  for (const auto& peer : *sw.Peers()->List()) {
    res->Peers.push_back(ctypes::Peer{peer->Info(), peer->IsOutbound()});
  }
  return {std::move(res), common::Error()};
}

// Reads and parses the genesis file on the first successful call and keeps the document in the
// environment; later calls return that same shared object, so it must not be changed by a caller.
Result<std::shared_ptr<state::GenesisDoc>> Genesis() {
  std::shared_ptr<const detail::Env> e = env();
  // Concurrent first calls read the file one after the other; a failed read leaves nothing
  // behind, so the next call tries again.
  std::scoped_lock lock(e->genDocMu);
  if (!e->genDoc) {
    common::Bytes text;
    if (common::Error err = common::ReadFile(cfg()->GetString("genesis_file"), text)) {
      return {nullptr, err};
    }
    auto doc = std::make_shared<state::GenesisDoc>();
    common::Error err;
    binary::ReadJSONInto(
        *doc, std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), err);
    if (err) return {nullptr, err};
    // Set after both the read and the parse have succeeded, which is what lets a failed call be
    // repeated.
    e->genDoc = std::move(doc);
  }
  return {e->genDoc, common::Error()};
}

// Both validator lists and the height come from one state pointer, so they belong together.
Result<std::shared_ptr<ctypes::ResponseListValidators>> ListValidators() {
  std::shared_ptr<state::State> st = env()->parts.consensusState->GetState();
  auto res = std::make_shared<ctypes::ResponseListValidators>();
  res->BlockHeight = st->LastBlockHeight;
  // Returning false keeps the walk going, so the whole set is copied into the answer.
  st->BondedValidators->Iterate([&](uint64_t, std::shared_ptr<state::Validator> v) {
    res->BondedValidators.push_back(std::move(v));
    return false;
  });
  st->UnbondingValidators->Iterate([&](uint64_t, std::shared_ptr<state::Validator> v) {
    res->UnbondingValidators.push_back(std::move(v));
    return false;
  });
  return {std::move(res), common::Error()};
}

// Combines this node's round state with what it has recorded about its peers.
Result<std::shared_ptr<ctypes::ResponseDumpConsensusState>> DumpConsensusState() {
  std::shared_ptr<const detail::Env> e = env();
  const consensus::RoundState rs = e->parts.consensusState->GetRoundState();
  auto res = std::make_shared<ctypes::ResponseDumpConsensusState>();
  for (const auto& peer : *e->parts.p2pSwitch->Peers()->List()) {
    // A peer the switch has added but the consensus reactor has not yet taken has no
    // bookkeeping to show.
    auto ps =
        std::static_pointer_cast<consensus::PeerState>(peer->Data.Get(consensus::kPeerStateKey));
    // The cast of a null pointer is null too, so this test also covers a peer without the entry.
    if (!ps) continue;
    // Each entry is the peer's key, a colon and the JSON of its round state, so the string as a
    // whole is not JSON. The node's own state below uses its String form instead.
    res->PeerRoundStates.push_back(peer->Key + ":" + binary::JSONString(ps->GetRoundState()));
  }
  res->RoundState = rs.String();
  return {std::move(res), common::Error()};
}

}  // namespace rpc::core
