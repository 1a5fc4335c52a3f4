// Internal to the machine: the state of one running frame and the trace helpers shared by
// the files that implement the opcodes.
#pragma once

#include "engine/vm/memory.h"
#include "engine/vm/stack.h"
#include "engine/vm/trace.h"
#include "engine/vm/vm.h"

namespace vm {

struct VM::Frame {
  Frame(Account& caller, Account& callee, common::ByteSpan code, common::ByteSpan input,
        uint64_t value, uint64_t& gas, Trace& t)
      : caller(caller),
        callee(callee),
        code(code),
        input(input),
        value(value),
        gas(gas),
        t(t),
        stack(&gas, &err) {}

  // Ends the frame with e, or with the error this turn already recorded.
  Next fail(const common::Error& e) {
    result.Err = err ? err : e;
    return Next::kEnd;
  }

  Account& caller;
  Account& callee;
  common::ByteSpan code;
  common::ByteSpan input;
  uint64_t value;
  uint64_t& gas;
  Trace& t;
  common::Error err;  // the frame's error slot
  Stack stack;
  Memory mem;
  uint64_t pc = 0;
  CallResult result;  // set when an opcode ends the frame
};

// The strict charge: succeeds only when gas > n.
inline bool chargeStrict(uint64_t& gas, uint64_t n) {
  if (gas > n) {
    gas -= n;
    return true;
  }
  return false;
}

// Addresses taken from the stack keep only their last 20 bytes: the ledger keys accounts by
// those, and a word with other high bytes must not name a second account.
inline common::Word256 toAddress(common::Word256 w) {
  std::memset(w.b.data(), 0, 12);
  return w;
}

// Word256::IsZero tests byte by byte; this tests four lanes.
inline bool isZeroWord(const common::Word256& w) {
  uint64_t l[4];
  std::memcpy(l, w.b.data(), 32);
  return (l[0] | l[1] | l[2] | l[3]) == 0;
}

// Charges the words of a window of `bytes` bytes with the strict test; an empty window is
// free.
inline bool chargeWindow(uint64_t& gas, uint64_t bytes) {
  const uint64_t n = WindowGas(bytes);
  return n == 0 || chargeStrict(gas, n);
}

namespace detail {

// The jump rule: moves pc to `to` when code[to] is JUMPDEST (past the end counts as STOP),
// else fails with ErrInvalidJumpDest. Writes the jump's trace text to t.
common::Error jump(Trace& t, common::ByteSpan code, uint64_t to, uint64_t* pc);

}  // namespace detail

}  // namespace vm
