// A generated key pair with its address.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/account/keys.h"
#include "engine/account/signable.h"
#include "engine/binary/field.h"

namespace account {

struct PrivAccount {
  common::Bytes Address;
  std::shared_ptr<account::PubKey> PubKey;
  std::shared_ptr<account::PrivKey> PrivKey;

  static constexpr std::string_view kTypeName = "account.PrivAccount";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("address", &PrivAccount::Address),
                           binary::Field("pub_key", &PrivAccount::PubKey),
                           binary::Field("priv_key", &PrivAccount::PrivKey));
  }

  // The private key's signature over SignBytes(chainID, o). REQUIRES: PrivKey is set (throws
  // Panic otherwise).
  std::shared_ptr<account::Signature> Sign(std::string_view chainID, const Signable& o) const;
  // "PrivAccount{%X}" with the address.
  std::string String() const;
};

// A new key pair from 32 bytes of the system's cryptographic random source.
std::shared_ptr<PrivAccount> GenPrivAccount();

// The key pair of the seed in the first 32 bytes; the last 32 are replaced by the public key
// derived from it, whatever the caller put there.
std::shared_ptr<PrivAccount> GenPrivAccountFromKey(const std::array<uint8_t, 64>& privKeyBytes);

}  // namespace account
