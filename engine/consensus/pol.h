// Proofs of lock: the prevote signatures (or commit signatures of earlier rounds) of more
// than two thirds of the voting power behind one block, or behind nil, at a height and
// round. A proposer sends its proof with the proposal, cut into parts like a block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/account/keys.h"
#include "engine/binary/field.h"
#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/state/validator_set.h"
#include "engine/types/part_set.h"

namespace consensus {

// One validator's signature in a proof: of a prevote when Round is the proof's round, of a
// commit vote when it is lower. An empty signature: the validator is not part of the proof.
struct POLVoteSignature {
  uint64_t Round = 0;
  account::SignatureEd25519 Signature;

  static constexpr std::string_view kTypeName = "consensus.POLVoteSignature";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("round", &POLVoteSignature::Round, binary::kVarint),
                           binary::Field("signature", &POLVoteSignature::Signature));
  }
};

struct POL {
  uint64_t Height = 0;
  uint64_t Round = 0;
  common::Bytes BlockHash;  // empty for a proof of nil
  ::types::PartSetHeader BlockParts;
  std::vector<POLVoteSignature> Votes;  // one per validator index

  static constexpr std::string_view kTypeName = "consensus.POL";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("height", &POL::Height, binary::kVarint),
                           binary::Field("round", &POL::Round, binary::kVarint),
                           binary::Field("block_hash", &POL::BlockHash),
                           binary::Field("block_parts", &POL::BlockParts),
                           binary::Field("votes", &POL::Votes));
  }

  // Checks the signatures against valSet for the configured chain id and that the signers
  // hold more than two thirds of its power. Errors: "Invalid POL votes count: Expected %v,
  // got %v", "Invalid commit round %v for POL %v", "Duplicate validator for vote %v for POL
  // %v", "Invalid signature for vote %v for POL %v", "Invalid POL, insufficient voting power
  // %v, needed %v".
  common::Error Verify(const state::ValidatorSet& valSet) const;
  // The parts of the proof's codec form.
  std::shared_ptr<::types::PartSet> MakePartSet() const;
  // "POL{H:%v R:%v BH:%X}" with the first 6 bytes of the hash, zero-filled.
  std::string StringShort() const;
};

// "nil-POL" for an absent proof, else POL::StringShort.
std::string POLStringShort(const POL* pol);

}  // namespace consensus
