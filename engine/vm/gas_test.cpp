// The gas rule beyond stack operations: memory windows, accounts and storage words the
// machine adds, tree reads, and the loops that once ran for hours on a few units.
#include "engine/vm/gas.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/vm/test_util.h"

namespace vm {
namespace {

using common::Word256;
using testing::Asm;
using testing::Fixture;
using testing::TraceCapture;
using testing::TraceToNull;
using testing::Word;

TEST(WindowGas, OneUnitPerWordBegun) {
  struct {
    uint64_t bytes, units;
  } cases[] = {{0, 0}, {1, 1}, {31, 1}, {32, 1}, {33, 2}, {1 << 20, 32768}, {~0ULL, 1ULL << 59}};
  for (const auto& c : cases) EXPECT_EQ(WindowGas(c.bytes), c.units) << c.bytes;
}

// Gas a run of `code` uses, with `input` as call data; the run must succeed.
uint64_t GasUsed(const common::Bytes& code, const common::Bytes& input = {}) {
  Fixture fx;
  fx.state.Add(Word(0xEE), 0, {STOP});
  fx.state.Add(Word(0xEF), 0, common::Bytes(2000, 0x5B));  // code for EXTCODECOPY
  const uint64_t start = 100000000;
  uint64_t gas = start;
  CallResult r = fx.Run(code, gas, input);
  EXPECT_FALSE(r.Err) << r.Err.Message();
  return start - gas;
}

TEST(WindowGas, EveryOpcodeThatMovesAWindowPaysForItsWords) {
  TraceToNull quiet;
  const common::Bytes input(2000, 0xAB);
  // Each builder makes code whose only window is (off, len).
  struct Op {
    const char* name;
    std::function<common::Bytes(uint64_t off, uint64_t len)> code;
  } ops[] = {
      {"SHA3", [](uint64_t off, uint64_t len) { return Asm().push(len).push(off).op(SHA3).code; }},
      {"CALLDATACOPY",
       [](uint64_t off, uint64_t len) {
         return Asm().push(len).push(0).push(off).op(CALLDATACOPY).code;
       }},
      {"CODECOPY",
       [](uint64_t off, uint64_t len) {
         return Asm().push(len).push(0).push(off).op(CODECOPY).code;
       }},
      {"EXTCODECOPY",
       [](uint64_t off, uint64_t len) {
         return Asm().push(len).push(0).push(off).push(0xEF).op(EXTCODECOPY).code;
       }},
      {"LOG0", [](uint64_t off, uint64_t len) { return Asm().push(len).push(off).op(LOG0).code; }},
      {"LOG4",
       [](uint64_t off, uint64_t len) {
         return Asm().push(1).push(2).push(3).push(4).push(len).push(off).op(LOG4).code;
       }},
      {"RETURN", [](uint64_t off, uint64_t len) { return Asm().retMem(off, len).code; }},
      // Memory is zero, so the created contract's code runs STOP at once.
      {"CREATE", [](uint64_t off,
                    uint64_t len) { return Asm().push(len).push(off).push(0).op(CREATE).code; }},
      {"CALL input",
       [](uint64_t off, uint64_t len) {
         return Asm().call(CALL, 0, Word(0xEE), 0, off, len, 0, 0).code;
       }},
      {"CALL output",
       [](uint64_t off, uint64_t len) {
         return Asm().call(CALL, 0, Word(0xEE), 0, 0, 0, off, len).code;
       }},
      {"CALLCODE input",
       [](uint64_t off, uint64_t len) {
         return Asm().call(CALLCODE, 0, Word(0xEE), 0, off, len, 0, 0).code;
       }},
      {"CALL to a native, both windows",
       [](uint64_t off, uint64_t len) {
         return Asm().call(CALL, 100000, Word(4), 0, off, len, off, len).code;
       }},
  };
  // (offset, length) and the bytes the window rule yields.
  struct Window {
    uint64_t off, len, yields;
  } windows[] = {
      {0, 1, 1},
      {0, 32, 32},
      {0, 33, 33},
      {7, 1000, 1000},
      {1048576, 1, 32},        // at the end of memory: 32 zero bytes
      {1048560, 100, 32},      // a short tail: a 32-byte copy
      {0, ~0ULL, 1048576},     // all of memory, the length not overflowing anything
      {1048576 - 40, 40, 40},  // the last 40 bytes
  };
  for (const Op& op : ops) {
    const bool native = std::string(op.name).find("native") != std::string::npos;
    for (const Window& w : windows) {
      // Every window pays the same whatever its offset: an empty one at the same offset is
      // the baseline (the pushes of a long number cost no more than those of a short one).
      const uint64_t base = GasUsed(op.code(w.off, 0), input);
      const uint64_t used = GasUsed(op.code(w.off, w.len), input);
      // The native contract also charges its own counter per word of its input.
      const uint64_t nativeWords = native ? WindowGas(w.yields) : 0;
      EXPECT_EQ(used - base, (native ? 2 : 1) * WindowGas(w.yields) + nativeWords)
          << op.name << " (" << w.off << ", " << w.len << ")";
    }
  }
}

TEST(WindowGas, PaidBeforeAnyByteIsTouched) {
  TraceCapture cap;
  // LOG0 of 64 bytes: two pushes, two pops, then 2 units for the window. One unit short, the
  // strict test fails and no record reaches the ledger.
  {
    Fixture fx;
    uint64_t gas = 4 + 2;
    CallResult r = fx.Run(Asm().push(64).push(0).op(LOG0).code, gas);
    EXPECT_EQ(r.Err, ErrInsufficientGas);
    EXPECT_EQ(gas, 2u);
    EXPECT_TRUE(fx.state.logs.empty());
  }
  // CODECOPY: the copy and its detail text never happen.
  {
    Fixture fx;
    uint64_t gas = 6 + 2;
    CallResult r = fx.Run(Asm().push(64).push(0).push(0).op(CODECOPY).code, gas);
    EXPECT_EQ(r.Err, ErrInsufficientGas);
    EXPECT_EQ(gas, 2u);
    EXPECT_EQ(cap.Text().find(" => [0, 0, 64]"), std::string::npos);
  }
  // CALL: the windows are paid before the reservation, so a shortfall there takes no
  // reservation and runs no frame.
  {
    Fixture fx;
    testing::RecordingListener calls;
    fx.machine.SetListener(&calls);
    fx.state.Add(Word(0xEE), 0, {STOP});
    uint64_t gas = 14 + 4;  // the operands, and one unit short of 2 + 2 words
    CallResult r = fx.Run(Asm().call(CALL, 3, Word(0xEE), 0, 0, 64, 0, 64).code, gas);
    EXPECT_EQ(r.Err, ErrInsufficientGas);
    EXPECT_EQ(gas, 4u);
    ASSERT_EQ(calls.calls.size(), 1u);  // only the top-level call
  }
  // RETURN: no output.
  {
    Fixture fx;
    uint64_t gas = 4 + 1;
    CallResult r = fx.Run(Asm().retMem(0, 32).code, gas);
    EXPECT_EQ(r.Err, ErrInsufficientGas);
    EXPECT_TRUE(r.Output.empty());
  }
}

TEST(AccountGas, EveryAccountTheMachineMakesIsPaidFor) {
  TraceToNull quiet;
  // CREATE(0, 0, 0): its pops (3), the new account, the push of the address.
  {
    Fixture fx;
    uint64_t gas = 6 + kNewAccountGas + 2;
    CallResult r = fx.Run(Asm().push(0).push(0).push(0).op(CREATE).code, gas);
    EXPECT_FALSE(r.Err) << r.Err.Message();
    EXPECT_EQ(gas, 1u);
    EXPECT_EQ(fx.state.accounts.size(), 3u);
    EXPECT_EQ(fx.callee->Nonce, 1u);
  }
  {
    Fixture fx;
    uint64_t gas = 6 + kNewAccountGas;  // the strict test fails by one
    CallResult r = fx.Run(Asm().push(0).push(0).push(0).op(CREATE).code, gas);
    EXPECT_EQ(r.Err, ErrInsufficientGas);
    EXPECT_EQ(gas, kNewAccountGas);
    EXPECT_EQ(fx.state.accounts.size(), 2u) << "no account made";
    EXPECT_EQ(fx.callee->Nonce, 0u) << "no nonce consumed";
  }
  // CALL to an address without account pays for the account it makes; to one with an
  // account it does not.
  const common::Bytes toNew = Asm().call(CALL, 0, Word(0xDD), 0, 0, 0, 0, 0).code;
  const common::Bytes toOld = Asm().call(CALL, 0, Word(0xAA), 0, 0, 0, 0, 0).code;
  EXPECT_EQ(GasUsed(toNew) - GasUsed(toOld), kNewAccountGas);
  {
    Fixture fx;
    const uint64_t start = 14 + 1 + kAccountReadGas + kNewAccountGas;  // one short
    uint64_t gas = start;
    CallResult r = fx.Run(toNew, gas);
    EXPECT_EQ(r.Err, ErrInsufficientGas);
    EXPECT_EQ(fx.state.accounts.count(Word(0xDD)), 0u);
  }
}

TEST(ReadGas, TreeReadsArePaidFor) {
  TraceToNull quiet;
  // Against the same code without the read (a POP in place of the opcode's pop).
  EXPECT_EQ(GasUsed(Asm().push(4).op(SLOAD).code) - GasUsed(Asm().push(4).op(POP).push(0).code),
            kStorageReadGas);
  EXPECT_EQ(
      GasUsed(Asm().push(0xAA).op(BALANCE).code) - GasUsed(Asm().push(0xAA).op(POP).push(0).code),
      1 + kAccountReadGas);
  // A native contract is no account: no read.
  EXPECT_EQ(GasUsed(Asm().call(CALL, 0, Word(0xEE), 0, 0, 0, 0, 0).code) -
                GasUsed(Asm().call(CALL, 0, Word(4), 0, 0, 0, 0, 0).code),
            1 + kAccountReadGas);
}

// Counts the logs it is handed instead of keeping them.
struct CountingLogs : testing::MemAppState {
  uint64_t count = 0;
  void AddLog(Log) override { ++count; }
};

// The loops that once made every validator spend hours on one transaction end for want of
// gas, having done no more than their gas paid for.
TEST(WorstLoops, EndForWantOfGas) {
  TraceToNull quiet;
  const uint64_t mib = 1 << 20;
  // Fills memory [0, n) with 0xFF (NOT 0, stored word by word), then loops `body`.
  const auto filledLoop = [](uint64_t n, const common::Bytes& body) {
    Asm a;
    a.push(0);
    const size_t fill = a.code.size();
    a.op(JUMPDEST);  // [i]
    a.push(0).op(NOT).op(DUP1 + 1).op(MSTORE);
    a.push(32).op(ADD).op(DUP1).push(n).op(GT);
    a.push(static_cast<uint64_t>(fill)).op(JUMPI).op(POP);
    const size_t loop = a.code.size();
    a.op(JUMPDEST).raw(body).push(static_cast<uint64_t>(loop)).op(JUMP);
    return a.code;
  };
  struct Loop {
    const char* name;
    common::Bytes code;
    std::function<void(const CountingLogs&)> check;
  } loops[] = {
      {"LOG0 of 1 MiB of 0xFF", filledLoop(mib, Asm().push(mib).push(0).op(LOG0).code),
       [&](const CountingLogs& s) {
         EXPECT_GT(s.count, 0u);
         EXPECT_LE(s.count, 10000000 / WindowGas(mib));
       }},
      {"SHA3 of 1 MiB", filledLoop(mib, Asm().push(mib).push(0).op(SHA3).op(POP).code), {}},
      {"CODECOPY of 1 MiB", filledLoop(0, Asm().push(mib).push(0).push(0).op(CODECOPY).code), {}},
      {"CREATE(0, 0, 0)", filledLoop(0, Asm().push(0).push(0).push(0).op(CREATE).op(POP).code),
       [](const CountingLogs& s) {
         EXPECT_GT(s.accounts.size(), 1000u);
         EXPECT_LE(s.accounts.size(), 2 + 10000000 / kNewAccountGas);
       }},
      {"SSTORE to fresh keys",
       Asm()
           .push(0)
           .op(JUMPDEST)
           .push(1)
           .op(ADD)
           .push(1)
           .op(DUP1 + 1)
           .op(SSTORE)
           .push(2)
           .op(JUMP)
           .code,
       [](const CountingLogs& s) {
         EXPECT_GT(s.storage.size(), 1000u);
         EXPECT_LE(s.storage.size(), 10000000 / (kStorageWriteGas + kNewStorageWordGas));
       }},
  };
  for (const Loop& l : loops) {
    CountingLogs st;
    auto caller = st.Add(Word(0xAA), 1000);
    auto callee = st.Add(Word(0xCC), 500, l.code);
    VM machine(st, Params{}, Word(0xAA), {});
    uint64_t gas = 10000000;
    CallResult r = machine.Call(*caller, *callee, callee->Code, {}, 0, gas);
    EXPECT_EQ(r.Err, ErrInsufficientGas) << l.name;
    if (l.check) l.check(st);
  }
}

}  // namespace
}  // namespace vm
