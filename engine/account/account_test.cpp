/*
 * Checks Ed25519 keys and signatures, account records and sign bytes against exact expected bytes,
 * because these forms are signed, hashed or stored. H and Concat turn hex constants into raw
 * bytes, PrivFromSeed joins them into private keys, and the published RFC pairs anchor derivation
 * and signing. Later tests reuse the same pairs, so a wrong constant breaks several of them at
 * once. Tests that generate fresh keys compare related values instead, since their bytes differ
 * from run to run.
 */
#include "engine/account/account.h"

#include <gtest/gtest.h>

#include "engine/account/init.h"
#include "engine/account/keys.h"
#include "engine/account/priv_account.h"
#include "engine/account/signable.h"
#include "engine/binary/binary.h"

namespace account {
namespace {

using common::Bytes;

// A bad hex string marks the test as failed but does not stop it, so later checks may run on
// whatever was decoded.
Bytes H(std::string_view hex) {
  common::Error err;
  Bytes b = common::HexDecode(hex, err);
  EXPECT_FALSE(err) << hex;
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// RFC 8032, section 7.1, test 1 (empty message) and test 2 (one byte 0x72).
constexpr std::string_view kSeed1 =
    "9D61B19DEFFD5A60BA844AF492EC2CC44449C5697B326919703BAC031CAE7F60";
constexpr std::string_view kPub1 =
    "D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A";
constexpr std::string_view kSig1 =
    "E5564300C360AC729086E2CC806E828A84877F1EB8E5D974D873E065224901555FB8821590A33BACC61E39701CF9B4"
    "6BD25BF5F0595BBE24655141438E7A100B";
constexpr std::string_view kSeed2 =
    "4CCD089B28FF96DA9DB6C346EC114E0F5B8A319F35ABA624DA8CF6ED4FB8A6FB";
constexpr std::string_view kPub2 =
    "3D4017C3E843895A92B70AA74D1B7EBC9C982CCF2EC4968CC0CD55F12AF4660C";
constexpr std::string_view kSig2 =
    "92A009A9F0D4CAB8720E820B5F642540A2B27B5416503F8FB3762223EBDB69DA085AC1E43E15996E458F3613D0F11D"
    "8C387B2EAEB4302AEEB00D291612BB0C00";

class AccountTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }
};

// The private key is 64 bytes, seed first. The tail is normally the matching public key, but it is
// a separate argument so that a test can pass a mismatched one.
PrivKeyEd25519 PrivFromSeed(std::string_view seedHex, std::string_view tailHex) {
  return PrivKeyEd25519(Concat({H(seedHex), H(tailHex)}));
}

TEST_F(AccountTest, Rfc8032Vectors) {
  struct C {
    std::string_view seed, pub, msg, sig;
  } cases[] = {{kSeed1, kPub1, "", kSig1}, {kSeed2, kPub2, "72", kSig2}};
  for (const auto& c : cases) {
    PrivKeyEd25519 priv = PrivFromSeed(c.seed, c.pub);
    EXPECT_EQ(priv.PubKeyEd().bytes, H(c.pub));
    // Ed25519 signing is deterministic, so the whole signature can be compared with the published
    // one rather than only verified.
    SignatureEd25519 sig = priv.SignEd25519(H(c.msg));
    EXPECT_EQ(sig.bytes, H(c.sig));
    EXPECT_TRUE(PubKeyEd25519(H(c.pub)).VerifyBytes(H(c.msg), &sig));
  }
}

TEST_F(AccountTest, KeyDerivationIgnoresTheStoredSecondHalf) {
  PrivKeyEd25519 good = PrivFromSeed(kSeed1, kPub1);
  // 64 hex digits make 32 bytes of 0xEE, which is not the public key of this seed.
  PrivKeyEd25519 bad = PrivFromSeed(kSeed1, std::string(64, 'E'));
  Bytes msg = common::ToBytes("message");
  auto goodPub = good.PubKey();
  auto badPub = bad.PubKey();
  EXPECT_EQ(badPub->String(), goodPub->String());
  EXPECT_EQ(badPub->Address(), goodPub->Address());
  auto sig = bad.Sign(msg);
  // Signature text shows just the first six bytes, so equal strings are weak evidence; the full
  // bytes are compared next. They would differ if signing mixed the stored tail into its hash.
  EXPECT_EQ(sig->String(), good.Sign(msg)->String());
  EXPECT_EQ(dynamic_cast<SignatureEd25519&>(*sig).bytes,
            dynamic_cast<SignatureEd25519&>(*good.Sign(msg)).bytes);
  EXPECT_TRUE(goodPub->VerifyBytes(msg, sig));

  // A short key is zero-padded to its seed before derivation.
  PrivKeyEd25519 shortKey(H("01"));
  // The one-byte key 01 must act as the seed 01 followed by 31 zero bytes.
  Bytes seed(32, 0);
  seed[0] = 1;
  EXPECT_EQ(shortKey.PubKeyEd().bytes, PubKeyBytesFromSeed(seed.data()));
}

TEST_F(AccountTest, AddressHashesTheKeysCodecForm) {
  Bytes key = H(kPub1);
  // The hashed form is kind byte 01, then the length as a byte count and a value (01 20 for 32),
  // then the key. The 31-byte key below changes the prefix to 01 01 1F, so the length takes part
  // in the address too.
  EXPECT_EQ(PubKeyEd25519(key).Address(), binary::Ripemd160(Concat({H("010120"), key})));
  EXPECT_EQ(PubKeyEd25519(key).Address(), binary::BinaryRipemd160(PubKeyEd25519(key)));
  EXPECT_EQ(PubKeyEd25519(key).Address().size(), 20u);
  Bytes k31(key.begin(), key.begin() + 31);
  EXPECT_EQ(PubKeyEd25519(k31).Address(), binary::Ripemd160(Concat({H("01011F"), k31})));
}

TEST_F(AccountTest, VerifyFailsOnAnyChangeAndOnForeignSignatures) {
  auto pa = GenPrivAccount();
  Bytes msg = common::ToBytes("pay 1000 to the other account");
  auto sig = pa->PrivKey->Sign(msg);
  ASSERT_TRUE(pa->PubKey->VerifyBytes(msg, sig));
  // Covers both ends of the first byte, a middle bit and the last bit. Bit 107 is byte 13, mask
  // 0x08; the message has 29 bytes, so the last bit is 231.
  for (size_t bit : {size_t{0}, size_t{7}, size_t{8 * 13 + 3}, msg.size() * 8 - 1}) {
    Bytes m = msg;
    m[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(pa->PubKey->VerifyBytes(m, sig)) << bit;
  }
  auto& ed = dynamic_cast<SignatureEd25519&>(*sig);
  // The first and last bytes of R (0 and 31) and of S (32 and 63), so damage to either half must
  // be noticed.
  for (size_t i : {0u, 31u, 32u, 63u}) {
    SignatureEd25519 s = ed;
    s.bytes[i] ^= 0x40;
    EXPECT_FALSE(pa->PubKey->VerifyBytes(msg, &s)) << i;
  }
  // Absent, empty, truncated and foreign signatures do not verify and do not throw.
  struct Foreign final : Signature {
    // It derives from Signature but is not an Ed25519 one, so a verifier has to check the concrete
    // type before reading any bytes.
    bool IsNil() const override { return false; }
    std::string String() const override { return "foreign"; }
  } foreign;
  EXPECT_FALSE(pa->PubKey->VerifyBytes(msg, nullptr));
  EXPECT_FALSE(pa->PubKey->VerifyBytes(msg, std::shared_ptr<Signature>()));
  EXPECT_FALSE(pa->PubKey->VerifyBytes(msg, &foreign));
  SignatureEd25519 empty;
  EXPECT_FALSE(pa->PubKey->VerifyBytes(msg, &empty));
  // 40 bytes hold all of R but only 8 of the 32 bytes of S.
  SignatureEd25519 truncated(Bytes(ed.bytes.begin(), ed.bytes.begin() + 40));
  EXPECT_FALSE(pa->PubKey->VerifyBytes(msg, &truncated));
  // A wrong key.
  EXPECT_FALSE(GenPrivAccount()->PubKey->VerifyBytes(msg, sig));
}

// The network's one verification rule: these signatures satisfy the cofactorless equation
// [S]B = R + [k]A, so a verifier that checks only the equation accepts them; ours must not.
TEST_F(AccountTest, StrictVerificationRefusesWhatLenientVerifiersAccept) {
  Bytes msg = common::ToBytes("any message at all");

  // Identity as the public key and as R, S = 0: holds for every message.
  Bytes identity = H("0100000000000000000000000000000000000000000000000000000000000000");
  // With A and R the identity and S zero, both sides of the equation are the identity whatever k
  // is, so no private key is needed to make this pair.
  SignatureEd25519 smallOrder(Concat({identity, Bytes(32, 0)}));
  EXPECT_FALSE(PubKeyEd25519(identity).VerifyBytes(msg, &smallOrder));

  // S + L in place of S: [S + L]B = [S]B since L is the order of B. S must be below L.
  PrivKeyEd25519 priv = PrivFromSeed(kSeed1, kPub1);
  SignatureEd25519 sig = priv.SignEd25519(msg);
  PubKeyEd25519 pub(H(kPub1));
  // The untouched signature must verify first; otherwise the refusal below would prove nothing
  // about the changed S.
  ASSERT_TRUE(pub.VerifyBytes(msg, &sig));
  const Bytes order =
      H("EDD3F55C1A631258D69CF7A2DEF9DE1400000000000000000000000000000010");  // little-endian
  SignatureEd25519 malleated = sig;
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    // Adds the two little-endian numbers byte by byte, starting at the lowest. For example, 0xF0 +
    // 0xED is 0x1DD: 0xDD is stored and 1 is carried into the next byte.
    unsigned s = malleated.bytes[32 + i] + order[i] + carry;
    malleated.bytes[32 + i] = static_cast<uint8_t>(s);
    carry = s >> 8;
  }
  // S is below L and L is below 2^253, so the sum stays below 2^254 and fits in 32 bytes. A carry
  // here would mean the value was cut off and is no longer S + L.
  ASSERT_EQ(carry, 0u);
  EXPECT_NE(malleated.bytes, sig.bytes);
  EXPECT_FALSE(pub.VerifyBytes(msg, &malleated));
}

TEST_F(AccountTest, GenPrivAccountFromKeyReplacesTheSecondHalf) {
  std::array<uint8_t, 64> raw{};
  Bytes seed = H(kSeed1);
  std::copy(seed.begin(), seed.end(), raw.begin());
  // Filler that cannot pass for the derived public key, so the comparison below shows that the
  // second half was really replaced.
  std::fill(raw.begin() + 32, raw.end(), 0xAB);
  auto pa = GenPrivAccountFromKey(raw);
  auto& priv = dynamic_cast<PrivKeyEd25519&>(*pa->PrivKey);
  EXPECT_EQ(priv.bytes, Concat({seed, H(kPub1)}));
  EXPECT_EQ(dynamic_cast<PubKeyEd25519&>(*pa->PubKey).bytes, H(kPub1));
  EXPECT_EQ(pa->Address, PubKeyEd25519(H(kPub1)).Address());
  EXPECT_EQ(pa->String(), "PrivAccount{" + common::HexUpper(pa->Address) + "}");

  auto gen = GenPrivAccount();
  auto& gp = dynamic_cast<PrivKeyEd25519&>(*gen->PrivKey);
  ASSERT_EQ(gp.bytes.size(), 64u);
  // A generated key follows the same layout: its second half is the public key held beside it.
  EXPECT_EQ(Bytes(gp.bytes.begin() + 32, gp.bytes.end()),
            dynamic_cast<PubKeyEd25519&>(*gen->PubKey).bytes);
  EXPECT_NE(GenPrivAccount()->Address, gen->Address);
}

TEST_F(AccountTest, TextForms) {
  // The text is the first six bytes in hex, padded with zeros when there are fewer: ABCDEF becomes
  // ABCDEF000000.
  EXPECT_EQ(SignatureEd25519().String(), "000000000000");
  EXPECT_EQ(SignatureEd25519(H("ABCDEF")).String(), "ABCDEF000000");
  EXPECT_EQ(SignatureEd25519(H(kSig1)).String(), "E5564300C360");
  EXPECT_EQ(PubKeyEd25519(H("0AFF")).String(), "PubKeyEd25519{0AFF}");
  PrivKeyEd25519 priv = PrivFromSeed(kSeed1, kPub1);
  // The text form masks the key bytes, so printing a private key does not reveal it.
  EXPECT_EQ(priv.String(), "PrivKeyEd25519{*****}");

  Account acc;
  acc.Address = H("00112233445566778899AABBCCDDEEFF00112233");
  // Code appears in the text by its length alone, here C:100, while Sequence and Balance are set
  // below to show that they are left out.
  acc.Code = Bytes(100, 0x60);
  acc.StorageRoot = H("ABCD");
  acc.Sequence = 9;
  acc.Balance = 77;
  EXPECT_EQ(acc.String(), "Account{00112233445566778899AABBCCDDEEFF00112233:<nil> C:100 S:ABCD}");
  acc.PubKey = std::make_shared<PubKeyEd25519>(H("01"));
  EXPECT_EQ(acc.String(),
            "Account{00112233445566778899AABBCCDDEEFF00112233:PubKeyEd25519{01} "
            "C:100 S:ABCD}");
}

TEST_F(AccountTest, PredicatesAndValidation) {
  EXPECT_TRUE(SignatureEd25519().IsZero());
  // IsZero asks whether bytes are absent, not whether they are all zero: 64 zero bytes count as
  // present.
  EXPECT_FALSE(SignatureEd25519(Bytes(64, 0)).IsZero());
  EXPECT_FALSE(SignatureEd25519().IsNil());
  EXPECT_FALSE(PubKeyEd25519().IsNil());
  // Empty, one byte short, one byte long and double length; only the exact size of 32 may pass.
  for (size_t len : {0u, 31u, 33u, 64u}) {
    EXPECT_EQ(PubKeyEd25519(Bytes(len, 1)).ValidateBasic(),
              common::Error("Invalid PubKeyEd25519 key size"))
        << len;
  }
  // An Error converts to true when it holds a failure, so false here means the key was accepted.
  EXPECT_FALSE(PubKeyEd25519(Bytes(32, 1)).ValidateBasic());
}

TEST_F(AccountTest, KeysTravelWithTheirKindByte) {
  PubKeyEd25519 pub(H(kPub1));
  std::shared_ptr<PubKey> ipub = std::make_shared<PubKeyEd25519>(pub);
  Bytes want = Concat({H("010120"), H(kPub1)});
  EXPECT_EQ(binary::BinaryBytes(pub), want);
  // Encoding through the interface pointer gives the same bytes as the concrete key, so both may
  // be hashed or stored interchangeably. A null pointer takes the single byte 00 instead.
  EXPECT_EQ(binary::BinaryBytes(ipub), want);
  EXPECT_EQ(binary::BinaryBytes(std::shared_ptr<PubKey>()), H("00"));
  EXPECT_EQ(binary::JSONString(ipub), "[1,\"" + std::string(kPub1) + "\"]");
  std::shared_ptr<Signature> isig = std::make_shared<SignatureEd25519>(H(kSig1));
  // Signatures and private keys use kind byte 1 as well, here with length 0x40 for 64 bytes. Kinds
  // are numbered per interface, so a reader must already know which interface it is decoding.
  EXPECT_EQ(binary::BinaryBytes(isig), Concat({H("010140"), H(kSig1)}));
  std::shared_ptr<PrivKey> ipriv = std::make_shared<PrivKeyEd25519>(PrivFromSeed(kSeed1, kPub1));
  EXPECT_EQ(binary::BinaryBytes(ipriv), Concat({H("010140"), H(kSeed1), H(kPub1)}));

  common::Error err;
  auto back = binary::ReadBinaryBytes<std::shared_ptr<PubKey>>(want, err);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(dynamic_cast<PubKeyEd25519&>(*back).bytes, H(kPub1));
  auto jsig =
      binary::ReadJSON<std::shared_ptr<Signature>>("[1,\"" + std::string(kSig1) + "\"]", err);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(dynamic_cast<SignatureEd25519&>(*jsig).bytes, H(kSig1));
  // No public key kind has the number 2, so decoding stops at the first byte and the error names
  // both the byte and the interface.
  binary::ReadBinaryBytes<std::shared_ptr<PubKey>>(H("020120"), err);
  EXPECT_EQ(err.Message(), "Unexpected type byte 2 for type account.PubKey");
}

TEST_F(AccountTest, AccountBinaryFormAndCodec) {
  Account acc;
  acc.Address = H("0102");
  acc.Sequence = 300;
  acc.Balance = 1;
  acc.Code = H("60");
  // No public key: one 0x00 byte, and it decodes back to absent.
  Bytes want =
      H("01020102"
        "00"
        "02012C"
        "0000000000000001"
        "010160"
        "00");
  // Byte strings carry a length prefix, so the address is 01 02 and then its two bytes. The
  // sequence 300 is 0x012C, written as the byte count 02 and then 01 2C. The balance takes a fixed
  // eight bytes, high byte first, and the empty storage root is one 00.
  EXPECT_EQ(binary::BinaryBytes(acc), want);
  common::BufferWriter w;
  int64_t n = 0;
  common::Error err;
  AccountCodec.Encode(std::make_shared<Account>(acc), w, n, err);
  EXPECT_EQ(w.bytes(), want);
  // n reports the bytes written: 4 + 1 + 3 + 8 + 3 + 1 = 20.
  EXPECT_EQ(n, static_cast<int64_t>(want.size()));

  common::BytesReader r(want);
  n = 0;
  auto back = AccountCodec.Decode(r, n, err);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(back->PubKey);
  EXPECT_EQ(back->Sequence, 300u);
  EXPECT_EQ(back->Code, H("60"));
  EXPECT_FALSE(AccountCodec.Compare);

  acc.PubKey = std::make_shared<PubKeyEd25519>(H(kPub1));
  Bytes withKey = binary::BinaryBytes(acc);
  // The address fills bytes 0 to 3, so the key starts at 4 and takes 35 bytes: a three-byte prefix
  // and 32 of key.
  EXPECT_EQ(Bytes(withKey.begin() + 4, withKey.begin() + 39), Concat({H("010120"), H(kPub1)}));
  back = binary::ReadBinaryBytes<std::shared_ptr<Account>>(withKey, err);
  ASSERT_FALSE(err);
  EXPECT_EQ(back->PubKey->String(), acc.PubKey->String());

  // A truncated record reports the stream's error.
  common::BytesReader tr(common::ByteSpan(want.data(), 6));
  n = 0;
  // Six bytes cover the address (4), the absent key (1) and the sequence's count byte 02, so the
  // stream ends before the two value bytes.
  AccountCodec.Decode(tr, n, err);
  EXPECT_EQ(err.Message(), "EOF");
  EXPECT_THROW(AccountCodec.Encode(nullptr, w, n, err), common::Panic);

  // Copies are equal field by field and share the key.
  auto c = acc.Copy();
  EXPECT_EQ(binary::BinaryBytes(*c), withKey);
  // Comparing shared pointers compares addresses, so this proves that both accounts hold the same
  // key object, not merely equal keys.
  EXPECT_EQ(c->PubKey, acc.PubKey);
}

struct FixedSignable final : Signable {
  std::string text;
  bool fail = false;
  void WriteSignBytes(std::string_view chainID, common::Writer& w, int64_t& n,
                      common::Error& err) const override {
    // The error is set before the write, to see that SignBytes turns a reported error into a Panic
    // with the same message.
    if (fail) err = common::Error("writer broke");
    std::string s = std::string(chainID) + text;
    binary::WriteTo(reinterpret_cast<const uint8_t*>(s.data()), s.size(), w, n, err);
  }
};

TEST_F(AccountTest, SignBytesAndTheirHash) {
  FixedSignable o;
  o.text = "|body";
  EXPECT_EQ(SignBytes("chain", o), common::ToBytes("chain|body"));
  // The hash covers the codec form of the sign bytes, not the raw text: chain|body has 10 bytes,
  // hence the prefix 01 0A.
  EXPECT_EQ(HashSignBytes("chain", o), binary::Sha256(Concat({H("010A"), SignBytes("chain", o)})));
  EXPECT_EQ(HashSignBytes("chain", o).size(), 32u);

  auto pa = GenPrivAccount();
  auto sig = pa->Sign("chain", o);
  EXPECT_TRUE(pa->PubKey->VerifyBytes(SignBytes("chain", o), sig));
  // The chain ID is part of what is signed, so a signature made for one chain does not verify on
  // another.
  EXPECT_FALSE(pa->PubKey->VerifyBytes(SignBytes("other", o), sig));

  o.fail = true;
  try {
    SignBytes("chain", o);
    ADD_FAILURE() << "no panic";
  } catch (const common::Panic& p) {
    EXPECT_STREQ(p.what(), "writer broke");
  }
  // A default PrivAccount has no private key to sign with, and Sign must throw rather than return
  // an empty signature.
  PrivAccount keyless;
  EXPECT_THROW(keyless.Sign("chain", o), common::Panic);
}

TEST_F(AccountTest, PrivAccountJSONRoundTrip) {
  // Only the seed is filled in and the other half stays zero; the expected JSON below nevertheless
  // ends the private key with the derived public key.
  auto pa = GenPrivAccountFromKey([] {
    std::array<uint8_t, 64> a{};
    Bytes s = H(kSeed2);
    std::copy(s.begin(), s.end(), a.begin());
    return a;
  }());
  std::string js = binary::JSONString(*pa);
  EXPECT_EQ(js, "{\"address\":\"" + common::HexUpper(pa->Address) + "\",\"pub_key\":[1,\"" +
                    std::string(kPub2) + "\"],\"priv_key\":[1,\"" + std::string(kSeed2) +
                    std::string(kPub2) + "\"]}");
  common::Error err;
  // Unlike the text form, the JSON holds the full private key, which is what lets the account be
  // rebuilt from it.
  auto back = binary::ReadJSON<PrivAccount>(js, err);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(back.Address, pa->Address);
  EXPECT_EQ(dynamic_cast<PrivKeyEd25519&>(*back.PrivKey).bytes,
            dynamic_cast<PrivKeyEd25519&>(*pa->PrivKey).bytes);
}

}  // namespace
}  // namespace account
