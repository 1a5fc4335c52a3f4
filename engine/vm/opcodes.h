// Opcode numbers and names. The numbering is the Ethereum machine's; the behaviour is not.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vm {

using OpCode = uint8_t;

inline constexpr OpCode STOP = 0x00;
inline constexpr OpCode ADD = 0x01;
inline constexpr OpCode MUL = 0x02;
inline constexpr OpCode SUB = 0x03;
inline constexpr OpCode DIV = 0x04;
inline constexpr OpCode SDIV = 0x05;
inline constexpr OpCode MOD = 0x06;
inline constexpr OpCode SMOD = 0x07;
inline constexpr OpCode ADDMOD = 0x08;
inline constexpr OpCode MULMOD = 0x09;
inline constexpr OpCode EXP = 0x0A;
inline constexpr OpCode SIGNEXTEND = 0x0B;
inline constexpr OpCode LT = 0x10;
inline constexpr OpCode GT = 0x11;
inline constexpr OpCode SLT = 0x12;
inline constexpr OpCode SGT = 0x13;
inline constexpr OpCode EQ = 0x14;
inline constexpr OpCode ISZERO = 0x15;
inline constexpr OpCode AND = 0x16;
inline constexpr OpCode OR = 0x17;
inline constexpr OpCode XOR = 0x18;
inline constexpr OpCode NOT = 0x19;
inline constexpr OpCode BYTE = 0x1A;
inline constexpr OpCode SHA3 = 0x20;
inline constexpr OpCode ADDRESS = 0x30;
inline constexpr OpCode BALANCE = 0x31;
inline constexpr OpCode ORIGIN = 0x32;
inline constexpr OpCode CALLER = 0x33;
inline constexpr OpCode CALLVALUE = 0x34;
inline constexpr OpCode CALLDATALOAD = 0x35;
inline constexpr OpCode CALLDATASIZE = 0x36;
inline constexpr OpCode CALLDATACOPY = 0x37;
inline constexpr OpCode CODESIZE = 0x38;
inline constexpr OpCode CODECOPY = 0x39;
inline constexpr OpCode TXGASPRICE_DEPRECATED = 0x3A;
inline constexpr OpCode EXTCODESIZE = 0x3B;
inline constexpr OpCode EXTCODECOPY = 0x3C;
inline constexpr OpCode BLOCKHASH = 0x40;
inline constexpr OpCode COINBASE = 0x41;
inline constexpr OpCode TIMESTAMP = 0x42;
inline constexpr OpCode BLOCKHEIGHT = 0x43;
inline constexpr OpCode DIFFICULTY_DEPRECATED = 0x44;
inline constexpr OpCode GASLIMIT = 0x45;
inline constexpr OpCode POP = 0x50;
inline constexpr OpCode MLOAD = 0x51;
inline constexpr OpCode MSTORE = 0x52;
inline constexpr OpCode MSTORE8 = 0x53;
inline constexpr OpCode SLOAD = 0x54;
inline constexpr OpCode SSTORE = 0x55;
inline constexpr OpCode JUMP = 0x56;
inline constexpr OpCode JUMPI = 0x57;
inline constexpr OpCode PC = 0x58;
inline constexpr OpCode MSIZE = 0x59;
inline constexpr OpCode GAS = 0x5A;
inline constexpr OpCode JUMPDEST = 0x5B;
inline constexpr OpCode PUSH1 = 0x60;
inline constexpr OpCode PUSH32 = 0x7F;
inline constexpr OpCode DUP1 = 0x80;
inline constexpr OpCode DUP16 = 0x8F;
inline constexpr OpCode SWAP1 = 0x90;
inline constexpr OpCode SWAP16 = 0x9F;
inline constexpr OpCode LOG0 = 0xA0;
inline constexpr OpCode LOG1 = 0xA1;
inline constexpr OpCode LOG2 = 0xA2;
inline constexpr OpCode LOG3 = 0xA3;
inline constexpr OpCode LOG4 = 0xA4;
inline constexpr OpCode CREATE = 0xF0;
inline constexpr OpCode CALL = 0xF1;
inline constexpr OpCode CALLCODE = 0xF2;
inline constexpr OpCode RETURN = 0xF3;
inline constexpr OpCode SUICIDE = 0xFF;

// The opcode's name, or "Missing opcode 0x%x" for a number without one.
std::string_view OpCodeString(OpCode op);
// The name left-justified in 14 columns (never cut), as the instruction prefix prints it.
std::string_view OpCodePadded(OpCode op);
// " (op) " + the padded name + " (st) ": the fixed middle of every instruction prefix, in a
// 48-byte slot (text[0, len) is the text).
struct TraceMiddle {
  char text[48];
  size_t len;
};
const TraceMiddle& OpCodeTraceMiddle(OpCode op);
// "%X" of an opcode: the characters of its name in upper-case hex, two digits each.
std::string_view OpCodeHex(OpCode op);
// True for the 129 numbers that have a name.
bool OpCodeHasName(OpCode op);

}  // namespace vm
