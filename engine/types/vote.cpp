/*
 * Builds a vote's two texts by hand: the bytes its signature covers and the line shown in logs.
 * The signed text is written in pieces that share one byte count and one error.
 */
#include "engine/types/vote.h"

#include "engine/binary/primitives.h"

namespace types {

const common::Error ErrVoteUnexpectedStep("Unexpected step");
const common::Error ErrVoteInvalidAccount("Invalid round vote account");
const common::Error ErrVoteInvalidSignature("Invalid round vote signature");

namespace {
// Writes the characters alone, without a length prefix, which would otherwise become part of the
// signed bytes.
void WriteText(std::string_view s, common::Writer& w, int64_t& n, common::Error& err) {
  binary::WriteTo(reinterpret_cast<const uint8_t*>(s.data()), s.size(), w, n, err);
}
}  // namespace

void Vote::WriteSignBytes(std::string_view chainID, common::Writer& w, int64_t& n,
                          common::Error& err) const {
  WriteText("{\"chain_id\":\"", w, n, err);
  WriteText(chainID, w, n, err);
  WriteText("\"", w, n, err);
  // The part-set text goes in unquoted, so the result is not valid JSON; adding quotes would
  // invalidate existing signatures.
  WriteText(",\"vote\":{\"block_hash\":\"" + common::HexUpper(BlockHash) +
                "\",\"block_parts\":" + BlockParts.String(),
            w, n, err);
  WriteText(",\"height\":" + std::to_string(Height) + ",\"round\":" + std::to_string(Round) +
                ",\"type\":" + std::to_string(Type) + "}}",
            w, n, err);
}

std::string_view VoteTypeName(uint8_t type) {
  switch (type) {
    case VoteTypePrevote:
      return "Prevote";
    case VoteTypePrecommit:
      return "Precommit";
    case VoteTypeCommit:
      return "Commit";
    default:
      return "Unknown vote type";
  }
}

std::string Vote::String() const {
  std::string round = std::to_string(Round);
  // Pads without truncating: 5 becomes 05, 123 stays 123. The size check also keeps the unsigned
  // subtraction from wrapping.
  if (round.size() < 2) round.insert(0, 2 - round.size(), '0');
  return "Vote{" + std::to_string(Height) + "/" + round + "/" + std::to_string(Type) + "(" +
         std::string(VoteTypeName(Type)) + ") " + common::Fingerprint(BlockHash) + "#" +
         BlockParts.String() + " " + Signature.String() + "}";
}

}  // namespace types
