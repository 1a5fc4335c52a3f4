// The gas rule beyond one unit per stack operation, and the time one unit may cost.
//
// A unit must stand for a bounded amount of work, or gas bounds nothing: so every opcode that
// moves a memory window pays for the window's words, and every account and storage word the
// machine adds to the ledger pays for the tree writes it makes at commit. The figures are
// measured by bench/state_exec_bench.cpp, each workload through ExecBlock and State.Save
// with the instruction trace going to /dev/null.
#pragma once

#include <cstdint>

namespace vm {

// Units for a window of `bytes` bytes: one per 32-byte word begun (no overflow for any size).
// A window of no bytes costs nothing.
constexpr uint64_t WindowGas(uint64_t bytes) { return bytes / 32 + (bytes % 32 != 0 ? 1 : 0); }

// The extra charge for every account the machine makes (CREATE, and CALL to an address with
// no account). Measured: a loop of CREATE(0,0,0) through ExecBlock and State.Save spends
// about 20 us per account (the Keccak of the address, the call event, the account record,
// the accounts tree insert, its hashing and its node writes at commit). At 1,000 units an
// account costs at most 20 ns a unit, the machine's own rate, and one 10^7-unit transaction
// adds at most 10,000 accounts to the ledger.
inline constexpr uint64_t kNewAccountGas = 1000;

// The extra charge of an SSTORE that turns a zero word non-zero. Measured: a loop of SSTOREs
// to fresh keys spends about 10 us per word through ExecBlock and State.Save (the storage
// tree insert, the new root in the account, hashing and node writes at commit). At 500 units
// a word costs at most 20 ns a unit, and one 10^7-unit transaction adds at most 20,000
// storage words to the ledger.
inline constexpr uint64_t kNewStorageWordGas = 500;

// The extra charge of EXP per byte of its exponent (the bytes from the highest non-zero one
// down): the power takes two multiplications per bit.
inline constexpr uint64_t kExpByteGas = 6;

// What the public-key recovery contract charges its counter: one secp256k1 recovery.
inline constexpr uint64_t kEcrecoverGas = 1500;

// The extra charge of a read of the ledger's trees that no cache may be assumed to hold: a
// storage word (SLOAD), an account by address (BALANCE, EXTCODESIZE, EXTCODECOPY, CALL and
// CALLCODE to a contract that is not native, SUICIDE's receiver).
inline constexpr uint64_t kStorageReadGas = 150;
inline constexpr uint64_t kAccountReadGas = 150;

// The extra charge of every SSTORE: the read of the word it replaces and the rewrite of the
// word's path in the storage tree at commit.
inline constexpr uint64_t kStorageWriteGas = 300;

// The most wall time one unit of gas may cost on one core, commit included, over every
// workload bench/state_exec_bench.cpp measures (copying, hashing and logging loops, calls
// with large windows, accounts made by CREATE and by CALL, fresh storage, plain instruction
// loops). The consensus layer sizes a block's gas budget from it: a block of G units executes
// and commits in at most G * kWorstNanosPerGas nanoseconds on a machine like the one measured.
inline constexpr uint64_t kWorstNanosPerGas = 200;

// The worst wall time of one transaction at the most gas a call may spend (10^7 units).
inline constexpr uint64_t kWorstNanosPerTx = 10000000 * kWorstNanosPerGas;

}  // namespace vm
