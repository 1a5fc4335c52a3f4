// This node's validator key, with the position (height, round, step) of the last thing it
// signed, kept in priv_validator.json.
//
// Before each signature the position is checked against the last one, so that the node never
// signs for an earlier position, and the new position, the signed bytes and the signature
// reach the file before the signature is handed out; the guard therefore also holds across a
// crash and restart. At the very same position only the same bytes are signed (the stored
// signature is given again): signing other bytes there is exactly the conflicting vote that
// a DupeoutTx punishes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/account/keys.h"
#include "engine/binary/field.h"
#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/consensus/types/proposal.h"
#include "engine/types/tx.h"
#include "engine/types/vote.h"

namespace state {

// Steps of the signing position.
inline constexpr uint8_t stepNone = 0;
inline constexpr uint8_t stepPropose = 1;
inline constexpr uint8_t stepPrevote = 2;
inline constexpr uint8_t stepPrecommit = 3;
inline constexpr uint8_t stepCommit = 4;
inline constexpr uint8_t stepRebond = 0xFF;  // recorded with LastRound = 2^64 - 1

// The step of a prevote (2), precommit (3) or commit vote (4). Throws Panic "Unknown vote
// type" for any other vote type.
uint8_t voteToStep(const types::Vote& vote);

class PrivValidator {
 public:
  // Persisted, in this order, as priv_validator.json.
  common::Bytes Address;  // address of PubKey
  account::PubKeyEd25519 PubKey;
  account::PrivKeyEd25519 PrivKey;  // seed followed by the public key
  uint64_t LastHeight = 0;
  uint64_t LastRound = 0;
  uint8_t LastStep = stepNone;
  // What was signed last and its signature; empty and null before the first signature and
  // in files written before they were kept.
  common::Bytes LastSignBytes;
  std::shared_ptr<account::SignatureEd25519> LastSignature;

  static constexpr std::string_view kTypeName = "state.PrivValidator";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("address", &PrivValidator::Address),
                           binary::Field("pub_key", &PrivValidator::PubKey),
                           binary::Field("priv_key", &PrivValidator::PrivKey),
                           binary::Field("last_height", &PrivValidator::LastHeight),
                           binary::Field("last_round", &PrivValidator::LastRound),
                           binary::Field("last_step", &PrivValidator::LastStep),
                           binary::Field("last_signbytes", &PrivValidator::LastSignBytes),
                           binary::Field("last_signature", &PrivValidator::LastSignature));
  }

  PrivValidator() = default;
  PrivValidator(const PrivValidator&) = delete;
  PrivValidator& operator=(const PrivValidator&) = delete;

  // Sets the file that Save and the signing operations write.
  void SetFile(const std::string& path);
  // Writes the file. Throws Panic "Cannot save PrivValidator: filePath not set" without a
  // file path, and with the write error when the write fails.
  void Save();

  // Guarded signature of vote for chainID into vote.Signature. Refusals (nothing changes, no
  // signature): "Height regression in SignVote", "SignVote on matching height after a
  // commit", "Round regression in SignVote", "Step regression in SignVote", "Refusing to sign
  // different data at the last signed position". Throws Panic for an unknown vote type and
  // when the file cannot be written (no signature is produced then).
  common::Error SignVote(std::string_view chainID, types::Vote& vote);
  // Signs vote without guard, record, file or lock. REQUIRES: the caller holds the record
  // alone (as SignVote does under the lock).
  void SignVoteUnsafe(std::string_view chainID, types::Vote& vote) const;
  // Signs a proposal for a later height, a later round of the last height, or from the
  // fresh position (0, 0, 0); otherwise "Attempt of duplicate signing of proposal: Height
  // %v, Round %v".
  common::Error SignProposal(std::string_view chainID, consensus::types::Proposal& proposal);
  // Signs a rebond for a height above the last; otherwise "Attempt of duplicate signing of
  // rebondTx: Height %v". Afterwards no vote or proposal at that height can be signed.
  common::Error SignRebondTx(std::string_view chainID, types::RebondTx& tx);

  // "PrivValidator{%X LH:%v, LR:%v, LS:%v}"; no key material.
  std::string String() const;

 private:
  friend std::shared_ptr<PrivValidator> LoadPrivValidator(const std::string& path);
  // REQUIRES: mu_ held.
  void save();
  // Records the position with what it signs, writes the file, and returns the signature.
  // REQUIRES: mu_ held.
  account::SignatureEd25519 signAt(uint64_t height, uint64_t round, uint8_t step,
                                   common::Bytes signBytes);

  std::string filePath_;   // guarded by mu_
  mutable std::mutex mu_;  // held across the guard, the file write and the signature
};

// A new key from the system's cryptographic random source at position (0, 0, 0), without a
// file path.
std::shared_ptr<PrivValidator> GenPrivValidator();

// Reads the file at path and remembers path. Keys missing from the file leave their fields
// zero. Throws Panic with the read error when the file cannot be read; when it does not
// parse, prints "Error reading PrivValidator from %v: %v" and exits with status 1.
std::shared_ptr<PrivValidator> LoadPrivValidator(const std::string& path);

}  // namespace state
