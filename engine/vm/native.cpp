/*
 * Runs the four built-in contracts. Each takes its whole charge from the caller's counter before
 * it looks at the input, so a refused charge leaves the counter as it was, while any later failure
 * keeps the charge. Failures that depend on the input or the gas come back in CallResult with
 * empty output; a failing digest library throws instead. Callers find a contract through one map
 * from address word to function pointer.
 */
#include "engine/vm/native.h"

#include <openssl/evp.h>

#include "engine/vm/errors.h"
#include "engine/vm/gas.h"
#include "engine/vm/secp256k1/secp256k1.h"
#include "engine/vm/sha3/sha3.h"

namespace vm {
namespace {

// Compares before subtracting because gas is unsigned: 2 - 3 would wrap to a huge counter.
bool Charge(uint64_t& gas, uint64_t cost) {
  if (gas < cost) return false;
  gas -= cost;
  return true;
}

// Length in 32-byte words, rounded up, plus one: 0 bytes cost 1, 32 cost 2 and 33 cost 3.
uint64_t WordCost(common::ByteSpan input) { return (input.size() + 31) / 32 + 1; }

// Feeding a digest in memory cannot fail; if it does, the machine cannot go on.
void Digest(const EVP_MD* md, common::ByteSpan input, uint8_t* out, unsigned int* len) {
  if (EVP_Digest(input.data(), input.size(), out, len, md, nullptr) != 1) {
    throw common::Panic("vm: digest failed");
  }
}

}  // namespace

CallResult ecrecoverFunc(common::ByteSpan input, uint64_t& gas) {
  if (!Charge(gas, kEcrecoverGas)) return {{}, ErrInsufficientGas};
  // Guards the reads of bytes 0 to 32 below. The signature's exact length is left to
  // RecoverPubkey, so an input of 64 bytes passes here and fails there with the same error.
  if (input.size() < 64) return {{}, secp256k1::ErrInvalidSignatureLength};
  common::ByteSpan hash = input.first(32);
  // 27 becomes 0 and 28 becomes 1; smaller values wrap modulo 256. Bytes 33 to 63 are not read.
  uint8_t v = static_cast<uint8_t>(input[32] - 27);
  // The signature gets a buffer of its own: appending v behind the input would write into
  // the caller's memory.
  common::Bytes sig(input.begin() + 64, input.end());
  sig.push_back(v);
  common::Error err;
  common::Bytes pub = secp256k1::RecoverPubkey(hash, sig, err);
  if (err) return {{}, err};
  auto digest = sha3::Sha3Array(common::ByteSpan(pub).subspan(1));
  return {common::Bytes(digest.begin(), digest.end()), {}};
}

CallResult sha256Func(common::ByteSpan input, uint64_t& gas) {
  if (!Charge(gas, WordCost(input))) return {{}, ErrInsufficientGas};
  common::Bytes out(32);
  unsigned int len = 0;
  Digest(EVP_sha256(), input, out.data(), &len);
  return {std::move(out), {}};
}

CallResult ripemd160Func(common::ByteSpan input, uint64_t& gas) {
  if (!Charge(gas, WordCost(input))) return {{}, ErrInsufficientGas};
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Digest(EVP_ripemd160(), input, md, &len);
  if (len != 20) throw common::Panic("vm: unexpected RIPEMD-160 length");
  common::Bytes out(32);
  // Right-aligns the 20-byte digest in a 32-byte word, leaving 12 leading zero bytes.
  std::copy(md, md + 20, out.begin() + 12);
  return {std::move(out), {}};
}

CallResult identityFunc(common::ByteSpan input, uint64_t& gas) {
  if (!Charge(gas, WordCost(input))) return {{}, ErrInsufficientGas};
  return {common::Bytes(input.begin(), input.end()), {}};
}

const std::map<common::Word256, NativeContract>& NativeContracts() {
  static const std::map<common::Word256, NativeContract> registry = {
      {common::Uint64ToWord256(1), &ecrecoverFunc},
      {common::Uint64ToWord256(2), &sha256Func},
      {common::Uint64ToWord256(3), &ripemd160Func},
      {common::Uint64ToWord256(4), &identityFunc},
  };
  return registry;
}

NativeContract LookupNativeContract(const common::Word256& addr) {
  const auto& reg = NativeContracts();
  auto it = reg.find(addr);
  return it == reg.end() ? nullptr : it->second;
}

}  // namespace vm
