/*
 * Wraps the library's public-key recovery: checks the sizes, parses the compact signature,
 * recovers the key and serialises it uncompressed. Failures that depend on the signature are
 * reported through err with an empty result, whereas a short hash or a missing context throws.
 */
#include "engine/vm/secp256k1/secp256k1.h"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

namespace vm::secp256k1 {

const common::Error ErrInvalidSignatureLength("Invalid signature length");
const common::Error ErrFailedToRecover("Failed to recover public key");
const common::Error ErrInvalidRecoveredKeyLength(
    "Impossible Error: Invalid recovered public key length");

const secp256k1_context* Context() {
  // The 0.2 library rejects raw flag values that lack its type bits, so use the named flags.
  static const secp256k1_context* ctx =
      secp256k1_context_create(SECP256K1_CONTEXT_VERIFY | SECP256K1_CONTEXT_SIGN);
  if (ctx == nullptr) throw common::Panic("secp256k1: could not create context");
  return ctx;
}

// err is written only on failure, so the caller should pass one that is empty.
common::Bytes RecoverPubkey(common::ByteSpan msg, common::ByteSpan sig, common::Error& err) {
  if (msg.size() < 32) throw common::Panic("secp256k1: message hash shorter than 32 bytes");
  if (sig.size() != 65) {
    err = ErrInvalidSignatureLength;
    return {};
  }
  const secp256k1_context* ctx = Context();
  secp256k1_ecdsa_recoverable_signature rsig;
  secp256k1_pubkey pub;
  // The parser accepts ids 0 to 3 only, and the mask guarantees that: 229 gives 1.
  int recid = sig[64] & 3;
  // Parsing rejects r or s values that overflow the curve order; recovery rejects those that yield
  // no key.
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rsig, sig.data(), recid) ||
      !secp256k1_ecdsa_recover(ctx, &pub, &rsig, msg.data())) {
    err = ErrFailedToRecover;
    return {};
  }
  common::Bytes out(65);
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(ctx, out.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  if (len != 65) {
    err = ErrInvalidRecoveredKeyLength;
    return {};
  }
  return out;
}

}  // namespace vm::secp256k1
