/*
 * Orders validators for the choice of proposer, hashes and prints them, and copies and encodes the
 * permanent record; the binary forms follow the Fields lists of the two types.
 */
#include "engine/state/validator.h"

#include "engine/binary/reflect.h"

namespace state {

// Returns one of the two operands itself, as ValidatorSet::Proposer compares object addresses.
// Accum 5 beats -3; at 5 against 5 the smaller Address wins.
const Validator& Validator::CompareAccum(const Validator& other) const {
  if (Accum > other.Accum) return *this;
  if (Accum < other.Accum) return other;
  // Byte-wise, a proper prefix first: std::vector<uint8_t>'s ordering.
  if (Address < other.Address) return *this;
  if (other.Address < Address) return other;
  throw common::Panic("Cannot compare identical validators");
}

common::Bytes Validator::Hash() const { return binary::BinarySha256(*this); }

std::string Validator::String() const {
  return "Validator{" + common::HexUpper(Address) + " " + PubKey.String() + " " +
         std::to_string(BondHeight) + "-" + std::to_string(LastCommitHeight) + "-" +
         std::to_string(UnbondHeight) + " VP:" + std::to_string(VotingPower) +
         " A:" + std::to_string(Accum) + "}";
}

std::shared_ptr<ValidatorInfo> ValidatorInfo::Copy() const {
  auto c = std::make_shared<ValidatorInfo>(*this);
  // The copy constructor shares the outputs, so each one present is replaced by its own copy;
  // absent entries stay null.
  for (auto& out : c->UnbondTo) {
    if (out) out = std::make_shared<types::TxOutput>(*out);
  }
  return c;
}

void ValidatorInfoEncoder(const std::shared_ptr<ValidatorInfo>& o, common::Writer& w, int64_t& n,
                          common::Error& err) {
  if (!o) throw common::Panic("ValidatorInfoEncoder expects a state.ValidatorInfo");
  binary::WriteBinary(*o, w, n, err);
}

std::shared_ptr<ValidatorInfo> ValidatorInfoDecoder(common::Reader& r, int64_t& n,
                                                    common::Error& err) {
  // The record is returned even when the read fails, so the caller must look at err before using
  // it.
  auto info = std::make_shared<ValidatorInfo>();
  binary::ReadBinaryInto(*info, r, n, err);
  return info;
}

const binary::Codec<std::shared_ptr<ValidatorInfo>> ValidatorInfoCodec{
    ValidatorInfoEncoder, ValidatorInfoDecoder, nullptr};

}  // namespace state
