// Recovery of secp256k1 public keys from compact recoverable signatures.
#pragma once

#include "engine/common/bytes.h"
#include "engine/common/error.h"

struct secp256k1_context_struct;

namespace vm::secp256k1 {

extern const common::Error ErrInvalidSignatureLength;     // "Invalid signature length"
extern const common::Error ErrFailedToRecover;            // "Failed to recover public key"
extern const common::Error ErrInvalidRecoveredKeyLength;  // "Impossible Error: ..."

// Recovers the 65-byte uncompressed public key (0x04, X, Y) that signed the 32-byte hash
// `msg`. `sig` is r || s (32 bytes each, big-endian) followed by the recovery byte, of which
// only the two low bits count. Errors: ErrInvalidSignatureLength when sig is not 65 bytes,
// ErrFailedToRecover when the library rejects the signature.
// REQUIRES: msg.size() >= 32 (only the first 32 bytes are used).
common::Bytes RecoverPubkey(common::ByteSpan msg, common::ByteSpan sig, common::Error& err);

// The process-wide library context, created on first use and kept for the process's life.
const secp256k1_context_struct* Context();

}  // namespace vm::secp256k1
