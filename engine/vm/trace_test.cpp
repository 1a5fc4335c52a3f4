// The instruction trace, line by line, for short programs.
#include <gtest/gtest.h>

#include "engine/vm/test_util.h"

namespace vm {
namespace {

using testing::Asm;
using testing::Fixture;
using testing::Hex64;
using testing::TraceCapture;
using testing::Word;

std::string Raw(uint64_t v) { return Word(v).String(); }
std::string Dec(uint64_t v) { return std::to_string(v); }
// The opcode's name appears in the error message as the upper-case hex of its characters, while
// the (op) column shows the same name as plain text.
std::string NameHex(const std::string& name) { return common::HexUpper(common::ToBytes(name)); }

TEST(TraceGolden, StraightLineProgram) {
  Fixture fx;
  TraceCapture cap;
  uint64_t gas = 1000;
  // ret() adds the eight bytes from pc 5 on: it stores the sum at memory 0 and returns 32 bytes
  // from there. The program is then 5 + 8 = 13 bytes long, the code=13 of the header.
  CallResult r = fx.Run(Asm().push(2).push(3).op(ADD).ret().code, gas, {0xDE, 0xAD});
  ASSERT_FALSE(r.Err);
  // Flushed when the top-level call returned, without anyone asking.
  std::string written = cap.Written();
  EXPECT_NE(written.find("(pc) 12  (op) RETURN"), std::string::npos);
  // (st) is the stack depth before the instruction runs: 0 for the first push, 2 for ADD. The
  // operand popped first is printed first, so pushing 2 and then 3 gives 3 + 2.
  std::vector<std::string> want = {
      "(1) (00000000) " + Hex64(0xCC) + " (code=13) gas: 1000 (d) DEAD",
      "(pc) 0   (op) PUSH1          (st) 0     => 0x" + Hex64(2),
      "(pc) 2   (op) PUSH1          (st) 1     => 0x" + Hex64(3),
      "(pc) 4   (op) ADD            (st) 2     3 + 2 = 5 (" + Hex64(5) + ")",
      "(pc) 5   (op) PUSH1          (st) 1     => 0x" + Hex64(0),
      "(pc) 7   (op) MSTORE         (st) 2     => 0x" + Hex64(5),
      "(pc) 8   (op) PUSH1          (st) 0     => 0x" + Hex64(32),
      "(pc) 10  (op) PUSH1          (st) 1     => 0x" + Hex64(0),
      "(pc) 12  (op) RETURN         (st) 2     => [0, 32] (32) 0x" + Hex64(5),
  };
  EXPECT_EQ(cap.Lines(), want);
}

TEST(TraceGolden, JumpsAndLinesWithoutEnd) {
  Fixture fx;
  TraceCapture cap;
  uint64_t gas = 1000;
  // 0: PUSH1 7F; 2: PUSH1 0; 4: SIGNEXTEND; 5: PUSH1 9; 7: JUMP; 8: STOP; 9: JUMPDEST;
  // 10: PUSH1 32; 12: JUMP (past the end).
  common::Bytes code = Asm()
                           .push(0x7F)
                           .push(0)
                           .op(SIGNEXTEND)
                           .push(9)
                           .op(JUMP)
                           .op(STOP)
                           .op(JUMPDEST)
                           .push(32)
                           .op(JUMP)
                           .code;
  CallResult r = fx.Run(code, gas);
  EXPECT_EQ(r.Err, ErrInvalidJumpDest);
  // The SIGNEXTEND text ends without a line break, so the entry for pc 5 continues on the same
  // line, and the header plus eight instructions make eight strings. The STOP at pc 8 is jumped
  // over and leaves no entry. The last jump goes to 32, past the 13 bytes of code, and ends the
  // run with the error.
  std::vector<std::string> want = {
      "(1) (00000000) " + Hex64(0xCC) + " (code=13) gas: 1000 (d) ",
      "(pc) 0   (op) PUSH1          (st) 0     => 0x" + Hex64(0x7F),
      "(pc) 2   (op) PUSH1          (st) 1     => 0x" + Hex64(0),
      "(pc) 4   (op) SIGNEXTEND     (st) 2     = 254 (" + Hex64(0xFE) +
          ")(pc) 5   (op) PUSH1          (st) 1     => 0x" + Hex64(9),
      "(pc) 7   (op) JUMP           (st) 2     ~> 9",
      "(pc) 9   (op) JUMPDEST       (st) 1    ",
      "(pc) 10  (op) PUSH1          (st) 1     => 0x" + Hex64(32),
      "(pc) 12  (op) JUMP           (st) 2     ~> 32 invalid jump dest STOP",
  };
  EXPECT_EQ(cap.Lines(), want);
}

TEST(TraceGolden, RenderingOfOperands) {
  Fixture fx;
  TraceCapture cap;
  uint64_t gas = 1000;
  common::Bytes code = Asm()
                           .push(2)
                           .push(testing::NegWord(7))
                           .op(SDIV)  // pc 35
                           .push(0)
                           .push(5)
                           .op(MOD)  // pc 40, by zero
                           .op(TXGASPRICE_DEPRECATED)
                           .op(GAS)
                           .op(0xEF)
                           .code;
  CallResult r = fx.Run(code, gas);
  const std::string invalid = NameHex("Missing opcode 0xef");
  EXPECT_EQ(r.Err.Message(), "Invalid opcode " + invalid);
  std::vector<std::string> lines = cap.Lines();
  ASSERT_EQ(lines.size(), 10u);
  // The operands are shown signed but the quotient unsigned: the expected result is -4, which
  // reads as 2^256 - 4 in decimal and as the same word in hex.
  EXPECT_EQ(lines[3],
            "(pc) 35  (op) SDIV           (st) 2     -7 / 2 = "
            "115792089237316195423570985008687907853269984665640564039457584007913129639932 (" +
                common::HexUpper(testing::NegWord(4).b) + ")");
  // Words in a %v place print as their raw bytes.
  EXPECT_EQ(lines[6],
            "(pc) 40  (op) MOD            (st) 3     " + Raw(5) + " % " + Raw(0) + " = 0");
  // The name is longer than the 14 columns of the (op) field, so it shifts the rest of the line to
  // the right instead of being cut. The depth rises from 2 here to 3 at GAS because the
  // instruction pushes a word.
  EXPECT_EQ(lines[7],
            "(pc) 41  (op) TXGASPRICE_DEPRECATED (st) 2     => %!X(MISSING) (GASPRICE IS "
            "DEPRECATED)");
  // GAS shows the counter after its own push, in hex: 1000 - 12 = 988.
  EXPECT_EQ(lines[8], "(pc) 42  (op) GAS            (st) 3     => 3DC");
  EXPECT_EQ(lines[9],
            "(pc) 43  (op) Missing opcode 0xef (st) 4    (pc) 43  Invalid opcode " + invalid);
}

// A line per push of the CALL operands: "(pc) N (op) PUSHk (st) S  => 0x<word>".
std::string PushLine(int pc, const char* op, int st, uint64_t v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "(pc) %-3d (op) %-14s (st) %-4d ", pc, op, st);
  return std::string(buf) + " => 0x" + Hex64(v);
}

TEST(TraceGolden, LogsCallsAndNestedFrames) {
  Fixture fx;
  // Two callees with one byte of code each: the first stops normally, the second fails on an
  // opcode that does not exist. The outer call must succeed all the same, with the failure shown
  // in the trace and the caller going on to pc 150.
  fx.state.Add(Word(0xEE), 0, {STOP});
  fx.state.Add(Word(0xEF), 0, {0x0C});
  TraceCapture cap;
  common::Bytes code = Asm()
                           .push(0xAB)
                           .push(0)
                           .op(MSTORE8)
                           .push(0x77)
                           .push(2)
                           .push(0)
                           .op(LOG1)
                           .call(CALL, 10, Word(4), 0, 0, 2, 32, 2)   // pc 12 .. 57
                           .call(CALL, 0, Word(0xEE), 0, 0, 0, 0, 0)  // pc 58 .. 103
                           .call(CALL, 0, Word(0xEF), 0, 0, 0, 0, 0)  // pc 104 .. 149
                           .op(STOP)
                           .code;
  // The pc values below rest on this size: 12 bytes up to and including LOG1, three calls of 46
  // bytes each and the final STOP give 12 + 138 + 1 = 151.
  ASSERT_EQ(code.size(), 151u);
  // Enough for the reads of the two accounts called.
  const uint64_t start = 1000 + 2 * kAccountReadGas;
  uint64_t gas = start;
  // call() pushes its operands in reverse, so the first call starts with 2 and 32 for the return
  // window and ends with address 4 and gas 10. Each call leaves one result word, which is why the
  // next one starts a level deeper, at (st) 1 and then 2. With a gas operand of 0, the callee's
  // header shows the caller's own remaining gas.
  CallResult r = fx.Run(code, gas);
  ASSERT_FALSE(r.Err);
  const std::string invalid = NameHex("Missing opcode 0xc");
  const std::string cc = Hex64(0xCC);
  // The gas figures include the words of the windows (1 for the log's 2 bytes, 2 for the
  // first call's 2-byte input and return windows) and, for the calls that are not native, the
  // read of the target's account.
  std::vector<std::string> want = {
      "(1) (00000000) " + cc + " (code=151) gas: " + Dec(start) + " (d) ",
      PushLine(0, "PUSH1", 0, 0xAB),
      PushLine(2, "PUSH1", 1, 0),
      "(pc) 4   (op) MSTORE8        (st) 2     => [0] 0xAB",
      PushLine(5, "PUSH1", 0, 0x77),
      PushLine(7, "PUSH1", 1, 2),
      PushLine(9, "PUSH1", 2, 0),
      "(pc) 11  (op) LOG1           (st) 3     => &{" + Raw(0xCC) + " [" + Raw(0x77) +
          "] [171 0] 7}",
      PushLine(12, "PUSH1", 0, 2),
      PushLine(14, "PUSH1", 1, 32),
      PushLine(16, "PUSH1", 2, 2),
      PushLine(18, "PUSH1", 3, 0),
      PushLine(20, "PUSH1", 4, 0),
      PushLine(22, "PUSH32", 5, 4),
      PushLine(55, "PUSH1", 6, 10),
      "(pc) 57  (op) CALL           (st) 7     => " + Hex64(4),
      "resume " + cc + " (" + Dec(start - 30) + ")",
      PushLine(58, "PUSH1", 1, 0),
      PushLine(60, "PUSH1", 2, 0),
      PushLine(62, "PUSH1", 3, 0),
      PushLine(64, "PUSH1", 4, 0),
      PushLine(66, "PUSH1", 5, 0),
      PushLine(68, "PUSH32", 6, 0xEE),
      PushLine(101, "PUSH1", 7, 0),
      "(pc) 103 (op) CALL           (st) 8     => " + Hex64(0xEE),
      "(2) (00000000) " + Hex64(0xEE) + " (code=1) gas: " + Dec(start - 45 - kAccountReadGas) +
          " (d) ",
      "(pc) 0   (op) STOP           (st) 0    resume " + cc + " (" +
          Dec(start - 46 - kAccountReadGas) + ")",
      PushLine(104, "PUSH1", 2, 0),
      PushLine(106, "PUSH1", 3, 0),
      PushLine(108, "PUSH1", 4, 0),
      PushLine(110, "PUSH1", 5, 0),
      PushLine(112, "PUSH1", 6, 0),
      PushLine(114, "PUSH32", 7, 0xEF),
      PushLine(147, "PUSH1", 8, 0),
      "(pc) 149 (op) CALL           (st) 9     => " + Hex64(0xEF),
      "(2) (00000000) " + Hex64(0xEF) + " (code=1) gas: " + Dec(start - 61 - 2 * kAccountReadGas) +
          " (d) ",
      "(pc) 0   (op) Missing opcode 0xc (st) 0    (pc) 0   Invalid opcode " + invalid,
      "error on call: Invalid opcode " + invalid + "resume " + cc + " (" +
          Dec(start - 62 - 2 * kAccountReadGas) + ")",
      "(pc) 150 (op) STOP           (st) 3    ",
  };
  EXPECT_EQ(cap.Lines(), want);
  // This is the figure of the last resume line, so the closing STOP costs nothing. Between a
  // callee's header and the caller's resume line the counter drops by 1, from start - 45 to start
  // - 46 and from start - 61 to start - 62, account reads aside.
  EXPECT_EQ(gas, start - 62 - 2 * kAccountReadGas);
  ASSERT_EQ(fx.state.logs.size(), 1u);
  EXPECT_EQ(fx.state.logs[0].Data, (common::Bytes{0xAB, 0}));
}

TEST(TraceGolden, DumpedBytesStopAfterOneKibibyte) {
  Fixture fx;
  TraceCapture cap;
  // The header shows 1024 of these bytes and leaves out 3000 - 1024 = 1976. The copy of 1100, the
  // log of 2000 and the return of 1500 leave out 76, 976 and 476 in the same way. Copying 1100
  // bytes is enough to make the shown part of each later dump all AB, although memory after them
  // is zero.
  const common::Bytes input(3000, 0xAB);
  uint64_t gas = 100000;
  CallResult r = fx.Run(Asm()
                            .push(1100)
                            .push(0)
                            .push(0)
                            .op(CALLDATACOPY)
                            .push(2000)
                            .push(0)
                            .op(LOG0)
                            .push(1024)
                            .push(0)
                            .op(LOG0)
                            .retMem(0, 1500)
                            .code,
                        gas, input);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Output.size(), 1500u);
  const std::string hexAB = [] {
    std::string h;
    for (int i = 0; i < 1024; ++i) h += "AB";
    return h;
  }();
  // Log data prints as decimal bytes with spaces between them. A shortened dump keeps the space
  // after its last byte, ahead of the dots, while a whole one has none, so the check of lines[10]
  // drops one character.
  std::string decAB;
  for (int i = 0; i < 1024; ++i) decAB += "171 ";
  const auto endsWith = [](const std::string& line, const std::string& tail) {
    return line.size() >= tail.size() &&
           line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
  };
  std::vector<std::string> lines = cap.Lines();
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_TRUE(endsWith(lines[0], " (d) " + hexAB + "...(1976 bytes left out)")) << lines[0];
  EXPECT_TRUE(endsWith(lines[4], " => [0, 0, 1100] " + hexAB + "...(76 bytes left out)"));
  EXPECT_TRUE(endsWith(lines[7], "] [" + decAB + "...(976 bytes left out)] 7}"));
  // Exactly 1024 bytes are shown whole.
  EXPECT_TRUE(endsWith(lines[10], "] [" + decAB.substr(0, decAB.size() - 1) + "] 7}"));
  EXPECT_TRUE(endsWith(lines[13], " => [0, 1500] (1500) 0x" + hexAB + "...(476 bytes left out)"));
}

TEST(TraceGolden, PushAtTheEndOfCode) {
  Fixture fx;
  TraceCapture cap;
  uint64_t gas = 1000;
  // PUSH2 with one byte left: the byte becomes the most significant.
  fx.Run({PUSH1 + 1, 0xAB}, gas);
  std::vector<std::string> lines = cap.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "(pc) 0   (op) PUSH2          (st) 0     => 0xAB" + std::string(62, '0'));
  // The pc moves past both operand bytes, 0 + 1 + 2 = 3, though the code holds only two bytes in
  // all; a position past the end runs as STOP.
  EXPECT_EQ(lines[2], "(pc) 3   (op) STOP           (st) 1    ");
  TraceCapture cap2;
  // Run updates gas in place, so this run starts with what the first one left. With no operand
  // byte at all, the push yields zero.
  fx.Run({PUSH1}, gas);
  EXPECT_EQ(cap2.Lines()[1], "(pc) 0   (op) PUSH1          (st) 0     => 0x" + Hex64(0));
}

}  // namespace
}  // namespace vm
