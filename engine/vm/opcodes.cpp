/*
 * Precomputes every text form of the 256 opcode numbers once, so that a lookup is a plain array
 * access. The constructor first names the listed opcodes and the numbered families, then gives the
 * remaining numbers a placeholder, and last derives the padded, hex and trace forms from the
 * finished names. The views and references handed out point into this one static table, which does
 * not change after construction.
 */
#include "engine/vm/opcodes.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

#include "engine/common/bytes.h"

namespace vm {
namespace {

// All arrays are indexed by the opcode byte. `named` starts out false, which is how the last loop
// of the constructor recognises the gaps.
struct Names {
  std::array<std::string, 256> name;
  std::array<std::string, 256> padded;
  std::array<std::string, 256> hex;
  std::array<TraceMiddle, 256> middle{};
  std::array<bool, 256> named{};

  Names() {
    const std::pair<int, const char*> list[] = {
        {0x00, "STOP"},
        {0x01, "ADD"},
        {0x02, "MUL"},
        {0x03, "SUB"},
        {0x04, "DIV"},
        {0x05, "SDIV"},
        {0x06, "MOD"},
        {0x07, "SMOD"},
        {0x08, "ADDMOD"},
        {0x09, "MULMOD"},
        {0x0A, "EXP"},
        {0x0B, "SIGNEXTEND"},
        {0x10, "LT"},
        {0x11, "GT"},
        {0x12, "SLT"},
        {0x13, "SGT"},
        {0x14, "EQ"},
        {0x15, "ISZERO"},
        {0x16, "AND"},
        {0x17, "OR"},
        {0x18, "XOR"},
        {0x19, "NOT"},
        {0x1A, "BYTE"},
        {0x20, "SHA3"},
        {0x30, "ADDRESS"},
        {0x31, "BALANCE"},
        {0x32, "ORIGIN"},
        {0x33, "CALLER"},
        {0x34, "CALLVALUE"},
        {0x35, "CALLDATALOAD"},
        {0x36, "CALLDATASIZE"},
        {0x37, "CALLDATACOPY"},
        {0x38, "CODESIZE"},
        {0x39, "CODECOPY"},
        {0x3A, "TXGASPRICE_DEPRECATED"},
        {0x3B, "EXTCODESIZE"},
        {0x3C, "EXTCODECOPY"},
        {0x40, "BLOCKHASH"},
        {0x41, "COINBASE"},
        {0x42, "TIMESTAMP"},
        {0x43, "BLOCKHEIGHT"},
        {0x44, "DIFFICULTY_DEPRECATED"},
        {0x45, "GASLIMIT"},
        {0x50, "POP"},
        {0x51, "MLOAD"},
        {0x52, "MSTORE"},
        {0x53, "MSTORE8"},
        {0x54, "SLOAD"},
        {0x55, "SSTORE"},
        {0x56, "JUMP"},
        {0x57, "JUMPI"},
        {0x58, "PC"},
        {0x59, "MSIZE"},
        {0x5A, "GAS"},
        {0x5B, "JUMPDEST"},
        {0xA0, "LOG0"},
        {0xA1, "LOG1"},
        {0xA2, "LOG2"},
        {0xA3, "LOG3"},
        {0xA4, "LOG4"},
        {0xF0, "CREATE"},
        {0xF1, "CALL"},
        {0xF2, "CALLCODE"},
        {0xF3, "RETURN"},
        {0xFF, "SUICIDE"},
    };
    for (const auto& [op, n] : list) {
      name[op] = n;
      named[op] = true;
    }
    // i starts at 1, so the base is one below the family's first opcode: PUSH1 lands on 0x60 and
    // PUSH32 on 0x7F.
    for (int i = 1; i <= 32; ++i) {
      name[0x5F + i] = "PUSH" + std::to_string(i);
      named[0x5F + i] = true;
    }
    // DUP1 to DUP16 fill 0x80 to 0x8F, and SWAP1 to SWAP16 fill 0x90 to 0x9F.
    for (int i = 1; i <= 16; ++i) {
      name[0x7F + i] = "DUP" + std::to_string(i);
      name[0x8F + i] = "SWAP" + std::to_string(i);
      named[0x7F + i] = named[0x8F + i] = true;
    }
    // Has to run after all names are set, or real opcodes would get the placeholder.
    for (int op = 0; op < 256; ++op) {
      if (!named[op]) {
        char buf[32];
        // The number is not zero-padded: 0x0C reads "Missing opcode 0xc".
        std::snprintf(buf, sizeof buf, "Missing opcode 0x%x", op);
        name[op] = buf;
      }
      padded[op] = name[op];
      // resize would also shorten, so the test protects longer names such as the 21 characters of
      // TXGASPRICE_DEPRECATED.
      if (padded[op].size() < 14) padded[op].resize(14, ' ');
      // Uses the unpadded name: "STOP" becomes "53544F50".
      hex[op] = common::HexUpper(common::ToBytes(name[op]));
      std::string m = " (op) " + padded[op] + " (st) ";
      // The longest name has 21 characters, which makes 6 + 21 + 6 = 33 bytes of the 48. A name
      // longer than 36 would overrun the slot. No terminator is copied, so readers need len.
      std::memcpy(middle[op].text, m.data(), m.size());
      middle[op].len = m.size();
    }
  }
};

const Names& Table() {
  static const Names names;
  return names;
}
// Built at initialisation so lookups on the hot path never race the first construction.
[[maybe_unused]] const Names& kInit = Table();

}  // namespace

// OpCode is a byte, so no value can index past the 256 entries.
std::string_view OpCodeString(OpCode op) { return Table().name[op]; }
std::string_view OpCodePadded(OpCode op) { return Table().padded[op]; }
const TraceMiddle& OpCodeTraceMiddle(OpCode op) { return Table().middle[op]; }
std::string_view OpCodeHex(OpCode op) { return Table().hex[op]; }
bool OpCodeHasName(OpCode op) { return Table().named[op]; }

}  // namespace vm
