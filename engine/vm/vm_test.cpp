// Whole code snippets through VM.Call: output, gas left, error text.
#include "engine/vm/vm.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "engine/vm/bigint.h"
#include "engine/vm/memory.h"
#include "engine/vm/test_util.h"

namespace vm {
namespace {

using common::Word256;
using testing::Asm;
using testing::Fixture;
using testing::NegWord;
using testing::TraceToNull;
using testing::Word;

// n counts bits from the low end of the big-endian word and must lie in 0..255, or the index
// leaves the array. For n = 255 the byte is 31 - 31 = 0 and the bit 255 % 8 = 7, so b[0] = 0x80; n
// = 8 gives b[30] = 1. The other bytes rely on a fresh Word256 being zero.
Word256 Pow2(int n) {
  Word256 w;
  w.b[31 - n / 8] = static_cast<uint8_t>(1u << (n % 8));
  return w;
}
Word256 AllOnes() {
  Word256 w;
  w.b.fill(0xFF);
  return w;
}
common::Bytes Out(const Word256& w) { return w.Bytes(); }

// One row of a table. An empty wantErr means the call must succeed, and an empty want means it
// must give no output, which the failing rows expect as well. input comes last with a default, so
// that rows whose code reads no call data can leave it out.
struct Case {
  const char* name;
  common::Bytes code;
  uint64_t gas;
  common::Bytes want;  // output
  uint64_t wantGas;    // gas left
  std::string wantErr;
  common::Bytes input = {};
};

// Each row gets its own Fixture, so balances, storage and code left by one row can't reach the
// next. The checks are EXPECTs: a wrong row still reports its error, output and gas together, and
// the rows after it still run.
void RunCases(const std::vector<Case>& cases) {
  TraceToNull quiet;
  for (const Case& c : cases) {
    Fixture fx;
    // Run writes the gas left back through this variable, so it must be a copy: the row itself is
    // const and keeps the starting amount.
    uint64_t gas = c.gas;
    CallResult r = fx.Run(c.code, gas, c.input);
    EXPECT_EQ(r.Err.Message(), c.wantErr) << c.name;
    // Comparing hex strings makes a mismatch print as one readable word instead of a list of byte
    // values.
    EXPECT_EQ(common::HexUpper(r.Output), common::HexUpper(c.want)) << c.name;
    EXPECT_EQ(gas, c.wantGas) << c.name;
  }
}

// Binary operation a OP b with a on top: push b, push a, op, return. 13 units (the return
// pays 8, one of them for its window's word).
common::Bytes Binary(OpCode op, const Word256& a, const Word256& b) {
  return Asm().push(b).push(a).op(op).ret().code;
}
// Pushed in reverse, so that a is on top, then b, then n. The third operand costs one more push
// and one more pop than Binary, 15 units in place of 13, hence the 985 left of 1000 in the ADDMOD
// and MULMOD rows.
common::Bytes Ternary(OpCode op, const Word256& a, const Word256& b, const Word256& n) {
  return Asm().push(n).push(b).push(a).op(op).ret().code;
}

TEST(Interpreter, Arithmetic) {
  // The same bit pattern as Pow2(255), read here as the smallest signed number. Dividing it by -1
  // would give 2^255, which has no signed form and wraps back to -2^255.
  Word256 m255;  // -2^255
  m255.b[0] = 0x80;
  // Signed division keeps the remainder non-negative: -7 = 2 * -4 + 1, 7 = -2 * -3 + 1 and -7 = -2
  // * 4 + 1, so the three SMOD rows give 1. ADDMOD and MULMOD reduce the unwrapped result: 2^256
  // mod 10 is 6 and 2^256 mod 3 is 1, where a wrapped sum or product would give 0. In the last row
  // the pushes and pops take 4 units and leave exactly the price of two exponent bytes; a charge
  // needs more than its price, so it fails and takes nothing.
  RunCases({
      {"ADD", Binary(ADD, Word(2), Word(3)), 1000, Out(Word(5)), 987, ""},
      {"ADD wraps", Binary(ADD, AllOnes(), Word(2)), 1000, Out(Word(1)), 987, ""},
      {"SUB", Binary(SUB, Word(3), Word(5)), 1000, Out(NegWord(2)), 987, ""},
      {"MUL", Binary(MUL, Pow2(255), Word(2)), 1000, Out(Word(0)), 987, ""},
      {"DIV", Binary(DIV, Word(7), Word(2)), 1000, Out(Word(3)), 987, ""},
      {"DIV by 0", Binary(DIV, Word(7), Word(0)), 1000, Out(Word(0)), 987, ""},
      {"SDIV -7/2", Binary(SDIV, NegWord(7), Word(2)), 1000, Out(NegWord(4)), 987, ""},
      {"SDIV 7/-2", Binary(SDIV, Word(7), NegWord(2)), 1000, Out(NegWord(3)), 987, ""},
      {"SDIV -7/-2", Binary(SDIV, NegWord(7), NegWord(2)), 1000, Out(Word(4)), 987, ""},
      {"SDIV -8/2", Binary(SDIV, NegWord(8), Word(2)), 1000, Out(NegWord(4)), 987, ""},
      {"SDIV -2^255/-1", Binary(SDIV, m255, NegWord(1)), 1000, Out(m255), 987, ""},
      {"SDIV by 0", Binary(SDIV, NegWord(7), Word(0)), 1000, Out(Word(0)), 987, ""},
      {"MOD", Binary(MOD, Word(7), Word(4)), 1000, Out(Word(3)), 987, ""},
      {"MOD by 0", Binary(MOD, Word(7), Word(0)), 1000, Out(Word(0)), 987, ""},
      {"SMOD -7%2", Binary(SMOD, NegWord(7), Word(2)), 1000, Out(Word(1)), 987, ""},
      {"SMOD 7%-2", Binary(SMOD, Word(7), NegWord(2)), 1000, Out(Word(1)), 987, ""},
      {"SMOD -7%-2", Binary(SMOD, NegWord(7), NegWord(2)), 1000, Out(Word(1)), 987, ""},
      {"SMOD by 0", Binary(SMOD, NegWord(7), Word(0)), 1000, Out(Word(0)), 987, ""},
      {"ADDMOD keeps the carry", Ternary(ADDMOD, AllOnes(), Word(1), Word(10)), 1000, Out(Word(6)),
       985, ""},
      {"ADDMOD n=0", Ternary(ADDMOD, Word(1), Word(1), Word(0)), 1000, Out(Word(0)), 985, ""},
      {"MULMOD full product", Ternary(MULMOD, Pow2(255), Word(2), Word(3)), 1000, Out(Word(1)), 985,
       ""},
      {"MULMOD n=0", Ternary(MULMOD, Word(3), Word(3), Word(0)), 1000, Out(Word(0)), 985, ""},
      // EXP pays for each byte of its exponent: 256 has two, 10 one, 0 none.
      {"EXP 2^256", Binary(EXP, Word(2), Word(256)), 1000, Out(Word(0)), 987 - 2 * kExpByteGas, ""},
      {"EXP 0^0", Binary(EXP, Word(0), Word(0)), 1000, Out(Word(1)), 987, ""},
      {"EXP 3^10", Binary(EXP, Word(3), Word(10)), 1000, Out(Word(59049)), 987 - kExpByteGas, ""},
      {"EXP short of its bytes",
       Asm().push(256).push(2).op(EXP).code,
       4 + 2 * kExpByteGas,
       {},
       2 * kExpByteGas,
       "Insuffient gas"},
  });
}

// Guards against computing the power by repeated multiplication or without reducing on the way:
// with an exponent of 2^255 neither would end. The result must be 3^(2^255) mod 2^256, which is 1,
// since raising an odd number to 2^254 already gives 1 there.
TEST(Interpreter, ExpOfHugeExponentFinishes) {
  Fixture fx;
  TraceToNull quiet;
  // The exponent fills 32 bytes, so this has to cover 32 * kExpByteGas on top of the 13 units of
  // Binary.
  uint64_t gas = 1000;
  CallResult r = fx.Run(Binary(EXP, Word(3), Pow2(255)), gas);
  // Stops here on an error, because the output of a failed call says nothing about the power.
  ASSERT_FALSE(r.Err);
  BigInt want = boost::multiprecision::powm(BigInt(3), tt255, tt256);
  EXPECT_EQ(r.Output, WordFromBig(want).Bytes());
}

TEST(Interpreter, SignExtend) {
  Word256 big;  // 2^200
  // Byte 6 from the top is byte 25 from the bottom, and 8 * 25 = 200. The low 64 bits of this word
  // are zero, so a k cut down to them would act as 0 and change x; the row k=2^200 shows that the
  // whole word is compared.
  big.b[31 - 25] = 1;
  Word256 x = Word(0x7F);
  x.b[0] = 0x12;  // high garbage that a k >= 31 must leave alone
  Word256 mixed = Word(0x80FF);
  // Expected for k = 1 and x = 0x80FF: bit 8 * 1 + 7 = 15 is set, so the bytes above the low two
  // turn to 0xFF while 0x80FF itself stays.
  Word256 ext = AllOnes();
  ext.b[31] = 0xFF;
  ext.b[30] = 0x80;
  // The two rows that leave x alone end with 989: two pushes, one pop and the 8 of the return make
  // 11 units. The others pay a second pop and the push of a result, 13 in all.
  RunCases({
      {"k=0 x=0xFF", Binary(SIGNEXTEND, Word(0), Word(0xFF)), 1000, Out(AllOnes()), 987, ""},
      // Bit 7 clear: the mask 0x7F is added, the high bits are not cleared.
      {"k=0 x=0x7F", Binary(SIGNEXTEND, Word(0), Word(0x7F)), 1000, Out(Word(0xFE)), 987, ""},
      {"k=0 high garbage", Binary(SIGNEXTEND, Word(0), x), 1000, Out([&] {
         Word256 w = x;
         // 0x7F plus the mask 0x7F is 0xFE with no carry out of the byte, so the 0x12 at the top
         // is still there.
         w.b[31] = 0xFE;
         return w;
       }()),
       987, ""},
      {"k=1 x=0x80FF", Binary(SIGNEXTEND, Word(1), mixed), 1000, Out(ext), 987, ""},
      // Only k is popped: x stays on the stack and is returned unchanged.
      {"k=31", Binary(SIGNEXTEND, Word(31), x), 1000, Out(x), 989, ""},
      {"k=2^200", Binary(SIGNEXTEND, big, x), 1000, Out(x), 989, ""},
  });
}

TEST(Interpreter, ComparisonAndBits) {
  Word256 x;
  // Byte i holds the value i, so what BYTE returns names the byte it picked, counted from the most
  // significant end.
  for (int i = 0; i < 32; ++i) x.b[i] = static_cast<uint8_t>(i);
  Word256 notAA = AllOnes();
  notAA.b[31] = 0x55;
  // NegWord(1) is 2^256 - 1 to LT, which finds it larger than 2, and -1 to SLT and SGT.
  // One-operand instructions save a push and a pop, so ISZERO and NOT leave 989 where the
  // two-operand ones leave 987. BYTE gives 0 for an index of 32.
  RunCases({
      {"LT", Binary(LT, Word(1), Word(2)), 1000, Out(Word(1)), 987, ""},
      {"LT unsigned", Binary(LT, NegWord(1), Word(2)), 1000, Out(Word(0)), 987, ""},
      {"GT", Binary(GT, Word(3), Word(2)), 1000, Out(Word(1)), 987, ""},
      {"SLT", Binary(SLT, NegWord(1), Word(2)), 1000, Out(Word(1)), 987, ""},
      {"SGT", Binary(SGT, NegWord(1), Word(2)), 1000, Out(Word(0)), 987, ""},
      {"EQ", Binary(EQ, x, x), 1000, Out(Word(1)), 987, ""},
      {"ISZERO", Asm().push(0).op(ISZERO).ret().code, 1000, Out(Word(1)), 989, ""},
      {"AND", Binary(AND, Word(0xF0F), Word(0xFF)), 1000, Out(Word(0x0F)), 987, ""},
      {"OR", Binary(OR, Word(0xF00), Word(0xF)), 1000, Out(Word(0xF0F)), 987, ""},
      {"XOR", Binary(XOR, Word(0xFF), Word(0xF)), 1000, Out(Word(0xF0)), 987, ""},
      {"NOT", Asm().push(0xAA).op(NOT).ret().code, 1000, Out(notAA), 989, ""},
      {"BYTE 31", Binary(BYTE, Word(31), x), 1000, Out(Word(31)), 987, ""},
      {"BYTE 0", Binary(BYTE, Word(0), x), 1000, Out(Word(0)), 987, ""},
      {"BYTE 32", Binary(BYTE, Word(32), x), 1000, Out(Word(0)), 987, ""},
      {"BYTE 2^64+3",
       Binary(
           BYTE,
           [] {
             Word256 w = Word(3);
             // b[24] to b[31] are the low 64 bits, so this bit is 2^64. The index 2^64 + 3 must
             // pick byte 3: only the low 64 bits count here, unlike the k of SIGNEXTEND.
             w.b[23] = 1;
             return w;
           }(),
           x),
       1000, Out(Word(3)), 987, ""},
  });
}

TEST(Interpreter, MemoryAndData) {
  const Word256 v = Word(0xABCDEF);
  const common::Bytes input = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Expected memory after CALLDATACOPY: bytes 0 to 9 are the input, 10 to 31 the zeros that pad
  // the short source, 32 to 63 the 0xEE stored beforehand. Asking for 100 bytes therefore
  // overwrites only 32.
  common::Bytes copied(64, 0);
  for (int i = 0; i < 10; ++i) copied[i] = static_cast<uint8_t>(i + 1);
  for (int i = 32; i < 64; ++i) copied[i] = 0xEE;
  Word256 ee;
  ee.b.fill(0xEE);
  // Memory has 1048576 bytes, so 1048544 is the last offset where a whole word fits. An offset
  // equal to the size is still valid for reading and gives zeros; one more is an error, and call
  // data of 10 bytes follows the same rule at 10 and 11. SHA3 takes its extra unit before its
  // pops: with 3 units, two pushes leave 1, which the strict test refuses. RETURN ends the frame
  // without an error even when its pops find no operands or no gas.
  RunCases({
      {"MSTORE/MLOAD last word",
       Asm().push(v).push(1048544).op(MSTORE).push(1048544).op(MLOAD).ret().code, 1000, Out(v), 985,
       ""},
      {"MSTORE past the last word is lost",
       Asm().push(v).push(1048545).op(MSTORE).push(1048544).op(MLOAD).ret().code, 1000,
       Out(Word(0)), 985, ""},
      {"MLOAD at the end", Asm().push(1048576).op(MLOAD).ret().code, 1000, Out(Word(0)), 989, ""},
      {"MLOAD past the end",
       Asm().push(1048577).op(MLOAD).ret().code,
       1000,
       {},
       998,
       "Memory out of bounds"},
      {"MSTORE past the end",
       Asm().push(v).push(1048577).op(MSTORE).code,
       1000,
       {},
       996,
       "Memory out of bounds"},
      {"MSTORE8", Asm().push(0x1FF).push(31).op(MSTORE8).push(0).op(MLOAD).ret().code, 1000,
       Out(Word(0xFF)), 985, ""},
      {"MSTORE8 at the end",
       Asm().push(1).push(1048576).op(MSTORE8).code,
       1000,
       {},
       996,
       "Memory out of bounds"},
      {"MSTORE8 at 2^63",
       Asm().push(1).push(1ULL << 63).op(MSTORE8).code,
       1000,
       {},
       996,
       "Memory out of bounds"},
      {"offset 2^64+5 acts as 5",
       Asm()
           .push(v)
           .push(5)
           .op(MSTORE)
           .push([] {
             Word256 w = Word(5);
             // Sets 2^64, just above the 64 bits used as an offset, so MLOAD must read the word
             // stored at 5.
             w.b[23] = 1;
             return w;
           }())
           .op(MLOAD)
           .ret()
           .code,
       1000, Out(v), 985, ""},
      {"CALLDATALOAD", Asm().push(2).op(CALLDATALOAD).ret().code, 1000,
       Out(Word256::FromSpanLeft(common::ByteSpan(input).subspan(2))), 989, "", input},
      {"CALLDATALOAD at the end", Asm().push(10).op(CALLDATALOAD).ret().code, 1000, Out(Word(0)),
       989, "", input},
      {"CALLDATALOAD past the end",
       Asm().push(11).op(CALLDATALOAD).ret().code,
       1000,
       {},
       998,
       "Input out of bounds",
       input},
      {"CALLDATASIZE", Asm().op(CALLDATASIZE).ret().code, 1000, Out(Word(10)), 991, "", input},
      // The short source gives 32 bytes (its tail and zeros); memory beyond keeps its bytes.
      // The 100-byte memory window costs 4 units, the 64-byte return 2.
      {"CALLDATACOPY",
       Asm()
           .push(ee)
           .push(32)
           .op(MSTORE)
           .push(100)
           .push(0)
           .push(0)
           .op(CALLDATACOPY)
           .retMem(0, 64)
           .code,
       1000, copied, 980, "", input},
      {"CALLDATACOPY past the data",
       Asm().push(1).push(11).push(0).op(CALLDATACOPY).code,
       1000,
       {},
       994,
       "Input out of bounds",
       input},
      {"CODECOPY past the code",
       Asm().push(1).push(200).push(0).op(CODECOPY).code,
       1000,
       {},
       994,
       "Code out of bounds"},
      // One unit for the 2-byte memory window, one for the 2-byte return.
      {"CODECOPY", Asm().push(2).push(0).push(0).op(CODECOPY).retMem(0, 2).code, 1000,
       common::Bytes{PUSH1, 2}, 988, ""},
      {"CODESIZE", Asm().op(CODESIZE).ret().code, 1000, Out(Word(9)), 991, ""},
      {"MSIZE", Asm().op(MSIZE).ret().code, 1000, Out(Word(1048576)), 991, ""},
      {"RETURN past the end of memory",
       Asm().push(v).push(1048544).op(MSTORE).retMem(1048560, 100).code, 1000,
       [] {
         // v fills the last word, so its bytes AB CD EF lie at 1048573 to 1048575, which is 13 to
         // 15 from the window's start at 1048560. Only 16 bytes exist from there, and the window
         // becomes 32 with zeros behind them. The return pays for those 32 bytes, one unit, not
         // for the 100 asked: 4 for the store, 4 for the return's stack work and 1 make 9.
         common::Bytes b(32, 0);
         b[13] = 0xAB;
         b[14] = 0xCD;
         b[15] = 0xEF;
         return b;
       }(),
       991, ""},
      {"RETURN size 0", Asm().retMem(0, 0).code, 1000, {}, 996, ""},
      {"RETURN on an empty stack", Asm().op(RETURN).code, 1000, {}, 998, ""},
      {"RETURN with no gas for its pops", Asm().push(0).op(RETURN).code, 2, {}, 1, ""},
      {"SHA3 of nothing", Asm().push(0).push(0).op(SHA3).ret().code, 1000,
       testing::Hex("C5D2460186F7233C927E7DB2DCC703C0E500B653CA82273B7BFAD8045D85A470"), 986, ""},
      {"SHA3 past memory",
       Asm().push(1).push(1048577).op(SHA3).code,
       1000,
       {},
       995,
       "Memory out of bounds"},
      {"SHA3 extra charge", Asm().push(1).push(0).op(SHA3).code, 3, {}, 1, "Insuffient gas"},
  });
}

// Jumps, stack instructions, and the point at which a frame stops. A stack unit is taken before
// the stack is checked, so an underflow still costs gas: DUP1 on an empty stack leaves 9 of 10. A
// unit is taken only when more than one is left, so running short leaves 1 and not 0.
TEST(Interpreter, FlowAndStack) {
  // 0: PUSH1 4; 2: JUMP; 3: PUSH1 0x5B (the jump lands on its data byte); 5: PUSH1 42; return.
  common::Bytes intoPushData = Asm().push(4).op(JUMP).push(0x5B).push(42).ret().code;
  // 0: PUSH1 0; 2: PUSH1 9; 4: JUMPI (not taken); 5: PUSH1 7; return.
  common::Bytes notTaken = Asm().push(0).push(9).op(JUMPI).push(7).ret().code;
  // 0: PUSH1 1; 2: PUSH1 8; 4: JUMPI; 5: PUSH1 7; 7: STOP; 8: JUMPDEST; PUSH1 9; return.
  common::Bytes taken =
      Asm().push(1).push(8).op(JUMPI).push(7).op(STOP).op(JUMPDEST).push(9).ret().code;
  // A jump is valid when the byte at its target is 0x5B, even inside push data; a target equal to
  // the code's length is not. DUP2 pays one unit more than SWAP2, for the copy it pushes, so both
  // end at 988 although SWAP2 has an extra push. BLOCKHASH pushes a zero word over its 5, and the
  // ADD after it gives 5 + 0. A push whose data is cut off by the end of the code is no error.
  RunCases({
      {"STOP", {STOP}, 1000, {}, 1000, ""},
      {"no STOP at the end", Asm().push(1).code, 1000, {}, 999, ""},
      // A JUMPDEST costs a unit like a stack operation, so no loop of them runs for free.
      {"JUMPDEST STOP", {JUMPDEST, STOP}, 5, {}, 4, ""},
      {"JUMPDEST with 1 unit left", {JUMPDEST, STOP}, 1, {}, 1, "Insuffient gas"},
      {"jump into PUSH data", intoPushData, 1000, Out(Word(42)), 988, ""},
      {"jump to the code's length",
       Asm().push(3).op(JUMP).code,
       1000,
       {},
       998,
       "Invalid jump dest"},
      {"jump to a non-JUMPDEST", Asm().push(0).op(JUMP).code, 1000, {}, 998, "Invalid jump dest"},
      {"JUMPI not taken", notTaken, 1000, Out(Word(7)), 987, ""},
      {"JUMPI taken", taken, 1000, Out(Word(9)), 986, ""},
      // The jump itself is valid, but its pop had no gas.
      {"JUMP with 1 unit left",
       Asm().push(3).op(JUMP).op(JUMPDEST).op(STOP).code,
       2,
       {},
       1,
       "Insuffient gas"},
      {"JUMPDEST JUMP on an empty stack", {JUMPDEST, JUMP}, 10, {}, 8, "Data stack underflow"},
      {"DUP1 on an empty stack", {DUP1}, 10, {}, 9, "Data stack underflow"},
      {"SWAP1 on an empty stack", {SWAP1}, 10, {}, 9, "Data stack underflow"},
      {"DUP2", Asm().push(5).push(6).op(DUP1 + 1).ret().code, 1000, Out(Word(5)), 988, ""},
      {"SWAP2", Asm().push(5).push(6).push(7).op(SWAP1 + 1).ret().code, 1000, Out(Word(5)), 988,
       ""},
      {"POP", Asm().push(5).push(6).op(POP).ret().code, 1000, Out(Word(5)), 989, ""},
      {"PC", Asm().push(0).op(POP).op(PC).ret().code, 1000, Out(Word(3)), 989, ""},
      {"GAS reads before its push", Asm().op(GAS).ret().code, 100, Out(Word(100)), 91, ""},
      {"BLOCKHASH leaves its operand", Asm().push(5).op(BLOCKHASH).op(ADD).ret().code, 1000,
       Out(Word(5)), 987, ""},
      {"PUSH past the end of code", {PUSH1 + 1}, 1000, {}, 999, ""},
      {"invalid opcode",
       {0x0C},
       1000,
       {},
       1000,
       "Invalid opcode " + common::HexUpper(common::ToBytes("Missing opcode 0xc"))},
      {"named opcode without behaviour",
       {DIFFICULTY_DEPRECATED},
       1000,
       {},
       1000,
       "Invalid opcode " + common::HexUpper(common::ToBytes("DIFFICULTY_DEPRECATED"))},
      {"stack overflow",
       [] {
         Asm a;
         // The stack holds 1024 words, so push 1025 is the first to fail. Its unit is already paid
         // by then: 2000 - 1025 = 975.
         for (int i = 0; i < 1025; ++i) a.push(1);
         return a.code;
       }(),
       2000,
       {},
       975,
       "Data stack overflow"},
  });
}

TEST(Interpreter, Environment) {
  // The row with high bytes must find the same balance of 1000 as the plain 0xAA, so only the low
  // bytes of the word pick the account.
  Word256 garbage = Word(0xAA);
  garbage.b[0] = 0x77;  // high bytes do not name another account
  // A plain environment value costs its push and the 8 of the return, hence 991. A lookup pops the
  // address and pays its charges before it reports an unknown account: 1 push, 1 pop and 1 extra
  // unit give the 9997. EXTCODECOPY also pops its other three operands first, so an underflow or a
  // lack of gas there is reported in place of the unknown address.
  RunCases({
      {"ADDRESS", Asm().op(ADDRESS).ret().code, 1000, Out(Word(0xCC)), 991, ""},
      {"CALLER", Asm().op(CALLER).ret().code, 1000, Out(Word(0xAA)), 991, ""},
      {"ORIGIN", Asm().op(ORIGIN).ret().code, 1000, Out(Word(0xAA)), 991, ""},
      {"CALLVALUE", Asm().op(CALLVALUE).ret().code, 1000, Out(Word(0)), 991, ""},
      {"TIMESTAMP", Asm().op(TIMESTAMP).ret().code, 1000, Out(Word(1500000000)), 991, ""},
      {"BLOCKHEIGHT", Asm().op(BLOCKHEIGHT).ret().code, 1000, Out(Word(7)), 991, ""},
      {"GASLIMIT", Asm().op(GASLIMIT).ret().code, 1000, Out(Word(10000000)), 991, ""},
      {"COINBASE", Asm().op(COINBASE).ret().code, 1000, Out(Word(0)), 991, ""},
      {"TXGASPRICE", Asm().op(TXGASPRICE_DEPRECATED).ret().code, 1000, Out(Word(0)), 991, ""},
      // The lookups pay their extra unit and the read of the account, found or not.
      {"BALANCE", Asm().push(0xAA).op(BALANCE).ret().code, 10000, Out(Word(1000)),
       9988 - kAccountReadGas, ""},
      {"BALANCE with high bytes", Asm().push(garbage).op(BALANCE).ret().code, 10000,
       Out(Word(1000)), 9988 - kAccountReadGas, ""},
      {"BALANCE unknown",
       Asm().push(0xAB).op(BALANCE).code,
       10000,
       {},
       9997 - kAccountReadGas,
       "Unknown address"},
      // After the push and the pop 1 + kAccountReadGas units are left: the strict test fails.
      {"BALANCE extra charge",
       Asm().push(0xAA).op(BALANCE).code,
       3 + kAccountReadGas,
       {},
       1 + kAccountReadGas,
       "Insuffient gas"},
      {"BALANCE extra charge met",
       Asm().push(0xAA).op(BALANCE).code,
       5 + kAccountReadGas,
       {},
       1,
       ""},
      {"EXTCODESIZE", Asm().push(0xCC).op(EXTCODESIZE).ret().code, 10000, Out(Word(11)),
       9988 - kAccountReadGas, ""},
      {"EXTCODESIZE unknown",
       Asm().push(0xAB).op(EXTCODESIZE).code,
       10000,
       {},
       9997 - kAccountReadGas,
       "Unknown address"},
      {"EXTCODECOPY", Asm().push(3).push(1).push(0).push(0xCC).op(EXTCODECOPY).retMem(0, 3).code,
       10000, common::Bytes{0x03, PUSH1, 0x01}, 9985 - kAccountReadGas, ""},
      // All four operands are popped before the lookup.
      {"EXTCODECOPY unknown",
       Asm().push(3).push(1).push(0).push(0xAB).op(EXTCODECOPY).code,
       10000,
       {},
       9991 - kAccountReadGas,
       "Unknown address"},
      {"EXTCODECOPY unknown, operands missing",
       Asm().push(0xAB).op(EXTCODECOPY).code,
       10000,
       {},
       9994 - kAccountReadGas,
       "Data stack underflow"},
      {"EXTCODECOPY unknown, no gas for the operands",
       Asm().push(3).push(1).push(0).push(0xAB).op(EXTCODECOPY).code,
       8 + kAccountReadGas,
       {},
       1,
       "Insuffient gas"},
  });
}

TEST(Interpreter, Storage) {
  TraceToNull quiet;
  // SSTORE of `value` over `old` at key 4: every store pays for the write, a word that turns
  // non-zero for the new entry as well, each with the strict test before anything is stored;
  // the silent unit after the store never fails.
  const uint64_t w = kStorageWriteGas, n = kNewStorageWordGas;
  // Two pushes and two pops take 4 units before the charges. With 5 + w, 1 + w is left, the write
  // passes the strict test and the last unit stays, as the silent one can't be taken. With 4 + w +
  // n on a fresh word, the write is paid, n is left for an entry that costs n, and the call fails
  // with that n unspent and nothing stored.
  struct StoreCase {
    const char* name;
    uint64_t old, value, gas, wantGas;
    std::string wantErr;
    uint64_t stored;
  } stores[] = {
      {"overwrite, one unit left", 1, 9, 5 + w, 1, "", 9},
      {"overwrite, two left", 1, 9, 6 + w, 1, "", 9},
      {"overwrite short of the write", 1, 9, 4 + w, w, "Insuffient gas", 1},
      {"clear", 1, 0, 6 + w, 1, "", 0},
      {"zero over zero", 0, 0, 6 + w, 1, "", 0},
      {"fresh word", 0, 9, 6 + w + n, 1, "", 9},
      {"fresh word, one unit left", 0, 9, 5 + w + n, 1, "", 9},
      {"fresh word short of the entry", 0, 9, 4 + w + n, n, "Insuffient gas", 0},
  };
  for (const StoreCase& c : stores) {
    Fixture fx;
    // A zero old value is left out of the map, so that those rows start from a key that has no
    // entry.
    if (c.old != 0) fx.state.storage[{Word(0xCC), Word(4)}] = Word(c.old);
    uint64_t gas = c.gas;
    CallResult r = fx.Run(Asm().push(c.value).push(4).op(SSTORE).code, gas);
    EXPECT_EQ(r.Err.Message(), c.wantErr) << c.name;
    EXPECT_EQ(gas, c.wantGas) << c.name;
    // A key without an entry reads as the zero word, so this also covers the rows where nothing
    // gets stored.
    EXPECT_EQ(fx.state.GetStorage(Word(0xCC), Word(4)), Word(c.stored)) << c.name;
  }
  {
    // A fresh word pays for the new entry as well; the read pays for the tree.
    Fixture fx;
    uint64_t gas = 10000;
    CallResult r = fx.Run(Asm().push(9).push(4).op(SSTORE).push(4).op(SLOAD).ret().code, gas);
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(r.Output, Word(9).Bytes());
    // In order: two pushes and two pops for SSTORE, the write, the new entry, the silent unit,
    // then push, pop and result push for SLOAD, the read, and the return.
    EXPECT_EQ(gas,
              10000u - 4 - kStorageWriteGas - kNewStorageWordGas - 1 - 3 - kStorageReadGas - 8);
  }
  {
    // The pops of an empty stack give zero words: the zero key gets the zero word stored.
    Fixture fx;
    // Enough for two pops and the write. Zero over zero adds no new-entry charge, so the store
    // itself goes through and the underflow is the only error.
    uint64_t gas = 2 * kStorageWriteGas;
    CallResult r = fx.Run({SSTORE}, gas);
    EXPECT_EQ(r.Err, ErrDataStackUnderflow);
    // Counts the entry instead of reading it, because a missing key would read as zero too.
    EXPECT_EQ(fx.state.storage.count({Word(0xCC), Word(0)}), 1u);
  }
}

// A call to an account without code is a plain transfer: no instruction runs, so the gas stays at
// 77, while the listener still gets one event with the input, value and gas. It uses Call
// directly, since Fixture's Run is given code to execute.
TEST(Call, EmptyCodeMovesTheValueAndIsReported) {
  Fixture fx;
  testing::RecordingListener events;
  fx.machine.SetListener(&events);
  auto callee = fx.state.Add(Word(0xBB), 5);
  uint64_t gas = 77;
  CallResult r = fx.machine.Call(*fx.caller, *callee, {}, common::Bytes{1, 2}, 100, gas);
  EXPECT_FALSE(r.Err);
  EXPECT_TRUE(r.Output.empty());
  EXPECT_EQ(fx.caller->Balance, 900u);
  EXPECT_EQ(callee->Balance, 105u);
  EXPECT_EQ(gas, 77u);
  // Must be an ASSERT: the line below indexes the first event, which is out of range if none was
  // recorded.
  ASSERT_EQ(events.calls.size(), 1u);
  const auto& e = events.calls[0];
  EXPECT_EQ(e.caller, Word(0xAA));
  EXPECT_EQ(e.callee, Word(0xBB));
  EXPECT_EQ(e.input, (common::Bytes{1, 2}));
  EXPECT_EQ(e.value, 100u);
  EXPECT_EQ(e.gas, 77u);
  EXPECT_EQ(e.exception, "");
}

// The fixture's caller owns 1000, so 1001 is the smallest value it can't pay. The callee's code is
// a plain STOP, which leaves the balance as the only reason to fail. The refused call is still
// reported to the listener.
TEST(Call, InsufficientBalanceChangesNothing) {
  Fixture fx;
  testing::RecordingListener events;
  fx.machine.SetListener(&events);
  auto callee = fx.state.Add(Word(0xBB), 5, {STOP});
  uint64_t gas = 77;
  CallResult r = fx.machine.Call(*fx.caller, *callee, callee->Code, {}, 1001, gas);
  EXPECT_EQ(r.Err.Message(), "Insufficient balance");
  EXPECT_EQ(fx.caller->Balance, 1000u);
  EXPECT_EQ(callee->Balance, 5u);
  ASSERT_EQ(events.calls.size(), 1u);
  EXPECT_EQ(events.calls[0].exception, "Insufficient balance");
}

// The value of 300 is moved before the code runs and must come back when the frame fails. The gas
// is not returned: one push and two pops cost 3, the second pop being the one that finds the stack
// empty, so 97 of 100 remain.
TEST(Call, FailedFrameGivesTheValueBack) {
  Fixture fx;
  testing::RecordingListener events;
  fx.machine.SetListener(&events);
  TraceToNull quiet;
  uint64_t gas = 100;
  CallResult r = fx.Run(Asm().push(9).op(POP).op(POP).code, gas, {}, 300);
  EXPECT_EQ(r.Err, ErrDataStackUnderflow);
  EXPECT_EQ(fx.caller->Balance, 1000u);
  EXPECT_EQ(fx.callee->Balance, 500u);
  ASSERT_EQ(events.calls.size(), 1u);
  EXPECT_EQ(events.calls[0].exception, "Data stack underflow");
  EXPECT_EQ(events.calls[0].gas, 97u);
  EXPECT_TRUE(events.calls[0].output.empty());
  // The depth must drop back on the failing path as well, or later calls on this machine would
  // count from a wrong level.
  EXPECT_EQ(fx.machine.CallDepth(), 0);
}

// An offset beyond the data is refused, while one equal to its size is allowed. A range that fits
// is a view into the data. One that runs past the end gives the tail: as a view when the tail is
// long, or as a 32-byte zero-padded copy when it is short. So from offset 90 of 100, ten bytes
// become 32, and from offset 10 the 90 left stay a view.
TEST(Window, Rule) {
  common::Bytes data(100);
  // Each byte holds its own index, so the first byte of a window tells the offset it was taken
  // from.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  Window w;
  EXPECT_FALSE(subslice(data, 101, 0, w));
  ASSERT_TRUE(subslice(data, 100, 0, w));
  EXPECT_EQ(w.len, 0u);
  ASSERT_TRUE(subslice(data, 100, 1, w));
  EXPECT_TRUE(w.copy);
  EXPECT_EQ(w.Bytes(), common::Bytes(32, 0));
  ASSERT_TRUE(subslice(data, 90, 20, w));  // short tail: a padded copy, longer than asked
  EXPECT_TRUE(w.copy);
  ASSERT_EQ(w.len, 32u);
  EXPECT_EQ(w.ptr[0], 90);
  EXPECT_EQ(w.ptr[9], 99);
  EXPECT_EQ(w.ptr[10], 0);
  // A sum past 2^64 - 1 counts as running past the end: the long tail is a view.
  ASSERT_TRUE(subslice(data, 10, ~0ULL, w));
  EXPECT_FALSE(w.copy);
  EXPECT_EQ(w.len, 90u);
  // The same address shows that nothing was copied; equal bytes alone would not.
  EXPECT_EQ(w.ptr, data.data() + 10);
  ASSERT_TRUE(subslice(data, 10, 5, w));
  EXPECT_FALSE(w.copy);
  EXPECT_EQ(w.len, 5u);

  Memory mem;
  ASSERT_TRUE(subslice(mem.span(), 1048576, 0, w));
  EXPECT_EQ(w.len, 0u);
  ASSERT_TRUE(subslice(mem.span(), 1048576, 1, w));
  EXPECT_EQ(w.Bytes(), common::Bytes(32, 0));
  EXPECT_FALSE(subslice(mem.span(), 1048577, 0, w));
  // Only 1048576 - 1048560 = 16 bytes are left, a short tail, so 32 padded bytes come back for the
  // 100 asked.
  ASSERT_TRUE(subslice(mem.span(), 1048560, 100, w));
  EXPECT_TRUE(w.copy);
  EXPECT_EQ(w.len, 32u);
}

TEST(Memory, ReusedBuffersComeBackZeroed) {
  // A few bytes at both ends (cleared), and a long stretch that starts and ends inside pages
  // (its whole pages handed back to the kernel, the partial ones cleared).
  struct Dirty {
    uint64_t off, len;
  } cases[] = {{1000, 64}, {Memory::kSize - 1, 1}, {4095, 300000}, {0, Memory::kSize}};
  for (const Dirty& d : cases) {
    {
      // The inner block ends this Memory's life, which returns its dirty buffer to the pool before
      // the next one is made.
      Memory m;
      std::vector<uint8_t> ones(d.len, 1);
      m.Write(d.off, ones.data(), ones.size());
      // Dirties the far end in each case, so clearing just the stretch passed to Write would leave
      // a 7 behind.
      m.Set(Memory::kSize - 1, 7);
    }
    // Without a pooled buffer the next Memory would be a fresh one, and finding it zero would
    // prove nothing about reuse.
    ASSERT_GE(Memory::PooledBuffers(), 1u);
    Memory again;  // the buffer just returned
    // An ASSERT stops at the first stale byte; an EXPECT could print up to a million failures.
    for (uint64_t i = 0; i < Memory::kSize; ++i) ASSERT_EQ(again.data()[i], 0) << d.off << " " << i;
  }
}

TEST(Memory, TheDeepestChainOfFramesIsPooled) {
  {
    std::vector<std::unique_ptr<Memory>> frames;
    // Depths 0 to kMaxCallDepth make one more frame than the constant. The vector keeps them alive
    // together, so the buffers can't be reused among them, and the end of the block releases the
    // lot; the pool must then have room for each.
    for (int i = 0; i <= kMaxCallDepth; ++i) frames.push_back(std::make_unique<Memory>());
  }
  EXPECT_GE(Memory::PooledBuffers(), static_cast<size_t>(kMaxCallDepth) + 1);
}

// The lines add up to well over a million characters, far more than the buffer holds, so it is
// written out many times in mid-run. A piece lost, doubled or out of order at one of those points
// shows up in the comparison.
TEST(Trace, LongRunsKeepEveryByteInOrder) {
  testing::TraceCapture cap;
  Trace& t = ThreadTrace();
  std::string want;
  for (int i = 0; i < 20000; ++i) {
    t.Str("(pc) ");
    t.DecPad(static_cast<uint64_t>(i), 3);
    t.Chr(' ');
    t.Hex(Word(static_cast<uint64_t>(i)));
    t.Chr('\n');
    // DecPad fills with blanks on the right up to 3 characters: 5 becomes "5" and two blanks, 42
    // gets one, 100 and above none.
    want += "(pc) " + std::to_string(i) +
            std::string(i < 10    ? "  "
                        : i < 100 ? " "
                                  : "") +
            " " + testing::Hex64(static_cast<uint64_t>(i)) + "\n";
    // A line (much) longer than the buffer.
    if (i == 5000) {
      common::Bytes big(100000, 0xAB);
      t.Hex(big);
      t.Chr('\n');
      want += common::HexUpper(big) + "\n";
    }
  }
  std::string got = cap.Text();
  // The sizes must match before std::mismatch, which walks the second string for the length of the
  // first and would read past a shorter one.
  ASSERT_EQ(got.size(), want.size());
  auto diff = std::mismatch(got.begin(), got.end(), want.begin());
  // Gives only the position of the difference, since printing both texts would flood the log.
  EXPECT_TRUE(diff.first == got.end()) << "first difference at " << (diff.first - got.begin());
}

TEST(Trace, BufferedLinesReachTheOutputAtExit) {
  const char* dir = std::getenv("TMPDIR");
  std::string pathText =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/vm_trace_exitXXXXXX";
  // mkstemp replaces the X's in place, so it needs a writable buffer that ends in a zero byte.
  std::vector<char> path(pathText.begin(), pathText.end());
  path.push_back('\0');
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  close(fd);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child must leave through exit inside this branch; falling out of it would carry on with
  // the test program in a second process. The output it redirects is its own, so the parent's
  // trace is untouched.
  if (pid == 0) {
    FILE* f = std::fopen(path.data(), "w");
    SetTraceOutput(f);
    ThreadTrace().Str("left in the buffer");
    // std::exit and not _exit: only the former runs the exit work that writes out the trace buffer
    // and flushes f, which is what this test is about.
    std::exit(0);
  }
  int status = 0;
  // Waiting comes first, because the text is in the file only once the child has finished exiting.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  FILE* f = std::fopen(path.data(), "r");
  ASSERT_NE(f, nullptr);
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::remove(path.data());
  EXPECT_EQ(std::string(buf, n), "left in the buffer");
}

// The bars show where each item ends, which makes the padding visible. Padding fills but never
// cuts: "PUSH1" grows to 7 characters, while a 21-character name at width 14 and 12345 at width 3
// come out whole.
TEST(Trace, Rendering) {
  testing::TraceCapture cap;
  Trace& t = ThreadTrace();
  t.SignedDec(-5);
  t.Chr('|');
  t.SignedHexInt(-26);
  t.Chr('|');
  t.HexInt(0);
  t.Chr('|');
  t.StrPad("PUSH1", 7);
  t.Chr('|');
  t.StrPad("TXGASPRICE_DEPRECATED", 14);
  t.Chr('|');
  t.ByteList(common::Bytes{1, 20, 255});
  t.Chr('|');
  t.ByteList({});
  t.Chr('|');
  // The word holds 2^256 - 7; its top bit is set, so it is printed as a signed number, -7.
  t.BigSignedDec(Uint256::FromWord(NegWord(7)));
  t.Chr('|');
  t.HexLower(common::Bytes{0xAB, 0x01});
  t.Chr('|');
  t.DecPad(12345, 3);
  EXPECT_EQ(cap.Text(), "-5|-1A|0|PUSH1  |TXGASPRICE_DEPRECATED|[1 20 255]|[]|-7|ab01|12345");
}

}  // namespace
}  // namespace vm
