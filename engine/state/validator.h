// A bonded validator, and the permanent record the ledger keeps per validator address.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine/account/keys.h"
#include "engine/binary/codec.h"
#include "engine/binary/field.h"
#include "engine/common/bytes.h"
#include "engine/merkle/simple_tree.h"
#include "engine/types/tx.h"

namespace state {

// One member of a validator set. Its binary form, Accum included, is hashed into the state
// hash, so every field is agreement data.
struct Validator final : public merkle::Hashable {
  common::Bytes Address;  // address of PubKey
  account::PubKeyEd25519 PubKey;
  uint64_t BondHeight = 0;        // first height at which it is bonded
  uint64_t UnbondHeight = 0;      // height at which it left the bonded set, 0 while bonded
  uint64_t LastCommitHeight = 0;  // last height whose commit it signed
  uint64_t VotingPower = 0;
  int64_t Accum = 0;  // proposer priority

  static constexpr std::string_view kTypeName = "state.Validator";
  static constexpr auto Fields() {
    return std::make_tuple(
        binary::Field("address", &Validator::Address), binary::Field("pub_key", &Validator::PubKey),
        binary::Field("bond_height", &Validator::BondHeight, binary::kVarint),
        binary::Field("unbond_height", &Validator::UnbondHeight, binary::kVarint),
        binary::Field("last_commit_height", &Validator::LastCommitHeight, binary::kVarint),
        binary::Field("voting_power", &Validator::VotingPower),
        binary::Field("accum", &Validator::Accum));
  }

  std::shared_ptr<Validator> Copy() const { return std::make_shared<Validator>(*this); }
  // Whichever of the two has priority as proposer: the larger Accum (signed), then the
  // smaller address. Throws Panic "Cannot compare identical validators" on equal addresses.
  const Validator& CompareAccum(const Validator& other) const;
  // SHA-256 of the binary form.
  common::Bytes Hash() const override;
  // "Validator{%X %v %v-%v-%v VP:%v A:%v}": address, public key, bond, last commit and
  // unbond heights, voting power, accum.
  std::string String() const;
};

// The permanent record of a validator, stored under its address in the validator-info tree.
struct ValidatorInfo {
  common::Bytes Address;
  account::PubKeyEd25519 PubKey;
  std::vector<std::shared_ptr<types::TxOutput>> UnbondTo;  // paid when the bond is released
  uint64_t FirstBondHeight = 0;
  uint64_t FirstBondAmount = 0;
  uint64_t DestroyedHeight = 0;  // 0 unless destroyed for double signing
  uint64_t DestroyedAmount = 0;
  uint64_t ReleasedHeight = 0;  // 0 until the coins are released

  static constexpr std::string_view kTypeName = "state.ValidatorInfo";
  static constexpr auto Fields() {
    return std::make_tuple(
        binary::Field("address", &ValidatorInfo::Address),
        binary::Field("pub_key", &ValidatorInfo::PubKey),
        binary::Field("unbond_to", &ValidatorInfo::UnbondTo),
        binary::Field("first_bond_height", &ValidatorInfo::FirstBondHeight, binary::kVarint),
        binary::Field("first_bond_amount", &ValidatorInfo::FirstBondAmount),
        binary::Field("destroyed_height", &ValidatorInfo::DestroyedHeight, binary::kVarint),
        binary::Field("destroyed_amount", &ValidatorInfo::DestroyedAmount),
        binary::Field("released_height", &ValidatorInfo::ReleasedHeight, binary::kVarint));
  }

  // An independent record: the outputs are copied too, so changing the copy's UnbondTo
  // entries cannot reach a stored record.
  std::shared_ptr<ValidatorInfo> Copy() const;
};

// Writes the record's binary form. REQUIRES: o is not null (throws Panic otherwise).
void ValidatorInfoEncoder(const std::shared_ptr<ValidatorInfo>& o, common::Writer& w, int64_t& n,
                          common::Error& err);
// Reads one record into a fresh ValidatorInfo; failures are reported through err.
std::shared_ptr<ValidatorInfo> ValidatorInfoDecoder(common::Reader& r, int64_t& n,
                                                    common::Error& err);

// The value codec of the validator-info tree; no comparator (values are never ordered).
extern const binary::Codec<std::shared_ptr<ValidatorInfo>> ValidatorInfoCodec;

}  // namespace state
