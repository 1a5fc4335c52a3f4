// Proposals: the round proposer's offer of a block (by its part-set header) and of its proof
// of lock, with the sign bytes the proposer's signature covers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/account/keys.h"
#include "engine/account/signable.h"
#include "engine/binary/field.h"
#include "engine/types/part_set.h"

namespace consensus::types {

struct Proposal final : public account::Signable {
  uint64_t Height = 0;
  uint64_t Round = 0;
  ::types::PartSetHeader BlockParts;
  ::types::PartSetHeader POLParts;  // the zero header when there is no proof of lock
  account::SignatureEd25519 Signature;

  static constexpr std::string_view kTypeName = "consensus/types.Proposal";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("height", &Proposal::Height, binary::kVarint),
                           binary::Field("round", &Proposal::Round, binary::kVarint),
                           binary::Field("block_parts", &Proposal::BlockParts),
                           binary::Field("pol_parts", &Proposal::POLParts),
                           binary::Field("signature", &Proposal::Signature));
  }

  // {"chain_id":"%s","proposal":{"block_parts":{"hash":"%X","total":%v},"height":%v,
  // "pol_parts":{"hash":"%X","total":%v},"round":%v}}: the chain id unescaped and both
  // part-set hashes in full.
  void WriteSignBytes(std::string_view chainID, common::Writer& w, int64_t& n,
                      common::Error& err) const override;

  // "Proposal{%v/%v %v %v %v}": height, round, both part-set headers and the signature.
  std::string String() const;
};

}  // namespace consensus::types
