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

// The persisted fields of PrivValidator, in file order. Signing builds the next record as one
// of these, writes it, and only then makes it the validator's own.
struct PrivValidatorFile {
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
    return std::make_tuple(binary::Field("address", &PrivValidatorFile::Address),
                           binary::Field("pub_key", &PrivValidatorFile::PubKey),
                           binary::Field("priv_key", &PrivValidatorFile::PrivKey),
                           binary::Field("last_height", &PrivValidatorFile::LastHeight),
                           binary::Field("last_round", &PrivValidatorFile::LastRound),
                           binary::Field("last_step", &PrivValidatorFile::LastStep),
                           binary::Field("last_signbytes", &PrivValidatorFile::LastSignBytes),
                           binary::Field("last_signature", &PrivValidatorFile::LastSignature));
  }

  // Why this record cannot sign as the key it names, or "": a priv_key of other than 64
  // bytes, a pub_key that is not the key of its seed, an address that is not the key's, or
  // a last_signature of other than 64 bytes.
  std::string KeyProblem() const;
};

class PrivValidator : public PrivValidatorFile {
 public:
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
  // Writes rec to the file. REQUIRES: mu_ held.
  void save(const PrivValidatorFile& rec) const;
  // Signs, writes the file with the new position and what it signed, then records them in
  // memory and returns the signature. When the write fails (Panic) nothing in memory has
  // changed and no signature leaves. REQUIRES: mu_ held.
  account::SignatureEd25519 signAt(uint64_t height, uint64_t round, uint8_t step,
                                   common::Bytes signBytes);

  std::string filePath_;   // guarded by mu_
  mutable std::mutex mu_;  // held across the guard, the file write and the signature
};

// A new key from the system's cryptographic random source at position (0, 0, 0), without a
// file path.
std::shared_ptr<PrivValidator> GenPrivValidator();

// Reads the file at path and remembers path. Missing position keys leave their fields zero.
// Throws Panic with the read error when the file cannot be read; when it does not parse, or
// its keys are damaged (KeyProblem), prints "Error reading PrivValidator from %v: %v" and
// exits with status 1.
std::shared_ptr<PrivValidator> LoadPrivValidator(const std::string& path);

}  // namespace state
