#include "engine/account/keys.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "engine/binary/hash.h"
#include "engine/binary/primitives.h"

namespace account {

namespace {

// libsodium wants sodium_init before first use; a function-local static makes that once and
// thread-safe without a lock on every call.
void ensureSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw common::Panic("sodium_init failed");
}

// Copies src into a fixed-size buffer, zero-padding or truncating it.
void copyPadded(common::ByteSpan src, uint8_t* dst, size_t size) {
  std::memset(dst, 0, size);
  if (!src.empty()) std::memcpy(dst, src.data(), std::min(src.size(), size));
}

// Builds the 64-byte signing key seed ‖ pk from the first 32 bytes of priv.
void secretKeyFromPriv(common::ByteSpan priv, uint8_t sk[crypto_sign_SECRETKEYBYTES]) {
  ensureSodium();
  uint8_t seed[kSeedSize];
  copyPadded(priv, seed, kSeedSize);
  uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed);
  sodium_memzero(seed, sizeof seed);
}

}  // namespace

std::string SignatureEd25519::String() const { return common::Fingerprint(bytes); }

common::Bytes PubKeyEd25519::Address() const {
  // Written by hand rather than through the registry so that an address never depends on
  // registration having run: the bytes are the key's codec form all the same.
  binary::DigestWriter w(binary::DigestWriter::kRipemd160);
  int64_t n = 0;
  common::Error err;
  binary::WriteByte(kTypeByteEd25519, w, n, err);
  binary::WriteByteSlice(bytes, w, n, err);
  if (err) throw common::Panic(err.Message());
  return w.Sum();
}

bool PubKeyEd25519::VerifyBytes(common::ByteSpan msg, const account::Signature* sig) const {
  const auto* ed = dynamic_cast<const SignatureEd25519*>(sig);
  if (ed == nullptr) return false;
  ensureSodium();
  uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  uint8_t s[crypto_sign_BYTES];
  copyPadded(bytes, pk, sizeof pk);
  copyPadded(ed->bytes, s, sizeof s);
  return crypto_sign_verify_detached(s, msg.data(), msg.size(), pk) == 0;
}

common::Error PubKeyEd25519::ValidateBasic() const {
  if (bytes.size() != kPubKeySize) return common::Error("Invalid PubKeyEd25519 key size");
  return common::Error();
}

std::string PubKeyEd25519::String() const {
  return "PubKeyEd25519{" + common::HexUpper(bytes) + "}";
}

common::Bytes PubKeyBytesFromSeed(const uint8_t* seed) {
  ensureSodium();
  uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  uint8_t sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed);
  sodium_memzero(sk, sizeof sk);
  return common::Bytes(pk, pk + sizeof pk);
}

PubKeyEd25519 PrivKeyEd25519::PubKeyEd() const {
  uint8_t seed[kSeedSize];
  copyPadded(bytes, seed, kSeedSize);
  PubKeyEd25519 pub(PubKeyBytesFromSeed(seed));
  sodium_memzero(seed, sizeof seed);
  return pub;
}

std::shared_ptr<account::PubKey> PrivKeyEd25519::PubKey() const {
  return std::make_shared<PubKeyEd25519>(PubKeyEd());
}

SignatureEd25519 PrivKeyEd25519::SignEd25519(common::ByteSpan msg) const {
  uint8_t sk[crypto_sign_SECRETKEYBYTES];
  secretKeyFromPriv(bytes, sk);
  common::Bytes sig(crypto_sign_BYTES);
  crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return SignatureEd25519(std::move(sig));
}

std::shared_ptr<account::Signature> PrivKeyEd25519::Sign(common::ByteSpan msg) const {
  return std::make_shared<SignatureEd25519>(SignEd25519(msg));
}

std::string PrivKeyEd25519::String() const { return "PrivKeyEd25519{*****}"; }

}  // namespace account
