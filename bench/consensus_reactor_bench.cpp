// The consensus reactor's intake of one vote from a peer.
//
// ConsensusReactor::Receive of a VoteMessage as it comes off the wire (decode, the round-state
// copy, AddVote with its signature check and tally, the peer's bookkeeping) beside a bare
// libsodium verify of the same sign bytes, the floor of any vote intake. Every vote is new to
// its set: kValidators validators each prevote once, then a fresh consensus state and reactor
// replace the old ones (outside the timing). The machine stands still on a fake clock.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "engine/account/priv_account.h"
#include "engine/account/signable.h"
#include "engine/binary/codec.h"
#include "engine/blockchain/store.h"
#include "engine/common/clock.h"
#include "engine/config/config.h"
#include "engine/consensus/reactor.h"
#include "engine/db/mem_db.h"
#include "engine/logger/log.h"
#include "engine/mempool/init.h"
#include "engine/mempool/mempool.h"
#include "engine/mempool/reactor.h"
#include "engine/state/genesis.h"
#include "engine/state/state.h"

namespace {

constexpr char kChain[] = "bench";
constexpr size_t kValidators = 1000;

std::shared_ptr<account::PrivAccount> keyOf(size_t i) {
  std::array<uint8_t, 64> seed{};
  for (size_t k = 0; k < 8; ++k) seed[k] = static_cast<uint8_t>((i + 1) >> (8 * k));
  return account::GenPrivAccountFromKey(seed);
}

struct Fixture {
  std::shared_ptr<state::State> genesis;
  std::vector<common::Bytes> wire;  // one VoteMessage per validator, in index order
  struct signedBytes {
    common::Bytes msg, pub, sig;
  };
  std::vector<signedBytes> raw;

  Fixture() {
    mempool::Init();
    consensus::InitMessages();
    auto c = std::make_shared<config::MapConfig>();
    c->Set("chain_id", std::string(kChain));
    config::ApplyConfig(c);
    logger::Root().SetHandler(nullptr);  // the root then drops every record

    state::GenesisDoc doc;
    doc.ChainID = kChain;
    doc.GenesisTime = common::Time::FromUnixNano(1000000000000000000);
    std::vector<std::shared_ptr<account::PrivAccount>> keys;
    for (size_t i = 0; i < kValidators; ++i) {
      keys.push_back(keyOf(i));
      state::GenesisValidator v;
      v.PubKey = *std::dynamic_pointer_cast<account::PubKeyEd25519>(keys.back()->PubKey);
      v.Amount = 10;
      v.UnbondTo.push_back({keys.back()->Address, 10});
      doc.Validators.push_back(v);
    }
    genesis = state::MakeGenesisState(db::NewMemDB(), doc);
    genesis->Save();

    wire.resize(kValidators);
    raw.resize(kValidators);
    for (const auto& k : keys) {
      auto vote = std::make_shared<types::Vote>();
      vote->Height = 1;
      vote->Round = 0;
      vote->Type = types::VoteTypePrevote;
      vote->Signature =
          *std::dynamic_pointer_cast<account::SignatureEd25519>(k->Sign(kChain, *vote));
      const uint64_t index = genesis->BondedValidators->GetByAddress(k->Address).first;
      auto msg = std::make_shared<consensus::VoteMessage>();
      msg->ValidatorIndex = index;
      msg->Vote = vote;
      wire[index] = binary::BinaryBytes(std::shared_ptr<consensus::ConsensusMessage>(msg));
      raw[index] = {account::SignBytes(kChain, *vote),
                    dynamic_cast<const account::PubKeyEd25519&>(*k->PubKey).bytes,
                    vote->Signature.bytes};
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// A running reactor over a fresh consensus state at height 1, and a peer it knows at the
// same height and round.
struct Node {
  std::shared_ptr<consensus::ConsensusState> cs;
  std::shared_ptr<consensus::ConsensusReactor> reactor;
  std::shared_ptr<p2p::Peer> peer;

  explicit Node(const Fixture& f) {
    auto store = blockchain::NewBlockStore(db::NewMemDB());
    auto pool = mempool::NewMempoolReactor(mempool::NewMempool(f.genesis->Copy()));
    cs = consensus::NewConsensusState(f.genesis->Copy(), store, pool);
    reactor = consensus::NewConsensusReactor(cs, store, pool, false);
    reactor->Start(nullptr);
    peer = std::make_shared<p2p::Peer>(p2p::Peer::Token{}, false, types::NodeInfo{}, "10.0.0.1");
    auto ps = std::make_shared<consensus::PeerState>(peer->Key);
    consensus::NewRoundStepMessage step;
    step.Height = 1;
    step.Step = consensus::RoundStepPrevote;
    ps->ApplyNewRoundStepMessage(step);
    ps->EnsureVoteBitArrays(1, kValidators);
    peer->Data.Set(consensus::kPeerStateKey, ps);
  }
  ~Node() { reactor->Stop(); }
};

void BM_ReactorReceiveVoteMessage(benchmark::State& st) {
  Fixture& f = fixture();
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  auto node = std::make_unique<Node>(f);
  size_t i = 0;
  for (auto _ : st) {
    if (i == f.wire.size()) {
      st.PauseTiming();
      node.reset();
      node = std::make_unique<Node>(f);
      i = 0;
      st.ResumeTiming();
    }
    node->reactor->Receive(consensus::ConsensusVoteChannel, node->peer, f.wire[i++]);
  }
  // Every vote must have been taken in; otherwise the loop measured a refusal.
  if (!node->cs->GetRoundState().Prevotes->BitArray()->GetIndex(i - 1)) {
    st.SkipWithError("vote not added");
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ReactorReceiveVoteMessage);

// The floor: one Ed25519 verification of the same sign bytes.
void BM_BareEd25519Verify(benchmark::State& st) {
  Fixture& f = fixture();
  size_t i = 0;
  for (auto _ : st) {
    const auto& r = f.raw[i++ % f.raw.size()];
    int rc = crypto_sign_verify_detached(r.sig.data(), r.msg.data(), r.msg.size(), r.pub.data());
    benchmark::DoNotOptimize(rc);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BareEd25519Verify);

}  // namespace

BENCHMARK_MAIN();
