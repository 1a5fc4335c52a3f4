// Ledger state: the copy a reader or a proposer takes, one account change and the state hash
// on a state of 10^5 accounts, beside the bare SHA-256s of one root-to-leaf path (the hashes
// that change must be recomputed) and bare store reads of one path (the nodes below the
// node cache are read back); and the check of a 100-validator commit beside 100 bare
// libsodium verifies of messages of the same length. Compare the pairs within one run.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <memory>
#include <vector>

#include "engine/account/keys.h"
#include "engine/account/signable.h"
#include "engine/binary/hash.h"
#include "engine/db/mem_db.h"
#include "engine/state/genesis.h"
#include "engine/state/init.h"
#include "engine/state/state.h"
#include "engine/state/validator_set.h"
#include "engine/types/vote.h"

namespace {

constexpr size_t kAccounts = 100000;
constexpr size_t kValidators = 100;

common::Bytes AddressOf(size_t i) {
  common::Bytes a(20, 0);
  for (size_t k = 0; k < 8; ++k) a[19 - k] = static_cast<uint8_t>(i >> (8 * k));
  a[0] = 0xAC;
  return a;
}

// Built once per process: the genesis state of kAccounts accounts and three validators.
struct BigState {
  std::shared_ptr<state::State> s;
  uint8_t height = 0;
  BigState() {
    state::Init();
    state::GenesisDoc doc;
    doc.ChainID = "bench";
    doc.Accounts.reserve(kAccounts);
    for (size_t i = 0; i < kAccounts; ++i) doc.Accounts.push_back({AddressOf(i), 1000});
    for (uint8_t i = 1; i <= 3; ++i) {
      common::Bytes seed(32, i);
      state::GenesisValidator v;
      v.PubKey.bytes = account::PubKeyBytesFromSeed(seed.data());
      v.Amount = 10;
      doc.Validators.push_back(v);
    }
    s = state::MakeGenesisState(db::NewMemDB(), doc);
    s->Save();
    height = s->GetAccounts()->Height();
  }
};
BigState& big() {
  static BigState b;
  return b;
}

void BM_StateCopyUpdateHash(benchmark::State& st) {
  auto& b = big();
  size_t i = 0;
  for (auto _ : st) {
    auto copy = b.s->Copy();
    auto acc = copy->GetAccount(AddressOf(i));
    acc->Balance += 1;
    copy->UpdateAccount(*acc);
    benchmark::DoNotOptimize(copy->Hash());
    i = (i + 7919) % kAccounts;
  }
  st.counters["tree_height"] = b.height;
}
BENCHMARK(BM_StateCopyUpdateHash);

void BM_StateCopy(benchmark::State& st) {
  auto& b = big();
  for (auto _ : st) benchmark::DoNotOptimize(b.s->Copy());
}
BENCHMARK(BM_StateCopy);

// The floor of one change: a SHA-256 per node on the path from the changed leaf to the root
// (tree height + 1 of them, inputs the size of an inner node's: 1 + 4 + 2 * 34 bytes).
void BM_BareSha256Path(benchmark::State& st) {
  auto& b = big();
  common::Bytes input(73, 0x5A);
  for (auto _ : st) {
    for (int k = 0; k <= b.height; ++k) benchmark::DoNotOptimize(binary::Sha256(input));
  }
  st.counters["hashes"] = b.height + 1;
}
BENCHMARK(BM_BareSha256Path);

// The other floor: reading the path's nodes from the store, as a fresh copy does below the
// node cache. A MemDB with as many 32-byte keys as the accounts tree has nodes, values the
// size of an account leaf's record, and one Get per level.
struct NodeSizedStore {
  std::shared_ptr<db::MemDB> db = db::NewMemDB();
  std::vector<common::Bytes> keys;
  NodeSizedStore() {
    common::Bytes value(110, 0x42);
    for (size_t i = 0; i < 2 * kAccounts; ++i) {
      keys.push_back(binary::Sha256(AddressOf(i)));
      db->Set(keys.back(), value);
    }
  }
};

void BM_BareMemDBGetPath(benchmark::State& st) {
  static NodeSizedStore store;
  auto& b = big();
  size_t i = 0;
  for (auto _ : st) {
    for (int k = 0; k <= b.height; ++k) {
      benchmark::DoNotOptimize(store.db->Get(store.keys[i]));
      i = (i + 7919) % store.keys.size();
    }
  }
  st.counters["gets"] = b.height + 1;
}
BENCHMARK(BM_BareMemDBGetPath);

// A bonded set of kValidators and the validation of one block, every validator signing.
struct Commit100 {
  std::shared_ptr<state::ValidatorSet> set;
  types::Validation validation;
  common::Bytes blockHash = common::Bytes(20, 0xBB);
  types::PartSetHeader parts{1, common::Bytes(32, 0xCC)};
  std::vector<std::array<unsigned char, 32>> pubs;
  std::vector<common::Bytes> sigs;
  common::Bytes signBytes;
  Commit100() {
    state::Init();
    std::vector<std::pair<account::PrivKeyEd25519, std::shared_ptr<state::Validator>>> keys;
    for (size_t i = 0; i < kValidators; ++i) {
      common::Bytes seed(32, 0);
      seed[0] = static_cast<uint8_t>(i);
      seed[1] = 0x77;
      account::PrivKeyEd25519 priv;
      common::Bytes pub = account::PubKeyBytesFromSeed(seed.data());
      priv.bytes = seed;
      priv.bytes.insert(priv.bytes.end(), pub.begin(), pub.end());
      auto v = std::make_shared<state::Validator>();
      v->PubKey.bytes = pub;
      v->Address = v->PubKey.Address();
      v->VotingPower = 1;
      keys.emplace_back(std::move(priv), v);
    }
    std::sort(keys.begin(), keys.end(),
              [](const auto& a, const auto& b) { return a.second->Address < b.second->Address; });
    std::vector<std::shared_ptr<state::Validator>> vals;
    types::Vote vote;
    vote.Height = 10;
    vote.Type = types::VoteTypeCommit;
    vote.BlockHash = blockHash;
    vote.BlockParts = parts;
    signBytes = account::SignBytes("bench", vote);
    for (const auto& [priv, v] : keys) {
      vals.push_back(v);
      types::Commit c;
      c.Address = v->Address;
      c.Signature = priv.SignEd25519(signBytes);
      validation.Commits.push_back(c);
      std::array<unsigned char, 32> pk;
      std::copy(v->PubKey.bytes.begin(), v->PubKey.bytes.end(), pk.begin());
      pubs.push_back(pk);
      sigs.push_back(c.Signature.bytes);
    }
    set = state::NewValidatorSet(vals);
  }
};
Commit100& c100() {
  static Commit100 c;
  return c;
}

void BM_VerifyValidation100(benchmark::State& st) {
  auto& c = c100();
  for (auto _ : st) {
    if (c.set->VerifyValidation("bench", c.blockHash, c.parts, 10, c.validation)) {
      st.SkipWithError("validation refused");
    }
  }
}
BENCHMARK(BM_VerifyValidation100);

void BM_BareEd25519Verify100(benchmark::State& st) {
  auto& c = c100();
  for (auto _ : st) {
    for (size_t i = 0; i < kValidators; ++i) {
      if (crypto_sign_verify_detached(c.sigs[i].data(), c.signBytes.data(), c.signBytes.size(),
                                      c.pubs[i].data()) != 0) {
        st.SkipWithError("signature refused");
      }
    }
  }
  st.counters["msg_bytes"] = static_cast<double>(c.signBytes.size());
}
BENCHMARK(BM_BareEd25519Verify100);

}  // namespace

BENCHMARK_MAIN();
