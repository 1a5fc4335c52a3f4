/*
 * Makes key pairs that carry their address, and signs records with them. Both generators go
 * through one helper that derives the public key, the address and the 64-byte private key from a
 * 32-byte seed, so the three fields agree.
 */
#include "engine/account/priv_account.h"

#include <sodium.h>

#include "engine/common/os.h"

namespace account {

namespace {
std::shared_ptr<PrivAccount> fromSeed(const uint8_t* seed) {
  common::Bytes pub = PubKeyBytesFromSeed(seed);
  // Seed then public key, 32 + 32 = 64 bytes. This copy has to be made before pub is moved into
  // the key object below.
  common::Bytes priv(seed, seed + kSeedSize);
  priv.insert(priv.end(), pub.begin(), pub.end());
  auto pa = std::make_shared<PrivAccount>();
  auto pk = std::make_shared<PubKeyEd25519>(std::move(pub));
  pa->Address = pk->Address();
  pa->PubKey = std::move(pk);
  pa->PrivKey = std::make_shared<PrivKeyEd25519>(std::move(priv));
  return pa;
}
}  // namespace

std::shared_ptr<account::Signature> PrivAccount::Sign(std::string_view chainID,
                                                      const Signable& o) const {
  if (!PrivKey) throw common::Panic("PrivAccount has no private key");
  common::Bytes sb = SignBytes(chainID, o);
  return PrivKey->Sign(sb);
}

std::string PrivAccount::String() const { return "PrivAccount{" + common::HexUpper(Address) + "}"; }

std::shared_ptr<PrivAccount> GenPrivAccount() {
  common::Bytes seed = common::CRandBytes(kSeedSize);
  auto pa = fromSeed(seed.data());
  // The account already holds its own copy of the seed, so this one can be wiped.
  sodium_memzero(seed.data(), seed.size());
  return pa;
}

std::shared_ptr<PrivAccount> GenPrivAccountFromKey(const std::array<uint8_t, 64>& privKeyBytes) {
  return fromSeed(privKeyBytes.data());
}

}  // namespace account
