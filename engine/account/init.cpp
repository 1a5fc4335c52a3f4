/*
 * Readies the key types for use: libsodium is initialised first, then each of the three interfaces
 * is registered with its Ed25519 kind.
 */
#include "engine/account/init.h"

#include <sodium.h>

#include <mutex>

#include "engine/account/keys.h"
#include "engine/binary/register.h"

namespace account {

void Init() {
  static std::once_flag once;
  // A throw inside the lambda leaves the flag unset, so the next Init runs it again from the top.
  std::call_once(once, [] {
    if (sodium_init() < 0) throw common::Panic("sodium_init failed");
    binary::RegisterInterface<PrivKey>(binary::ConcreteType<PrivKeyEd25519>(kTypeByteEd25519));
    binary::RegisterInterface<PubKey>(binary::ConcreteType<PubKeyEd25519>(kTypeByteEd25519));
    binary::RegisterInterface<Signature>(binary::ConcreteType<SignatureEd25519>(kTypeByteEd25519));
  });
}

}  // namespace account
