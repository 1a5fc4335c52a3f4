// Votes: a validator's prevote, precommit or commit for a block (or for no block) at a height
// and round, with the sign bytes its Ed25519 signature covers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/account/keys.h"
#include "engine/account/signable.h"
#include "engine/binary/field.h"
#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/types/part_set.h"

namespace types {

inline constexpr uint8_t VoteTypePrevote = 0x01;
inline constexpr uint8_t VoteTypePrecommit = 0x02;
inline constexpr uint8_t VoteTypeCommit = 0x03;

// Reported when consensus adds a vote to a vote set.
extern const common::Error ErrVoteUnexpectedStep;    // "Unexpected step"
extern const common::Error ErrVoteInvalidAccount;    // "Invalid round vote account"
extern const common::Error ErrVoteInvalidSignature;  // "Invalid round vote signature"

struct Vote final : public account::Signable {
  uint64_t Height = 0;
  uint64_t Round = 0;
  uint8_t Type = 0;
  common::Bytes BlockHash;   // empty for a vote for no block
  PartSetHeader BlockParts;  // the zero header for no block
  account::SignatureEd25519 Signature;

  static constexpr std::string_view kTypeName = "types.Vote";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("height", &Vote::Height, binary::kVarint),
                           binary::Field("round", &Vote::Round, binary::kVarint),
                           binary::Field("type", &Vote::Type),
                           binary::Field("block_hash", &Vote::BlockHash),
                           binary::Field("block_parts", &Vote::BlockParts),
                           binary::Field("signature", &Vote::Signature));
  }

  // {"chain_id":"%s","vote":{"block_hash":"%X","block_parts":PartSet{T:%v %X},"height":%v,
  // "round":%v,"type":%v}}: the chain id unescaped and the part-set header in its text form,
  // so only the first 6 bytes of its hash are signed. Other nodes rebuild exactly these bytes
  // to verify the signature.
  void WriteSignBytes(std::string_view chainID, common::Writer& w, int64_t& n,
                      common::Error& err) const override;

  // A new vote with the same field values.
  std::shared_ptr<Vote> Copy() const { return std::make_shared<Vote>(*this); }
  // "Vote{%v/%02d/%v(%v) %X#%v %v}". A type other than 1, 2 or 3 is named "Unknown vote
  // type": such votes arrive from peers (inside double-signing evidence) and get logged.
  std::string String() const;
};

// The name of a vote type in texts ("Prevote", "Precommit", "Commit", "Unknown vote type").
std::string_view VoteTypeName(uint8_t type);

// One validator signed two different votes of the same height, round and type.
struct ErrVoteConflictingSignature {
  std::shared_ptr<Vote> VoteA;
  std::shared_ptr<Vote> VoteB;

  static constexpr std::string_view kText = "Conflicting round vote signature";
  std::string Error() const { return std::string(kText); }
};

}  // namespace types
