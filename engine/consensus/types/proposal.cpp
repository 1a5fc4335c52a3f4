/*
 * Writes the JSON text that a proposal's signature covers, piece by piece through one writer, byte
 * count and error, and builds a short readable form.
 */
#include "engine/consensus/types/proposal.h"

#include "engine/binary/primitives.h"

namespace consensus::types {
namespace {
void WriteText(std::string_view s, common::Writer& w, int64_t& n, common::Error& err) {
  binary::WriteTo(reinterpret_cast<const uint8_t*>(s.data()), s.size(), w, n, err);
}
}  // namespace

void Proposal::WriteSignBytes(std::string_view chainID, common::Writer& w, int64_t& n,
                              common::Error& err) const {
  // Signer and verifier must produce identical bytes, so the key order (block_parts, height,
  // pol_parts, round) and the absence of spaces are fixed. Signature is left out, since it covers
  // this text.
  WriteText("{\"chain_id\":\"", w, n, err);
  WriteText(chainID, w, n, err);
  WriteText("\"", w, n, err);
  WriteText(",\"proposal\":{\"block_parts\":", w, n, err);
  BlockParts.WriteSignBytes(w, n, err);
  WriteText(",\"height\":" + std::to_string(Height) + ",\"pol_parts\":", w, n, err);
  POLParts.WriteSignBytes(w, n, err);
  WriteText(",\"round\":" + std::to_string(Round) + "}}", w, n, err);
}

std::string Proposal::String() const {
  return "Proposal{" + std::to_string(Height) + "/" + std::to_string(Round) + " " +
         BlockParts.String() + " " + POLParts.String() + " " + Signature.String() + "}";
}

}  // namespace consensus::types
