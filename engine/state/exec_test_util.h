// Fixtures for the execution tests: deterministic keys, genesis states, signed transactions,
// an event recorder, and a chain that builds, hashes, signs and applies blocks.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/account/priv_account.h"
#include "engine/config/config.h"
#include "engine/db/mem_db.h"
#include "engine/events/fireable.h"
#include "engine/state/block_cache.h"
#include "engine/state/exec_block.h"
#include "engine/state/genesis.h"
#include "engine/state/init.h"
#include "engine/state/state.h"
#include "engine/types/block.h"
#include "engine/types/tx.h"
#include "engine/types/vote.h"

namespace state::testing {

using common::Bytes;

inline constexpr char kChain[] = "exec-test";

// Module start-up and a configuration naming kChain (block data hashes read it).
inline void Setup() {
  Init();
  if (!config::GlobalConfig()) {
    auto c = std::make_shared<config::MapConfig>();
    c->Set("chain_id", std::string(kChain));
    config::ApplyConfig(c);
  }
}

// The key pair of the seed made of 32 bytes `i`.
inline std::shared_ptr<account::PrivAccount> Key(uint8_t i) {
  static std::map<uint8_t, std::shared_ptr<account::PrivAccount>> keys;
  auto& k = keys[i];
  if (!k) {
    std::array<uint8_t, 64> b{};
    b.fill(i);
    k = account::GenPrivAccountFromKey(b);
  }
  return k;
}
inline Bytes Addr(uint8_t i) { return Key(i)->Address; }
inline account::PubKeyEd25519 EdKey(uint8_t i) {
  return *std::dynamic_pointer_cast<account::PubKeyEd25519>(Key(i)->PubKey);
}

// A genesis state over a new in-memory store: accounts (key index, balance) without keys,
// validators (key index, power) each unbonding to Addr(200).
inline std::shared_ptr<State> Genesis(const std::vector<std::pair<uint8_t, uint64_t>>& accounts,
                                      const std::vector<std::pair<uint8_t, uint64_t>>& validators) {
  Setup();
  GenesisDoc doc;
  doc.ChainID = kChain;
  doc.GenesisTime = common::Time::FromUnixNano(1'000'000'000'000'000'000);
  for (auto [i, amount] : accounts) doc.Accounts.push_back({Addr(i), amount});
  for (auto [i, power] : validators) {
    GenesisValidator v;
    v.PubKey = EdKey(i);
    v.Amount = power;
    v.UnbondTo.push_back({Addr(200), power});
    doc.Validators.push_back(v);
  }
  return MakeGenesisState(db::NewMemDB(), doc);
}

struct In {
  uint8_t key;
  uint64_t amount;
  uint64_t sequence;
};
struct Out {
  Bytes address;
  uint64_t amount;
};

inline std::shared_ptr<types::TxInput> MakeInput(const In& in) {
  auto ti = std::make_shared<types::TxInput>();
  ti->Address = Addr(in.key);
  ti->Amount = in.amount;
  ti->Sequence = in.sequence;
  ti->Signature = std::make_shared<account::SignatureEd25519>();
  return ti;
}

// A SendTx with every input signed by its key (and carrying it).
inline std::shared_ptr<types::SendTx> Send(const std::vector<In>& ins,
                                           const std::vector<Out>& outs) {
  auto tx = std::make_shared<types::SendTx>();
  for (const In& in : ins) tx->Inputs.push_back(MakeInput(in));
  for (const Out& out : outs) tx->AddOutput(out.address, out.amount);
  for (size_t i = 0; i < ins.size(); ++i) tx->SignInput(kChain, i, *Key(ins[i].key));
  return tx;
}

inline std::shared_ptr<types::CallTx> Call(const In& in, Bytes address, uint64_t fee,
                                           uint64_t gasLimit, Bytes data) {
  auto tx = std::make_shared<types::CallTx>();
  tx->Input = MakeInput(in);
  tx->Address = std::move(address);
  tx->Fee = fee;
  tx->GasLimit = gasLimit;
  tx->Data = std::move(data);
  tx->Sign(kChain, *Key(in.key));
  return tx;
}

inline std::shared_ptr<types::NameTx> Name(const In& in, std::string name, std::string data,
                                           uint64_t fee) {
  auto tx = std::make_shared<types::NameTx>();
  tx->Input = MakeInput(in);
  tx->Name = std::move(name);
  tx->Data = std::move(data);
  tx->Fee = fee;
  tx->Sign(kChain, *Key(in.key));
  return tx;
}

inline account::SignatureEd25519 EdSign(uint8_t key, const account::Signable& o) {
  return *std::dynamic_pointer_cast<account::SignatureEd25519>(Key(key)->Sign(kChain, o));
}

// Keeps every event fired, in order.
class Recorder final : public events::Fireable {
 public:
  std::vector<std::pair<std::string, events::EventData>> fired;
  void FireEvent(const std::string& event, const events::EventData& data) override {
    fired.emplace_back(event, data);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& [name, data] : fired) names.push_back(name);
    return names;
  }
};

// The validator keys of a chain by address, to sign commits.
using KeyMap = std::map<Bytes, uint8_t, common::BytesLess>;
inline KeyMap ValidatorKeys(const std::vector<uint8_t>& keys) {
  KeyMap m;
  for (uint8_t k : keys) m[Addr(k)] = k;
  return m;
}

// Builds the next block of s: header fields from s, the commits of s's last bonded set by the
// validators `signs` picks (each signing round `round`), the given transactions, and the
// state hash of executing it on a copy (left empty when that fails).
inline std::shared_ptr<types::Block> NextBlock(
    const State& s, const KeyMap& keys, std::vector<std::shared_ptr<types::Tx>> txs = {},
    const std::function<bool(const Validator&)>& signs = nullptr, uint64_t round = 0) {
  auto b = std::make_shared<types::Block>();
  b->Header = std::make_shared<types::Header>();
  types::Header& h = *b->Header;
  h.ChainID = s.ChainID;
  h.Height = s.LastBlockHeight + 1;
  h.Time = common::Time::FromUnixNano(s.LastBlockTime.UnixNano() + 1'000'000'000);
  h.NumTxs = txs.size();
  h.LastBlockHash = s.LastBlockHash;
  h.LastBlockParts = s.LastBlockParts;
  b->Validation = std::make_shared<types::Validation>();
  for (const auto& val : s.LastBondedValidators->Validators) {
    types::Commit c;
    auto k = keys.find(val->Address);
    if (k != keys.end() && (!signs || signs(*val))) {
      types::Vote vote;
      vote.Height = h.Height - 1;
      vote.Round = round;
      vote.Type = types::VoteTypeCommit;
      vote.BlockHash = h.LastBlockHash;
      vote.BlockParts = h.LastBlockParts;
      c.Address = val->Address;
      c.Round = round;
      c.Signature = EdSign(k->second, vote);
    }
    b->Validation->Commits.push_back(std::move(c));
  }
  b->Data = std::make_shared<types::Data>();
  b->Data->Txs = std::move(txs);
  SetBlockStateHash(s, *b);
  return b;
}

inline types::PartSetHeader PartsOf(const types::Block& b) { return b.MakePartSet()->Header(); }

// ExecBlock with the block's own parts, then Save (so the state can be copied again).
inline common::Error Apply(State& s, const types::Block& b) {
  common::Error err = ExecBlock(s, b, PartsOf(b));
  if (!err) s.Save();
  return err;
}

}  // namespace state::testing
