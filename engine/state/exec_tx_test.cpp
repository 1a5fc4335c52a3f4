/*
 * Drives ExecTx with send, call, contract creation and name transactions, then checks the error
 * text, the events fired and the accounts, storage words and name entries left behind. Each case
 * starts from a state of its own with a BlockCache laid over it. ExecTx writes into that cache, so
 * results are read back through it; they reach the state when Sync runs. Accounts that a case
 * needs are put into the state before its cache is made. A contract that fails is not an ExecTx
 * error: it shows in the Exception of the event and in what the sender is charged.
 */
#include "engine/state/exec_tx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "engine/logger/format.h"
#include "engine/state/exec_test_util.h"
#include "engine/state/init.h"
#include "engine/state/tx_cache.h"
#include "engine/types/events.h"
#include "engine/vm/trace.h"

namespace state {
namespace {

using common::Bytes;
using common::Word256;
using testing::Addr;
using testing::In;
using testing::Out;

Word256 W(uint64_t n) { return common::Uint64ToWord256(n); }
// Pads a 20-byte address on the left to the 32-byte word under which contract storage is looked
// up; CREATE pushes an address in this form too.
Word256 AddrWord(const Bytes& address) { return common::LeftPadWord256(address); }
std::string InputEvent(const Bytes& a) { return types::EventStringAccInput(a); }
std::string OutputEvent(const Bytes& a) { return types::EventStringAccOutput(a); }
std::string ReceiveEvent(const Bytes& a) { return types::EventStringAccReceive(a); }

// Stores its first call-data word under key 0.
const Bytes kStoreCode = {0x60, 0x00, 0x35, 0x60, 0x00, 0x55, 0x00};
// Jumps to a byte that is no JUMPDEST.
const Bytes kFailCode = {0x60, 0x05, 0x56};
// Stores the gas it has left under key 0.
const Bytes kGasCode = {0x5A, 0x60, 0x00, 0x55, 0x00};
// Creation code returning kStoreCode: CODECOPY(0, 12, 7), RETURN(0, 7), then kStoreCode.
const Bytes kStoreInitCode = {0x60, 0x07, 0x60, 0x0C, 0x60, 0x00, 0x39, 0x60, 0x07, 0x60,
                              0x00, 0xF3, 0x60, 0x00, 0x35, 0x60, 0x00, 0x55, 0x00};
// CREATE with no code and no value, then stores the new address (0 when refused) under key 0.
const Bytes kCreateCode = {0x60, 0x00, 0x60, 0x00, 0x60, 0x00, 0xF0, 0x60, 0x00, 0x55, 0x00};

// Enough gas for any of these contracts.
constexpr uint64_t kGas = 100000;

const Bytes kStoreAddr(20, 0xC1);
const Bytes kFailAddr(20, 0xC2);
const Bytes kGasAddr(20, 0xC3);
const Bytes kCreatorAddr(20, 0xC4);

// Writes through a block cache of its own, syncs it and saves, so the account is in the state's
// trees before a test lays its cache over them. Sequence and key keep their defaults, so a
// contract put here makes its first creation with nonce 0.
void PutAccount(State& s, const Bytes& address, uint64_t balance, Bytes code = {}) {
  BlockCache bc(s);
  auto acc = std::make_shared<account::Account>();
  acc->Address = address;
  acc->Balance = balance;
  acc->Code = std::move(code);
  bc.UpdateAccount(acc);
  bc.Sync();
  s.Save();
}

class ExecTxTest : public ::testing::Test {
 protected:
  // Sends the machine's trace to /dev/null for the whole suite, so that the contracts run here do
  // not fill the test output.
  static void SetUpTestSuite() {
    testing::Setup();
    devNull = std::fopen("/dev/null", "w");
    vm::SetTraceOutput(devNull);
  }
  static void TearDownTestSuite() {
    // The trace goes back to stdout before the file is closed; the other order would leave the
    // machine holding a closed FILE.
    vm::SetTraceOutput(stdout);
    std::fclose(devNull);
  }
  void SetUp() override {
    // Pairs are a key number and an amount: three accounts with 1000 coins, which the expected
    // balances count down from, and one validator. Tests work on copies of this state, so the
    // first transaction of an account there has sequence 1.
    genesis = testing::Genesis({{1, 1000}, {2, 1000}, {3, 1000}}, {{10, 10}});
    PutAccount(*genesis, kStoreAddr, 0, kStoreCode);
    PutAccount(*genesis, kFailAddr, 0, kFailCode);
    PutAccount(*genesis, kGasAddr, 0, kGasCode);
  }
  static inline FILE* devNull = nullptr;
  std::shared_ptr<State> genesis;
};

struct Balance {
  Bytes address;
  uint64_t balance;
  uint64_t sequence;
};

// The ASSERT returns from this helper alone: a missing account skips the rest of the list while
// the calling test goes on. An empty list checks nothing.
void ExpectAccounts(BlockCache& bc, const std::vector<Balance>& want) {
  for (const auto& w : want) {
    auto acc = bc.GetAccount(w.address);
    ASSERT_NE(acc, nullptr) << common::HexUpper(w.address);
    EXPECT_EQ(acc->Balance, w.balance) << common::HexUpper(w.address);
    EXPECT_EQ(acc->Sequence, w.sequence) << common::HexUpper(w.address);
  }
}

TEST_F(ExecTxTest, Send) {
  // Two outputs of 2^63 sum to 2^64, which wraps to 0 in 64 bits. A wrapped sum would look covered
  // by an input of 10, so the overflow has to be refused as an invalid amount.
  const uint64_t half = uint64_t{1} << 63;
  struct Case {
    const char* name;
    // A function rather than a finished transaction, so that a case can alter the transaction
    // after it has been signed.
    std::function<std::shared_ptr<types::SendTx>()> tx;
    std::string want;                    // error text, empty when applied
    std::vector<Balance> balances = {};  // after, when applied
    std::vector<std::string> events = {};
  } cases[] = {
      {"nothing in, nothing out", [] { return testing::Send({}, {}); }, "", {}, {}},
      {"outputs without inputs",
       [] {
         return testing::Send({}, {{Addr(4), 5}});
       },
       types::ErrTxInsufficientFunds.Message()},
      {"two inputs, a new output, a fee of 3",
       [] {
         // In: 10 + 5 = 15; out: 12; the fee is the 3 left over. The senders end at 1000 - 10 =
         // 990 and 1000 - 5 = 995, and the account made for the output starts with sequence 0.
         return testing::Send({{1, 10, 1}, {2, 5, 1}}, {{Addr(4), 12}});
       },
       "",
       {{Addr(1), 990, 1}, {Addr(2), 995, 1}, {Addr(4), 12, 0}},
       {InputEvent(Addr(1)), InputEvent(Addr(2)), OutputEvent(Addr(4))}},
      {"to its own input",
       [] {
         return testing::Send({{1, 10, 1}}, {{Addr(1), 10}});
       },
       types::ErrTxDuplicateAddress.Message()},
      {"first input without a key",
       [] {
         auto tx = testing::Send({{1, 10, 1}}, {{Addr(4), 10}});
         tx->Inputs[0]->PubKey.reset();
         return tx;
       },
       types::ErrTxUnknownPubKey.Message()},
      {"sequence",
       [] {
         // The account is at sequence 0, so 1 is the next one accepted and 2 skips ahead.
         return testing::Send({{1, 10, 2}}, {{Addr(4), 10}});
       },
       "Error invalid sequence. Got 2, expected 1"},
      {"more out than in",
       [] {
         return testing::Send({{1, 10, 1}}, {{Addr(4), 11}});
       },
       types::ErrTxInsufficientFunds.Message()},
      {"outputs summing past 2^64",
       [half] {
         return testing::Send({{1, 10, 1}}, {{Addr(4), half}, {Addr(5), half}});
       },
       types::ErrTxInvalidAmount.Message()},
      {"amount changed after signing",
       [] {
         auto tx = testing::Send({{1, 10, 1}}, {{Addr(4), 10}});
         // An input of 20 still covers the output of 10 and the account holds 1000, so the funds
         // are in order and the signature, made over an amount of 10, is what fails.
         tx->Inputs[0]->Amount = 20;
         return tx;
       },
       types::ErrTxInvalidSignature.Message()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = genesis->Copy();
    const Bytes hashBefore = s->Hash();
    BlockCache bc(*s);
    testing::Recorder rec;
    std::shared_ptr<types::SendTx> tx = c.tx();
    EXPECT_EQ(ExecTx(bc, tx, true, &rec).Message(), c.want);
    EXPECT_EQ(rec.Names(), c.events);
    for (const auto& [name, data] : rec.fired) {
      // Compares pointers: the event must carry the very transaction that was executed, not an
      // equal copy. The any_cast throws if the payload has another type.
      EXPECT_EQ(std::any_cast<std::shared_ptr<types::SendTx>>(data), tx);
    }
    ExpectAccounts(bc, c.balances);
    // Refused cases list no balances, so the state hash stands in for them. Sync has to come
    // first: until then writes sit in the cache, and the hash would match whatever ExecTx had
    // done. The empty send is applied but touches no account, so it must pass the same check.
    if (!c.want.empty() || c.balances.empty()) {
      bc.Sync();
      EXPECT_EQ(s->Hash(), hashBefore) << "nothing written";
    }
  }
  // A first input's key is taken on; the new output account has none.
  auto s = genesis->Copy();
  BlockCache bc(*s);
  ASSERT_FALSE(ExecTx(bc, testing::Send({{1, 10, 1}}, {{Addr(4), 10}}), true, nullptr));
  EXPECT_EQ(bc.GetAccount(Addr(1))->PubKey, testing::Key(1)->PubKey);
  EXPECT_FALSE(bc.GetAccount(Addr(4))->PubKey);
}

TEST_F(ExecTxTest, Call) {
  struct Case {
    const char* name;
    std::shared_ptr<types::CallTx> tx;
    // True runs the contract. False is the mempool's check: the callee is not looked up, so a call
    // to a missing account passes, and the sender is still taken down to 910 with sequence 1.
    bool runCall;
    // An error does not mean that nothing was charged. A callee without an account or without code
    // costs the fee, 1000 - 10 = 990, and uses the sequence; a fee above the amount, or a 19-byte
    // address, leaves the sender at 1000 and sequence 0.
    std::string want;
    // With amount 100 and fee 10 the value moved is 90: the sender ends at 1000 - 90 = 910 and the
    // contract at 90. When the contract fails the value stays with the sender, who ends at 990.
    std::vector<Balance> balances = {};
    std::vector<std::string> events = {};
    // The failure inside the contract, carried by the event; for such a case the error text in
    // want is empty.
    std::string exception = {};
  } cases[] = {
      {"success moves amount minus fee",
       testing::Call({1, 100, 1}, kStoreAddr, 10, kGas, W(42).Bytes()),
       true,
       "",
       {{Addr(1), 910, 1}, {kStoreAddr, 90, 0}},
       {ReceiveEvent(kStoreAddr), InputEvent(Addr(1)), OutputEvent(kStoreAddr)},
       ""},
      {"a failing contract costs the fee only",
       testing::Call({1, 100, 1}, kFailAddr, 10, kGas, {}),
       true,
       "",
       {{Addr(1), 990, 1}, {kFailAddr, 0, 0}},
       {ReceiveEvent(kFailAddr), InputEvent(Addr(1)), OutputEvent(kFailAddr)},
       "Invalid jump dest"},
      {"no account there",
       testing::Call({1, 100, 1}, Addr(9), 10, kGas, {}),
       true,
       types::ErrTxInvalidAddress.Message(),
       {{Addr(1), 990, 1}}},
      {"no code there",
       testing::Call({1, 100, 1}, Addr(2), 10, kGas, {}),
       true,
       types::ErrTxInvalidAddress.Message(),
       {{Addr(1), 990, 1}, {Addr(2), 1000, 0}}},
      {"the mempool does not look",
       testing::Call({1, 100, 1}, Addr(9), 10, kGas, {}),
       false,
       "",
       {{Addr(1), 910, 1}}},
      {"fee above amount",
       testing::Call({1, 5, 1}, kStoreAddr, 10, kGas, {}),
       true,
       types::ErrTxInsufficientFunds.Message(),
       {{Addr(1), 1000, 0}}},
      {"address not 20 bytes",
       testing::Call({1, 100, 1}, Bytes(19, 1), 10, kGas, {}),
       true,
       types::ErrTxInvalidAddress.Message(),
       {{Addr(1), 1000, 0}}},
      {"unknown sender", testing::Call({7, 100, 1}, kStoreAddr, 10, kGas, {}), true,
       types::ErrTxInvalidAddress.Message()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = genesis->Copy();
    BlockCache bc(*s);
    testing::Recorder rec;
    EXPECT_EQ(ExecTx(bc, c.tx, c.runCall, &rec).Message(), c.want);
    EXPECT_EQ(rec.Names(), c.events);
    if (!c.events.empty()) {
      // The last event is the output's, whose payload is an EventMsgCallTx. The receive event at
      // the front carries an EventMsgCall instead, so casting that one to this type would throw.
      auto msg = std::any_cast<std::shared_ptr<types::EventMsgCallTx>>(rec.fired.back().second);
      EXPECT_EQ(msg->Tx, c.tx);
      EXPECT_EQ(msg->Exception, c.exception);
    }
    ExpectAccounts(bc, c.balances);
  }
}

TEST_F(ExecTxTest, CallEffectsReachTheBlockCacheOnlyOnSuccess) {
  auto s = genesis->Copy();
  BlockCache bc(*s);
  ASSERT_FALSE(
      ExecTx(bc, testing::Call({1, 100, 1}, kStoreAddr, 10, kGas, W(42).Bytes()), true, nullptr));
  // Read from the block cache without a Sync: a successful call has already passed its storage on
  // to it.
  EXPECT_EQ(bc.GetStorage(AddrWord(kStoreAddr), W(0)), W(42));
  // The same call with too little gas fails inside the contract: the word stays.
  ASSERT_FALSE(
      ExecTx(bc, testing::Call({1, 100, 2}, kStoreAddr, 10, 3, W(43).Bytes()), true, nullptr));
  EXPECT_EQ(bc.GetStorage(AddrWord(kStoreAddr), W(0)), W(42));
  // The first call moves 90 (1000 to 910) and the second, which fails, costs its fee of 10 (910 to
  // 900). Both use a sequence number, and the contract keeps the 90 from the first.
  ExpectAccounts(bc, {{Addr(1), 900, 2}, {kStoreAddr, 90, 0}});
}

TEST_F(ExecTxTest, GasIsCappedWhateverTheTransactionAsks) {
  // An ordinary limit, the cap itself, and the largest value the field can hold.
  for (uint64_t limit : {uint64_t{10000}, kCallGasLimit, UINT64_MAX}) {
    SCOPED_TRACE(limit);
    auto s = genesis->Copy();
    BlockCache bc(*s);
    ASSERT_FALSE(ExecTx(bc, testing::Call({1, 10, 1}, kGasAddr, 0, limit, {}), true, nullptr));
    // GAS is the contract's first instruction, so the stored word is the starting gas less what
    // little that instruction has cost.
    uint64_t left = common::Uint64FromWord256(bc.GetStorage(AddrWord(kGasAddr), W(0)));
    const uint64_t start = std::min(limit, kCallGasLimit);
    EXPECT_LE(left, start);
    // The slack of 10 covers that cost: with a start of 10000 the word must lie between 9991 and
    // 10000.
    EXPECT_GT(left, start - 10);
  }
}

TEST_F(ExecTxTest, Creation) {
  // The transaction moves the sender's sequence from 0 to 1 before the contract is made, so the
  // address is derived from 1, not 0.
  const Bytes created = NewContractAddress(Addr(1), 1);
  struct Case {
    const char* name;
    Bytes init;
    bool runCall;
    bool prefund;  // coins sent to the contract's address before
    // A successful creation uses a second sequence number, so the sender ends at 2 with 1000 - 90
    // = 910. A failed one drops that step and keeps the value: sequence 1 and 990. The mempool
    // check counts the creation's number as well, though it makes no contract.
    uint64_t balance, sequence;
    bool contract;  // a contract with kStoreCode exists after
    std::string exception;
  } cases[] = {
      {"created", kStoreInitCode, true, false, 910, 2, true, ""},
      {"creation code fails", kFailCode, true, false, 990, 1, false, "Invalid jump dest"},
      {"mempool check", kStoreInitCode, false, false, 910, 2, false, ""},
      {"address taken", kStoreInitCode, true, true, 990, 1, false,
       "Could not create account, address already exists: " +
           common::HexUpper(AddrWord(created).b)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = genesis->Copy();
    // Has to come before the cache below is made, since it writes to the state through a cache of
    // its own.
    if (c.prefund) PutAccount(*s, created, 5);
    BlockCache bc(*s);
    testing::Recorder rec;
    // The empty address is what makes this a creation, and c.init is then code to run rather than
    // call data.
    auto tx = testing::Call({1, 100, 1}, {}, 10, kGas, c.init);
    // Holds for the failing cases too: a creation that fails is still an applied transaction.
    ASSERT_FALSE(ExecTx(bc, tx, c.runCall, &rec));
    ExpectAccounts(bc, {{Addr(1), c.balance, c.sequence}});
    auto acc = bc.GetAccount(created);
    if (c.contract) {
      ASSERT_NE(acc, nullptr);
      // The account gets what the creation code returned, the last 7 of its 19 bytes, and not the
      // creation code itself.
      EXPECT_EQ(acc->Code, kStoreCode);
      EXPECT_EQ(acc->Balance, 90u);
    } else if (c.prefund) {
      ASSERT_NE(acc, nullptr);
      EXPECT_EQ(acc->Balance, 5u) << "the account there is untouched";
      EXPECT_TRUE(acc->Code.empty());
    } else {
      EXPECT_EQ(acc, nullptr);
    }
    if (c.runCall) {
      // Guards the index size() - 2 below, which would wrap on a shorter list. The checks count
      // from the back because the machine may report calls of its own ahead of these two events.
      ASSERT_GE(rec.fired.size(), 2u);
      // The name is built from the transaction's address, which is empty here, so nothing stands
      // between the slashes; the new contract's address does not appear in it.
      EXPECT_EQ(rec.fired[rec.fired.size() - 1].first, "Acc//Output");
      EXPECT_EQ(rec.fired[rec.fired.size() - 2].first, InputEvent(Addr(1)));
      auto msg = std::any_cast<std::shared_ptr<types::EventMsgCallTx>>(rec.fired.back().second);
      EXPECT_EQ(msg->Exception, c.exception);
      if (c.contract) {
        EXPECT_EQ(msg->Return, kStoreCode);
      }
    } else {
      EXPECT_TRUE(rec.fired.empty());
    }
  }
}

TEST_F(ExecTxTest, ContractCreationOverAnExistingAccountPushesZero) {
  auto s = genesis->Copy();
  PutAccount(*s, kCreatorAddr, 0, kCreateCode);
  // Occupies the address that the creator's first CREATE, with nonce 0, will derive.
  PutAccount(*s, NewContractAddress(kCreatorAddr, 0), 5);
  BlockCache bc(*s);
  // Enough gas for the account the creation makes and the fresh word it stores.
  common::Error err =
      ExecTx(bc, testing::Call({1, 10, 1}, kCreatorAddr, 0, kGas, {}), true, nullptr);
  ASSERT_FALSE(err) << err.Message();
  // A taken address fails the CREATE instruction, not the call: the contract gets 0 on its stack,
  // runs on and stores it. In a creation by transaction the same clash ends up as the event's
  // exception.
  EXPECT_EQ(bc.GetStorage(AddrWord(kCreatorAddr), W(0)), Word256());
  EXPECT_EQ(bc.GetAccount(NewContractAddress(kCreatorAddr, 0))->Balance, 5u);
  EXPECT_EQ(bc.GetAccount(kCreatorAddr)->Sequence, 1u) << "the nonce was consumed";
  // The next creation takes the next nonce.
  ASSERT_FALSE(ExecTx(bc, testing::Call({1, 10, 2}, kCreatorAddr, 0, kGas, {}), true, nullptr));
  // Had the refused attempt not used up nonce 0, this call would derive the same taken address and
  // store 0 again.
  EXPECT_EQ(bc.GetStorage(AddrWord(kCreatorAddr), W(0)),
            AddrWord(NewContractAddress(kCreatorAddr, 1)));
}

TEST_F(ExecTxTest, EveryCallOfTheMachineIsReportedAsAnEvent) {
  auto s = genesis->Copy();
  BlockCache bc(*s);
  testing::Recorder rec;
  auto tx = testing::Call({1, 100, 1}, kStoreAddr, 10, kGas, W(42).Bytes());
  ASSERT_FALSE(ExecTx(bc, tx, true, &rec));
  // The machine reports the call while the contract is being run, so this event comes ahead of the
  // input and output events of the transaction.
  ASSERT_EQ(rec.Names().front(), ReceiveEvent(kStoreAddr));
  auto msg = std::any_cast<std::shared_ptr<types::EventMsgCall>>(rec.fired.front().second);
  // Gas in this call data is what remains after the run, not what was granted. The six stack
  // operations counted below are the push of 0, the pop and push of CALLDATALOAD, the second push
  // of 0 and the two pops of SSTORE.
  ASSERT_NE(msg->CallData, nullptr);
  EXPECT_EQ(msg->CallData->Caller, Addr(1));
  EXPECT_EQ(msg->CallData->Callee, kStoreAddr);
  EXPECT_EQ(msg->CallData->Data, W(42).Bytes());
  EXPECT_EQ(msg->CallData->Value, 90u);
  // Six stack operations, the unit SSTORE takes after storing, its write and its fresh word.
  EXPECT_EQ(msg->CallData->Gas, kGas - 7 - vm::kStorageWriteGas - vm::kNewStorageWordGas);
  EXPECT_EQ(msg->Origin, Addr(1));
  // The id is a hash of the bytes that get signed, which take in the chain id.
  EXPECT_EQ(msg->TxId, account::HashSignBytes(testing::kChain, *tx));
  EXPECT_TRUE(msg->Return.empty());
  EXPECT_EQ(msg->Exception, "");
}

// Records what reaches it (messages, and the pairs of each as logfmt values), and lets debug
// records through only when asked to.
struct RecordingHandler : logger::Handler {
  bool debug = false;
  std::vector<std::string> msgs;
  std::vector<std::map<std::string, std::string>> pairs;
  // Adds one element to both vectors for each record, so pairs[i] belongs to msgs[i]; the test of
  // shortened log values relies on that. A key given twice in one record would have its values run
  // together in one string.
  void Log(const logger::Record& r) override {
    msgs.emplace_back(r.msg);
    auto& p = pairs.emplace_back();
    for (const logger::Field& f : r.call) logger::AppendLogfmtValue(f.value, p[std::string(f.key)]);
  }
  bool Enabled(logger::Lvl lvl) const override { return debug || lvl != logger::Lvl::Debug; }
};

TEST_F(ExecTxTest, DebugLinesOfACallAreWrittenOnlyWhenDebugIsOn) {
  for (bool debug : {true, false}) {
    SCOPED_TRACE(debug);
    auto h = std::make_shared<RecordingHandler>();
    h->debug = debug;
    Log().SetHandler(h);
    auto s = genesis->Copy();
    BlockCache bc(*s);
    common::Error err =
        ExecTx(bc, testing::Call({1, 100, 1}, kStoreAddr, 10, kGas, W(42).Bytes()), true, nullptr);
    // The logger outlives the test, so the handler is taken off before the ASSERT below, which on
    // failure returns at once and would leave it installed.
    Log().SetHandler(nullptr);
    ASSERT_FALSE(err);
    const std::string code = common::HexUpper(kStoreCode);
    const auto has = [&](const std::string& m) {
      return std::find(h->msgs.begin(), h->msgs.end(), m) != h->msgs.end();
    };
    // Compared with debug rather than just expected, so the line must be present in one round and
    // absent in the other.
    EXPECT_EQ(has("Code for this contract: " + code), debug);
    EXPECT_EQ(
        has("Calling contract " + common::HexUpper(AddrWord(kStoreAddr).b) + " with code " + code),
        debug);
    EXPECT_TRUE(has("VM call complete"));
  }
}

TEST_F(ExecTxTest, TheLogLineOfACallShowsAtMostAKibibyteOfCodeAndOutput) {
  // Returns 1500 bytes of its memory; 2000 bytes of code (the RETURN, then JUMPDESTs).
  Bytes code = {0x61, 0x05, 0xDC, 0x60, 0x00, 0xF3};
  // The 6 bytes of program are filled up with 1994 JUMPDESTs, which are never reached because
  // RETURN comes first; they make the code long enough to be cut.
  code.resize(2000, 0x5B);
  const Bytes big(20, 0xC8);
  auto s = genesis->Copy();
  PutAccount(*s, big, 0, code);
  auto h = std::make_shared<RecordingHandler>();
  Log().SetHandler(h);
  BlockCache bc(*s);
  common::Error err = ExecTx(bc, testing::Call({1, 100, 1}, big, 10, kGas, {}), true, nullptr);
  Log().SetHandler(nullptr);
  ASSERT_FALSE(err);
  auto it = std::find(h->msgs.begin(), h->msgs.end(), "VM call complete");
  ASSERT_NE(it, h->msgs.end());
  // The position of the message is also the position of its pairs.
  auto& pairs = h->pairs[static_cast<size_t>(it - h->msgs.begin())];
  // The cut falls after 1024 bytes: 2000 - 976 for the code here and 1500 - 476 for the output
  // below.
  const std::string shownCode = common::HexUpper(common::ByteSpan(code).first(kMaxLoggedBytes));
  EXPECT_NE(pairs["callee"].find(" C:" + shownCode + "...(976 bytes left out) N:"),
            std::string::npos)
      << pairs["callee"].substr(0, 200);
  // The contract never writes its memory, so the output is all zero bytes, and each byte takes two
  // hex digits.
  EXPECT_NE(pairs["return"].find(std::string(2 * kMaxLoggedBytes, '0') + "...(476 bytes left out)"),
            std::string::npos);
  EXPECT_NE(pairs["caller"].find("VMAccount{"), std::string::npos);
}

// Code that runs `body` again and again while more than 10,000 units are left, then stops:
// the call succeeds and what the loop made reaches the block cache.
Bytes LoopWhileGas(const Bytes& prelude, const Bytes& body) {
  Bytes code = prelude;
  // The jump target is pushed with PUSH1, so the prelude must be shorter than 256 bytes. A prelude
  // of 2 bytes puts the JUMPDEST at offset 2.
  const uint8_t loop = static_cast<uint8_t>(code.size());
  code.push_back(0x5B);  // JUMPDEST
  // The body has to leave the stack as deep as it found it. Gas is checked after a pass, not
  // before, so one pass must cost well under 10,000 units or the next could run out midway. LT
  // compares 10000, on top, with the gas beneath it, and so loops while 10000 < gas.
  code.insert(code.end(), body.begin(), body.end());
  // GAS PUSH2 10000 LT PUSH1 loop JUMPI STOP
  const Bytes tail = {0x5A, 0x61, 0x27, 0x10, 0x10, 0x60, loop, 0x57, 0x00};
  code.insert(code.end(), tail.begin(), tail.end());
  return code;
}

TEST_F(ExecTxTest, WhatOneCallAddsToTheLedgerIsBoundedByItsGas) {
  const Bytes creator(20, 0xC5), storer(20, 0xC6);
  // CREATE(0, 0, 0); POP.
  const Bytes creates = LoopWhileGas({}, {0x60, 0x00, 0x60, 0x00, 0x60, 0x00, 0xF0, 0x50});
  // [c] -> c + 1, and 1 stored under key c + 1.
  const Bytes stores = LoopWhileGas({0x60, 0x00}, {0x60, 0x01, 0x01, 0x60, 0x01, 0x81, 0x55});
  // [c] -> c + 1, and the word under key c + 1 read.
  const Bytes reads = LoopWhileGas({0x60, 0x00}, {0x60, 0x01, 0x01, 0x80, 0x54, 0x50});
  const Bytes reader(20, 0xC7);
  auto s = genesis->Copy();
  PutAccount(*s, creator, 0, creates);
  PutAccount(*s, storer, 0, stores);
  PutAccount(*s, reader, 0, reads);
  BlockCache bc(*s);
  testing::Recorder rec;
  // The three calls share one cache and one sender, hence the sequences 1, 2 and 3, and what they
  // add piles up for the count of held entries below.
  ASSERT_FALSE(ExecTx(bc, testing::Call({1, 10, 1}, creator, 0, kCallGasLimit, {}), true, &rec));
  ASSERT_FALSE(ExecTx(bc, testing::Call({1, 10, 2}, storer, 0, kCallGasLimit, {}), true, &rec));
  ASSERT_FALSE(ExecTx(bc, testing::Call({1, 10, 3}, reader, 0, kCallGasLimit, {}), true, &rec));
  // What the block cache holds is bounded by the gas: an account per kNewAccountGas units, a
  // word per kStorageReadGas.
  EXPECT_LE(bc.HeldEntries(), 10 + kCallGasLimit / vm::kNewAccountGas +
                                  kCallGasLimit / vm::kStorageWriteGas +
                                  kCallGasLimit / vm::kStorageReadGas);
  for (const auto& [name, data] : rec.fired) {
    // The pointer form of any_cast gives null for another payload type instead of throwing, so the
    // machine's own call events are passed over.
    if (const auto* m = std::any_cast<std::shared_ptr<types::EventMsgCallTx>>(&data)) {
      EXPECT_EQ((*m)->Exception, "") << "the loops stop before their gas runs out";
    }
  }
  // The counts below are read from the state, which has none of these writes until the cache is
  // synced.
  bc.Sync();
  // The creator's nonce counts its creations.
  const uint64_t made = s->GetAccount(creator)->Sequence;
  // The lower bound shows that the loop really ran, without which the upper bound would prove
  // little. The 20000 leaves room for the 10,000 units at which the loop stops, and the 20 for the
  // loop's own instructions.
  EXPECT_GT(made, (kCallGasLimit - 20000) / (vm::kNewAccountGas + 20));
  EXPECT_LE(made, kCallGasLimit / vm::kNewAccountGas);
  // Each pass stores under a new key, so the size of the storage tree is the number of passes.
  const uint64_t words = s->LoadStorage(s->GetAccount(storer)->StorageRoot)->Size();
  const uint64_t perWord = vm::kStorageWriteGas + vm::kNewStorageWordGas;
  EXPECT_GT(words, (kCallGasLimit - 20000) / (perWord + 20));
  EXPECT_LE(words, kCallGasLimit / perWord);
}

TEST_F(ExecTxTest, Name) {
  // With the fee of 10 taken off, 510 leaves 500, which buys 5 blocks at 100 a block for these 68
  // bytes; 509 leaves 499, which falls short of the fifth block. The 8 bytes of data8 cost 40 a
  // block.
  const std::string data68(68, 'a');
  const std::string data8(8, 'b');
  struct Case {
    const char* name;
    std::shared_ptr<types::NameTx> tx;
    std::string want;
    std::vector<Balance> balances;
    std::string entry = {};  // the name to look at after
    bool gone = false;       // the entry is removed
    Bytes owner = {};
    // Counted from height 100: 5 blocks bought give 105. The renewal adds its 210 - 10 = 200 to
    // the old credit of 400, and 600 / 40 = 15 blocks give 115.
    uint64_t expires = 0;
  } cases[] = {
      {"too short a period",
       testing::Name({1, 509, 1}, "fresh", data68, 10),
       "Names must be registered for at least 5 blocks",
       {{Addr(1), 10000, 0}}},
      {"the shortest period",
       testing::Name({1, 510, 1}, "fresh", data68, 10),
       "",
       {{Addr(1), 9500, 1}},
       "fresh",
       false,
       Addr(1),
       105},
      {"someone else's",
       testing::Name({1, 510, 1}, "taken", data68, 10),
       types::ErrIncorrectOwner.Message(),
       {{Addr(1), 10000, 0}}},
      {"expired is reclaimed",
       testing::Name({1, 510, 1}, "expired", data68, 10),
       "",
       {{Addr(1), 9500, 1}},
       "expired",
       false,
       Addr(1),
       105},
      {"expired is removed by anyone",
       testing::Name({1, 10, 1}, "expired", "", 10),
       "",
       {{Addr(1), 10000, 1}},
       "expired",
       true},
      {"the owner renews with the old credit",
       testing::Name({2, 210, 1}, "taken", data8, 10),
       "",
       {{Addr(2), 9800, 1}},
       "taken",
       false,
       Addr(2),
       115},
      {"bad characters",
       testing::Name({1, 510, 1}, "bad name", data68, 10),
       types::ErrTxInvalidString.Message(),
       {{Addr(1), 10000, 0}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = testing::Genesis({{1, 10000}, {2, 10000}}, {{10, 10}});
    // Sets which entry has lapsed: the one expiring at 110 is still held, while the one expiring
    // at exactly 100 already counts as expired and can be claimed, or removed with empty data, by
    // someone else.
    s->LastBlockHeight = 100;
    // 10 blocks left at 40 a block: an old credit of 400.
    s->UpdateNameRegEntry(
        std::make_shared<types::NameRegEntry>(types::NameRegEntry{"taken", Addr(2), data8, 110}));
    s->UpdateNameRegEntry(
        std::make_shared<types::NameRegEntry>(types::NameRegEntry{"expired", Addr(2), data8, 100}));
    BlockCache bc(*s);
    testing::Recorder rec;
    EXPECT_EQ(ExecTx(bc, c.tx, true, &rec).Message(), c.want);
    // Name transactions fire no events, whether applied or refused.
    EXPECT_TRUE(rec.fired.empty());
    ExpectAccounts(bc, c.balances);
    if (c.entry.empty()) continue;
    auto entry = bc.GetNameRegEntry(c.entry);
    if (c.gone) {
      EXPECT_EQ(entry, nullptr);
      continue;
    }
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Owner, c.owner);
    EXPECT_EQ(entry->Expires, c.expires);
    EXPECT_EQ(entry->Data, c.tx->Data);
  }
}

}  // namespace
}  // namespace state
