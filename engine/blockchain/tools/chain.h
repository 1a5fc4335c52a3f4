// Building valid chains offline, for tests, benchmarks and the chain tool: blocks on a state,
// commits signed with the validators' own keys, stored as the node stores what it committed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/account/keys.h"
#include "engine/account/signable.h"
#include "engine/blockchain/store.h"
#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/state/exec_block.h"
#include "engine/state/state.h"
#include "engine/types/block.h"
#include "engine/types/part_set.h"
#include "engine/types/vote.h"

namespace blockchain::tools {

// The signing keys of validators, by address.
using ValidatorKeys = std::map<common::Bytes, account::PrivKeyEd25519, common::BytesLess>;

// The commits of set for the block (hash, parts) at height in round 0, in the set's order: a
// signed commit for each validator whose key is known, a zero commit for the others.
inline std::shared_ptr<::types::Validation> MakeValidation(
    const std::string& chainID, const state::ValidatorSet& set, const ValidatorKeys& keys,
    uint64_t height, const common::Bytes& hash, const ::types::PartSetHeader& parts) {
  auto v = std::make_shared<::types::Validation>();
  ::types::Vote vote;
  vote.Height = height;
  vote.Round = 0;
  vote.Type = ::types::VoteTypeCommit;
  vote.BlockHash = hash;
  vote.BlockParts = parts;
  const common::Bytes signBytes = account::SignBytes(chainID, vote);
  for (const auto& val : set.Validators) {
    ::types::Commit c;
    if (auto k = keys.find(val->Address); k != keys.end()) {
      c.Address = val->Address;
      c.Signature = k->second.SignEd25519(signBytes);
    }
    v->Commits.push_back(std::move(c));
  }
  return v;
}

// The block after s's last block: header from s, lastValidation (the commits for s's last
// block; empty at height 1), txs, and the state hash of executing it on a copy of s.
// REQUIRES: s's trees are saved.
inline std::shared_ptr<::types::Block> MakeNextBlock(
    const state::State& s, std::shared_ptr<::types::Validation> lastValidation,
    std::vector<std::shared_ptr<::types::Tx>> txs = {}) {
  auto b = std::make_shared<::types::Block>();
  b->Header = std::make_shared<::types::Header>();
  ::types::Header& h = *b->Header;
  h.ChainID = s.ChainID;
  h.Height = s.LastBlockHeight + 1;
  h.Time = common::Time::FromUnixNano(s.LastBlockTime.UnixNano() + 1'000'000'000);
  h.NumTxs = txs.size();
  h.LastBlockHash = s.LastBlockHash;
  h.LastBlockParts = s.LastBlockParts;
  b->Validation =
      lastValidation ? std::move(lastValidation) : std::make_shared<::types::Validation>();
  b->Data = std::make_shared<::types::Data>();
  b->Data->Txs = std::move(txs);
  if (common::Error err = state::SetBlockStateHash(s, *b)) {
    common::Panicf("The next block does not execute: %s", err.String().c_str());
  }
  return b;
}

// A stretch of chain: each block with its parts and the commits that proved it.
struct ChainBlock {
  std::shared_ptr<::types::Block> Block;
  std::shared_ptr<::types::PartSet> Parts;
  std::shared_ptr<::types::Validation> Seen;  // the next block carries these
};

// Extends the chain that s and store hold by n blocks: each is made on s (txsAt gives its
// transactions, when set), executed on s, saved to store (when not null) with its commits by
// keys, and s saved. Returns the blocks. REQUIRES: store, when given, ends at s's height and
// its last seen validation are the commits for s's last block; keys hold enough of the bonded
// power.
inline std::vector<ChainBlock> ExtendChain(
    state::State& s, BlockStore* store, const ValidatorKeys& keys, uint64_t n,
    const std::function<std::vector<std::shared_ptr<::types::Tx>>(uint64_t height)>& txsAt =
        nullptr) {
  std::vector<ChainBlock> out;
  out.reserve(n);
  std::shared_ptr<::types::Validation> last;
  if (s.LastBlockHeight > 0) {
    last = store ? store->LoadSeenValidation(s.LastBlockHeight)
                 : MakeValidation(s.ChainID, *s.LastBondedValidators, keys, s.LastBlockHeight,
                                  s.LastBlockHash, s.LastBlockParts);
  }
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t height = s.LastBlockHeight + 1;
    auto block =
        MakeNextBlock(s, last, txsAt ? txsAt(height) : std::vector<std::shared_ptr<::types::Tx>>{});
    auto parts = block->MakePartSet();
    if (common::Error err = state::ExecBlock(s, *block, parts->Header())) {
      common::Panicf("Block %llu does not execute: %s", static_cast<unsigned long long>(height),
                     err.String().c_str());
    }
    // After execution the set that signed this block is the last bonded one.
    auto seen = MakeValidation(s.ChainID, *s.LastBondedValidators, keys, height, block->Hash(),
                               parts->Header());
    if (store) store->SaveBlock(*block, *parts, *seen);
    s.Save();
    out.push_back(ChainBlock{block, parts, seen});
    last = seen;
  }
  return out;
}

}  // namespace blockchain::tools
