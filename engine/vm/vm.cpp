/*
 * Interprets contract bytecode one instruction at a time and settles the value that travels with a
 * call. Call chooses the trace and tells the listener, callChecked refuses the call or moves the
 * coins, and call loops over the code in a new Frame. A typical case pops its operands, pushes a
 * result, traces both and leaves in next how the program counter moves. The handlers for CALL and
 * CREATE re-enter Call, so callDepth_ and trace_ are shared by the whole nest, and the outermost
 * Call must set trace_ before a frame runs.
 */
#include "engine/vm/vm.h"

#include <algorithm>
#include <utility>

#include "engine/vm/frame.h"
#include "engine/vm/opcodes.h"
#include "engine/vm/uint256.h"

namespace vm {
namespace {

using common::Word256;

// " a <sym> b = r (R)\n" with a and b unsigned.
void traceArith(Trace& t, const Uint256& a, std::string_view sym, const Uint256& b,
                const Uint256& r, const Word256& rw, bool signedArgs = false) {
  t.Chr(' ');
  if (signedArgs) {
    t.BigSignedDec(a);
  } else {
    t.BigDec(a);
  }
  t.Str(sym);
  if (signedArgs) {
    t.BigSignedDec(b);
  } else {
    t.BigDec(b);
  }
  t.Str(" = ");
  // The result prints unsigned even when the operands print signed: an SDIV quotient of -4 shows
  // here as 2^256 - 4.
  t.BigDec(r);
  t.Str(" (");
  t.Hex(rw);
  t.Str(")\n");
}

// " %x / %x = 0\n" with the operands as words.
void traceDivZero(Trace& t, const Word256& x, const Word256& y) {
  t.Chr(' ');
  t.HexLower(x.b);
  t.Str(" / ");
  t.HexLower(y.b);
  t.Str(" = 0\n");
}

// " %v %% %v = 0\n" with the operands as words, which print as their raw bytes.
void traceModZero(Trace& t, const Word256& x, const Word256& y) {
  t.Chr(' ');
  t.Raw(x);
  t.Str(" % ");
  t.Raw(y);
  t.Str(" = 0\n");
}

// signedArgs changes only how the operands print; the caller has already decided r with the
// matching comparison.
void traceCompare(Trace& t, const Uint256& a, std::string_view sym, const Uint256& b, bool r,
                  bool signedArgs) {
  t.Chr(' ');
  if (signedArgs) {
    t.BigSignedDec(a);
    t.Str(sym);
    t.BigSignedDec(b);
  } else {
    t.BigDec(a);
    t.Str(sym);
    t.BigDec(b);
  }
  t.Str(r ? " = 1\n" : " = 0\n");
}

void traceBitwise(Trace& t, const Word256& a, std::string_view sym, const Word256& b,
                  const Word256& r) {
  t.Chr(' ');
  t.Hex(a);
  t.Str(sym);
  t.Hex(b);
  t.Str(" = ");
  t.Hex(r);
  t.Chr('\n');
}

// " => 0x%X\n" of a word.
void traceWordHex(Trace& t, const Word256& w) {
  t.Str(" => 0x");
  t.Hex(w);
  t.Chr('\n');
}

const Word256 kTrue = common::Uint64ToWord256(1);

// Returns a reference to one of two long-lived constants, so callers may push it without building
// a word for each comparison.
inline const Word256& boolWord(bool b) { return b ? kTrue : common::Zero256; }

// Bits 0 .. n-1 set. REQUIRES: n <= 256.
Uint256 lowMask(unsigned n) {
  Uint256 m;
  for (unsigned i = 0; i < 4; ++i) {
    unsigned lo = 64 * i;
    // Whole limbs are handled apart because shifting a 64-bit value by 64 is undefined. For n =
    // 72, limb 0 takes this branch and becomes all ones, limb 1 gets (1 << 8) - 1 = 0xFF, and
    // limbs 2 and 3 keep the zero that a default Uint256 is relied on to hold.
    if (n >= lo + 64) {
      m.w[i] = ~0ULL;
    } else if (n > lo) {
      m.w[i] = (1ULL << (n - lo)) - 1;
    }
  }
  return m;
}

// Bytes of v from its highest non-zero byte down; 0 for zero.
uint64_t significantBytes(const Uint256& v) {
  // Limb 3 is the most significant, so the first non-zero limb found holds the top bit. The zero
  // test also protects __builtin_clzll, which is undefined for 0. For v = 256, limb 0 has 55
  // leading zeros, giving 9 bits and (9 + 7) / 8 = 2 bytes.
  for (int i = 3; i >= 0; --i) {
    if (v.w[i] != 0) {
      const int bits = 64 * i + 64 - __builtin_clzll(v.w[i]);
      return static_cast<uint64_t>((bits + 7) / 8);
    }
  }
  return 0;
}

// Euclidean division of signed a by signed b: a = q*b + r with 0 <= r < |b|.
void euclid(const Uint256& a, const Uint256& b, Uint256* q, Uint256* r) {
  Uint256 q0, r0;
  DivMod(Abs(a), Abs(b), &q0, &r0);
  const Uint256 one = Uint256::FromU64(1);
  // Division of the magnitudes rounds toward zero, which would leave a negative remainder for a
  // negative a. Taking one more |b| fixes that: for -7 / 2, 7 / 2 gives q0 = 3, r0 = 1, which
  // become 4 and 2 - 1 = 1, and the sign makes q = -4, so -4 * 2 + 1 = -7. For -7 / -2 the same
  // step gives q = 4, r = 1.
  if (a.IsNeg() && !r0.IsZero()) {
    q0 = Add(q0, one);
    r0 = Sub(Abs(b), r0);
  }
  // The quotient's sign: negative when exactly one of a, b is negative, except that a
  // negative a with a remainder was already rounded away from zero above.
  *q = (a.IsNeg() != b.IsNeg()) ? Neg(q0) : q0;
  *r = r0;
}

// Writes the line that opens a frame. The depth is read after DepthGuard has counted the frame, so
// the outermost one prints 1. The code size is that of the callee's account, which differs from
// the code being run under CALLCODE, where another account's code runs as this callee.
void traceFrameEntry(Trace& t, int depth, const Account& caller, const Account& callee,
                     common::ByteSpan input, uint64_t gas) {
  t.Chr('(');
  t.Dec(static_cast<uint64_t>(depth));
  t.Str(") (");
  t.Hex(common::ByteSpan(caller.Address.b).first(4));
  t.Str(") ");
  t.Hex(callee.Address);
  t.Str(" (code=");
  t.Dec(callee.Code.size());
  t.Str(") gas: ");
  t.Dec(gas);
  t.Str(" (d) ");
  t.HexBounded(input);
  t.Chr('\n');
}

// Keeps callDepth balanced and the trace flushed even when the ledger throws.
class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }

 private:
  int& depth_;
};

}  // namespace

VM::VM(AppState& appState, const Params& params, const common::Word256& origin, common::Bytes txid)
    : appState_(&appState), params_(params), origin_(origin), txid_(std::move(txid)) {}

std::unique_ptr<VM> NewVM(AppState& appState, const Params& params, const common::Word256& origin,
                          common::Bytes txid) {
  return std::make_unique<VM>(appState, params, origin, std::move(txid));
}

CallResult VM::Call(Account& caller, Account& callee, common::ByteSpan code, common::ByteSpan input,
                    uint64_t value, uint64_t& gas) {
  // Read before callChecked raises the depth. A nested Call is made from inside a running frame,
  // where the depth is at least 1, so it keeps the trace_ the outermost Call set.
  const bool top = callDepth_ == 0;
  if (top) trace_ = &ThreadTrace();
  // A destructor does the flush so that it happens on a normal return, after the listener has been
  // told, and also when the ledger or the listener throws. Nested calls hold null here and leave
  // the flush to the outermost one.
  struct FlushAtTop {
    Trace* t;
    ~FlushAtTop() {
      if (t) t->Flush();
    }
  } flush{top ? trace_ : nullptr};

  CallResult r = callChecked(caller, callee, code, input, value, gas);
  // The refund of a failed call is already done, so the listener sees both balances as this call
  // leaves them.
  if (listener_ != nullptr) listener_->OnCall(caller, callee, input, value, gas, r);
  return r;
}

CallResult VM::callChecked(Account& caller, Account& callee, common::ByteSpan code,
                           common::ByteSpan input, uint64_t value, uint64_t& gas) {
  // Each frame holds 1 MiB; without a bound, recursion would be limited only by gas.
  if (callDepth_ >= kMaxCallDepth) return {{}, ErrCallStackOverflow};
  // Both refusals come before any coin moves, so neither needs a refund. This check also keeps the
  // unsigned subtraction below from wrapping.
  if (caller.Balance < value) return {{}, ErrInsufficientBalance};
  // Works on the accounts in place, one after the other, because CALLCODE passes the same object
  // twice: a balance of 10 with value 3 goes to 7 and back to 10.
  caller.Balance -= value;
  callee.Balance += value;
  // A callee without code makes this a plain transfer: it succeeds with empty output and opens no
  // frame.
  if (code.empty()) return {};

  CallResult r;
  {
    // The inner scope ends the guard as soon as the frame is done, so the depth is back to the
    // caller's before the refund.
    DepthGuard depth(callDepth_);
    r = call(caller, callee, code, input, value, gas);
  }
  if (r.Err) {
    // The callee may have passed coins on (or given them away by SUICIDE) before failing;
    // only what it still holds can go back.
    uint64_t back = std::min(value, callee.Balance);
    // With value 10 and a callee left holding 4, only 4 goes back and the caller stays 6 short.
    // Capping at the callee's balance keeps this subtraction from wrapping.
    callee.Balance -= back;
    caller.Balance += back;
  }
  return r;
}

namespace detail {

common::Error jump(Trace& t, common::ByteSpan code, uint64_t to, uint64_t* pc) {
  // A target past the end reads as STOP, so it fails the JUMPDEST test below without touching
  // memory outside the code. On failure *pc keeps its old value.
  OpCode dest = to < code.size() ? code[to] : STOP;
  t.Str(" ~> ");
  t.Dec(to);
  if (dest != JUMPDEST) {
    t.Str(" invalid jump dest ");
    t.Str(OpCodeString(dest));
    t.Chr('\n');
    return ErrInvalidJumpDest;
  }
  t.Chr('\n');
  *pc = to;
  return {};
}

}  // namespace detail

CallResult VM::call(Account& caller, Account& callee, common::ByteSpan code, common::ByteSpan input,
                    uint64_t value, uint64_t& gas) {
  Trace& t = *trace_;
  traceFrameEntry(t, callDepth_, caller, callee, input, gas);
  // The frame gets its own stack and memory but works on the caller's gas counter, so what nested
  // code spends is gone for the callers too.
  Frame f(caller, callee, code, input, value, gas, t);
  Stack& st = f.stack;

  for (;;) {
    // Stack operations and jumps record an error instead of returning it, so the instruction that
    // hit one still runs to the end of its case. The frame stops here, before another instruction
    // is fetched; a new case must therefore tolerate operands from a failed pop.
    if (f.err) return {{}, f.err};
    const uint64_t pc = f.pc;
    // Running off the end of the code acts as STOP: the frame succeeds with empty output. This
    // also covers a final PUSH whose operand reaches past the end.
    const OpCode op = pc < code.size() ? code[pc] : STOP;
    t.Str("(pc) ");
    t.DecPad(pc, 3);
    const TraceMiddle& middle = OpCodeTraceMiddle(op);
    t.Fixed48(middle.text, middle.len);
    // Printed before the case runs, so this is the stack height without the instruction's own pops
    // and pushes.
    t.DecPad(static_cast<uint64_t>(st.Len()), 4);
    t.Chr(' ');

    // A case that breaks without touching next moves on by one byte; only jumps, frame endings and
    // failures need to set it.
    Next next = Next::kAdvance;
    switch (op) {
      case STOP:
        return {};

      case ADD: {
        // The first pop is the top of the stack. Separate declarators run left to right, whereas
        // two pops written as arguments of one call would have no fixed order.
        Uint256 a = Uint256::FromWord(st.Pop()), b = Uint256::FromWord(st.Pop());
        Uint256 r = Add(a, b);
        Word256 rw = r.ToWord();
        st.Push(rw);
        traceArith(t, a, " + ", b, r, rw);
        break;
      }
      case MUL: {
        Uint256 a = Uint256::FromWord(st.Pop()), b = Uint256::FromWord(st.Pop());
        Uint256 r = Mul(a, b);
        Word256 rw = r.ToWord();
        st.Push(rw);
        traceArith(t, a, " * ", b, r, rw);
        break;
      }
      case SUB: {
        Uint256 a = Uint256::FromWord(st.Pop()), b = Uint256::FromWord(st.Pop());
        // The top is the minuend: pushing 3 and then 10 makes SUB yield 7.
        Uint256 r = Sub(a, b);
        Word256 rw = r.ToWord();
        st.Push(rw);
        traceArith(t, a, " - ", b, r, rw);
        break;
      }
      case DIV:
      case SDIV: {
        // The words are kept beside the numbers because the division-by-zero trace prints them
        // unconverted.
        Word256 xw = st.Pop(), yw = st.Pop();
        Uint256 a = Uint256::FromWord(xw), b = Uint256::FromWord(yw);
        // A zero divisor yields zero and the frame goes on. The test has to come before DivMod and
        // euclid, which get b as the divisor.
        if (b.IsZero()) {
          st.Push(common::Zero256);
          traceDivZero(t, xw, yw);
          break;
        }
        Uint256 q;
        if (op == DIV) {
          DivMod(a, b, &q, nullptr);
        } else {
          Uint256 r;
          // SDIV rounds so that the remainder is not negative: -7 / 2 gives -4, where truncation
          // would give -3.
          euclid(a, b, &q, &r);
        }
        Word256 qw = q.ToWord();
        st.Push(qw);
        traceArith(t, a, " / ", b, q, qw, op == SDIV);
        break;
      }
      case MOD:
      case SMOD: {
        Word256 xw = st.Pop(), yw = st.Pop();
        Uint256 a = Uint256::FromWord(xw), b = Uint256::FromWord(yw);
        if (b.IsZero()) {
          st.Push(common::Zero256);
          traceModZero(t, xw, yw);
          break;
        }
        Uint256 r;
        if (op == MOD) {
          DivMod(a, b, nullptr, &r);
        } else {
          Uint256 q;
          // The remainder is never negative, whatever the signs: -7 % 2 gives 1, not -1.
          euclid(a, b, &q, &r);
        }
        Word256 rw = r.ToWord();
        st.Push(rw);
        traceArith(t, a, " % ", b, r, rw, op == SMOD);
        break;
      }
      case ADDMOD:
      case MULMOD: {
        Word256 xw = st.Pop(), yw = st.Pop(), nw = st.Pop();
        Uint256 a = Uint256::FromWord(xw), b = Uint256::FromWord(yw), n = Uint256::FromWord(nw);
        // A zero modulus yields zero, like a zero divisor in DIV and MOD, but all three operands
        // are popped first.
        if (n.IsZero()) {
          st.Push(common::Zero256);
          traceModZero(t, xw, yw);
          break;
        }
        Uint256 r = op == ADDMOD ? AddMod(a, b, n) : MulMod(a, b, n);
        Word256 rw = r.ToWord();
        st.Push(rw);
        t.Chr(' ');
        t.BigDec(a);
        t.Str(op == ADDMOD ? " + " : " * ");
        t.BigDec(b);
        t.Str(" % ");
        t.BigDec(n);
        t.Str(" = ");
        t.BigDec(r);
        t.Str(" (");
        t.Hex(rw);
        t.Str(")\n");
        break;
      }
      case EXP: {
        Uint256 a = Uint256::FromWord(st.Pop()), b = Uint256::FromWord(st.Pop());
        // The price grows with the exponent's length, not with the base: an exponent of 255 pays
        // for one byte, 256 for two. It is taken before Exp so that the work is paid for in
        // advance.
        if (!chargeStrict(gas, kExpByteGas * significantBytes(b))) {
          next = f.fail(ErrInsufficientGas);
          break;
        }
        Uint256 r = Exp(a, b);
        Word256 rw = r.ToWord();
        st.Push(rw);
        traceArith(t, a, " ** ", b, r, rw);
        break;
      }
      case SIGNEXTEND: {
        Uint256 k = Uint256::FromWord(st.Pop());
        // k numbers the byte that holds the sign, counted from the lowest. From 31 on that byte is
        // the top one or lies beyond the word, so there is nothing to extend and only k is popped.
        // IsU64 comes first because w[0] alone would miss a k with high limbs set.
        if (!k.IsU64() || k.w[0] >= 31) break;  // x stays on the stack untouched
        const unsigned bit = 8 * static_cast<unsigned>(k.w[0]) + 7;
        Uint256 x = Uint256::FromWord(st.Pop());
        Uint256 r;
        if (x.Bit(bit)) {
          // Keeps the sign bit and everything below it, and sets the rest. For k = 0 and x = 0xFF,
          // bit is 7, keep covers 8 bits and r becomes all ones, which is -1. The largest k here
          // is 30, so bit + 1 is at most 248, within lowMask's limit.
          const Uint256 keep = lowMask(bit + 1);
          for (int i = 0; i < 4; ++i) r.w[i] = x.w[i] | ~keep.w[i];
        } else {
          // Adds the mask instead of clearing the high bits, as this machine always has.
          r = Add(x, lowMask(bit));
        }
        Word256 rw = r.ToWord();
        t.Str(" = ");
        t.BigDec(r);
        t.Str(" (");
        t.Hex(rw);
        t.Chr(')');
        st.Push(rw);
        break;
      }

      case LT:
      case GT:
      case SLT:
      case SGT: {
        Uint256 a = Uint256::FromWord(st.Pop()), b = Uint256::FromWord(st.Pop());
        const bool isSigned = op == SLT || op == SGT;
        // One three-way result serves all four opcodes, and equal operands give 0, which is false
        // for each. The all-ones word is the largest value for LT and GT but -1 for SLT and SGT.
        const int c = isSigned ? SignedCmp(a, b) : Cmp(a, b);
        const bool r = (op == LT || op == SLT) ? c < 0 : c > 0;
        st.Push(boolWord(r));
        traceCompare(t, a, (op == LT || op == SLT) ? " < " : " > ", b, r, isSigned);
        break;
      }
      case EQ: {
        Word256 a = st.Pop(), b = st.Pop();
        const bool r = a == b;
        st.Push(boolWord(r));
        t.Chr(' ');
        t.Hex(a);
        t.Str(" == ");
        t.Hex(b);
        t.Str(r ? " = 1\n" : " = 0\n");
        break;
      }
      case ISZERO: {
        Word256 a = st.Pop();
        const bool r = isZeroWord(a);
        st.Push(boolWord(r));
        t.Chr(' ');
        t.Raw(a);
        t.Str(r ? " == 0 = 1\n" : " == 0 = 0\n");
        break;
      }
      case AND:
      case OR:
      case XOR: {
        Word256 a = st.Pop(), b = st.Pop(), r;
        for (int i = 0; i < 32; ++i) {
          r.b[i] = op == AND ? (a.b[i] & b.b[i]) : op == OR ? (a.b[i] | b.b[i]) : (a.b[i] ^ b.b[i]);
        }
        st.Push(r);
        traceBitwise(t, a, op == AND ? " & " : op == OR ? " | " : " ^ ", b, r);
        break;
      }
      case NOT: {
        Word256 a = st.Pop(), r;
        // The operand of ~ is promoted to int, so the cast brings the result back to one byte.
        for (int i = 0; i < 32; ++i) r.b[i] = static_cast<uint8_t>(~a.b[i]);
        st.Push(r);
        t.Str(" !");
        t.Hex(a);
        t.Str(" = ");
        t.Hex(r);
        t.Chr('\n');
        break;
      }
      case BYTE: {
        uint64_t i = st.Pop64();
        Word256 x = st.Pop();
        // Index 0 is the first byte of the word and 31 the last, so index 31 of a word made by
        // PUSH1 7 gives 7. An index of 32 or more gives 0 and is not an error.
        uint8_t v = i < 32 ? x.b[i] : 0;
        st.Push64(v);
        t.Str(" => 0x");
        t.HexInt(v);
        t.Chr('\n');
        break;
      }

      case SHA3:
        next = opSha3(f);
        break;

      case ADDRESS:
        st.Push(callee.Address);
        t.Str(" => ");
        t.Hex(callee.Address);
        t.Chr('\n');
        break;
      case BALANCE:
      case EXTCODESIZE:
      case EXTCODECOPY:
        next = opExtAccount(f, op);
        break;
      case ORIGIN:
        st.Push(origin_);
        t.Str(" => ");
        t.Hex(origin_);
        t.Chr('\n');
        break;
      case CALLER:
        st.Push(caller.Address);
        t.Str(" => ");
        t.Hex(caller.Address);
        t.Chr('\n');
        break;
      case CALLVALUE:
        st.Push64(value);
        t.Str(" => ");
        t.Dec(value);
        t.Chr('\n');
        break;
      case CALLDATALOAD: {
        uint64_t off = st.Pop64();
        Window w;
        if (!subslice(input, off, 32, w)) {
          next = f.fail(ErrInputOutOfBounds);
          break;
        }
        Word256 word = Word256::FromSpanLeft(w.span());
        st.Push(word);
        traceWordHex(t, word);
        break;
      }
      case CALLDATASIZE:
        st.Push64(input.size());
        t.Str(" => ");
        t.Dec(input.size());
        t.Chr('\n');
        break;
      case CALLDATACOPY:
      case CODECOPY:
        next = opCopy(f, op);
        break;
      case CODESIZE:
        st.Push64(code.size());
        t.Str(" => ");
        t.Dec(code.size());
        t.Chr('\n');
        break;
      case TXGASPRICE_DEPRECATED:
        st.Push(common::Zero256);
        t.Str(" => %!X(MISSING) (GASPRICE IS DEPRECATED)\n");
        break;

      case BLOCKHASH:
      case COINBASE:
        st.Push(common::Zero256);
        t.Str(" => 0x");
        t.Hex(st.Peek());
        t.Str(" (NOT SUPPORTED)\n");
        break;
      case TIMESTAMP:
        // The block time is signed in the trace but pushed as its unsigned 64-bit pattern, so -1
        // would reach the stack as 2^64 - 1.
        st.Push64(static_cast<uint64_t>(params_.BlockTime));
        t.Str(" => 0x");
        t.SignedHexInt(params_.BlockTime);
        t.Chr('\n');
        break;
      case BLOCKHEIGHT:
        st.Push64(params_.BlockHeight);
        t.Str(" => 0x");
        t.HexInt(params_.BlockHeight);
        t.Chr('\n');
        break;
      case GASLIMIT:
        st.Push64(params_.GasLimit);
        t.Str(" => ");
        t.Dec(params_.GasLimit);
        t.Chr('\n');
        break;

      case POP: {
        Word256 w = st.Pop();
        t.Str(" => ");
        t.Raw(w);
        t.Chr('\n');
        break;
      }
      case MLOAD: {
        uint64_t off = st.Pop64();
        Window w;
        // Memory has its full size from the start, so an access never grows it: the range either
        // passes subslice or fails the frame.
        if (!subslice(f.mem.span(), off, 32, w)) {
          next = f.fail(ErrMemoryOutOfBounds);
          break;
        }
        Word256 word = Word256::FromSpanLeft(w.span());
        st.Push(word);
        traceWordHex(t, word);
        break;
      }
      case MSTORE: {
        uint64_t off = st.Pop64();
        Word256 word = st.Pop();
        Window w;
        if (!subslice(f.mem.span(), off, 32, w)) {
          next = f.fail(ErrMemoryOutOfBounds);
          break;
        }
        // A short tail near the end of memory is a copy: the write is lost.
        if (!w.copy) f.mem.Write(w.offset, word.b.data(), 32);
        traceWordHex(t, word);
        break;
      }
      case MSTORE8: {
        uint64_t off = st.Pop64();
        uint64_t v = st.Pop64();
        // A single byte needs no window, so the limit is tested directly; the last offset allowed
        // is kMemorySize - 1.
        if (off >= kMemorySize) {
          next = f.fail(ErrMemoryOutOfBounds);
          break;
        }
        // Only the low byte of v is stored: 0x1234 writes 0x34.
        f.mem.Set(off, static_cast<uint8_t>(v));
        t.Str(" => [");
        t.Dec(off);
        t.Str("] 0x");
        t.HexInt(v & 0xFF);
        t.Chr('\n');
        break;
      }
      case SLOAD:
        next = opSload(f);
        break;
      case SSTORE:
        next = opSstore(f);
        break;
      case JUMP: {
        uint64_t dest = st.Pop64();
        common::Error e = detail::jump(t, code, dest, &f.pc);
        // A bad target ends the frame at the top of the loop. kJumped is set either way, since
        // after a good jump f.pc already points at the JUMPDEST, which runs next and pays its own
        // unit.
        if (e) st.setErr(e);
        next = Next::kJumped;
        break;
      }
      case JUMPI: {
        uint64_t dest = st.Pop64();
        // Both operands come off before the condition is looked at, so the stack ends the same
        // whether or not the jump is taken. Any non-zero word counts as true.
        Word256 cond = st.Pop();
        if (!isZeroWord(cond)) {
          common::Error e = detail::jump(t, code, dest, &f.pc);
          if (e) st.setErr(e);
          next = Next::kJumped;
        } else {
          t.Str(" ~> false\n");
        }
        break;
      }
      case PC:
        // Pushes the position of this instruction itself, not of the one after it.
        st.Push64(pc);
        break;
      case MSIZE:
        st.Push64(kMemorySize);
        break;
      case GAS: {
        // Read before the push, which costs gas of its own: the contract gets the amount before
        // that charge, while the trace prints what remains after it.
        const uint64_t g = gas;
        st.Push64(g);
        t.Str(" => ");
        t.HexInt(gas);
        t.Chr('\n');
        break;
      }
      case JUMPDEST:
        // Charged like a stack operation: a free instruction would let a sled of them run
        // for no gas at all.
        st.useGas(1);
        t.Chr('\n');
        break;

      case 0x60 ... 0x7F: {  // PUSH1 .. PUSH32
        // The opcode encodes the operand length: 0x60 gives 1 and 0x7F gives 32.
        const uint64_t n = op - 0x5F;
        Window w;
        subslice(code, pc + 1, n, w);  // pc + 1 <= code.size() always holds here
        // A whole operand is padded on the left, so PUSH2 with bytes 01 02 pushes 258. A window
        // that is a copy, as for an operand cut short by the end of the code, is laid out from the
        // left instead.
        Word256 word = w.copy ? Word256::FromSpanLeft(w.span()) : common::LeftPadWord256(w.span());
        st.Push(word);
        // Skips the operand only; the increment after the switch skips the opcode. A PUSH2 at 10
        // moves to 12 here and then to 13.
        f.pc += n;
        traceWordHex(t, word);
        break;
      }
      case 0x80 ... 0x8F: {  // DUP1 .. DUP16
        const int n = op - 0x7F;
        st.Dup(n);
        t.Str(" => [");
        t.Dec(static_cast<uint64_t>(n));
        t.Str("] 0x");
        t.Hex(st.Peek());
        t.Chr('\n');
        break;
      }
      case 0x90 ... 0x9F: {  // SWAP1 .. SWAP16
        const int n = op - 0x8F;
        // Swap counts the top as position 1, hence the extra one: SWAP1 passes 2 and SWAP16 passes
        // 17.
        st.Swap(n + 1);
        t.Str(" => [");
        t.Dec(static_cast<uint64_t>(n + 1));
        t.Str("] ");
        t.Hex(st.Peek());
        t.Chr('\n');
        break;
      }

      case LOG0:
      case LOG1:
      case LOG2:
      case LOG3:
      case LOG4:
        // The LOG opcodes are consecutive, so the difference is the number of topics to pop, 0 to
        // 4.
        next = opLog(f, op - LOG0);
        break;

      case CREATE:
        next = opCreate(f);
        break;
      case CALL:
      case CALLCODE:
        // Runs the nested code through Call on this same machine and gas counter, so the recursion
        // is bounded by callChecked's depth limit. The flag selects running the target's code as
        // the current callee.
        next = opCall(f, op == CALLCODE);
        break;
      case RETURN:
        next = opReturn(f);
        break;
      case SUICIDE:
        // opSuicide finishes through invalidOpcode, so the frame ends with an error even after the
        // account is removed. The balance is zero by then, which leaves callChecked nothing to
        // refund.
        next = opSuicide(f);
        break;

      default:
        next = invalidOpcode(f, op);
        break;
    }

    // After kJumped neither branch applies, because the jump has already set f.pc.
    if (next == Next::kAdvance) {
      ++f.pc;
    } else if (next == Next::kEnd) {
      // A member of a local object is not moved implicitly on return, so without std::move the
      // output bytes would be copied.
      return std::move(f.result);
    }
  }
}

// Traces the failure and fails the frame with an error that names the opcode in hex. f.pc still
// points at that opcode, since it advances only after the switch. Besides unknown opcodes, this is
// how a completed SUICIDE ends.
VM::Next VM::invalidOpcode(Frame& f, uint8_t op) {
  f.t.Str("(pc) ");
  f.t.DecPad(f.pc, 3);
  f.t.Str(" Invalid opcode ");
  f.t.Str(OpCodeHex(op));
  f.t.Chr('\n');
  return f.fail(common::Error("Invalid opcode " + std::string(OpCodeHex(op))));
}

}  // namespace vm
