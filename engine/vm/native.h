// Contracts built into the machine at the addresses 1 to 4: public-key recovery, SHA-256,
// RIPEMD-160 and identity. Each is paid from a counter of its own that CALL hands it.
#pragma once

#include <cstdint>
#include <map>

#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/common/word256.h"

namespace vm {

struct CallResult {
  common::Bytes Output;
  common::Error Err;
};

// Charges its cost when gas >= cost (charging nothing and failing with ErrInsufficientGas
// otherwise), then computes its output from input.
using NativeContract = CallResult (*)(common::ByteSpan input, uint64_t& gas);

// Cost kEcrecoverGas (one recovery). Input: hash (32 bytes), v + 27 in byte 32, r || s in bytes 64
// to 127. Output: the Keccak-256 digest of the recovered key's X || Y.
CallResult ecrecoverFunc(common::ByteSpan input, uint64_t& gas);
// Cost (len + 31) / 32 + 1 each.
CallResult sha256Func(common::ByteSpan input, uint64_t& gas);
CallResult ripemd160Func(common::ByteSpan input, uint64_t& gas);
CallResult identityFunc(common::ByteSpan input, uint64_t& gas);

// The registry, keyed by the words 1 to 4.
const std::map<common::Word256, NativeContract>& NativeContracts();
// The contract at addr, or null.
NativeContract LookupNativeContract(const common::Word256& addr);

}  // namespace vm
