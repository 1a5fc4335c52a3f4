// The genesis document, which fixes what a chain starts from, and the first ledger state
// built from it. Every node builds the same state, and so the same genesis hash, from the
// same document.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine/account/keys.h"
#include "engine/binary/field.h"
#include "engine/common/bytes.h"
#include "engine/common/time.h"
#include "engine/db/db.h"

namespace state {

class State;

// An initial balance, and an output of a validator's bond when it is released.
struct GenesisAccount {
  common::Bytes Address;
  uint64_t Amount = 0;

  static constexpr std::string_view kTypeName = "state.GenesisAccount";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("address", &GenesisAccount::Address),
                           binary::Field("amount", &GenesisAccount::Amount));
  }
};

struct GenesisValidator {
  account::PubKeyEd25519 PubKey;
  uint64_t Amount = 0;  // voting power and first bonded amount
  std::vector<GenesisAccount> UnbondTo;

  static constexpr std::string_view kTypeName = "state.GenesisValidator";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("pub_key", &GenesisValidator::PubKey),
                           binary::Field("amount", &GenesisValidator::Amount),
                           binary::Field("unbond_to", &GenesisValidator::UnbondTo));
  }
};

struct GenesisDoc {
  common::Time GenesisTime;  // the zero time when the document gives none
  std::string ChainID;
  std::vector<GenesisAccount> Accounts;
  std::vector<GenesisValidator> Validators;

  static constexpr std::string_view kTypeName = "state.GenesisDoc";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("genesis_time", &GenesisDoc::GenesisTime),
                           binary::Field("chain_id", &GenesisDoc::ChainID),
                           binary::Field("accounts", &GenesisDoc::Accounts),
                           binary::Field("validators", &GenesisDoc::Validators));
  }
};

// The time a document without "genesis_time" starts at: 1970-01-01 00:00:00 UTC. It is the
// first block's LastBlockTime, which contracts read, so it must not depend on the node.
common::Time DefaultGenesisTime();

// Parses a document. Missing keys leave their fields zero; unknown keys are ignored; numbers
// are read exactly. Throws Panic "Couldn't read GenesisDoc: %v" when the text does not
// parse or a value has the wrong kind (the JSON value null included).
std::shared_ptr<GenesisDoc> GenesisDocFromJSON(common::ByteSpan jsonBytes);

// Builds the genesis state over db; the state record itself is not written (the caller
// saves the state). A zero GenesisTime is replaced by DefaultGenesisTime() in doc too.
// Before anything is written, exits with status 1 (printing the reason) when the document
// has no validators ("The genesis file has no validators"), an account or unbond_to address
// that is not 20 bytes, a validator pub_key that is not 32 bytes, two validators with one
// key, or amounts that could overflow a balance: the account amounts plus every unbond_to
// amount, and the validators' amounts, must each sum to at most 2^64 - 1.
std::shared_ptr<State> MakeGenesisState(const db::DBPtr& db, GenesisDoc& doc);

// Reads and parses the file at path, then MakeGenesisState. Throws Panic "Couldn't read
// GenesisDoc file: %v" when the file cannot be read.
std::shared_ptr<State> MakeGenesisStateFromFile(const db::DBPtr& db, const std::string& path);

}  // namespace state
