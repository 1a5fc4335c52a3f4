/*
 * Pins down the exact output of the transaction types: sign bytes, ids, check errors, printed
 * text, and binary and JSON forms. Expected values are mostly written out by hand, so a change in
 * any format shows up as a failing comparison rather than passing through both writer and reader
 * unnoticed. Small helpers build recognisable addresses, inputs and outputs that the tests share.
 * Later tests run encoded transactions back through the decoder, first intact, then with absent
 * members, then randomly damaged, and use the results as later code would.
 */
#include "engine/types/tx.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "engine/account/priv_account.h"
#include "engine/binary/binary.h"
#include "engine/types/names.h"
#include "engine/types/types_init.h"

namespace types {
namespace {

using common::Bytes;

// Uses EXPECT rather than ASSERT because a fatal assertion needs a function returning void. A bad
// literal fails the test but lets it run on.
Bytes H(std::string_view hex) {
  common::Error err;
  Bytes b = common::HexDecode(hex, err);
  EXPECT_FALSE(err) << hex;
  return b;
}

// The bytes start, start+1, ... (n of them).
Bytes Seq(uint8_t start, size_t n) {
  Bytes b(n);
  // The cast wraps past 0xFF. Seq(0xE0, 32) just fits, running from E0 to FF.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

// Makes failed comparisons print as readable text instead of lists of byte values.
std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Signature and PubKey stay null, which is allowed inside an input; only the input itself may not
// be absent.
std::shared_ptr<TxInput> Input(Bytes addr, uint64_t amount, uint64_t seq) {
  auto in = std::make_shared<TxInput>();
  in->Address = std::move(addr);
  in->Amount = amount;
  in->Sequence = seq;
  return in;
}

std::shared_ptr<TxOutput> Output(Bytes addr, uint64_t amount) {
  auto out = std::make_shared<TxOutput>();
  out->Address = std::move(addr);
  out->Amount = amount;
  return out;
}

class TxTest : public ::testing::Test {
 protected:
  // Registers the Tx interface, which the codec calls and the id of a DupeoutTx depend on.
  static void SetUpTestSuite() { Init(); }
};

// The input address runs 00 to 13 and the output address 14 to 27, so each can be told apart in
// the expected texts. Every call makes new input and output objects, so tests can change them
// freely.
SendTx WorkedSendTx() {
  SendTx tx;
  tx.Inputs.push_back(Input(Seq(0x00, 20), 1000, 1));
  tx.Outputs.push_back(Output(Seq(0x14, 20), 1000));
  return tx;
}

// The JSON of WorkedSendTx's input and, below, its output. They must be kept in step with the
// values used there.
constexpr std::string_view kIn =
    R"({"address":"000102030405060708090A0B0C0D0E0F10111213","amount":1000,"sequence":1})";
constexpr std::string_view kOut =
    R"({"address":"1415161718191A1B1C1D1E1F2021222324252627","amount":1000})";

TEST_F(TxTest, WorkedSendTxSignBytes) {
  // The 1 after "tx" is the type byte TxTypeSend in decimal. The text has no white space, and any
  // added would change every signature and id.
  EXPECT_EQ(
      Text(account::SignBytes("test_chain", WorkedSendTx())),
      R"({"chain_id":"test_chain","tx":[1,{"inputs":[{"address":"000102030405060708090A0B0C0D0E0F10111213","amount":1000,"sequence":1}],"outputs":[{"address":"1415161718191A1B1C1D1E1F2021222324252627","amount":1000}]}]})");
  // Empty lists are written as [] and not as null.
  EXPECT_EQ(Text(account::SignBytes("test_chain", SendTx())),
            R"({"chain_id":"test_chain","tx":[1,{"inputs":[],"outputs":[]}]})");

  // The count-and-error convention: n grows by the bytes written; a pending error stops all.
  common::BufferWriter w;
  // Starts at 5, not 0, so that a writer which sets n instead of adding to it is caught.
  int64_t n = 5;
  common::Error err;
  WorkedSendTx().WriteSignBytes("test_chain", w, n, err);
  EXPECT_EQ(n, 5 + static_cast<int64_t>(w.bytes().size()));
  common::BufferWriter w2;
  n = 0;
  // With an error already pending, the writer must add no bytes, leave n alone and keep the first
  // error.
  err = common::Error("earlier");
  WorkedSendTx().WriteSignBytes("test_chain", w2, n, err);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(w2.bytes().empty());
  EXPECT_EQ(err.Message(), "earlier");
}

TEST_F(TxTest, SignBytesOfEveryKind) {
  const std::string in(kIn), out(kOut);
  SendTx send2;
  // Two equal elements show the comma between them, and also that the writer does not look for
  // duplicates.
  send2.Inputs = {Input(Seq(0x00, 20), 1000, 1), Input(Seq(0x00, 20), 1000, 1)};
  send2.Outputs = {Output(Seq(0x14, 20), 1000), Output(Seq(0x14, 20), 1000)};

  CallTx call;
  call.Input = Input(Seq(0x00, 20), 1000, 1);
  // Only two bytes long: sign bytes are written without checking the address length.
  call.Address = H("AABB");
  call.GasLimit = 222;
  call.Fee = 111;
  call.Data = H("6001");
  CallTx create = call;
  // Emptied fields must stay in the text as "", since leaving a key out would change the format.
  create.Address.clear();
  create.Data.clear();

  NameTx name;
  name.Input = Input(Seq(0x00, 20), 1000, 1);
  name.Name = "my/name";
  name.Data = "a<b \"q\"\n";
  name.Fee = 0;

  BondTx bond;
  bond.PubKey.bytes = Seq(0xE0, 32);
  // Set so that its absence from the expected text means something: signatures are left out.
  bond.Signature.bytes = Bytes(64, 0x77);
  bond.Inputs = {Input(Seq(0x00, 20), 1000, 1)};
  bond.UnbondTo = {Output(Seq(0x14, 20), 1000)};
  // A key without bytes still has its kind in the text, as [1,""].
  BondTx emptyKey;

  UnbondTx unbond;
  unbond.Address = H("0A0B");
  unbond.Height = 7;
  RebondTx rebond;
  rebond.Address = H("0A0B");
  rebond.Height = 0;

  // Refers to the transactions above, as Tx is abstract and cannot be held by value; they must
  // outlive the table.
  struct C {
    const char* what;
    const Tx& tx;
    // The number before each body is the type byte in decimal, so 0x11 for a bond shows as 17,
    // 0x12 as 18 and 0x13 as 19.
    std::string want;
  } cases[] = {
      {"send, two of each", send2,
       R"({"chain_id":"test_chain","tx":[1,{"inputs":[)" + in + "," + in + R"(],"outputs":[)" +
           out + "," + out + "]}]}"},
      {"call", call,
       R"({"chain_id":"test_chain","tx":[2,{"address":"AABB","data":"6001","fee":111,"gas_limit":222,"input":)" +
           in + "}]}"},
      {"create", create,
       R"({"chain_id":"test_chain","tx":[2,{"address":"","data":"","fee":111,"gas_limit":222,"input":)" +
           in + "}]}"},
      {"name", name,
       R"({"chain_id":"test_chain","tx":[3,{"data":"a\u003cb \"q\"\n","fee":0,"input":)" + in +
           R"(,"name":"my/name"}]})"},
      {"bond", bond,
       R"({"chain_id":"test_chain","tx":[17,{"inputs":[)" + in + R"(],"pub_key":[1,")" +
           common::HexUpper(Seq(0xE0, 32)) + R"("],"unbond_to":[)" + out + "]}]}"},
      {"bond, empty key", emptyKey,
       R"({"chain_id":"test_chain","tx":[17,{"inputs":[],"pub_key":[1,""],"unbond_to":[]}]})"},
      {"unbond", unbond, R"({"chain_id":"test_chain","tx":[18,{"address":"0A0B","height":7}]})"},
      {"rebond", rebond, R"({"chain_id":"test_chain","tx":[19,{"address":"0A0B","height":0}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(account::SignBytes("test_chain", c.tx)), c.want) << c.what;
  }
  // The bond key is the codec's JSON form of the key.
  EXPECT_NE(Text(account::SignBytes("c", bond)).find(binary::JSONString(bond.PubKey)),
            std::string::npos);
}

TEST_F(TxTest, ChainIdIsEscaped) {
  struct C {
    std::string chain;
    std::string escaped;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<x>&\t", R"("\u003cx\u003e\u0026\t")"},
      {std::string("\x01\r", 2), R"("\u0001\r")"},
      {"\xFF\xFEok", R"("\ufffd\ufffdok")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    // An empty UnbondTx has no other text that needs escaping, so a difference can only come from
    // the chain id.
    EXPECT_EQ(Text(account::SignBytes(c.chain, UnbondTx())),
              R"({"chain_id":)" + c.escaped + R"(,"tx":[18,{"address":"","height":0}]})")
        << c.escaped;
  }
}

TEST_F(TxTest, IdsIgnoreSignaturesAndKeys) {
  SendTx a = WorkedSendTx();
  SendTx b = WorkedSendTx();
  // Gives b its own copy of a's input; were the pointer itself shared, the signature and key set
  // next would land in a as well.
  b.Inputs[0] = std::make_shared<TxInput>(*a.Inputs[0]);
  b.Inputs[0]->Signature = std::make_shared<account::SignatureEd25519>(Bytes(64, 9));
  b.Inputs[0]->PubKey = account::GenPrivAccount()->PubKey;
  EXPECT_EQ(account::SignBytes("test_chain", a), account::SignBytes("test_chain", b));
  EXPECT_EQ(TxId("test_chain", a), TxId("test_chain", b));

  Bytes sb = account::SignBytes("test_chain", a);
  // Builds the hashed bytes independently of TxId: the length first, here 210 for the worked
  // transaction, then the sign bytes.
  Bytes hashed;
  binary::AppendUvarint(hashed, sb.size());
  hashed.insert(hashed.end(), sb.begin(), sb.end());
  EXPECT_EQ(TxId("test_chain", a), binary::Ripemd160(hashed));
  EXPECT_EQ(TxId("test_chain", a).size(), 20u);
  EXPECT_EQ(TxIdentityBytes("test_chain", a), sb);

  // The counterpart to the equal ids above: a covered field such as the amount must change the id.
  b.Inputs[0]->Amount = 999;
  EXPECT_NE(TxId("test_chain", a), TxId("test_chain", b));
  // The chain id is part of the sign bytes, so one transaction has different ids on different
  // chains.
  EXPECT_NE(TxId("test_chain", a), TxId("other_chain", a));
}

DupeoutTx SampleDupeout() {
  DupeoutTx d;
  d.Address = Seq(0x30, 20);
  d.VoteA.Height = 5;
  d.VoteA.Round = 2;
  d.VoteA.Type = VoteTypePrevote;
  d.VoteA.BlockHash = H("0102");
  d.VoteA.BlockParts.Total = 3;
  d.VoteA.BlockParts.Hash = Seq(0xA0, 20);
  d.VoteA.Signature.bytes = Bytes(64, 0xCC);
  // Copied first and then changed, so the votes differ in block hash and type and agree in
  // everything else.
  d.VoteB = d.VoteA;
  d.VoteB.BlockHash = H("0304");
  d.VoteB.Type = 9;
  return d;
}

TEST_F(TxTest, DupeoutIsIdentifiedByItsBinaryForm) {
  DupeoutTx d = SampleDupeout();
  try {
    account::SignBytes("test_chain", d);
    // Reached only when SignBytes returns, which would mean that the expected panic did not come.
    ADD_FAILURE() << "no panic";
  } catch (const common::Panic& p) {
    EXPECT_STREQ(p.what(), "DupeoutTx has no sign bytes");
  }
  Bytes b = TxIdentityBytes("test_chain", d);
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b[0], 0x14);
  // Coding the same transaction behind a Tx pointer must give the identity bytes exactly, type
  // byte included.
  EXPECT_EQ(b, binary::BinaryBytes(std::shared_ptr<Tx>(std::make_shared<DupeoutTx>(d))));
  Bytes hashed;
  binary::AppendUvarint(hashed, b.size());
  hashed.insert(hashed.end(), b.begin(), b.end());
  EXPECT_EQ(TxId("test_chain", d), binary::Ripemd160(hashed));
  // Not tied to a chain, and every field counts.
  EXPECT_EQ(TxId("test_chain", d), TxId("other", d));
  DupeoutTx e = d;
  // Flips one bit of the last signature byte, CC to CD. Unlike for the other kinds, signatures
  // count here, because the id covers the whole binary form.
  e.VoteB.Signature.bytes[63] ^= 1;
  EXPECT_NE(TxId("test_chain", d), TxId("test_chain", e));
}

// Lengths 19 and 21 lie on either side of the valid 20. The empty address with amount 0 breaks
// both rules and must report the address, which fixes the order of the checks.
TEST_F(TxTest, InputAndOutputChecks) {
  struct C {
    Bytes addr;
    uint64_t amount;
    common::Error want;
  } cases[] = {
      {Bytes(), 5, ErrTxInvalidAddress},      {Bytes(19, 1), 5, ErrTxInvalidAddress},
      {Bytes(21, 1), 5, ErrTxInvalidAddress}, {Bytes(), 0, ErrTxInvalidAddress},
      {Bytes(20, 1), 0, ErrTxInvalidAmount},  {Bytes(20, 1), 1, common::Error()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Input(c.addr, c.amount, 1)->ValidateBasic(), c.want) << c.addr.size();
    EXPECT_EQ(Output(c.addr, c.amount)->ValidateBasic(), c.want) << c.addr.size();
  }
  EXPECT_EQ(ErrTxInvalidAddress.Message(), "Error invalid address");
  EXPECT_EQ(ErrTxInvalidAmount.Message(), "Error invalid amount");
  // An empty address and a zero amount still have sign bytes.
  std::string s;
  // Writing sign bytes does not call ValidateBasic, so values it would refuse are still written.
  Input(Bytes(), 0, 0)->AppendSignBytes(s);
  EXPECT_EQ(s, R"({"address":"","amount":0,"sequence":0})");

  // Exercises the implicit conversion to common::Error, through which the struct is returned as an
  // error.
  common::Error seq = ErrTxInvalidSequence{3, 8};
  EXPECT_EQ(seq.Message(), "Error invalid sequence. Got 3, expected 8");
  // The largest uint64_t would print as -1 if it were formatted as signed.
  EXPECT_EQ(ErrTxInvalidSequence({18446744073709551615ull, 0}).Error(),
            "Error invalid sequence. Got 18446744073709551615, expected 0");
}

TEST_F(TxTest, NameChecks) {
  // Only Name and Data are set; the missing input does not matter to ValidateStrings.
  auto check = [](std::string name, std::string data) {
    NameTx tx;
    tx.Name = std::move(name);
    tx.Data = std::move(data);
    return tx.ValidateStrings();
  };
  auto nameErr = [](const std::string& n) {
    return common::Error("Invalid characters found in NameTx.Name (" + n +
                         "). Only alphanumeric, underscores, and forward slashes allowed");
  };
  auto dataErr = [](const std::string& d) {
    return common::Error("Invalid characters found in NameTx.Data (" + d +
                         "). Only the kind of things found in a JSON file are allowed");
  };
  const common::Error ok;
  // Limits are tested on both sides, 32 and 33 bytes for the name, 65536 and 65537 for the data.
  // The row with 33 dashes and 65537 '<' breaks the length and character rules of both fields and
  // must report the name's length, the first of them. The name "a-b" with data "<" shows in the
  // same way that name characters come before data characters. The "nul" strings are given a
  // length of 4 so that the zero byte is kept.
  struct C {
    std::string name, data;
    common::Error want;
  } cases[] = {
      {"", "", common::Error("Name must not be empty")},
      {std::string(32, 'n'), "", ok},
      {std::string(33, 'n'), "", common::Error("Name is too long. Max 32 bytes")},
      {std::string(33, '-'), std::string(65537, '<'),
       common::Error("Name is too long. Max 32 bytes")},
      {"n", std::string(65536, 'd'), ok},
      {"n", std::string(65537, 'd'), common::Error("Data is too long. Max 65536 bytes")},
      {"a.b_c/D9", "", ok},
      {"a-b", "", nameErr("a-b")},
      {"a b", "", nameErr("a b")},
      {"caf\xC3\xA9", "", nameErr("caf\xC3\xA9")},
      {"a\n", "", nameErr("a\n")},
      {"a-b", "<", nameErr("a-b")},
      {"n", "{\"k\": ['v', (1), -2.5]}\t_/\n", ok},
      {"n", "back\\slash", dataErr("back\\slash")},
      {"n", "a<b", dataErr("a<b")},
      {"n", "semi;colon", dataErr("semi;colon")},
      {"n", "\xC3\xA9", dataErr("\xC3\xA9")},
      {"n", std::string("nul\0", 4), dataErr(std::string("nul\0", 4))},
  };
  for (const auto& c : cases) {
    // Cuts the label to 40 bytes, as a failing row could otherwise print more than 65000.
    EXPECT_EQ(check(c.name, c.data), c.want) << c.name.substr(0, 40) << "|" << c.data.substr(0, 40);
  }
  // The character check accepts an empty name; it is ValidateStrings that refuses one, with its
  // own message.
  EXPECT_TRUE(validateNameRegEntryName(""));
  EXPECT_TRUE(validateNameRegEntryData(""));

  NameTx tx;
  tx.Name = "n";
  tx.Data = std::string(10, 'd');
  // 32 plus 10 bytes of data is 42. Growing the name from 1 to 32 bytes below must leave that
  // unchanged.
  EXPECT_EQ(tx.BaseEntryCost(), 42u);
  tx.Name = std::string(32, 'n');
  EXPECT_EQ(tx.BaseEntryCost(), 42u);
}

TEST_F(TxTest, TextForms) {
  auto in = Input(H("0A0B"), 10, 2);
  EXPECT_EQ(in->String(), "TxInput{0A0B,10,2,<nil>,<nil>}");
  // Eight bytes go in, but the text shows only the first six, 010203040506.
  in->Signature = std::make_shared<account::SignatureEd25519>(H("0102030405060708"));
  in->PubKey = std::make_shared<account::PubKeyEd25519>(H("EE"));
  EXPECT_EQ(in->String(), "TxInput{0A0B,10,2,010203040506,PubKeyEd25519{EE}}");
  auto out = Output(H("0C"), 5);
  EXPECT_EQ(out->String(), "TxOutput{0C,5}");

  SendTx send;
  // The same input object twice: list elements are printed in brackets with a space between them.
  send.Inputs = {in, in};
  send.Outputs = {out};
  const std::string is = in->String();
  EXPECT_EQ(send.String(), "SendTx{[" + is + " " + is + "] -> [TxOutput{0C,5}]}");
  EXPECT_EQ(SendTx().String(), "SendTx{[] -> []}");

  CallTx call;
  call.Input = in;
  call.Address = H("ABCD");
  call.Data = H("EF01");
  EXPECT_EQ(call.String(), "CallTx{" + is + " -> abcd: ef01}");
  // Printing has to cope with an unfinished transaction, so an absent input shows as <nil>.
  EXPECT_EQ(CallTx().String(), "CallTx{<nil> -> : }");

  NameTx name;
  name.Input = in;
  name.Name = "n";
  name.Data = "d";
  EXPECT_EQ(name.String(), "NameTx{" + is + " -> n: d}");

  BondTx bond;
  bond.PubKey.bytes = H("01");
  bond.Inputs = {in};
  bond.UnbondTo = {out, out};
  EXPECT_EQ(bond.String(),
            "BondTx{PubKeyEd25519{01}: [" + is + "] -> [TxOutput{0C,5} TxOutput{0C,5}]}");

  UnbondTx unbond;
  unbond.Address = H("0A");
  unbond.Height = 4;
  // A signature that was never set prints as six zero bytes.
  EXPECT_EQ(unbond.String(), "UnbondTx{0A,4,000000000000}");
  RebondTx rebond;
  rebond.Address = H("0A");
  rebond.Height = 4;
  // Seven bytes, of which the final 11 must be missing from the text.
  rebond.Signature.bytes = H("AABBCCDDEEFF11");
  EXPECT_EQ(rebond.String(), "RebondTx{0A,4,AABBCCDDEEFF}");

  DupeoutTx d = SampleDupeout();
  // The block hash prints as decimal byte values, [1 2] for 0102, while the part-set hash and the
  // signature print as their first six bytes in hex.
  EXPECT_EQ(d.String(),
            "DupeoutTx{303132333435363738393A3B3C3D3E3F40414243,"
            "{5 2 1 [1 2] PartSet{T:3 A0A1A2A3A4A5} CCCCCCCCCCCC},"
            "{5 2 9 [3 4] PartSet{T:3 A0A1A2A3A4A5} CCCCCCCCCCCC}}");
}

TEST_F(TxTest, SendTxBinaryForm) {
  SendTx tx = WorkedSendTx();
  // Signature and key get different fill bytes, so swapped fields would show.
  tx.Inputs[0]->Signature = std::make_shared<account::SignatureEd25519>(Bytes(64, 0x5A));
  tx.Inputs[0]->PubKey = std::make_shared<account::PubKeyEd25519>(Bytes(32, 0x6B));
  // SendTx, one input, present, address.
  Bytes want =
      H("01"
        "0101"
        "01"
        "0114");
  // Preceded by its length, 01 14: one byte follows, and it holds 20. The 64 of the signature is
  // written as 01 40 in the same way. Amounts instead take a fixed eight bytes, high byte first,
  // so 1000 is 00000000000003E8.
  Bytes addr = Seq(0, 20);
  want.insert(want.end(), addr.begin(), addr.end());
  // Amount, sequence, signature kind and length.
  for (auto b : H("00000000000003E8"
                  "0101"
                  "010140"))
    want.push_back(b);
  want.insert(want.end(), 64, 0x5A);
  // The key's kind, 01, and then its length of 32 as 01 20.
  for (auto b : H("010120")) want.push_back(b);
  want.insert(want.end(), 32, 0x6B);
  // One output, present, address.
  for (auto b : H("0101"
                  "01"
                  "0114"))
    want.push_back(b);
  Bytes addr2 = Seq(0x14, 20);
  want.insert(want.end(), addr2.begin(), addr2.end());
  for (auto b : H("00000000000003E8")) want.push_back(b);

  std::shared_ptr<Tx> itx = std::make_shared<SendTx>(tx);
  EXPECT_EQ(binary::BinaryBytes(itx), want);
  // Coding the struct directly gives the type byte too, not only coding it through the interface
  // pointer.
  EXPECT_EQ(binary::BinaryBytes(tx), want);
  // An absent transaction is the single byte 00, which is why no kind may use 0 as its type byte.
  EXPECT_EQ(binary::BinaryBytes(std::shared_ptr<Tx>()), H("00"));
}

// Every record kind of this module survives binary and JSON round trips unchanged.
TEST_F(TxTest, RoundTrips) {
  auto pa = account::GenPrivAccount();
  // Makes a new input on each call, so that the transactions below do not share one.
  auto signedIn = [&] {
    // An amount of 2^40 does not fit in 32 bits, so a narrowed field would be noticed.
    auto in = Input(Seq(0x00, 20), 1ull << 40, 3);
    in->PubKey = pa->PubKey;
    in->Signature = std::make_shared<account::SignatureEd25519>(Bytes(64, 0x42));
    return in;
  };
  auto send = std::make_shared<SendTx>(WorkedSendTx());
  send->Inputs.push_back(signedIn());
  auto call = std::make_shared<CallTx>();
  call->Input = signedIn();
  call->Address = Seq(0x50, 20);
  call->GasLimit = 1000000;
  call->Fee = 12;
  call->Data = H("600160020155");
  auto name = std::make_shared<NameTx>();
  name->Input = Input(Seq(0x00, 20), 7, 1);
  name->Name = "a/b.c";
  // ValidateStrings would refuse the angle brackets and the é, but decoding does not call it, so
  // such data must survive unchanged.
  name->Data = "{\"x\": <1>}\n\xC3\xA9";
  name->Fee = 99;
  auto bond = std::make_shared<BondTx>();
  bond->PubKey.bytes = Seq(0xE0, 32);
  bond->Signature.bytes = Bytes(64, 1);
  bond->Inputs = {signedIn()};
  bond->UnbondTo = {Output(Seq(0x14, 20), 5), Output(Seq(0x15, 20), 6)};
  auto unbond = std::make_shared<UnbondTx>();
  unbond->Address = Seq(0x30, 20);
  // 300 needs two bytes in the varint form, while the other heights here fit in one.
  unbond->Height = 300;
  unbond->Signature.bytes = Bytes(64, 2);
  auto rebond = std::make_shared<RebondTx>();
  rebond->Address = Seq(0x31, 20);
  // Height zero and an empty signature cover the smallest form of this record.
  rebond->Height = 0;
  auto dupe = std::make_shared<DupeoutTx>(SampleDupeout());

  // One of each of the seven kinds; a new kind has to be added here to be covered.
  std::vector<std::shared_ptr<Tx>> txs = {send, call, name, bond, unbond, rebond, dupe};
  for (const auto& tx : txs) {
    Bytes bin = binary::BinaryBytes(tx);
    common::Error err;
    int64_t n = 0;
    common::BytesReader r(bin);
    auto back = binary::ReadBinary<std::shared_ptr<Tx>>(r, n, err);
    ASSERT_FALSE(err) << tx->String() << ": " << err.Message();
    ASSERT_TRUE(back);
    // Tx is polymorphic, so typeid of the dereferenced pointers compares the actual kinds.
    EXPECT_EQ(typeid(*back), typeid(*tx));
    // The reader must have consumed the whole encoding and counted exactly that.
    EXPECT_EQ(n, static_cast<int64_t>(bin.size()));
    EXPECT_EQ(binary::BinaryBytes(back), bin);
    EXPECT_EQ(back->String(), tx->String());
    EXPECT_EQ(TxId("c", *back), TxId("c", *tx));

    std::string js = binary::JSONString(tx);
    // err can be used again because the assertion above has stopped the test if it was set.
    auto jback = binary::ReadJSON<std::shared_ptr<Tx>>(js, err);
    ASSERT_FALSE(err) << js << ": " << err.Message();
    EXPECT_EQ(binary::JSONString(jback), js);
    // Binary bytes taken after the JSON trip must equal the first ones, so neither form loses a
    // field that the other keeps.
    EXPECT_EQ(binary::BinaryBytes(jback), bin);
  }
  // Through the interface, JSON is a pair of type number and body. The signature inside has the
  // same shape, with its own kind 1.
  EXPECT_EQ(binary::JSONString(std::shared_ptr<Tx>(unbond)),
            "[18,{\"address\":\"" + common::HexUpper(Seq(0x30, 20)) +
                "\",\"height\":300,\"signature\":[1,\"" + common::HexUpper(Bytes(64, 2)) + "\"]}]");

  // An expiry above 32 bits: 2^33 is 0000000200000000 in the eight bytes expected below.
  NameRegEntry entry{"n", Seq(0x00, 20), "d", 1ull << 33};
  Bytes eb = binary::BinaryBytes(entry);
  // A plain record has no type byte in front, so the bytes begin with the name: length 01 01, then
  // 6E for "n".
  Bytes want =
      H("01016E"
        "0114");
  Bytes owner = Seq(0x00, 20);
  want.insert(want.end(), owner.begin(), owner.end());
  for (auto b : H("010164"
                  "0000000200000000"))
    want.push_back(b);
  EXPECT_EQ(eb, want);
  common::Error err;
  auto eback = binary::ReadJSON<NameRegEntry>(binary::JSONString(entry), err);
  ASSERT_FALSE(err);
  EXPECT_EQ(binary::BinaryBytes(eback), eb);
  auto copy = entry.Copy();
  EXPECT_EQ(binary::BinaryBytes(*copy), eb);
}

TEST_F(TxTest, AbsentMembersAreRefusedWhenDecoded) {
  struct C {
    const char* what;
    // Written by hand, byte by byte. In the first row 01 is the kind, 01 01 a list of one, 00 the
    // absent input, and the last 00 an empty output list. In the bond rows, each 01 00 is a key or
    // signature of kind 1 with no bytes.
    Bytes bin;
    common::Error want;
  } cases[] = {
      {"send, absent input",
       H("01"
         "010100"
         "00"),
       ErrTxAbsentInput},
      {"send, absent output",
       H("01"
         "00"
         "010100"),
       ErrTxAbsentOutput},
      {"call, absent input",
       H("02"
         "00"
         "00"
         "0000000000000000"
         "0000000000000000"
         "00"),
       ErrTxAbsentInput},
      {"name, absent input",
       H("03"
         "00"
         "00"
         "00"
         "0000000000000000"),
       ErrTxAbsentInput},
      {"bond, absent input",
       H("11"
         "0100"
         "0100"
         "010100"
         "00"),
       ErrTxAbsentInput},
      {"bond, absent unbond_to",
       H("11"
         "0100"
         "0100"
         "00"
         "010100"),
       ErrTxAbsentOutput},
  };
  for (const auto& c : cases) {
    common::Error err;
    binary::ReadBinaryBytes<std::shared_ptr<Tx>>(c.bin, err);
    EXPECT_EQ(err, c.want) << c.what;
  }
  // In JSON a member can be absent in two ways, as null or by leaving its key out, and both must
  // give the same error. The row with only an "address" tests the second.
  struct J {
    const char* js;
    common::Error want;
  } jcases[] = {
      {R"([1,{"inputs":[null],"outputs":[]}])", ErrTxAbsentInput},
      {R"([1,{"inputs":[],"outputs":[null]}])", ErrTxAbsentOutput},
      {R"([2,{"input":null,"address":"","gas_limit":0,"fee":0,"data":""}])", ErrTxAbsentInput},
      {R"([2,{"address":""}])", ErrTxAbsentInput},
      {R"([3,{"name":"n"}])", ErrTxAbsentInput},
      {R"([17,{"inputs":[null]}])", ErrTxAbsentInput},
      {R"([17,{"unbond_to":[null]}])", ErrTxAbsentOutput},
  };
  for (const auto& c : jcases) {
    common::Error err;
    binary::ReadJSON<std::shared_ptr<Tx>>(c.js, err);
    EXPECT_EQ(err, c.want) << c.js;
  }
  // A hand-built transaction with an absent member reports it instead of writing sign bytes.
  SendTx tx;
  // Only local code can build this; the decoder refuses it, as the rows above show.
  tx.Inputs.push_back(nullptr);
  common::BufferWriter w;
  int64_t n = 0;
  common::Error err;
  tx.WriteSignBytes("c", w, n, err);
  EXPECT_EQ(err, ErrTxAbsentInput);
  EXPECT_EQ(n, 0);
  // TxId has no error to return, so it throws where WriteSignBytes reports.
  EXPECT_THROW(TxId("c", tx), common::Panic);
  EXPECT_EQ(tx.String(), "SendTx{[<nil>] -> []}");
}

// Decoding damaged transactions returns errors or values that every later step can handle.
TEST_F(TxTest, DamagedEncodingsNeverCrash) {
  auto call = std::make_shared<CallTx>();
  call->Input = Input(Seq(0, 20), 5, 1);
  // This input has a key but no signature, so the seed contains both a present and an absent
  // pointer for the edits to hit.
  call->Input->PubKey = account::GenPrivAccount()->PubKey;
  auto bond = std::make_shared<BondTx>();
  bond->Inputs = {Input(Seq(0, 20), 5, 1)};
  bond->UnbondTo = {Output(Seq(1, 20), 5)};
  std::vector<Bytes> seeds = {
      binary::BinaryBytes(std::shared_ptr<Tx>(std::make_shared<SendTx>(WorkedSendTx()))),
      binary::BinaryBytes(std::shared_ptr<Tx>(call)),
      binary::BinaryBytes(std::shared_ptr<Tx>(bond)),
      binary::BinaryBytes(std::shared_ptr<Tx>(std::make_shared<DupeoutTx>(SampleDupeout()))),
  };
  // A fixed seed repeats the same edits in every run; only the generated key inside the call's
  // bytes differs.
  std::mt19937 rng(12345);
  int decoded = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    Bytes b = seeds[iter % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    // A cut at position 0 leaves b empty, and the modulo by its size below would then divide by
    // zero.
    for (int k = 0; k < edits && !b.empty(); ++k) {
      size_t at = rng() % b.size();
      // Three kinds of damage: overwrite a byte, cut off the tail, or insert a byte, which shifts
      // everything after it.
      switch (rng() % 3) {
        case 0:
          b[at] = static_cast<uint8_t>(rng());
          break;
        case 1:
          b.resize(at);
          break;
        default:
          b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(rng()));
      }
    }
    common::Error err;
    auto tx = binary::ReadBinaryBytes<std::shared_ptr<Tx>>(b, err);
    // A null tx can come without an error, because 00 is the valid form of an absent transaction.
    if (err || !tx) continue;
    ++decoded;
    // TxId would throw for an absent input or output, so reaching a 20-byte id also shows that
    // AfterDecode let none through.
    EXPECT_EQ(TxId("c", *tx).size(), 20u);
    EXPECT_FALSE(tx->String().empty());
    if (auto* s = dynamic_cast<SendTx*>(tx.get())) {
      // Dereferenced without a null test, relying on the same rule.
      for (const auto& in : s->Inputs) (void)in->ValidateBasic();
      for (const auto& out : s->Outputs) (void)out->ValidateBasic();
    }
  }
  // Guards against a run in which every edit was refused and the checks in the loop were never
  // reached.
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace types
