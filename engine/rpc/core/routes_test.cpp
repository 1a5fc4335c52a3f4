// The nineteen routes of a committing node over both protocols: one table of URL arguments
// (as JSON texts) and JSON-RPC params with the expected result or error, every answer 200.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/account/signable.h"
#include "engine/binary/codec.h"
#include "engine/common/word256.h"
#include "engine/consensus/state.h"
#include "engine/p2p/switch.h"
#include "engine/rpc/core/core_internal.h"
#include "engine/rpc/core/live_node_test_util.h"
#include "engine/state/exec_test_util.h"
#include "engine/state/genesis.h"
#include "engine/state/tx_cache.h"
#include "engine/vm/errors.h"

namespace rpc::core {
namespace {

using namespace rpc::core::testing;
using nlohmann::json;
using state::testing::Addr;
using state::testing::kChain;
using state::testing::Key;

::testing::Environment* const kLiveNode = ::testing::AddGlobalTestEnvironment(new LiveNode);

// Turns text into a JSON string without escaping, so it suits text free of quotes and backslashes,
// such as the hex used here.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }
std::string hexOf(common::ByteSpan b) { return common::HexUpper(b); }
// Hex of a 32-byte word that is zero but for its last byte: wordHex(0x2a) is 62 zeros followed by
// 2A, the form in which storage values and return data are compared.
std::string wordHex(uint8_t last) {
  common::Bytes w(32, 0);
  w[31] = last;
  return hexOf(w);
}
// Bad hex is recorded as a failure, but the caller carries on with whatever was decoded.
common::Bytes fromHex(const std::string& h) {
  common::Error err;
  common::Bytes b = common::HexDecode(h, err);
  EXPECT_FALSE(err) << h;
  return b;
}
// The static type counts: transactions are passed as shared_ptr<Tx>, the same type that ReadJSON
// is given when an answer is read back.
template <class T>
std::string jsonOf(const T& v) {
  return binary::JSONString(v);
}

// Creation code: stores 0x2A under key 1 and leaves code that answers that word.
const char kRuntime[] =
    "600154600052602060"
    "00f3";
// The runtime code is the tail of the creation code. The same text is therefore run in two ways:
// deployed, through the call route, and directly on the zero account, through call_code.
const std::string kInit = std::string("602a600155") +
                          "600b601160003960"
                          "0b6000f3" +
                          kRuntime;
// Loops n times over a copy of a 1 MiB window (32,768 units each).
std::string burner(uint16_t n) {
  // Eight bytes are enough: two characters, at most four hex digits of a 16-bit number and the
  // terminator. For n = 100 the head is 610064.
  char head[8];
  std::snprintf(head, sizeof head, "61%04x", n);
  return std::string(head) + "5b621000006000600037600190038060035700";
}

// Puts one contract and one name on the chain for the tests that share the live node. What a test
// commits stays there for the tests after it, so expectations on exact contents depend on the
// order in which they run.
class RoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    LiveNode& n = LiveNode::Get();
    // The rows need two blocks: the explicit window asks for heights 1 and 2, and status expects
    // at least 2.
    ASSERT_TRUE(n.WaitForHeight(2));
    // A contract of key 11 and a name of key 12, committed before any row runs.
    auto create = state::testing::Call({11, 10, 1}, {}, 1, 100000, fromHex(kInit));
    ASSERT_FALSE(n.Node().MempoolReactor()->BroadcastTx(create));
    auto name = state::testing::Name({12, 10000, 1}, "enginerpc", "hello", 1);
    ASSERT_FALSE(n.Node().MempoolReactor()->BroadcastTx(name));
    // Both transactions must have left the pool before the rows read the consensus state.
    ASSERT_TRUE(n.WaitForEmptyPool());
    // The address follows from the creator and the sequence of its creating transaction, so the 1
    // here must match the sequence given to the create call above.
    contract_ = state::NewContractAddress(Addr(11), 1);
    // An empty pool does not by itself show that the consensus state already has the result, so
    // the name is awaited there as well.
    ASSERT_TRUE(Eventually([] {
      return LiveNode::Get().Node().ConsensusState()->GetState()->GetNameRegEntry("enginerpc") !=
             nullptr;
    }));
  }
  // Static because the suite set-up, which fills it, runs once and without a test object.
  static common::Bytes contract_;
};
common::Bytes RoutesTest::contract_;

// One request with its expected outcome, independent of the protocol. The order of args gives the
// JSON-RPC positions and their names give the URL query.
struct Row {
  std::string name;
  std::string route;
  std::vector<std::pair<std::string, std::string>> args;    // name, JSON text
  std::string wantError;                                    // "" for success
  std::function<void(const json& result)> check = nullptr;  // on success
  // For arguments that are not valid JSON. Put into a params array they would spoil the entire
  // request body and not just the one argument.
  bool urlOnly = false;
  bool errorIsReaderText = false;  // wantError is a prefix (the JSON reader's own text)
};

// Sends one row over one protocol and checks the envelope shared by successes and failures before
// the row's own expectation. A failed ASSERT returns from this function alone, so the remaining
// rows still run.
void runRow(const Row& r, bool url) {
  SCOPED_TRACE(r.name + (url ? " (URL)" : " (JSON-RPC)"));
  Answer a;
  if (url) {
    std::string target = "/" + r.route;
    for (size_t i = 0; i < r.args.size(); ++i) {
      // Gives for example /blockchain?minHeight=0&maxHeight=0. Values are JSON texts, so a string
      // keeps its quotes and "01" travels as %2201%22.
      target += (i == 0 ? "?" : "&") + r.args[i].first + "=" + QueryEscape(r.args[i].second);
    }
    a = GetURL(target);
  } else {
    std::string params = "[";
    // Params are positional: the same row becomes [0,0] and the argument names are not sent.
    for (size_t i = 0; i < r.args.size(); ++i) params += (i ? "," : "") + r.args[i].second;
    a = PostJSONRPC(r.route, params + "]");
  }
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_TRUE(a.json.is_object()) << a.body;
  EXPECT_EQ(a.raw.Header("content-type"), "application/json");
  EXPECT_TRUE(a.raw.HasHeader("access-control-allow-origin"));
  EXPECT_EQ(a.raw.Header("access-control-allow-credentials"), "true");
  EXPECT_EQ(a.raw.Header("access-control-expose-headers"), "X-Server-Time");
  EXPECT_FALSE(a.raw.Header("x-server-time").empty());
  // The answer's id is the empty string in both protocols, although PostJSONRPC sends the id 1.
  EXPECT_EQ(a.json.at("id"), "");
  EXPECT_EQ(a.json.at("jsonrpc"), "2.0");
  if (r.wantError.empty()) {
    ASSERT_EQ(a.Error(), "") << a.body;
    if (r.check) r.check(a.Result());
  } else {
    if (r.errorIsReaderText) {
      // rfind with position 0 matches at the start alone, so this is a prefix test; the rest of
      // the message is the JSON library's own wording.
      EXPECT_EQ(a.Error().rfind(r.wantError, 0), 0u) << a.body;
    } else {
      EXPECT_EQ(a.Error(), r.wantError);
    }
    // A failure still carries a result member, an empty object.
    EXPECT_EQ(a.Result(), json::object());
  }
}

TEST_F(RoutesTest, EveryRouteOverBothProtocols) {
  LiveNode& n = LiveNode::Get();
  auto store = n.Node().BlockStore();
  const std::string pvKey = hexOf(n.PrivValidator().PubKey.bytes);
  // Worked out here from the genesis file over a fresh in-memory database, so the status row
  // compares the node's hash with a separate calculation.
  const std::string genesisHash =
      hexOf(state::MakeGenesisStateFromFile(db::NewMemDB(), n.Dir().Join("genesis.json"))->Hash());
  const std::string contract = quoted(hexOf(contract_));
  // Must stay unused while the rows run, as several expect an unknown account.
  // BroadcastTxAnswersAReceipt pays this address, and it is declared later, which by default makes
  // googletest run it later.
  const std::string unknown = hexOf(Addr(99));
  const std::string readerError = "[json.exception.parse_error.101]";

  // The transactions built here are passed to sign_tx alone and never broadcast, so they change
  // neither balances nor sequences on the chain.
  auto send = std::make_shared<::types::SendTx>();
  send->Inputs.push_back(state::testing::MakeInput({13, 5, 1}));
  send->AddOutput(Addr(99), 5);
  const std::string sendJSON = jsonOf(std::shared_ptr<::types::Tx>(send));
  // The copy has its own input list, so the second input leaves send with one. Two inputs and a
  // single key give the "need 2, got 1" error.
  auto twoIn = std::make_shared<::types::SendTx>(*send);
  twoIn->Inputs.push_back(state::testing::MakeInput({12, 5, 2}));
  auto bond = std::make_shared<::types::BondTx>();
  bond->PubKey = state::testing::EdKey(13);
  // The inputs are in the order 12, 11, and their 5 + 5 cover the output of 10. The row passes the
  // keys as 13, 12, 11, with the bond's own key in front.
  bond->Inputs = {state::testing::MakeInput({12, 5, 2}), state::testing::MakeInput({11, 5, 2})};
  bond->AddOutput(Addr(13), 10);
  auto nameTx = state::testing::Name({12, 100, 2}, "other", "x", 1);
  // The row for this transaction compares its complete JSON, so this signature has to come back
  // unchanged too.
  nameTx->Input->Signature = std::make_shared<account::SignatureEd25519>();
  const std::string key13 = jsonOf(*Key(13)), key12 = jsonOf(*Key(12)), key11 = jsonOf(*Key(11));
  // A well-formed entry whose private key is null; it must be refused with the same message as an
  // entry that is null itself.
  const std::string noPriv =
      R"({"address":")" + hexOf(Addr(13)) + R"(","pub_key":null,"priv_key":null})";

  // Whether the transaction in result carries a valid signature of key k on input i.
  auto inputSignedBy = [](const json& result, size_t i, uint8_t k) {
    common::Error err;
    // The answer is parsed back into a transaction, so the signature is checked on what a client
    // would receive and not on the object built above.
    auto tx = binary::ReadJSON<std::shared_ptr<::types::Tx>>(result.dump(), err);
    ASSERT_FALSE(err) << err.String();
    const ::types::TxInputs* ins = nullptr;
    // Just these two types are handled. Another type leaves ins null and fails the assertion below
    // instead of being passed over.
    if (auto* s = dynamic_cast<::types::SendTx*>(tx.get())) ins = &s->Inputs;
    if (auto* b = dynamic_cast<::types::BondTx*>(tx.get())) ins = &b->Inputs;
    ASSERT_NE(ins, nullptr);
    const auto& in = *(*ins)[i];
    ASSERT_NE(in.PubKey, nullptr);
    EXPECT_EQ(in.PubKey->Address(), Addr(k));
    // The signed bytes are rebuilt from the parsed transaction and the chain id, so a signature
    // made for another chain or for altered contents does not verify.
    EXPECT_TRUE(in.PubKey->VerifyBytes(account::SignBytes(kChain, *tx), in.Signature));
  };

  // The checks capture locals by reference, which is fine as the rows are run before this test
  // returns. The height rows include both sides of the 64-bit limit: 2^64 - 1 parses and fails
  // GetBlock's range test, while 2^64 already fails as a number.
  const std::vector<Row> rows = {
      {"status",
       "status",
       {},
       "",
       [&](const json& r) {
         EXPECT_EQ(r.at("moniker"), "test-node");
         EXPECT_EQ(r.at("chain_id"), kChain);
         EXPECT_EQ(r.at("version"), "0.3.0");
         EXPECT_EQ(r.at("genesis_hash"), genesisHash);
         EXPECT_EQ(r.at("pub_key"), json::array({1, pvKey}));
         const uint64_t h = r.at("latest_block_height");
         ASSERT_GE(h, 2u);
         // The node keeps committing while the rows run, so the meta is loaded for the height in
         // the answer and not for the store's current one.
         auto meta = store->LoadBlockMeta(h);
         EXPECT_EQ(r.at("latest_block_hash"), hexOf(meta->Hash));
         EXPECT_EQ(r.at("latest_block_time"), meta->Header->Time.UnixNano());
       }},
      {"net_info",
       "net_info",
       {},
       "",
       [&](const json& r) {
         EXPECT_EQ(r.at("listening"), true);
         EXPECT_EQ(r.at("listeners"), json::array({n.Node().Switch()->Listeners()[0]->String()}));
         EXPECT_EQ(r.at("peers"), json::array());
       }},
      {"blockchain, default window",
       "blockchain",
       {{"minHeight", "0"}, {"maxHeight", "0"}},
       "",
       [](const json& r) {
         const uint64_t last = r.at("last_height");
         const auto& metas = r.at("block_metas");
         // The default window is the top block and the 20 below it. A chain at 30 gives heights 10
         // to 30, which is 21 metas; a chain at 5 gives 5.
         ASSERT_EQ(metas.size(), std::min<uint64_t>(21, last));
         for (size_t i = 0; i < metas.size(); ++i) {
           // Proves the newest-first order and the absence of gaps: entry 0 is the last height,
           // entry 1 the one below it.
           EXPECT_EQ(metas[i].at("header").at("height"), last - i);
         }
       }},
      {"blockchain, explicit window",
       "blockchain",
       {{"minHeight", "1"}, {"maxHeight", "2"}},
       "",
       [](const json& r) {
         ASSERT_EQ(r.at("block_metas").size(), 2u);
         EXPECT_EQ(r.at("block_metas")[0].at("header").at("height"), 2);
         EXPECT_EQ(r.at("block_metas")[1].at("header").at("height"), 1);
       }},
      {"blockchain, max above the chain",
       "blockchain",
       {{"minHeight", "1"}, {"maxHeight", "1000000000000"}},
       "",
       [](const json& r) {
         // The maximum is cut to the store's height. Compared with last_height of the same answer,
         // since the chain may have grown since. Capping a long window keeps its top, so the first
         // entry holds either way.
         EXPECT_EQ(r.at("block_metas")[0].at("header").at("height"), r.at("last_height"));
       }},
      {"blockchain, min above max",
       "blockchain",
       {{"minHeight", "50"}, {"maxHeight", "40"}},
       "",
       [](const json& r) { EXPECT_EQ(r.at("block_metas"), json::array()); }},
      {"genesis",
       "genesis",
       {},
       "",
       [&](const json& r) {
         EXPECT_EQ(r.at("chain_id"), kChain);
         // Counts the accounts of the genesis file, so the contract created in the set-up does not
         // add to it.
         EXPECT_EQ(r.at("accounts").size(), 4u);
         ASSERT_EQ(r.at("validators").size(), 1u);
         EXPECT_EQ(r.at("validators")[0].at("pub_key"), json::array({1, pvKey}));
       }},
      {"get_block",
       "get_block",
       {{"height", "1"}},
       "",
       [&](const json& r) {
         EXPECT_EQ(r.at("block").at("header").at("height"), 1);
         EXPECT_EQ(r.at("block_meta").at("hash"), hexOf(store->LoadBlockMeta(1)->Hash));
       }},
      {"get_block 0", "get_block", {{"height", "0"}}, "height must be greater than 0"},
      {"get_block, largest height",
       "get_block",
       {{"height", "18446744073709551615"}},
       "height must be less than the current blockchain height"},
      {"get_block, one past the largest",
       "get_block",
       {{"height", "18446744073709551616"}},
       "Invalid number for uint64"},
      {"get_block, height as text",
       "get_block",
       {{"height", "\"1\""}},
       "Expected numeric but got type string"},
      {"get_account",
       "get_account",
       {{"address", quoted(hexOf(Addr(10)))}},
       "",
       [](const json& r) {
         EXPECT_EQ(r.at("address"), hexOf(Addr(10)));
         EXPECT_GT(r.at("balance").get<uint64_t>(), 0u);
       }},
      {"get_account, never used",
       "get_account",
       {{"address", quoted(unknown)}},
       "",
       [&](const json& r) {
         // The blank account that GetAccount makes up for an unknown address: the address is
         // filled in and the other fields have their defaults.
         EXPECT_EQ(
             r, json::parse(
                    R"({"address":")" + unknown +
                    R"(","pub_key":null,"sequence":0,"balance":0,"code":"","storage_root":""})"));
       }},
      {"get_account, hex without quotes",
       "get_account",
       {{"address", unknown}},
       readerError,
       nullptr,
       true,
       true},
      {"get_storage, short key padded",
       "get_storage",
       {{"address", contract}, {"key", "\"01\""}},
       "",
       [](const json& r) {
         // The key comes back as short as it was sent, while the value is the full stored word. A
         // match shows that 01 was padded on the left to the key the creation code used.
         EXPECT_EQ(r, json({{"key", "01"}, {"value", wordHex(0x2a)}}));
       }},
      {"get_storage, key not stored",
       "get_storage",
       {{"address", contract}, {"key", "\"02\""}},
       "",
       [](const json& r) {
         // An absent slot has an empty value, which differs from a stored word of zeros, and it is
         // no error.
         EXPECT_EQ(r, json({{"key", "02"}, {"value", ""}}));
       }},
      {"get_storage, key of 33 bytes",
       "get_storage",
       {{"address", contract}, {"key", quoted(std::string(66, '0'))}},
       "Storage key is longer than 32 bytes: 33"},
      {"get_storage, unknown account",
       "get_storage",
       {{"address", quoted(unknown)}, {"key", "\"01\""}},
       "Unknown address: " + unknown},
      {"call",
       "call",
       {{"address", contract}, {"data", "\"\""}},
       "",
       [](const json& r) {
         // The deployed code answers the word its creation code stored, so this covers the
         // contract's storage as well as its code.
         EXPECT_EQ(r.at("return"), wordHex(0x2a));
         EXPECT_GT(r.at("gas_used").get<uint64_t>(), 0u);
       }},
      {"call, unknown account",
       "call",
       {{"address", quoted(unknown)}, {"data", "\"\""}},
       "Account " + common::HexLower(Addr(99)) + " does not exist"},
      {"call_code reads the zero account",
       "call_code",
       {{"code", quoted(kRuntime)}, {"data", "\"\""}},
       "",
       [](const json& r) { EXPECT_EQ(r.at("return"), wordHex(0)); }},
      {"call_code stores on the zero account",
       "call_code",
       {{"code", "\"602a60015560206000f3\""}, {"data", "\"\""}},
       "",
       [](const json& r) { EXPECT_EQ(r.at("return"), wordHex(0)); }},
      {"call_code within a transaction's gas",
       "call_code",
       {{"code", quoted(burner(100))}, {"data", "\"\""}},
       "",
       [](const json& r) {
         // 100 passes at 32,768 units come to 3,276,800, and the range leaves room for the loop's
         // other instructions. The next row asks for 1000 passes, 32,768,000 units, and must run
         // out of gas.
         EXPECT_GT(r.at("gas_used").get<uint64_t>(), 3000000u);
         EXPECT_LT(r.at("gas_used").get<uint64_t>(), 4000000u);
       }},
      {"call_code beyond a transaction's gas",
       "call_code",
       {{"code", quoted(burner(1000))}, {"data", "\"\""}},
       vm::ErrInsufficientGas.Message()},
      {"list_validators",
       "list_validators",
       {},
       "",
       [&](const json& r) {
         EXPECT_GE(r.at("block_height").get<uint64_t>(), 2u);
         // The test node is the chain's one validator, so the bonded list has exactly its address.
         ASSERT_EQ(r.at("bonded_validators").size(), 1u);
         EXPECT_EQ(r.at("bonded_validators")[0].at("address"), hexOf(n.PrivValidator().Address));
         EXPECT_EQ(r.at("unbonding_validators"), json::array());
       }},
      {"dump_consensus_state",
       "dump_consensus_state",
       {},
       "",
       [](const json& r) {
         // The round state is a text and changes while the node runs, so the check looks for the
         // opening of its printed form.
         EXPECT_NE(r.at("round_state").get<std::string>().find("RoundState{"), std::string::npos);
         EXPECT_EQ(r.at("peer_round_states"), json::array());
       }},
      {"dump_storage",
       "dump_storage",
       {{"address", contract}},
       "",
       [&](const json& r) {
         auto acc = n.Node().ConsensusState()->GetState()->GetAccount(contract_);
         EXPECT_EQ(r.at("storage_root"), hexOf(acc->StorageRoot));
         // The creation code stored one slot. Unlike get_storage, which echoes the request, the
         // dump shows the key as the full word held in the tree.
         EXPECT_EQ(r.at("storage_items"),
                   json::array({{{"key", wordHex(1)}, {"value", wordHex(0x2a)}}}));
       }},
      {"dump_storage, unknown account",
       "dump_storage",
       {{"address", quoted(unknown)}},
       "Unknown address: " + unknown},
      {"list_unconfirmed_txs",
       "list_unconfirmed_txs",
       {},
       "",
       [](const json& r) { EXPECT_TRUE(r.is_array()); }},
      {"list_accounts",
       "list_accounts",
       {},
       "",
       [&](const json& r) {
         EXPECT_GE(r.at("block_height").get<uint64_t>(), 2u);
         std::vector<std::string> addrs;
         for (const auto& a : r.at("accounts")) addrs.push_back(a.at("address"));
         // Upper-case hex of equal length sorts like the bytes themselves, because the digits come
         // before A to F, so this checks the address order of the tree walk.
         EXPECT_TRUE(std::is_sorted(addrs.begin(), addrs.end()));
         // The accounts are looked up and not counted, since the chain may hold further ones.
         for (uint8_t k : {10, 11, 12, 13}) {
           EXPECT_NE(std::find(addrs.begin(), addrs.end(), hexOf(Addr(k))), addrs.end());
         }
         EXPECT_NE(std::find(addrs.begin(), addrs.end(), hexOf(contract_)), addrs.end());
       }},
      {"get_name",
       "get_name",
       {{"name", "\"enginerpc\""}},
       "",
       [](const json& r) {
         EXPECT_EQ(r.at("name"), "enginerpc");
         EXPECT_EQ(r.at("owner"), hexOf(Addr(12)));
         EXPECT_EQ(r.at("data"), "hello");
       }},
      {"get_name, not registered", "get_name", {{"name", "\"nosuch\""}}, "Name nosuch not found"},
      {"get_name, text without quotes",
       "get_name",
       {{"name", "nosuch"}},
       readerError,
       nullptr,
       true,
       true},
      {"list_names",
       "list_names",
       {},
       "",
       [](const json& r) {
         // Holds as long as no other name is registered before this row; the NameTx named "other"
         // goes to sign_tx and is not broadcast.
         ASSERT_EQ(r.at("names").size(), 1u);
         EXPECT_EQ(r.at("names")[0].at("name"), "enginerpc");
       }},
      {"gen_priv_account",
       "unsafe/gen_priv_account",
       {},
       "",
       [](const json& r) {
         // There is no fixed key to expect, so the row checks the parts against each other: public
         // key and address must both follow from the returned private key.
         common::Error err;
         auto pa = binary::ReadJSON<account::PrivAccount>(r.dump(), err);
         ASSERT_FALSE(err) << err.String();
         ASSERT_NE(pa.PrivKey, nullptr);
         auto derived = pa.PrivKey->PubKey();
         EXPECT_EQ(jsonOf(derived), jsonOf(pa.PubKey));
         EXPECT_EQ(pa.Address, derived->Address());
       }},
      {"sign_tx, SendTx",
       "unsafe/sign_tx",
       {{"tx", sendJSON}, {"privAccounts", "[" + key13 + "]"}},
       "",
       [&](const json& r) { inputSignedBy(r, 0, 13); }},
      {"sign_tx, BondTx: bond by key 0, inputs by keys 1 and 2",
       "unsafe/sign_tx",
       {{"tx", jsonOf(std::shared_ptr<::types::Tx>(bond))},
        {"privAccounts", "[" + key13 + "," + key12 + "," + key11 + "]"}},
       "",
       [&](const json& r) {
         // For a bond the first key signs the bond itself, so the inputs are shifted by one: input
         // 0 belongs to the second key given, 12, and input 1 to the third, 11.
         inputSignedBy(r, 0, 12);
         inputSignedBy(r, 1, 11);
         common::Error err;
         auto tx = binary::ReadJSON<std::shared_ptr<::types::Tx>>(r.dump(), err);
         auto* b = dynamic_cast<::types::BondTx*>(tx.get());
         ASSERT_NE(b, nullptr);
         // The bond has its own signature next to those of the inputs, and it must come from key
         // 13, whose public key the transaction names.
         EXPECT_TRUE(
             state::testing::EdKey(13).VerifyBytes(account::SignBytes(kChain, *b), &b->Signature));
       }},
      {"sign_tx, NameTx comes back as given",
       "unsafe/sign_tx",
       {{"tx", jsonOf(std::shared_ptr<::types::Tx>(nameTx))}, {"privAccounts", "[" + key12 + "]"}},
       "",
       [&](const json& r) {
         // Compared as parsed JSON, so spacing and member order do not matter.
         EXPECT_EQ(r, json::parse(jsonOf(std::shared_ptr<::types::Tx>(nameTx))));
       }},
      {"sign_tx, empty entry",
       "unsafe/sign_tx",
       {{"tx", sendJSON}, {"privAccounts", "[" + key13 + ",null]"}},
       "Invalid (empty) privAccount @1"},
      {"sign_tx, entry without a private key",
       "unsafe/sign_tx",
       {{"tx", sendJSON}, {"privAccounts", "[" + noPriv + "]"}},
       "Invalid (empty) privAccount @0"},
      {"sign_tx, too few keys",
       "unsafe/sign_tx",
       {{"tx", jsonOf(std::shared_ptr<::types::Tx>(twoIn))}, {"privAccounts", "[" + key13 + "]"}},
       "Not enough privAccounts to sign: need 2, got 1"},
  };
  for (const Row& r : rows) {
    // The URL form takes any row; the JSON-RPC form is left out where the argument would not fit
    // into a JSON body.
    runRow(r, true);
    if (!r.urlOnly) runRow(r, false);
  }
}

// Failures of the two endpoints that only one of them has.
TEST_F(RoutesTest, ProtocolFailuresAreAnswered200) {
  // JSON-RPC compares the number of params with the route's argument names before anything runs.
  Answer count = PostJSONRPC("blockchain", "[5]");
  EXPECT_EQ(count.status, 200);
  EXPECT_EQ(count.Error(), "Expected 2 parameters ([minHeight maxHeight]), got 1 ([5])");
  // In a URL a missing argument is not a matter of count: it reaches the JSON reader, which fails
  // on it with a parse error.
  Answer missing = GetURL("/get_block");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.Error().rfind("[json.exception.parse_error.101]", 0), 0u) << missing.body;

  ::server::testing::RawClient c(LiveNode::Get().Port());
  // Uses the raw client because PostJSONRPC always writes a numeric id. An id in quotes is refused
  // even though the method itself is valid.
  Answer stringId =
      Parse(c.Post("/", R"({"jsonrpc":"2.0","method":"status","params":[],"id":"1"})"));
  EXPECT_EQ(stringId.status, 200);
  EXPECT_EQ(stringId.Error(),
            "json: cannot unmarshal string into field RPCRequest.id of type int64");
  // Paths are matched exactly, so a trailing slash does not lead to the status route.
  Answer trailing = GetURL("/status/");
  EXPECT_EQ(trailing.Error(), "Invalid JSONRPC endpoint /status/");
  Answer unknown = PostJSONRPC("nope", "[]");
  EXPECT_EQ(unknown.Error(), "RPC method unknown: nope");
}

TEST_F(RoutesTest, BroadcastTxAnswersAReceipt) {
  LiveNode& n = LiveNode::Get();
  // Asks the pool and not the consensus state, because its view counts unconfirmed transactions.
  // Each transaction below can then take the next sequence without waiting for a block.
  auto nextSeq = [&] {
    return n.Node().MempoolReactor()->Mempool->GetAccount(Addr(10))->Sequence + 1;
  };
  for (bool url : {true, false}) {
    SCOPED_TRACE(url ? "URL" : "JSON-RPC");
    auto broadcast = [&](const std::shared_ptr<::types::Tx>& tx) {
      const std::string text = jsonOf(tx);
      return url ? GetURL("/broadcast_tx?tx=" + QueryEscape(text))
                 : PostJSONRPC("broadcast_tx", "[" + text + "]");
    };
    std::shared_ptr<::types::Tx> send = state::testing::Send({{10, 3, nextSeq()}}, {{Addr(99), 3}});
    Answer a = broadcast(send);
    ASSERT_EQ(a.Error(), "") << a.body;
    // The hash depends on the chain id as well as on the transaction. A plain send creates no
    // contract, hence 0 and an empty address.
    EXPECT_EQ(a.Result(), json({{"tx_hash", hexOf(::types::TxId(kChain, *send))},
                                {"creates_contract", 0},
                                {"contract_addr", ""}}));
    // The pool's view answers at once: the sequence is taken.
    Answer acc = GetURL("/get_account?address=" + QueryEscape(quoted(hexOf(Addr(10)))));
    EXPECT_EQ(acc.Result().at("sequence").get<uint64_t>() + 1, nextSeq());

    // The same transaction again carries a sequence that is already taken, so the pool must refuse
    // it.
    Answer again = broadcast(send);
    EXPECT_EQ(again.Error().rfind("Error broadcasting transaction: ", 0), 0u) << again.body;
    EXPECT_EQ(again.Result(), json::object());

    // Kept before broadcasting: once the pool has accepted the transaction, nextSeq() returns one
    // more, and the contract address worked out from it would be wrong.
    const uint64_t seq = nextSeq();
    // The empty target address makes this call a contract creation, which is what sets
    // creates_contract to 1 in the receipt.
    std::shared_ptr<::types::Tx> create =
        state::testing::Call({10, 1, seq}, {}, 0, 100000, fromHex(kInit));
    Answer c = broadcast(create);
    ASSERT_EQ(c.Error(), "") << c.body;
    EXPECT_EQ(c.Result().at("creates_contract"), 1);
    EXPECT_EQ(c.Result().at("contract_addr"), hexOf(state::NewContractAddress(Addr(10), seq)));
  }
  // Lets the transactions of both passes be committed, so that the next test starts with an empty
  // pool.
  EXPECT_TRUE(n.WaitForEmptyPool());
}

TEST_F(RoutesTest, CallCodeLeavesThePoolAsItWas) {
  // The code stores on the zero account, which the pool has never seen.
  Answer a = PostJSONRPC("call_code", R"(["602a60015560206000f3",""])");
  ASSERT_EQ(a.Error(), "") << a.body;
  // Asks the pool directly, where null means never seen. The get_account route would hide the
  // difference by answering with a blank account.
  auto zero = LiveNode::Get().Node().MempoolReactor()->Mempool->GetAccount(common::Bytes(20, 0));
  EXPECT_EQ(zero, nullptr);
}

TEST_F(RoutesTest, SimulationsBeyondTheLimitAreRefused) {
  // The node runs in this process, so these are the very slots the server's handlers acquire.
  auto& slots = detail::simulationSlots();
  // Takes the full number of slots, so the request below finds none free and has to wait until it
  // gives up.
  for (int i = 0; i < kMaxSimulations; ++i) ASSERT_TRUE(slots.Acquire());
  // The wait for a slot is 10 s of the node's clock.
  Answer a = PostJSONRPC("call_code", R"(["00",""])");
  // Released before the second request, which must succeed to show that the refusal was caused by
  // the missing slots and not by the code sent. With the clock 20 times faster, the wait takes
  // about half a second of real time.
  for (int i = 0; i < kMaxSimulations; ++i) slots.Release();
  EXPECT_EQ(a.Error(), "Too many simulated calls at once, try again later");
  EXPECT_EQ(PostJSONRPC("call_code", R"(["00",""])").Error(), "");
}

TEST_F(RoutesTest, KeysNeverReachTheRequestLog) {
  // Drops earlier lines, as the count of served requests below must cover this test's requests
  // alone.
  LogLines::Get().Clear();
  const std::string key = jsonOf(*Key(13));
  auto send = std::make_shared<::types::SendTx>();
  send->Inputs.push_back(state::testing::MakeInput({13, 5, 1}));
  send->AddOutput(Addr(99), 5);
  const std::string tx = jsonOf(std::shared_ptr<::types::Tx>(send));
  Answer gen1 = GetURL("/unsafe/gen_priv_account");
  Answer gen2 = PostJSONRPC("unsafe/gen_priv_account", "[]");
  // Here the private key is part of the URL itself, so logging the full request target would
  // reveal it. The next request carries the same key in its body.
  GetURL("/unsafe/sign_tx?tx=" + QueryEscape(tx) + "&privAccounts=" + QueryEscape("[" + key + "]"));
  PostJSONRPC("unsafe/sign_tx", "[" + tx + ",[" + key + "]]");

  // Three keys are searched for: the one sent for signing and the two generated ones, which appear
  // in answers and so could leak through logged results.
  std::vector<std::string> secrets = {
      hexOf(std::dynamic_pointer_cast<account::PrivKeyEd25519>(Key(13)->PrivKey)->bytes),
      gen1.Result().at("priv_key")[1], gen2.Result().at("priv_key")[1]};
  for (const std::string& line : LogLines::Get().Lines()) {
    for (const std::string& s : secrets) {
      ASSERT_EQ(line.find(s), std::string::npos) << line;
      // The first 16 hex digits stand for 8 bytes of the key, so a shortened copy in a log line is
      // found too.
      ASSERT_EQ(line.find(s.substr(0, 16)), std::string::npos) << line;
    }
  }
  auto served = LogLines::Get().Matching({"msg=\"Served RPC HTTP response\"", "url=/unsafe/"});
  // Just the two URL requests have a path under /unsafe/; the JSON-RPC ones are posted to / and
  // name the method in the body.
  ASSERT_EQ(served.size(), 2u);
  // A question mark would mean that the query, and with it the arguments, had been logged.
  for (const auto& l : served) EXPECT_EQ(l.find('?'), std::string::npos) << l;
  // The call is still logged, but with the types of its arguments in place of their values. The
  // same goes for the returned account below.
  EXPECT_TRUE(LogLines::Get().Has({"msg=HTTPRestRPC", "method=/unsafe/sign_tx",
                                   "args=\"[<types.Tx Value> <[]*account.PrivAccount Value>]\""}));
  EXPECT_TRUE(LogLines::Get().Has({"msg=HTTPJSONRPC", "method=unsafe/gen_priv_account",
                                   "returns=\"[<*account.PrivAccount Value> <error Value>]\""}));
}

}  // namespace
}  // namespace rpc::core
