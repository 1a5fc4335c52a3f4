// Ledger transactions: seven kinds behind the Tx interface, the inputs and outputs through
// which coins move, their canonical sign bytes and the transaction id.
//
// Sign bytes are an agreement format: every signature on a transaction covers them, block
// data hashes are taken over them, and clients get ids derived from them, so every node must
// produce them byte for byte alike. Each kind writes a compact JSON text, keys in ascending
// order, beginning with the chain id; signatures and public keys are never part of it.
//
// Transactions are plain values, shared between threads only once complete. A decoded
// transaction never holds an absent input or output: both codec readers refuse one (AfterDecode),
// because the sign-bytes writers, the id and the block data hash read every member before any
// check could run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/account/keys.h"
#include "engine/account/priv_account.h"
#include "engine/account/signable.h"
#include "engine/binary/field.h"
#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/common/io.h"
#include "engine/types/vote.h"

namespace types {

class AccountGetter;  // tx_builders.h

// Codec type bytes of the Tx interface.
inline constexpr uint8_t TxTypeSend = 0x01;
inline constexpr uint8_t TxTypeCall = 0x02;
inline constexpr uint8_t TxTypeName = 0x03;
inline constexpr uint8_t TxTypeBond = 0x11;
inline constexpr uint8_t TxTypeUnbond = 0x12;
inline constexpr uint8_t TxTypeRebond = 0x13;
inline constexpr uint8_t TxTypeDupeout = 0x14;

// Reported by transaction checks and execution.
extern const common::Error ErrTxInvalidAddress;     // "Error invalid address"
extern const common::Error ErrTxDuplicateAddress;   // "Error duplicate address"
extern const common::Error ErrTxInvalidAmount;      // "Error invalid amount"
extern const common::Error ErrTxInsufficientFunds;  // "Error insufficient funds"
extern const common::Error ErrTxUnknownPubKey;      // "Error unknown pubkey"
extern const common::Error ErrTxInvalidPubKey;      // "Error invalid pubkey"
extern const common::Error ErrTxInvalidSignature;   // "Error invalid signature"
extern const common::Error ErrTxInvalidString;      // "Error invalid string"
extern const common::Error ErrIncorrectOwner;       // "Error incorrect owner"
// Decoding refuses a transaction with an absent input or output.
extern const common::Error ErrTxAbsentInput;   // "Error absent input"
extern const common::Error ErrTxAbsentOutput;  // "Error absent output"

// "Error invalid sequence. Got %d, expected %d". Converts to a common::Error carrying that
// text, so it can be returned wherever an error is.
struct ErrTxInvalidSequence {
  uint64_t Got = 0;
  uint64_t Expected = 0;
  std::string Error() const;
  operator common::Error() const { return common::Error(Error()); }  // NOLINT: by design
};

// Coins taken from one account.
struct TxInput {
  common::Bytes Address;  // 20 bytes
  uint64_t Amount = 0;
  uint64_t Sequence = 0;  // the paying account's sequence + 1
  std::shared_ptr<account::Signature> Signature;
  std::shared_ptr<account::PubKey> PubKey;  // may be absent

  static constexpr std::string_view kTypeName = "types.TxInput";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("address", &TxInput::Address),
                           binary::Field("amount", &TxInput::Amount),
                           binary::Field("sequence", &TxInput::Sequence, binary::kVarint),
                           binary::Field("signature", &TxInput::Signature),
                           binary::Field("pub_key", &TxInput::PubKey));
  }

  // ErrTxInvalidAddress unless the address is 20 bytes; then ErrTxInvalidAmount for 0.
  common::Error ValidateBasic() const;
  // {"address":"%X","amount":%v,"sequence":%v}
  void WriteSignBytes(common::Writer& w, int64_t& n, common::Error& err) const;
  void AppendSignBytes(std::string& out) const;
  // "TxInput{%X,%v,%v,%v,%v}": address, amount, sequence, signature, public key.
  std::string String() const;
};

// Coins given to one account.
struct TxOutput {
  common::Bytes Address;
  uint64_t Amount = 0;

  static constexpr std::string_view kTypeName = "types.TxOutput";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("address", &TxOutput::Address),
                           binary::Field("amount", &TxOutput::Amount));
  }

  // ErrTxInvalidAddress unless the address is 20 bytes; then ErrTxInvalidAmount for 0.
  common::Error ValidateBasic() const;
  // {"address":"%X","amount":%v}
  void WriteSignBytes(common::Writer& w, int64_t& n, common::Error& err) const;
  void AppendSignBytes(std::string& out) const;
  // "TxOutput{%X,%v}"
  std::string String() const;
};

class Tx : public account::Signable {
 public:
  using InterfaceType = Tx;
  static constexpr std::string_view kInterfaceName = "types.Tx";
  virtual std::string String() const = 0;
};

using TxInputs = std::vector<std::shared_ptr<TxInput>>;
using TxOutputs = std::vector<std::shared_ptr<TxOutput>>;

// Moves coins from the inputs to the outputs; what the inputs give beyond the outputs is the
// fee.
struct SendTx final : public Tx {
  TxInputs Inputs;
  TxOutputs Outputs;

  static constexpr std::string_view kTypeName = "types.SendTx";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("inputs", &SendTx::Inputs),
                           binary::Field("outputs", &SendTx::Outputs));
  }
  common::Error AfterDecode() const;

  void WriteSignBytes(std::string_view chainID, common::Writer& w, int64_t& n,
                      common::Error& err) const override;
  // "SendTx{%v -> %v}"
  std::string String() const override;

  // Builders (tx_builders.cpp). A new input has the key's address, an empty (not absent)
  // signature and the key. REQUIRES: pubKey is not null.
  //
  // Looks the key's account up and adds an input with its sequence + 1; "Invalid address %X
  // from pubkey %X" (nothing added) when the account is unknown.
  common::Error AddInput(AccountGetter& st, std::shared_ptr<account::PubKey> pubKey,
                         uint64_t amount);
  common::Error AddInputWithNonce(std::shared_ptr<account::PubKey> pubKey, uint64_t amount,
                                  uint64_t nonce);
  common::Error AddOutput(common::Bytes address, uint64_t amount);
  // Sets input i's key and its signature over this transaction's sign bytes. "Index %v is
  // greater than number of inputs (%v)" (nothing changed) unless 0 <= i < inputs.
  common::Error SignInput(std::string_view chainID, int64_t i,
                          const account::PrivAccount& privAccount);
};

// Calls a contract, or creates one when Address is empty.
struct CallTx final : public Tx {
  std::shared_ptr<TxInput> Input;
  common::Bytes Address;
  uint64_t GasLimit = 0;
  uint64_t Fee = 0;
  common::Bytes Data;  // call data, or the creation code

  static constexpr std::string_view kTypeName = "types.CallTx";
  static constexpr auto Fields() {
    return std::make_tuple(
        binary::Field("input", &CallTx::Input), binary::Field("address", &CallTx::Address),
        binary::Field("gas_limit", &CallTx::GasLimit), binary::Field("fee", &CallTx::Fee),
        binary::Field("data", &CallTx::Data));
  }
  common::Error AfterDecode() const;

  void WriteSignBytes(std::string_view chainID, common::Writer& w, int64_t& n,
                      common::Error& err) const override;
  // "CallTx{%v -> %x: %x}": input, address and data in lower-case hex.
  std::string String() const override;

  // Sets the input's key and its signature (tx_builders.cpp). REQUIRES: Input is set.
  void Sign(std::string_view chainID, const account::PrivAccount& privAccount);
};

// Registers, updates or deletes a name-registry entry.
struct NameTx final : public Tx {
  std::shared_ptr<TxInput> Input;
  std::string Name;
  std::string Data;
  uint64_t Fee = 0;

  static constexpr std::string_view kTypeName = "types.NameTx";
  static constexpr auto Fields() {
    return std::make_tuple(
        binary::Field("input", &NameTx::Input), binary::Field("name", &NameTx::Name),
        binary::Field("data", &NameTx::Data), binary::Field("fee", &NameTx::Fee));
  }
  common::Error AfterDecode() const;

  void WriteSignBytes(std::string_view chainID, common::Writer& w, int64_t& n,
                      common::Error& err) const override;
  // "NameTx{%v -> %s: %s}"
  std::string String() const override;

  // In order: empty name, name longer than MaxNameLength, data longer than MaxDataLength, a
  // name character outside [a-zA-Z0-9._/], a data character outside the JSON-like set.
  common::Error ValidateStrings() const;
  // 32 (the name at a flat MaxNameLength) plus the byte length of Data.
  uint64_t BaseEntryCost() const;

  // Sets the input's key and its signature (tx_builders.cpp). REQUIRES: Input is set.
  void Sign(std::string_view chainID, const account::PrivAccount& privAccount);
};

// Bonds a validator key with coins from the inputs, paid back to UnbondTo on release.
struct BondTx final : public Tx {
  account::PubKeyEd25519 PubKey;
  account::SignatureEd25519 Signature;  // the bonded key's signature over the sign bytes
  TxInputs Inputs;
  TxOutputs UnbondTo;

  static constexpr std::string_view kTypeName = "types.BondTx";
  static constexpr auto Fields() {
    return std::make_tuple(
        binary::Field("pub_key", &BondTx::PubKey), binary::Field("signature", &BondTx::Signature),
        binary::Field("inputs", &BondTx::Inputs), binary::Field("unbond_to", &BondTx::UnbondTo));
  }
  common::Error AfterDecode() const;

  void WriteSignBytes(std::string_view chainID, common::Writer& w, int64_t& n,
                      common::Error& err) const override;
  // "BondTx{%v: %v -> %v}"
  std::string String() const override;

  // Builders as on SendTx; outputs go to UnbondTo.
  common::Error AddInput(AccountGetter& st, std::shared_ptr<account::PubKey> pubKey,
                         uint64_t amount);
  common::Error AddInputWithNonce(std::shared_ptr<account::PubKey> pubKey, uint64_t amount,
                                  uint64_t nonce);
  common::Error AddOutput(common::Bytes address, uint64_t amount);
  common::Error SignInput(std::string_view chainID, int64_t i,
                          const account::PrivAccount& privAccount);
  // Stores the signature over the sign bytes in Signature; "Bond signer must be ED25519"
  // (nothing changed) when the key makes another kind. PubKey is not touched.
  common::Error SignBond(std::string_view chainID, const account::PrivAccount& privAccount);
};

struct UnbondTx final : public Tx {
  common::Bytes Address;  // the validator
  uint64_t Height = 0;
  account::SignatureEd25519 Signature;

  static constexpr std::string_view kTypeName = "types.UnbondTx";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("address", &UnbondTx::Address),
                           binary::Field("height", &UnbondTx::Height, binary::kVarint),
                           binary::Field("signature", &UnbondTx::Signature));
  }

  void WriteSignBytes(std::string_view chainID, common::Writer& w, int64_t& n,
                      common::Error& err) const override;
  // "UnbondTx{%X,%v,%v}"
  std::string String() const override;
};

struct RebondTx final : public Tx {
  common::Bytes Address;  // the validator
  uint64_t Height = 0;
  account::SignatureEd25519 Signature;

  static constexpr std::string_view kTypeName = "types.RebondTx";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("address", &RebondTx::Address),
                           binary::Field("height", &RebondTx::Height, binary::kVarint),
                           binary::Field("signature", &RebondTx::Signature));
  }

  void WriteSignBytes(std::string_view chainID, common::Writer& w, int64_t& n,
                      common::Error& err) const override;
  // "RebondTx{%X,%v,%v}"
  std::string String() const override;
};

// Evidence that a validator signed two conflicting votes. It has no signature of its own and
// no sign bytes.
struct DupeoutTx final : public Tx {
  common::Bytes Address;
  Vote VoteA;
  Vote VoteB;

  static constexpr std::string_view kTypeName = "types.DupeoutTx";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("address", &DupeoutTx::Address),
                           binary::Field("vote_a", &DupeoutTx::VoteA),
                           binary::Field("vote_b", &DupeoutTx::VoteB));
  }

  // Throws Panic "DupeoutTx has no sign bytes". Ids and block data hashes use
  // TxIdentityBytes instead.
  void WriteSignBytes(std::string_view chainID, common::Writer& w, int64_t& n,
                      common::Error& err) const override;
  // "DupeoutTx{%X,%v,%v}", each vote as the plain list of its field values in braces.
  std::string String() const override;
};

// The bytes that identify tx on chainID: its sign bytes, or, for a DupeoutTx (which has
// none), its binary codec form with the type byte 0x14 first. Block data hashes take
// SHA-256 of uvarint(length) ‖ these bytes; the id takes RIPEMD-160 of the same.
// REQUIRES: the Tx interface is registered (types::Init). Throws Panic for a transaction with
// an absent input or output, which only local code can build (decoding refuses them).
common::Bytes TxIdentityBytes(std::string_view chainID, const Tx& tx);

// The 20-byte id: RIPEMD-160(uvarint(length) ‖ TxIdentityBytes). Signatures and public keys
// do not affect it.
common::Bytes TxId(std::string_view chainID, const Tx& tx);

}  // namespace types
