// Signing keys and signatures.
//
// Ed25519 is the only scheme. It sits behind three polymorphic roles (PrivKey, PubKey,
// Signature) so that every key and signature travels with a one-byte kind (0x01) in the codec.
// Each concrete kind is a plain byte string; values are immutable once made and may be shared
// between threads.
//
// Verification is libsodium's, which is stricter than RFC 8032: it refuses public keys and
// signature points of small order, non-canonical encodings and an S not below the group order.
// Every node must accept exactly the same signatures, so this one verifier is the rule of the
// network; a more lenient one on some node would let it accept transactions or votes the
// others refuse.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/common/bytes.h"
#include "engine/common/error.h"

namespace account {

// The codec kind of every Ed25519 key and signature. It is also part of each address
// (see PubKeyEd25519::Address), so it can never change.
inline constexpr uint8_t kTypeByteEd25519 = 0x01;

inline constexpr size_t kPubKeySize = 32;
inline constexpr size_t kPrivKeySize = 64;  // seed followed by the public key
inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kSignatureSize = 64;

class Signature {
 public:
  using InterfaceType = Signature;
  static constexpr std::string_view kInterfaceName = "account.Signature";
  virtual ~Signature() = default;
  virtual bool IsNil() const = 0;
  virtual std::string String() const = 0;
};

class PubKey {
 public:
  using InterfaceType = PubKey;
  static constexpr std::string_view kInterfaceName = "account.PubKey";
  virtual ~PubKey() = default;

  // The 20-byte account address of the key.
  virtual common::Bytes Address() const = 0;
  virtual bool IsNil() const = 0;
  // True when sig is a valid signature of msg under this key. An absent signature or one of
  // a kind this key does not use is simply not valid.
  virtual bool VerifyBytes(common::ByteSpan msg, const account::Signature* sig) const = 0;
  bool VerifyBytes(common::ByteSpan msg, const std::shared_ptr<account::Signature>& sig) const {
    return VerifyBytes(msg, sig.get());
  }
  virtual std::string String() const = 0;
};

class PrivKey {
 public:
  using InterfaceType = PrivKey;
  static constexpr std::string_view kInterfaceName = "account.PrivKey";
  virtual ~PrivKey() = default;

  virtual std::shared_ptr<account::PubKey> PubKey() const = 0;
  virtual std::shared_ptr<account::Signature> Sign(common::ByteSpan msg) const = 0;
  virtual std::string String() const = 0;
};

struct SignatureEd25519 final : public Signature {
  static constexpr bool kIsByteString = true;
  static constexpr std::string_view kTypeName = "account.SignatureEd25519";
  common::Bytes bytes;

  SignatureEd25519() = default;
  explicit SignatureEd25519(common::Bytes b) : bytes(std::move(b)) {}

  bool IsNil() const override { return false; }
  // True only for the empty signature (a 64-byte all-zero signature is not zero).
  bool IsZero() const { return bytes.empty(); }
  // The first 6 bytes in upper-case hex, zero bytes filling a shorter signature.
  std::string String() const override;
};

struct PubKeyEd25519 final : public PubKey {
  static constexpr bool kIsByteString = true;
  static constexpr std::string_view kTypeName = "account.PubKeyEd25519";
  common::Bytes bytes;

  PubKeyEd25519() = default;
  explicit PubKeyEd25519(common::Bytes b) : bytes(std::move(b)) {}

  // RIPEMD-160 of the key's codec form: 0x01, uvarint(length), the key bytes.
  common::Bytes Address() const override;
  bool IsNil() const override { return false; }
  using PubKey::VerifyBytes;
  // The key and the signature are zero-padded or truncated to 32 and 64 bytes first.
  bool VerifyBytes(common::ByteSpan msg, const account::Signature* sig) const override;
  // "Invalid PubKeyEd25519 key size" unless the key is exactly 32 bytes.
  common::Error ValidateBasic() const;
  // "PubKeyEd25519{%X}" with every byte.
  std::string String() const override;
};

struct PrivKeyEd25519 final : public PrivKey {
  static constexpr bool kIsByteString = true;
  static constexpr std::string_view kTypeName = "account.PrivKeyEd25519";
  common::Bytes bytes;

  PrivKeyEd25519() = default;
  explicit PrivKeyEd25519(common::Bytes b) : bytes(std::move(b)) {}

  // Derived from the seed (the first 32 bytes, zero-padded when shorter); the stored second
  // half is never consulted.
  std::shared_ptr<account::PubKey> PubKey() const override;
  PubKeyEd25519 PubKeyEd() const;
  // Signs with the seed and the public key derived from it, so a key whose stored second
  // half is wrong still makes signatures that verify under PubKey().
  std::shared_ptr<account::Signature> Sign(common::ByteSpan msg) const override;
  SignatureEd25519 SignEd25519(common::ByteSpan msg) const;
  // "PrivKeyEd25519{*****}": key bytes are never shown.
  std::string String() const override;
};

// The public key of a 32-byte seed. REQUIRES: seed holds kSeedSize bytes.
common::Bytes PubKeyBytesFromSeed(const uint8_t* seed);

}  // namespace account
