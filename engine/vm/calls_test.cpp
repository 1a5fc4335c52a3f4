// CALL, CALLCODE, CREATE, SUICIDE and LOG: gas, balances, storage, events, call depth.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "engine/vm/test_util.h"

namespace vm {
namespace {

using common::Word256;
using testing::Asm;
using testing::Fixture;
using testing::RecordingListener;
using testing::TraceCapture;
using testing::TraceToNull;
using testing::Word;

common::Bytes Cat(std::initializer_list<common::Bytes> parts) {
  common::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The native at address 4 gets a gas limit of 0 and cannot pay for itself. That failure stays
// inside the call: the outer program receives a 0 and carries on to its return.
TEST(NativeCall, FailsInsideTheNativeForGas) {
  Fixture fx;
  TraceCapture cap;
  uint64_t gas = 1000;
  CallResult r = fx.Run(Asm().call(CALL, 0, Word(4), 0, 0, 0, 0, 0).ret().code, gas);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Output, Word(0).Bytes());
  EXPECT_EQ(gas, 1000u - 7 - 7 - 1 - 8);  // pushes, pops, the result's push, the return
  // The reason for the failure shows up in the trace, since the outer result carries no error.
  EXPECT_NE(cap.Text().find("error on call: Insuffient gasresume "), std::string::npos);
}

// Memory holds x at 0 and zeros at 32. The native copies bytes 0 to 63 to offset 64, the call's
// result goes to 128, and the return of 96 bytes from 64 yields x, a zero word and the 1 for
// success.
TEST(NativeCall, IdentityChargesOnlyWhatTheNativeUsed) {
  Word256 x = Word(0x1234);
  common::Bytes code = Asm()
                           .push(x)
                           .push(0)
                           .op(MSTORE)
                           .call(CALL, 100, Word(4), 0, 0, 64, 64, 64)
                           .push(128)
                           .op(MSTORE)
                           .retMem(64, 96)
                           .code;
  TraceToNull quiet;
  {
    Fixture fx;
    uint64_t gas = 1000;
    CallResult r = fx.Run(code, gas);
    ASSERT_FALSE(r.Err);
    EXPECT_EQ(r.Output, Cat({x.Bytes(), common::Bytes(32, 0), common::One256.Bytes()}));
    // The store, the call's pushes, pops and push, its two 2-word windows, the native's 3
    // units, the second store, and the return of a 3-word window.
    EXPECT_EQ(gas, 1000u - 4 - 15 - 4 - 3 - 3 - 7);
  }
  {
    // The reservation needs the whole gas limit on the counter, after the windows are paid.
    Fixture fx;
    // Pays the store (4), the call's pushes and pops (14) and the windows (4), leaving 99, one
    // short of the limit of 100. The refused reservation takes nothing from the counter.
    uint64_t gas = 4 + 14 + 4 + 99;
    CallResult r = fx.Run(code, gas);
    EXPECT_EQ(r.Err, ErrInsufficientGas);
    EXPECT_EQ(gas, 99u);
  }
}

// The marker 0xEE sits at offset 128, the first byte after the 128-byte input and well before the
// output window at 200. The call's result is popped, so the test holds whether or not the recovery
// succeeds.
TEST(NativeCall, RecoveryWritesNothingBehindItsInput) {
  Fixture fx;
  TraceToNull quiet;
  uint64_t gas = 100000;
  common::Bytes code = Asm()
                           .push(0xEE)
                           .push(128)
                           .op(MSTORE8)
                           .call(CALL, kEcrecoverGas, Word(1), 0, 0, 128, 200, 32)
                           .op(POP)
                           .retMem(128, 1)
                           .code;
  CallResult r = fx.Run(code, gas);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Output, common::Bytes{0xEE});
}

// Seven pushes and seven pops take the counter from 100 to 86. Limits of 86 and 85 can be reserved
// but leave too little to complete the run, while 87 cannot be reserved at all.
TEST(Call, GasLimitReservation) {
  TraceToNull quiet;
  for (uint64_t left : {0, 1}) {
    Fixture fx;
    fx.state.Add(Word(0xEE), 0, {STOP});
    uint64_t gas = 100;
    // The counter is at 86 after the operands; the limit leaves `left`.
    CallResult r = fx.Run(Asm().call(CALL, 86 - left, Word(0xEE), 0, 0, 0, 0, 0).code, gas);
    EXPECT_EQ(r.Err, ErrInsufficientGas) << left;
    // The reserved units are already off the counter and do not come back when the run fails.
    EXPECT_EQ(gas, left);
  }
  Fixture fx;
  uint64_t gas = 100;
  // One more than the 86 available: the limit is refused and the counter keeps all 86.
  CallResult r = fx.Run(Asm().call(CALL, 87, Word(0xEE), 0, 0, 0, 0, 0).code, gas);
  EXPECT_EQ(r.Err, ErrInsufficientGas);
  EXPECT_EQ(gas, 86u);
}

TEST(Call, ToAnAddressWithoutAccountCreatesIt) {
  Fixture fx;
  RecordingListener events;
  fx.machine.SetListener(&events);
  TraceToNull quiet;
  Word256 garbage = Word(0xDD);
  garbage.b[3] = 0x99;  // the high bytes are cleared before the ledger sees the address
  uint64_t gas = 100000;
  // The target has no code to run, so a limit of 0 is enough to move the 30 coins.
  CallResult r = fx.Run(Asm().call(CALL, 0, garbage, 30, 0, 0, 0, 0).ret().code, gas);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Output, common::One256.Bytes());
  ASSERT_TRUE(fx.state.accounts.count(Word(0xDD)));
  EXPECT_EQ(fx.state.accounts[Word(0xDD)]->Balance, 30u);
  EXPECT_EQ(fx.state.accounts.count(garbage), 0u);
  EXPECT_EQ(fx.callee->Balance, 470u);
  // The nested call reports first and the top-level call last, because an event fires when its
  // call ends.
  ASSERT_EQ(events.calls.size(), 2u);
  EXPECT_EQ(events.calls[0].callee, Word(0xDD));
  EXPECT_EQ(events.calls[0].value, 30u);
}

// CALLCODE borrows the target's code but keeps the caller's address, storage and balance. Unlike
// CALL, it does not create a missing target: the error ends the calling program instead of pushing
// 0.
TEST(Call, CallCodeRunsTheTargetAsTheCaller) {
  TraceToNull quiet;
  {
    Fixture fx;
    uint64_t gas = 100000;
    CallResult r = fx.Run(Asm().call(CALLCODE, 0, Word(0xDD), 0, 0, 0, 0, 0).code, gas);
    EXPECT_EQ(r.Err.Message(), "Unknown address");
    EXPECT_EQ(fx.state.accounts.count(Word(0xDD)), 0u);
  }
  Fixture fx;
  // Stores 5 under key 1 and returns its own address. Both must refer to 0xCC, the account that
  // executes the CALLCODE, and not to 0xEE, which supplies the code.
  fx.state.Add(Word(0xEE), 0, Asm().push(5).push(1).op(SSTORE).op(ADDRESS).ret().code);
  uint64_t gas = 100000;
  // The limit of 0 does not starve the target here: its pushes and store cost gas and still
  // complete, whereas the native called with a limit of 0 fails.
  CallResult r =
      fx.Run(Asm().call(CALLCODE, 0, Word(0xEE), 10, 0, 0, 0, 32).op(POP).retMem(0, 32).code, gas);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Output, Word(0xCC).Bytes());
  EXPECT_EQ(fx.state.GetStorage(Word(0xCC), Word(1)), Word(5));
  EXPECT_EQ(fx.state.storage.count({Word(0xEE), Word(1)}), 0u);
  EXPECT_EQ(fx.callee->Balance, 500u);  // the value went from itself to itself
}

// Code that copies `init` from behind itself into memory and runs CREATE with `value`.
common::Bytes CreatorCode(const common::Bytes& init, uint64_t value) {
  Asm a;
  a.push(init.size());
  // The offset of `init` is unknown until the code before it is assembled. A fixed two-byte
  // operand lets it be filled in later without shifting anything.
  size_t at = a.push16Placeholder();
  a.push(0).op(CODECOPY).push(init.size()).push(0).push(value).op(CREATE).ret();
  // Has to run before `init` is appended, while the code's size still equals the offset at which
  // `init` will start.
  a.patch16(at, static_cast<uint16_t>(a.code.size()));
  return a.raw(init).code;
}

TEST(Create, SetsTheCodeOrLeavesAnEmptyAccount) {
  TraceToNull quiet;
  Word256 w;
  for (int i = 0; i < 32; ++i) w.b[i] = static_cast<uint8_t>(i);
  // Stores the word 00 01 .. 1F at memory 0 and returns the 10 bytes from offset 22, so the new
  // account's code must be the word's last ten bytes, 16 to 1F.
  common::Bytes init = Asm().push(w).push(0).op(MSTORE).retMem(22, 10).code;
  {
    Fixture fx;
    uint64_t gas = 100000;
    CallResult r = fx.Run(CreatorCode(init, 7), gas);
    ASSERT_FALSE(r.Err);
    Word256 addr = Word256::FromSpanLeft(r.Output);
    ASSERT_TRUE(fx.state.accounts.count(addr));
    auto created = fx.state.accounts[addr];
    EXPECT_EQ(created->Code, common::Bytes(w.b.begin() + 22, w.b.end()));
    EXPECT_EQ(created->Balance, 7u);
    EXPECT_EQ(fx.callee->Balance, 493u);
    EXPECT_EQ(fx.callee->Nonce, 1u);
  }
  {
    Fixture fx;
    uint64_t gas = 100000;
    // The init code fails on its first opcode. The creator gets 0 and its 7 coins back, but the
    // account made for the creation stays in the ledger.
    CallResult r = fx.Run(CreatorCode({0x0C}, 7), gas);
    ASSERT_FALSE(r.Err);
    EXPECT_EQ(r.Output, Word(0).Bytes());
    EXPECT_EQ(fx.state.accounts.size(), 3u);  // caller, callee and the failed creation
    EXPECT_EQ(fx.callee->Balance, 500u);
  }
  {
    Fixture fx;
    uint64_t gas = 100000;
    // One coin more than the creator's 500. This ends the creator's own run with an error, and no
    // account is added, unlike a failure inside the init code.
    CallResult r = fx.Run(CreatorCode(init, 501), gas);
    EXPECT_EQ(r.Err.Message(), "Insufficient balance");
    EXPECT_EQ(fx.state.accounts.size(), 2u);
  }
}

TEST(Create, OverATakenAddressPushesZero) {
  Fixture fx;
  RecordingListener events;
  fx.machine.SetListener(&events);
  TraceCapture cap;
  // Anyone can fund the address a contract is about to create before it does.
  Account creator;
  creator.Address = Word(0xCC);
  // The address depends on the creator and its nonce, so the account can be placed there before
  // the creator's first CREATE at nonce 0.
  const Word256 taken = testing::MemAppState::ContractAddress(creator, 0);
  fx.state.Add(taken, 5);
  uint64_t gas = 100000;
  CallResult r = fx.Run(CreatorCode(Asm().retMem(0, 1).code, 7), gas);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Output, Word(0).Bytes());
  // The nonce advances even though the creation failed, so it is spent on the taken address.
  EXPECT_EQ(fx.callee->Nonce, 1u);
  EXPECT_EQ(fx.callee->Balance, 500u);
  EXPECT_EQ(fx.state.accounts[taken]->Balance, 5u);
  EXPECT_TRUE(fx.state.accounts[taken]->Code.empty());
  EXPECT_EQ(fx.state.accounts.size(), 3u);
  ASSERT_EQ(events.calls.size(), 1u);  // only the top-level call: no frame ran
  // The trace prints a frame's depth in parentheses, so a second frame would have left this text.
  EXPECT_EQ(cap.Text().find("(2) ("), std::string::npos);
}

TEST(Log, TopicsInPopOrder) {
  Fixture fx;
  TraceToNull quiet;
  uint64_t gas = 100000;
  // LOG2 pops the offset 0, the size 3 and then the topics, so 0x11, pushed last, comes first. The
  // LOG0 after it asks for a byte at offset 1048577, which is out of bounds and ends the run; the
  // first log stays recorded.
  CallResult r = fx.Run(
      Asm().push(0x22).push(0x11).push(3).push(0).op(LOG2).push(1).push(1048577).op(LOG0).code,
      gas);
  EXPECT_EQ(r.Err, ErrMemoryOutOfBounds);
  ASSERT_EQ(fx.state.logs.size(), 1u);
  const Log& log = fx.state.logs[0];
  EXPECT_EQ(log.Address, Word(0xCC));
  EXPECT_EQ(log.Topics, (std::vector<Word256>{Word(0x11), Word(0x22)}));
  EXPECT_EQ(log.Data, common::Bytes(3, 0));
  EXPECT_EQ(log.Height, 7u);
}

// SUICIDE moves the balance and removes the account, then still ends in an invalid-opcode error.
// Callers therefore see a failed call whose effects on the ledger remain.
TEST(Suicide, CreditsTheReceiverAndNeverSucceeds) {
  TraceToNull quiet;
  const std::string invalid = "Invalid opcode " + common::HexUpper(common::ToBytes("SUICIDE"));
  {
    Fixture fx;
    fx.state.Add(Word(0xBB), 5);
    Word256 receiver = Word(0xBB);
    receiver.b[0] = 0x42;  // high bytes are not part of the address
    // Replaces the fixture's callee so that the account's stored code is the code that runs.
    fx.callee = fx.state.Add(Word(0xCC), 500, Asm().push(receiver).op(SUICIDE).code);
    const uint64_t total = fx.state.TotalBalance();
    TraceCapture cap;
    uint64_t gas = 100000;
    CallResult r = fx.machine.Call(*fx.caller, *fx.callee, fx.callee->Code, {}, 100, gas);
    EXPECT_EQ(r.Err.Message(), invalid);
    // The 5 already there, the callee's 500 and the 100 sent with the call.
    EXPECT_EQ(fx.state.accounts[Word(0xBB)]->Balance, 605u);
    EXPECT_EQ(fx.callee->Balance, 0u);
    EXPECT_EQ(fx.state.accounts.count(Word(0xCC)), 0u);
    EXPECT_EQ(fx.caller->Balance, 900u);  // nothing is left to give back
    EXPECT_EQ(fx.state.TotalBalance(), total);
    // The full-width push takes 33 bytes, one opcode and 32 of data, which puts SUICIDE at
    // position 33.
    EXPECT_NE(cap.Text().find(" => (00000000) 600\n(pc) 33  Invalid opcode "), std::string::npos);
  }
  {
    Fixture fx;
    uint64_t gas = 100000;
    // The receiver does not exist, so the opcode fails before any balance moves and the 100 sent
    // with the call returns to the caller.
    CallResult r = fx.Run(Asm().push(0xBD).op(SUICIDE).code, gas, {}, 100);
    EXPECT_EQ(r.Err.Message(), "Unknown address");
    EXPECT_EQ(fx.callee->Balance, 500u);
    EXPECT_EQ(fx.caller->Balance, 1000u);
    EXPECT_TRUE(fx.state.accounts.count(Word(0xCC)));
  }
}

// 0xD1 holds 50, receives 30 and passes all 80 on, taking 0xBB from 5 to 85. Its call then counts
// as failed, and a refund of the full 30 would create coins; the removed account has nothing left,
// so the caller stays at 470.
TEST(Suicide, NestedSuicideMintsNothing) {
  Fixture fx;
  TraceToNull quiet;
  fx.state.Add(Word(0xBB), 5);
  fx.state.Add(Word(0xD1), 50, Asm().push(0xBB).op(SUICIDE).code);
  uint64_t gas = 100000;
  fx.callee =
      fx.state.Add(Word(0xCC), 500, Asm().call(CALL, 0, Word(0xD1), 30, 0, 0, 0, 0).ret().code);
  const uint64_t total = fx.state.TotalBalance();
  CallResult r = fx.machine.Call(*fx.caller, *fx.callee, fx.callee->Code, {}, 0, gas);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Output, Word(0).Bytes());
  EXPECT_EQ(fx.state.accounts[Word(0xBB)]->Balance, 85u);
  EXPECT_EQ(fx.callee->Balance, 470u);
  EXPECT_EQ(fx.state.TotalBalance(), total);
}

TEST(Refund, OnlyWhatTheFailedCalleeStillHolds) {
  Fixture fx;
  TraceToNull quiet;
  // B forwards 60 of the 100 it receives to a fresh account, then fails.
  fx.state.Add(Word(0xB1), 0, Asm().call(CALL, 0, Word(0xC1), 60, 0, 0, 0, 0).op(0x0C).code);
  fx.callee =
      fx.state.Add(Word(0xCC), 500, Asm().call(CALL, 0, Word(0xB1), 100, 0, 0, 0, 0).ret().code);
  const uint64_t total = fx.state.TotalBalance();
  uint64_t gas = 100000;
  CallResult r = fx.machine.Call(*fx.caller, *fx.callee, fx.callee->Code, {}, 0, gas);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Output, Word(0).Bytes());
  EXPECT_EQ(fx.state.accounts[Word(0xB1)]->Balance, 0u);
  EXPECT_EQ(fx.state.accounts[Word(0xC1)]->Balance, 60u);
  // The failed callee still holds 40 of its 100, and those come back: 500 - 100 + 40 = 440. The 60
  // already forwarded stay where they are.
  EXPECT_EQ(fx.callee->Balance, 440u);
  EXPECT_EQ(fx.state.TotalBalance(), total);
}

TEST(Suicide, ARemovedAccountCannotStoreOrDieAgain) {
  TraceToNull quiet;
  for (bool thenSuicide : {false, true}) {
    Fixture fx;
    fx.state.Add(Word(0xBB), 5);
    fx.state.Add(Word(0xEE), 0, Asm().push(0xBB).op(SUICIDE).code);
    Asm a;
    // Runs the SUICIDE of 0xEE as 0xCC, which removes 0xCC itself. The CALLCODE reports failure by
    // pushing 0, so the frame of the removed account keeps executing and reaches the opcodes
    // appended below.
    a.call(CALLCODE, 0, Word(0xEE), 0, 0, 0, 0, 0);
    if (thenSuicide) {
      a.push(0xBB).op(SUICIDE);
    } else {
      a.push(1).push(1).op(SSTORE);
    }
    uint64_t gas = 100000;
    CallResult r = fx.Run(a.code, gas);  // must not reach the ledger's invariant checks
    EXPECT_EQ(r.Err.Message(), "Unknown address");
    EXPECT_EQ(fx.state.storage.size(), 0u);
    EXPECT_EQ(fx.state.accounts[Word(0xBB)]->Balance, 505u);
  }
}

// Calls itself with the word in its call data lowered by one until it reaches zero, where it
// runs `atBottom`. Every frame returns what its child returned, or n - 1 if the child failed.
common::Bytes RecursiveCode(const common::Bytes& atBottom) {
  Asm a;
  // Loads n and leaves a copy beneath the zero test, because the branch below still has to
  // subtract from it.
  a.push(0).op(CALLDATALOAD).op(DUP1).op(ISZERO);
  size_t end = a.push16Placeholder();
  // SUB takes the top of the stack minus the next word, so the swap puts n above 1. The result n -
  // 1 goes to memory 0, which serves as both the child's input and its output window.
  a.op(JUMPI).push(1).op(SWAP1).op(SUB).push(0).op(MSTORE);
  a.call(CALL, 0, Word(0xCC), 0, 0, 32, 0, 32).op(POP).retMem(0, 32);
  a.patch16(end, static_cast<uint16_t>(a.code.size()));
  // The jump target's position is patched in just before JUMPDEST is added. The leftover n, now
  // zero, stays on the stack beneath whatever `atBottom` pushes.
  a.op(JUMPDEST).raw(atBottom);
  return a.code;
}

// What a recursion test checks, copied out because the ledger, listener and trace end with
// RunDepth.
struct DepthRun {
  CallResult result;
  int overflows = 0;
  size_t events = 0;
  bool reached256 = false;
  bool reached257 = false;
  size_t accounts = 0;
  uint64_t selfBalance = 0;
  // Shared ownership keeps the account usable after the fixture is destroyed.
  std::shared_ptr<Account> dd;  // the account at 0xDD, if any
};

// The first frame has depth 1 and argument n, so `atBottom` runs at depth n + 1: with n = 254 it
// runs at depth 255.
DepthRun RunDepth(uint64_t n, const common::Bytes& atBottom) {
  Fixture fx;
  RecordingListener events;
  fx.machine.SetListener(&events);
  TraceCapture cap;
  uint64_t gas = 10000000;
  DepthRun d;
  d.result = fx.Run(RecursiveCode(atBottom), gas, Word(n).Bytes());
  // A refused call also fires an event, with the overflow as its exception; each match adds 1.
  for (const auto& e : events.calls) d.overflows += e.exception == "Call stack overflow";
  d.events = events.calls.size();
  std::string text = cap.Text();
  d.reached256 = text.find("(256) (") != std::string::npos;
  d.reached257 = text.find("(257) (") != std::string::npos;
  d.accounts = fx.state.accounts.size();
  d.selfBalance = fx.callee->Balance;
  d.dd = fx.state.GetAccount(Word(0xDD));
  return d;
}

TEST(CallDepth, BoundedAt256Frames) {
  common::Bytes one = Asm().push(1).ret().code;
  DepthRun ok = RunDepth(255, one);  // frames at depths 1 .. 256
  ASSERT_FALSE(ok.result.Err);
  EXPECT_EQ(ok.result.Output, Word(1).Bytes());
  EXPECT_EQ(ok.overflows, 0);
  EXPECT_TRUE(ok.reached256);
  EXPECT_EQ(ok.events, 256u);

  DepthRun over = RunDepth(256, one);  // would need a 257th frame
  ASSERT_FALSE(over.result.Err);
  // The frame at depth 256 holds argument 1 and has already stored 1 - 1 = 0 when its child is
  // refused. It returns that 0, and every frame above passes it up.
  EXPECT_EQ(over.result.Output, Word(0).Bytes());
  EXPECT_EQ(over.overflows, 1);
  EXPECT_TRUE(over.reached256);
  EXPECT_FALSE(over.reached257);
  // One event for each of the 256 frames and one for the refused call.
  EXPECT_EQ(over.events, 257u);
}

TEST(CallDepth, CreateAtTheBoundKeepsItsAccount) {
  // Value, offset and size are all 0, so the init code is empty; at the bound the creation is
  // refused all the same.
  common::Bytes create = Asm().push(0).push(0).push(0).op(CREATE).ret().code;
  DepthRun below = RunDepth(254, create);  // CREATE from depth 255
  ASSERT_FALSE(below.result.Err);
  EXPECT_NE(below.result.Output, Word(0).Bytes());
  EXPECT_EQ(below.overflows, 0);
  DepthRun at = RunDepth(255, create);  // CREATE from depth 256
  ASSERT_FALSE(at.result.Err);
  EXPECT_EQ(at.result.Output, Word(0).Bytes());
  EXPECT_EQ(at.overflows, 1);
  // The caller, the callee and the new account, which was added before the depth check refused its
  // frame.
  EXPECT_EQ(at.accounts, 3u);
}

TEST(CallDepth, NoValueMovesAtTheBound) {
  common::Bytes pay = Asm().call(CALL, 0, Word(0xDD), 1, 0, 0, 0, 0).ret().code;
  DepthRun below = RunDepth(254, pay);
  EXPECT_EQ(below.result.Output, common::One256.Bytes());
  ASSERT_TRUE(below.dd);
  EXPECT_EQ(below.dd->Balance, 1u);
  EXPECT_EQ(below.selfBalance, 499u);

  // Refused before the transfer even though there is no code to run.
  DepthRun at = RunDepth(255, pay);
  EXPECT_EQ(at.result.Output, Word(0).Bytes());
  EXPECT_EQ(at.overflows, 1);
  // The refused call has already created the missing account, so it exists with a balance of 0.
  ASSERT_TRUE(at.dd);
  EXPECT_EQ(at.dd->Balance, 0u);
  EXPECT_EQ(at.selfBalance, 500u);
}

// Runs a whole contract life in one call: A creates B with 50 coins, hashes B's address with a
// native, then calls B with 20. Results are collected in memory and returned as one block for
// checking.
TEST(Contracts, CreateThenCallNativeAndTheNewContract) {
  Fixture fx;
  RecordingListener events;
  fx.machine.SetListener(&events);
  TraceToNull quiet;

  // B stores the value it receives under key 1 and returns its caller.
  common::Bytes runtime =
      Asm().op(CALLVALUE).push(1).op(SSTORE).op(CALLER).push(0).op(MSTORE).retMem(0, 32).code;
  Asm init;
  init.push(runtime.size());
  size_t runtimeAt = init.push16Placeholder();
  // Copies the runtime code from behind the init code to memory and returns it, which makes it B's
  // code. The runtime does not execute during creation, so the 50 coins are not stored under key
  // 1.
  init.push(0).op(CODECOPY).retMem(0, runtime.size());
  init.patch16(runtimeAt, static_cast<uint16_t>(init.code.size()));
  common::Bytes initAndRuntime = Cat({init.code, runtime});

  Asm a;
  a.push(initAndRuntime.size());
  size_t initAt = a.push16Placeholder();
  a.push(0).op(CODECOPY);
  // Keeps B's address at 0x200, where the hash and the later call read it.
  a.push(initAndRuntime.size()).push(0).push(50).op(CREATE).push(0x200).op(MSTORE);
  a.call(CALL, 100, Word(2), 0, 0x200, 32, 0x100, 32).op(POP);
  // CALL B with 20 coins; its address comes from memory.
  a.push(32).push(0x120).push(0).push(0).push(20).push(0x200).op(MLOAD).push(0).op(CALL).op(POP);
  // Returns 0x100 to 0x21F: the digest at output offset 0, B's answer at 32 and B's address at
  // 0x100.
  a.retMem(0x100, 0x120);
  a.patch16(initAt, static_cast<uint16_t>(a.code.size()));
  a.raw(initAndRuntime);

  fx.callee = fx.state.Add(Word(0xCC), 500, a.code);
  const uint64_t total = fx.state.TotalBalance();
  uint64_t gas = 100000;
  CallResult r = fx.machine.Call(*fx.caller, *fx.callee, fx.callee->Code, {}, 100, gas);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  ASSERT_EQ(r.Output.size(), 0x120u);

  Word256 b = Word256::FromSpanLeft(common::ByteSpan(r.Output).subspan(0x100));
  ASSERT_TRUE(fx.state.accounts.count(b));
  auto contractB = fx.state.accounts[b];
  uint8_t digest[32];
  // The native hashes the full 32-byte word that holds the address.
  SHA256(b.b.data(), 32, digest);
  EXPECT_EQ(common::Bytes(r.Output.begin(), r.Output.begin() + 32),
            common::Bytes(digest, digest + 32));
  EXPECT_EQ(common::Bytes(r.Output.begin() + 32, r.Output.begin() + 64), Word(0xCC).Bytes());
  EXPECT_EQ(contractB->Code, runtime);
  EXPECT_EQ(contractB->Balance, 70u);
  EXPECT_EQ(fx.state.GetStorage(b, Word(1)), Word(20));
  // 500 + 100 received - 50 for the creation - 20 for the call.
  EXPECT_EQ(fx.callee->Balance, 530u);
  EXPECT_EQ(fx.caller->Balance, 900u);
  EXPECT_EQ(fx.callee->Nonce, 1u);
  EXPECT_EQ(fx.state.TotalBalance(), total);

  // The creation and the call of B, then the top-level call; the native fires nothing.
  ASSERT_EQ(events.calls.size(), 3u);
  EXPECT_EQ(events.calls[0].callee, b);
  EXPECT_EQ(events.calls[0].value, 50u);
  EXPECT_EQ(events.calls[0].output, runtime);
  EXPECT_EQ(events.calls[0].input, initAndRuntime);
  EXPECT_EQ(events.calls[1].callee, b);
  EXPECT_EQ(events.calls[1].caller, Word(0xCC));
  EXPECT_EQ(events.calls[1].value, 20u);
  EXPECT_EQ(events.calls[1].output, Word(0xCC).Bytes());
  EXPECT_EQ(events.calls[2].callee, Word(0xCC));
  // The top-level event carries the final gas counter. B's event fired earlier, before A paid for
  // its remaining instructions, so its figure is higher.
  EXPECT_EQ(events.calls[2].gas, gas);
  EXPECT_GT(events.calls[1].gas, events.calls[2].gas);
  for (const auto& e : events.calls) EXPECT_EQ(e.exception, "");
}

}  // namespace
}  // namespace vm
