/*
 * Checks the native contracts against keys and signatures made directly with the secp256k1
 * library, and against fixed digests. Signer produces a signature, HashWithRecid searches for a
 * hash that gives the wanted recovery id, and EcrecoverInput lays both out as call input. The
 * tests compare the counter as well as the output, since the amount charged on success and on each
 * kind of failure is part of the behaviour.
 */
#include "engine/vm/native.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include "engine/vm/errors.h"
#include "engine/vm/gas.h"
#include "engine/vm/secp256k1/secp256k1.h"
#include "engine/vm/sha3/sha3.h"
#include "engine/vm/test_util.h"

namespace vm {
namespace {

// One fixed key pair with its own signing context, which lives as long as the object. The constant
// key keeps the runs repeatable.
struct Signer {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
  uint8_t seckey[32];
  common::Bytes pub;  // 65 bytes, uncompressed

  Signer() {
    // The bytes run from 0x11 to 0x30, a non-zero number below the curve order and so a valid
    // secret key.
    for (int i = 0; i < 32; ++i) seckey[i] = static_cast<uint8_t>(0x11 + i);
    secp256k1_pubkey pk;
    EXPECT_EQ(secp256k1_ec_pubkey_create(ctx, &pk, seckey), 1);
    pub.resize(65);
    size_t len = 65;
    secp256k1_ec_pubkey_serialize(ctx, pub.data(), &len, &pk, SECP256K1_EC_UNCOMPRESSED);
  }
  ~Signer() { secp256k1_context_destroy(ctx); }

  // r || s and the recovery id.
  std::pair<common::Bytes, int> Sign(common::ByteSpan hash) {
    secp256k1_ecdsa_recoverable_signature sig;
    // A null nonce function selects the library's deterministic default, so signing a hash again
    // gives the same r, s and recovery id. HashWithRecid depends on that: its callers sign the
    // returned hash a second time.
    EXPECT_EQ(secp256k1_ecdsa_sign_recoverable(ctx, &sig, hash.data(), seckey, nullptr, nullptr),
              1);
    common::Bytes rs(64);
    int recid = -1;
    // The compact form keeps the recovery id apart from the 64 bytes, so each test decides where
    // to put it.
    secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, rs.data(), &recid, &sig);
    return {rs, recid};
  }
  common::Bytes ExpectedOutput() const { return sha3::Sha3(common::ByteSpan(pub).subspan(1)); }
};

// hash (32), v in byte 32 (or 63), r || s (64).
common::Bytes EcrecoverInput(common::ByteSpan hash, common::ByteSpan rs, int vAt32, int vAt63) {
  // Offers both places for v so that a test can fill the wrong one; bytes 33 to 62 stay zero.
  common::Bytes in(128, 0);
  std::copy(hash.begin(), hash.end(), in.begin());
  in[32] = static_cast<uint8_t>(vAt32);
  in[63] = static_cast<uint8_t>(vAt63);
  std::copy(rs.begin(), rs.end(), in.begin() + 64);
  return in;
}

// A hash whose signature has the wanted recovery id.
common::Bytes HashWithRecid(Signer& s, int recid) {
  // Ids 0 and 1 each turn up for about half of the hashes, so the search ends after a few tries.
  // Ids 2 and 3 practically never occur, and asking for one would keep the loop running.
  for (uint64_t i = 0;; ++i) {
    common::Bytes h = sha3::Sha3(testing::Word(i).b);
    if (s.Sign(h).second == recid) return h;
  }
}

TEST(Ecrecover, RecoversTheSignerWithEitherRecoveryId) {
  Signer s;
  for (int recid : {0, 1}) {
    common::Bytes hash = HashWithRecid(s, recid);
    auto [rs, id] = s.Sign(hash);
    // The surplus of 10 shows that exactly kEcrecoverGas is taken.
    uint64_t gas = kEcrecoverGas + 10;
    CallResult r = ecrecoverFunc(EcrecoverInput(hash, rs, 27 + id, 0), gas);
    ASSERT_FALSE(r.Err) << r.Err.Message();
    // The whole digest of X || Y, not its last 20 bytes.
    EXPECT_EQ(r.Output, s.ExpectedOutput());
    EXPECT_EQ(gas, 10u);

    common::Error err;
    common::Bytes sig = rs;
    // RecoverPubkey takes the bare id, without the 27 that the contract's input adds.
    sig.push_back(static_cast<uint8_t>(id));
    EXPECT_EQ(secp256k1::RecoverPubkey(hash, sig, err), s.pub);
    EXPECT_FALSE(err);
    // Only the two low bits of the recovery byte count.
    sig.back() = static_cast<uint8_t>(id | 0xFC);
    EXPECT_EQ(secp256k1::RecoverPubkey(hash, sig, err), s.pub);
  }
}

TEST(Ecrecover, VMustSitInByte32) {
  Signer s;
  // 27 in byte 63 and 0 in byte 32: v = (0 - 27) mod 256 = 229, which acts as recovery id 1.
  common::Bytes hash1 = HashWithRecid(s, 1);
  // Pays for both calls below, which share this counter.
  uint64_t gas = 2 * kEcrecoverGas;
  CallResult r = ecrecoverFunc(EcrecoverInput(hash1, s.Sign(hash1).first, 0, 27), gas);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Output, s.ExpectedOutput());
  // For a signature made with id 0 the same layout recovers some other key, or none.
  common::Bytes hash0 = HashWithRecid(s, 0);
  r = ecrecoverFunc(EcrecoverInput(hash0, s.Sign(hash0).first, 0, 27), gas);
  EXPECT_NE(r.Output, s.ExpectedOutput());
}

TEST(Ecrecover, Failures) {
  Signer s;
  common::Bytes hash = HashWithRecid(s, 0);
  common::Bytes good = EcrecoverInput(hash, s.Sign(hash).first, 27, 0);
  // Lengths below 64 stop at the contract's own check. 64, 127 and 129 pass it and, with v
  // appended, give signatures of 1, 64 and 66 bytes, which RecoverPubkey refuses because it wants
  // 65.
  for (size_t len : {0, 40, 63, 64, 127, 129}) {
    common::Bytes in = good;
    in.resize(len);
    uint64_t gas = kEcrecoverGas + 4;
    CallResult r = ecrecoverFunc(in, gas);
    EXPECT_EQ(r.Err.Message(), "Invalid signature length") << len;
    // The charge is kept although the call failed.
    EXPECT_EQ(gas, 4u);
  }
  common::Bytes zeroR = good;
  // Zero is outside the valid range of r, so the length check passes and the failure comes from
  // the library.
  std::fill(zeroR.begin() + 64, zeroR.begin() + 96, 0);
  uint64_t gas = kEcrecoverGas;
  EXPECT_EQ(ecrecoverFunc(zeroR, gas).Err.Message(), "Failed to recover public key");
  // The charge is a test of at least: one unit short fails and charges nothing.
  gas = kEcrecoverGas - 1;
  CallResult r = ecrecoverFunc(good, gas);
  EXPECT_EQ(r.Err, ErrInsufficientGas);
  EXPECT_EQ(gas, kEcrecoverGas - 1);
  common::Error err;
  // r || s without the recovery byte is one byte short.
  secp256k1::RecoverPubkey(hash, common::Bytes(64), err);
  EXPECT_EQ(err.Message(), "Invalid signature length");
}

TEST(NativeContracts, DigestsAndGas) {
  // An empty input costs exactly 1, so this call empties the counter and the next one cannot pay.
  uint64_t gas = 1;
  CallResult r = sha256Func({}, gas);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(common::HexLower(r.Output),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(gas, 0u);
  r = sha256Func({}, gas);
  EXPECT_EQ(r.Err.Message(), "Insuffient gas");
  EXPECT_EQ(gas, 0u);

  gas = 10;
  r = ripemd160Func({}, gas);
  ASSERT_EQ(r.Output.size(), 32u);
  // The 24 zero digits are the 12 padding bytes in front of the digest.
  EXPECT_EQ(common::HexLower(r.Output),
            std::string(24, '0') + "9c1185a5c5e9fc54612808977ee8f548b2258d31");
  EXPECT_EQ(gas, 9u);

  // 33 bytes cost 3 and 32 bytes cost 2, which takes the counter from 10 to 7 and then to 5.
  common::Bytes in33(33, 7), in32(32, 7);
  gas = 10;
  r = identityFunc(in33, gas);
  EXPECT_EQ(r.Output, in33);
  EXPECT_EQ(gas, 7u);
  r = identityFunc(in32, gas);
  EXPECT_EQ(gas, 5u);
  gas = 2;
  EXPECT_EQ(identityFunc(in33, gas).Err, ErrInsufficientGas);  // at least, not strict
  EXPECT_EQ(gas, 2u);
  gas = 3;
  EXPECT_FALSE(identityFunc(in33, gas).Err);
  EXPECT_EQ(gas, 0u);
}

TEST(NativeContracts, Registry) {
  EXPECT_EQ(NativeContracts().size(), 4u);
  EXPECT_EQ(LookupNativeContract(testing::Word(1)), &ecrecoverFunc);
  EXPECT_EQ(LookupNativeContract(testing::Word(2)), &sha256Func);
  EXPECT_EQ(LookupNativeContract(testing::Word(3)), &ripemd160Func);
  EXPECT_EQ(LookupNativeContract(testing::Word(4)), &identityFunc);
  // 5 and 0 lie just outside the registered range. One256 must miss too, so it has to differ from
  // the word Uint64ToWord256(1), which is a key.
  EXPECT_EQ(LookupNativeContract(testing::Word(5)), nullptr);
  EXPECT_EQ(LookupNativeContract(common::Uint64ToWord256(0)), nullptr);
  EXPECT_EQ(LookupNativeContract(common::One256), nullptr);
}

}  // namespace
}  // namespace vm
