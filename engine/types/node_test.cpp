/*
 * Pins down the observable forms of the node info, the event records and the transaction registry:
 * exact error texts, exact encoded bytes and JSON, and round trips back into records. The event
 * and registry tests call Init first, because transactions are encoded through the type bytes
 * registered for the Tx interface.
 */
#include "engine/types/node.h"

#include <gtest/gtest.h>

#include "engine/binary/binary.h"
#include "engine/binary/register.h"
#include "engine/config/config.h"
#include "engine/types/events.h"
#include "engine/types/types_init.h"

namespace types {
namespace {

using common::Bytes;

TEST(NodeInfoTest, CompatibleWith) {
  // An empty want means no error. Rows with two faults fix the order of checks: "bad" against
  // "worse" reports the own version, and a differing major wins over a differing chain id.
  struct C {
    std::string own, peer, ownChain, peerChain, want;
  } cases[] = {
      {"0.3.0", "0.3.7", "a", "a", ""},
      {"0.3.0", "0.3.0", "a", "a", ""},
      {"0.3.0", "0.4.0", "a", "a", "Peer is on a different minor version. Got 4, expected 3"},
      {"0.3.0", "1.3.0", "a", "a", "Peer is on a different major version. Got 1, expected 0"},
      {"0.3.0", "0.03.0", "a", "a", "Peer is on a different minor version. Got 03, expected 3"},
      {"0.3.0", "0.3", "a", "a", "Invalid version format 0.3"},
      {"0.3.0", "0.3.0.1", "a", "a", "Invalid version format 0.3.0.1"},
      {"0.3.0", "", "a", "a", "Invalid version format "},
      {"bad", "worse", "a", "b", "Invalid version format bad"},
      {"0.3.0", "0.3.0", "a", "b", "Peer is on a different chain_id. Got b, expected a"},
      {"0.3.0", "1.3.0", "a", "b", "Peer is on a different major version. Got 1, expected 0"},
      {"0..1", "0..9", "a", "a", ""},
  };
  for (const auto& c : cases) {
    // Moniker, host and ports differ in every row, so the rows without an error also show that
    // these fields play no part in compatibility.
    NodeInfo own{"me", c.ownChain, c.own, "127.0.0.1", 46656, 46657};
    NodeInfo peer{"you", c.peerChain, c.peer, "127.0.0.2", 1, 2};
    EXPECT_EQ(own.CompatibleWith(peer).Message(), c.want) << c.own << " vs " << c.peer;
  }
  std::string major, minor, patch;
  // An Error is true when it holds a failure, so ASSERT_FALSE expects success; the empty middle
  // piece is accepted.
  ASSERT_FALSE(splitVersion("0..1", major, minor, patch));
  EXPECT_EQ(major, "0");
  EXPECT_EQ(minor, "");
  EXPECT_EQ(patch, "1");
}

TEST(NodeInfoTest, CodecForm) {
  NodeInfo info{"m", "c", "0.3.0", "h", 0x1234, 80};
  Bytes bin = binary::BinaryBytes(info);
  // Each text is a 0x01 byte, its length and its characters. The ports have a fixed width of two
  // bytes, high byte first, so 80 becomes 0x00 0x50.
  Bytes want = {0x01, 0x01, 'm', 0x01, 0x01, 'c', 0x01, 0x05, '0',  '.',
                '3',  '.',  '0', 0x01, 0x01, 'h', 0x12, 0x34, 0x00, 0x50};
  EXPECT_EQ(bin, want);
  EXPECT_EQ(
      binary::JSONString(info),
      R"({"moniker":"m","chain_id":"c","version":"0.3.0","host":"h","p2p_port":4660,"rpc_port":80})");
  common::Error err;
  NodeInfo back = binary::ReadBinaryBytes<NodeInfo>(bin, err);
  ASSERT_FALSE(err);
  EXPECT_EQ(back.Version, "0.3.0");
  EXPECT_EQ(back.P2PPort, 0x1234);
  EXPECT_EQ(back.RPCPort, 80);
}

TEST(EventsTest, NamesAndRecords) {
  Init();
  Bytes addr = {0x0A, 0xBC};
  EXPECT_EQ(EventStringAccInput(addr), "Acc/0ABC/Input");
  EXPECT_EQ(EventStringAccOutput(addr), "Acc/0ABC/Output");
  EXPECT_EQ(EventStringAccReceive(addr), "Acc/0ABC/Receive");

  auto tx = std::make_shared<UnbondTx>();
  tx->Address = addr;
  tx->Height = 1;
  // In the JSON the transaction is a pair of type byte and record; 18 is 0x12, the byte under
  // which UnbondTx is registered.
  EventMsgCallTx callTx{tx, {0x01}, "out of gas"};
  EXPECT_EQ(
      binary::JSONString(callTx),
      R"({"tx":[18,{"address":"0ABC","height":1,"signature":[1,""]}],"return":"01","exception":"out of gas"})");
  EventMsgCall call;
  // A gas of 2^40 does not fit in 32 bits, so the round trip below would expose a narrowed field.
  call.CallData = std::make_shared<CallData>(CallData{addr, addr, {0xFF}, 5, 1ull << 40});
  call.Origin = addr;
  call.TxId = {0x11};
  EXPECT_EQ(
      binary::JSONString(call),
      R"({"call_data":{"caller":"0ABC","callee":"0ABC","data":"FF","value":5,"gas":1099511627776},"origin":"0ABC","tx_id":"11","return":"","exception":""})");
  common::Error err;
  auto back = binary::ReadBinaryBytes<EventMsgCall>(binary::BinaryBytes(call), err);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(back.CallData->Gas, 1ull << 40);
  auto backTx = binary::ReadJSON<EventMsgCallTx>(binary::JSONString(callTx), err);
  ASSERT_FALSE(err) << err.Message();
  // The decoded transaction is a new object, so it is compared by text and encoding, not by
  // pointer.
  EXPECT_EQ(backTx.Tx->String(), tx->String());
  EXPECT_EQ(binary::BinaryBytes(backTx), binary::BinaryBytes(callTx));
}

TEST(TypesInitTest, RegistersTransactionsAndKeepsTheConfiguration) {
  Init();
  Init();  // idempotent
  const auto& info = binary::GetInterfaceInfo<Tx>();
  ASSERT_TRUE(info.IsRegisteredInterface);
  struct C {
    uint8_t b;
    const char* name;
  } kinds[] = {{0x01, "types.SendTx"},   {0x02, "types.CallTx"},   {0x03, "types.NameTx"},
               {0x11, "types.BondTx"},   {0x12, "types.UnbondTx"}, {0x13, "types.RebondTx"},
               {0x14, "types.DupeoutTx"}};
  // The equal count, together with finding each distinct byte below, shows that no other kind is
  // registered.
  EXPECT_EQ(info.entries.size(), std::size(kinds));
  for (const auto& k : kinds) {
    const auto* e = info.ByByte(k.b);
    ASSERT_NE(e, nullptr) << int(k.b);
    EXPECT_EQ(e->type_name, k.name);
  }
  EXPECT_TRUE(binary::GetInterfaceInfo<account::PubKey>().IsRegisteredInterface);
  EXPECT_EQ(binary::TypeByteSlot<account::SignatureEd25519>(), 0x01);

  common::Error err;
  // 0x15 is one past the last registered byte; the binary error prints it in hex.
  binary::ReadBinaryBytes<std::shared_ptr<Tx>>(Bytes{0x15}, err);
  EXPECT_EQ(err.Message(), "Unexpected type byte 15 for type types.Tx");
  // err still holds the previous failure here, and the expected text shows that it is replaced.
  binary::ReadJSON<std::shared_ptr<Tx>>("[9,{}]", err);
  EXPECT_EQ(err.Message(), "Byte 9 not registered for interface types.Tx");

  auto c = std::make_shared<config::MapConfig>();
  c->Set("chain_id", std::string("my_chain"));
  config::ApplyConfig(c);
  ASSERT_TRUE(GetConfig());
  EXPECT_EQ(GetConfig()->GetString("chain_id"), "my_chain");
}

}  // namespace
}  // namespace types
