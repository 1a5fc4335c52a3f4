/*
 * Runs the RPC methods end to end through a test Api object, sending JSON parameters as text and
 * checking the JSON that comes back. The first test passes one transaction through signing,
 * broadcasting and the list of unconfirmed transactions, so its steps depend on each other and on
 * their order. The second has the node sign by itself and runs code without a transaction. The
 * last calls the id generator directly, with no Api in between.
 */
#include "kelvodb/methods.h"

#include <gtest/gtest.h>

#include "engine/binary/codec.h"
#include "engine/state/tx_cache.h"
#include "kelvodb/api_test_util.h"

namespace kelvodb {
namespace {

using nlohmann::json;
using pipe::testing::Addr;
using pipe::testing::Key;
using testing::Api;

std::string hex(const common::Bytes& b) { return common::HexUpper(b); }

// The cast to the Ed25519 type is needed to reach the raw bytes, so this works for test keys of
// that kind.
std::string privKeyHex(uint8_t i) {
  auto* k = dynamic_cast<const account::PrivKeyEd25519*>(Key(i)->PrivKey.get());
  return hex(k->bytes);
}

TEST(MethodsTest, SignThenBroadcastInEitherForm) {
  Api api;
  // A call transaction from account 1 with no key or signature yet, in the codec's form.
  auto tx = std::make_shared<types::CallTx>();
  tx->Input = std::make_shared<types::TxInput>();
  tx->Input->Address = Addr(1);
  tx->Input->Amount = 100;
  tx->Input->Sequence = 1;
  tx->Address = Addr(2);
  tx->GasLimit = 10;
  tx->Fee = 1;
  // The codec writes the transaction as a pair of type tag and object; the prefix test below pins
  // the tag of a call transaction to 2.
  std::string tagged = binary::JSONString(tx);
  ASSERT_EQ(tagged.rfind("[2,{", 0), 0u);
  std::string account = R"({"address":")" + hex(Addr(1)) + R"(","pub_key":null,"priv_key":[1,")" +
                        privKeyHex(1) + "\"]}";

  auto signedAnswer =
      api.Call("kelvodb.signTx", R"({"tx":)" + tagged + R"(,"priv_accounts":[)" + account + "]}");
  ASSERT_TRUE(signedAnswer.json["error"].is_null()) << signedAnswer.body;
  json signedTx = signedAnswer.json["result"];
  EXPECT_EQ(signedTx[0], 2);
  EXPECT_EQ(signedTx[1]["input"]["pub_key"][1],
            hex(dynamic_cast<account::PubKeyEd25519&>(*Key(1)->PubKey).bytes));
  // The object alone works as the transaction too.
  auto plain = api.Call("kelvodb.signTx", R"({"tx":)" + signedTx[1].dump() +
                                              R"(,"priv_accounts":[)" + account + "]}");
  EXPECT_EQ(plain.json["result"], signedTx);

  auto receipt = api.Call("kelvodb.broadcastTx", signedTx[1].dump());
  ASSERT_TRUE(receipt.json["error"].is_null()) << receipt.body;
  // The transaction names a target address, so it is a call and the receipt reports no new
  // contract.
  EXPECT_EQ(receipt.json["result"]["creates_contract"], 0);
  // The local tx was never signed, so equal hashes show that the signature and public key do not
  // enter the transaction id.
  EXPECT_EQ(receipt.json["result"]["tx_hash"], hex(types::TxId(pipe::testing::kChain, *tx)));
  // The same again, now tagged: the pool refuses the repeated sequence.
  auto again = api.Call("kelvodb.broadcastTx", signedTx.dump());
  EXPECT_EQ(again.json["error"]["code"], kInternalError);
  EXPECT_EQ(again.json["error"]["message"].get<std::string>().rfind(
                "Error broadcasting transaction: ", 0),
            0u);
  auto pooled = api.Call("kelvodb.getUnconfirmedTxs");
  // One entry, not two: the refused repeat left the pool as it was.
  ASSERT_EQ(pooled.json["result"]["txs"].size(), 1u);
  EXPECT_EQ(pooled.json["result"]["txs"][0], signedTx);

  auto missing = api.Call("kelvodb.signTx", R"({"priv_accounts":[)" + account + "]}");
  EXPECT_EQ(missing.json["error"]["message"], "Object is not a proper transaction: <nil>\n");
  // The message gives the position in priv_accounts, counted from 0.
  auto empty = api.Call("kelvodb.signTx", R"({"tx":)" + tagged + R"(,"priv_accounts":[null]})");
  EXPECT_EQ(empty.json["error"]["message"], "Invalid (empty) privAccount @0");
}

TEST(MethodsTest, TransactAndSimulatedCalls) {
  Api api;
  testing::TraceCapture trace;
  auto r = api.Call("kelvodb.transact", R"({"priv_key":")" + privKeyHex(1) +
                                            R"(","data":"","address":"","fee":2,"gas_limit":50})");
  ASSERT_TRUE(r.json["error"].is_null()) << r.body;
  // An empty address in the request asks for a contract creation, unlike the call in the first
  // test.
  EXPECT_EQ(r.json["result"]["creates_contract"], 1);
  // The expected address comes from the sender and its sequence number, which is 1 for the first
  // transaction on a fresh Api.
  EXPECT_EQ(r.json["result"]["contract_addr"], hex(state::NewContractAddress(Addr(1), 1)));
  // The request contained the private key, and this makes sure that its hex text never reaches the
  // captured trace.
  EXPECT_EQ(trace.Text().find(privKeyHex(1)), std::string::npos);

  auto code = api.Call("kelvodb.callCode",
                       R"({"code":"602A60005260206000F3","data":""})");  // returns 0x2A
  ASSERT_TRUE(code.json["error"].is_null()) << code.body;
  // The result is one 32-byte word: 62 zero digits and "2a" make 64 hex digits, with the value at
  // the low end.
  EXPECT_EQ(code.json["result"]["return"], std::string(62, '0') + "2a");
  auto call = api.Call("kelvodb.call", R"({"address":")" + hex(Addr(77)) + R"(","data":""})");
  EXPECT_EQ(call.json["error"]["message"],
            "Account " + common::HexLower(Addr(77)) + " does not exist");
}

TEST(MethodsTest, GenerateSubIdIsUpperHex) {
  // A set drops duplicates, so a final size of 50 proves that the 50 ids differ.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto [id, err] = generateSubId();
    ASSERT_FALSE(err);
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace kelvodb
