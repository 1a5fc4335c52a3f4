// The gas rule beyond one unit per stack operation, and the time one unit may cost.
//
// A unit must stand for a bounded amount of work, or gas bounds nothing. So every opcode that
// moves a memory window pays for the window's words; EXP pays for its exponent; every read
// of the ledger's trees, every storage write and every account and storage word the machine
// adds pays for the tree work it makes, at once and at commit; and no instruction is free.
//
// The fixed charges are measured by bench/state_exec_bench.cpp: one 10^7-unit call that loops
// on the priced operation and stops before its gas runs out (so its effects are committed),
// through ExecBlock and State.Save on LevelDB, the trace going to /dev/null, over a state of
// 80,000 accounts and a contract storage of 262,144 words. Each is set so that the work it
// stands for runs at about 40 ns a unit there, in the most loaded run (where the plain jump
// loop took 19 ns a unit): a third of the worst rate below, which leaves room for trees
// several times larger, whose reads and writes cost more. The times quoted are of that run.
#pragma once

#include <cstdint>

namespace vm {

// Units for a window of `bytes` bytes: one per 32-byte word begun (no overflow for any size).
// A window of no bytes costs nothing.
constexpr uint64_t WindowGas(uint64_t bytes) { return bytes / 32 + (bytes % 32 != 0 ? 1 : 0); }

// The extra charge for every account the machine makes (CREATE, and CALL to an address with
// no account), taken before the account is made. Measured: 16 us an account for a loop of
// CREATE(0, 0, 0) (the address's Keccak, the account record, the call event, the insert into
// the accounts tree and its node writes at commit), 30 ns a unit; 20 us for a CALL to a new
// address. One call adds at most 20,000 accounts.
inline constexpr uint64_t kNewAccountGas = 500;

// The extra charge of an SSTORE that turns a zero word non-zero, beyond kStorageWriteGas: the
// new entry every node keeps. Measured: a fresh word among the prepared ones costs about what
// an overwrite does (kStorageWriteGas pays for that), 11 us in a new contract's storage; this
// charge stands for the ledger's growth. One call adds at most 1,400 words.
inline constexpr uint64_t kNewStorageWordGas = 500;

// The extra charge of EXP per byte of its exponent (from its highest non-zero byte down): the
// power takes two multiplications per bit. Measured: 7 us for a 32-byte exponent with its
// trace, 34 ns a unit.
inline constexpr uint64_t kExpByteGas = 6;

// What the public-key recovery contract charges its counter. Measured: 69 us a recovery with
// the call around it, 41 ns a unit at this charge.
inline constexpr uint64_t kEcrecoverGas = 1700;

// The extra charge of a read of the ledger's trees, which no cache may be assumed to hold:
// a storage word (SLOAD), and an account by address (BALANCE, EXTCODESIZE, EXTCODECOPY, CALL
// and CALLCODE to a contract that is not native, SUICIDE's receiver). An account read is also
// written back at commit. Measured: 77 us a storage read (a walk down 18 levels of nodes read
// from LevelDB), 38 ns a unit; 83 us an account read by BALANCE and 124 us by CALL, commit
// included, 21 and 31 ns a unit.
inline constexpr uint64_t kStorageReadGas = 2000;
inline constexpr uint64_t kAccountReadGas = 4000;

// The extra charge of every SSTORE: the read of the word it replaces and the rewrite of the
// word's path in the storage tree at commit. Measured: 278 us an overwrite, 213 us a clear,
// 43 and 33 ns a unit.
inline constexpr uint64_t kStorageWriteGas = 6500;

// The most wall time one unit of gas costs on one core, commit included, over every workload
// bench/state_exec_bench.cpp measures (copying, hashing and logging loops, calls with large
// windows, accounts made by CREATE and by CALL, fresh storage, tree reads and writes, plain
// instruction loops). The worst is SHA3 over a 1 MiB window at one unit a word: Keccak-256
// at about 4 ns a byte, measured at 80 to 131 ns a unit over runs on a shared machine (6.8
// times the plain jump loop of the same run); the constant is the highest, rounded up. The
// consensus layer sizes a block's gas budget from it: G units execute and commit in at most
// G * kWorstNanosPerGas ns on a machine like this one.
inline constexpr uint64_t kWorstNanosPerGas = 140;

// The worst wall time of one call at the most gas a call may spend (10^7 units): 1.4 s.
inline constexpr uint64_t kWorstNanosPerTx = 10000000 * kWorstNanosPerGas;

}  // namespace vm
