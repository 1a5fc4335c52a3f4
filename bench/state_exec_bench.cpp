// Block execution.
//
// Ordinary blocks: ExecBlock of 1,000 signed SendTx over ledgers of 10^4 and 10^6 accounts,
// with the signatures checked on one thread and on eight, beside 1,000 bare libsodium
// verifies of the same sign bytes (the signature checks are the floor). Each iteration also
// times the bare verifies of its block, untimed by the library: the counter vs_bare is their
// time over the block's, the block's rate as a share of the bare-verify rate on one core.
// Each size has 8 blocks of distinct senders, used in turn, so that most of a block's
// accounts were not visited by the block before; rss_mib is the process's resident memory
// once the ledger is built and saved.
//
// What it measures is a node in steady state: block after block over one saved tree, whose
// node cache and links hold what earlier blocks fetched (the first pass over the 8 blocks
// warms them, as a running node's earlier blocks would), while the processor's caches hold
// little of it: between two blocks come the bare verifies, the drop of the last copy and
// seven other blocks' accounts, about 16,000 leaves with their paths. And 100 CallTx to a small contract beside 100 bare
// verifies.
//
// The worst 10^7-unit transactions: one CallTx with the largest gas limit a call may have,
// to a contract that loops until the gas runs out, each through ExecBlock and State.Save on
// a LevelDB store, the instruction trace going to /dev/null and the events into an event
// cache as consensus holds them. Their floor is the plain jump loop of the same run; the
// counter ns/gas is the wall time of the block per unit of gas, commit included, which
// vm::kWorstNanosPerGas must bound.
//
// Each iteration executes the block on a fresh copy of one saved state, as consensus does.
// KELVODB_BENCH_STORAGE_WORDS sets the words of the prepared storage (default 2^18).
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/account/priv_account.h"
#include "engine/account/signable.h"
#include "engine/config/config.h"
#include "engine/db/level_db.h"
#include "engine/db/mem_db.h"
#include "engine/events/event_cache.h"
#include "engine/logger/log.h"
#include "engine/state/block_cache.h"
#include "engine/state/exec_block.h"
#include "engine/state/exec_tx.h"
#include "engine/state/genesis.h"
#include "engine/state/init.h"
#include "engine/state/state.h"
#include "engine/types/block.h"
#include "engine/types/events.h"
#include "engine/vm/opcodes.h"
#include "engine/vm/trace.h"

namespace {

constexpr char kChain[] = "bench";
constexpr size_t kAccounts = 10000;
constexpr size_t kSends = 1000;
constexpr size_t kSendBlocks = 8;  // of distinct senders
constexpr size_t kCalls = 100;

// Stores its first call-data word under key 0.
const common::Bytes kStoreCode = {0x60, 0x00, 0x35, 0x60, 0x00, 0x55, 0x00};
const common::Bytes kContract(20, 0xC1);

struct Signed {
  common::Bytes signBytes;
  common::Bytes pubKey;
  common::Bytes signature;
};

std::shared_ptr<types::Block> MakeBlock(const state::State& s,
                                        std::vector<std::shared_ptr<types::Tx>> txs) {
  auto b = std::make_shared<types::Block>();
  b->Header = std::make_shared<types::Header>();
  b->Header->ChainID = s.ChainID;
  b->Header->Height = s.LastBlockHeight + 1;
  b->Header->Time = common::Time::FromUnixNano(s.LastBlockTime.UnixNano() + 1000000000);
  b->Header->NumTxs = txs.size();
  b->Validation = std::make_shared<types::Validation>();
  b->Data = std::make_shared<types::Data>();
  b->Data->Txs = std::move(txs);
  if (common::Error err = state::SetBlockStateHash(s, *b)) {
    throw common::Panic("block does not execute: " + err.Message());
  }
  return b;
}

Signed SignedOf(const types::Tx& tx, const types::TxInput& in) {
  const auto& key = dynamic_cast<const account::PubKeyEd25519&>(*in.PubKey);
  const auto& sig = dynamic_cast<const account::SignatureEd25519&>(*in.Signature);
  return {account::SignBytes(kChain, tx), key.bytes, sig.bytes};
}

std::shared_ptr<account::PrivAccount> KeyOf(size_t i) {
  std::array<uint8_t, 64> seed{};
  for (size_t k = 0; k < 8; ++k) seed[k] = static_cast<uint8_t>((i + 1) >> (8 * k));
  return account::GenPrivAccountFromKey(seed);
}

// The address of the i-th account that no key of the benchmark signs for: spread like the
// hashes real addresses are.
common::Bytes PlainAddress(size_t i) {
  uint64_t z = i + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  common::Bytes a(20, 0xAC);
  for (size_t k = 0; k < 8; ++k) a[k] = static_cast<uint8_t>(z >> (8 * k));
  for (size_t k = 0; k < 8; ++k) a[12 + k] = static_cast<uint8_t>(i >> (8 * k));
  return a;
}

void SetUpProcess() {
  static bool done = [] {
    state::Init();
    auto c = std::make_shared<config::MapConfig>();
    c->Set("chain_id", std::string(kChain));
    config::ApplyConfig(c);
    vm::SetTraceOutput(std::fopen("/dev/null", "w"));
    logger::Root().SetHandler(nullptr);  // the root then drops every record
    return true;
  }();
  (void)done;
}

// The process's resident memory, in MiB.
double RssMiB() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %lf kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib / 1024;
}

state::GenesisDoc GenesisOf(const std::vector<std::shared_ptr<account::PrivAccount>>& keys,
                            size_t plain, uint64_t balance) {
  state::GenesisDoc doc;
  doc.ChainID = kChain;
  doc.GenesisTime = common::Time::FromUnixNano(1000000000000000000);
  doc.Accounts.reserve(keys.size() + plain);
  for (const auto& k : keys) doc.Accounts.push_back({k->Address, balance});
  for (size_t i = 0; i < plain; ++i) doc.Accounts.push_back({PlainAddress(i), balance});
  state::GenesisValidator v;
  v.PubKey = *std::dynamic_pointer_cast<account::PubKeyEd25519>(keys[0]->PubKey);
  v.Amount = 10;
  doc.Validators.push_back(v);
  return doc;
}

void PutAccount(state::State& s, const common::Bytes& address, common::Bytes code) {
  state::BlockCache bc(s);
  auto acc = std::make_shared<account::Account>();
  acc->Address = address;
  acc->Code = std::move(code);
  bc.UpdateAccount(acc);
  bc.Sync();
}

// A saved ledger of `accounts` accounts and kSendBlocks blocks of kSends SendTx over it, each
// from its own senders to receivers spread over the whole ledger. Built once per size.
struct SendFixture {
  std::shared_ptr<state::State> base;
  std::vector<std::shared_ptr<types::Block>> blocks;
  std::vector<types::PartSetHeader> parts;
  std::vector<std::vector<Signed>> sigs;  // of each block
  double rssMiB = 0;

  explicit SendFixture(size_t accounts) {
    SetUpProcess();
    const size_t senders = kSends * kSendBlocks;
    std::vector<std::shared_ptr<account::PrivAccount>> keys;
    keys.reserve(senders);
    for (size_t i = 0; i < senders; ++i) keys.push_back(KeyOf(i));
    state::GenesisDoc doc = GenesisOf(keys, accounts - senders, 1000000);
    base = state::MakeGenesisState(db::NewMemDB(), doc);
    base->Save();
    rssMiB = RssMiB();
    for (size_t b = 0; b < kSendBlocks; ++b) {
      std::vector<std::shared_ptr<types::Tx>> txs;
      std::vector<Signed> signedTxs;
      for (size_t i = 0; i < kSends; ++i) {
        const size_t from = b * kSends + i;
        const size_t to = (from * 7919 + 1) % accounts;
        auto tx = std::make_shared<types::SendTx>();
        tx->AddInputWithNonce(keys[from]->PubKey, 100, 1);
        tx->AddOutput(to < senders ? keys[to]->Address : PlainAddress(to - senders), 90);
        tx->SignInput(kChain, 0, *keys[from]);
        signedTxs.push_back(SignedOf(*tx, *tx->Inputs[0]));
        txs.push_back(tx);
      }
      blocks.push_back(MakeBlock(*base, std::move(txs)));
      parts.push_back(blocks.back()->MakePartSet()->Header());
      sigs.push_back(std::move(signedTxs));
    }
  }
};

SendFixture& sendFixture(size_t accounts) {
  static std::map<size_t, std::unique_ptr<SendFixture>> built;
  auto& f = built[accounts];
  if (!f) f = std::make_unique<SendFixture>(accounts);
  return *f;
}

// A saved ledger of kAccounts accounts and a contract, and a block of kCalls calls to it.
struct CallFixture {
  std::shared_ptr<state::State> base;
  std::shared_ptr<types::Block> block;
  types::PartSetHeader parts;
  std::vector<Signed> sigs;

  CallFixture() {
    SetUpProcess();
    std::vector<std::shared_ptr<account::PrivAccount>> keys;
    for (size_t i = 0; i < kCalls; ++i) keys.push_back(KeyOf(i));
    state::GenesisDoc doc = GenesisOf(keys, kAccounts - kCalls, 1000000);
    base = state::MakeGenesisState(db::NewMemDB(), doc);
    PutAccount(*base, kContract, kStoreCode);
    base->Save();
    std::vector<std::shared_ptr<types::Tx>> txs;
    for (size_t i = 0; i < kCalls; ++i) {
      auto tx = std::make_shared<types::CallTx>();
      tx->Input = std::make_shared<types::TxInput>();
      tx->Input->Address = keys[i]->Address;
      tx->Input->Amount = 100;
      tx->Input->Sequence = 1;
      tx->Address = kContract;
      tx->GasLimit = 1000;
      tx->Fee = 10;
      tx->Data = common::Uint64ToWord256(i).Bytes();
      tx->Sign(kChain, *keys[i]);
      sigs.push_back(SignedOf(*tx, *tx->Input));
      txs.push_back(tx);
    }
    block = MakeBlock(*base, std::move(txs));
    parts = block->MakePartSet()->Header();
  }
};

CallFixture& callFixture() {
  static CallFixture f;
  return f;
}

void bareVerifyAll(const std::vector<Signed>& sigs) {
  for (const Signed& s : sigs) {
    int ok = crypto_sign_verify_detached(s.signature.data(), s.signBytes.data(), s.signBytes.size(),
                                         s.pubKey.data());
    benchmark::DoNotOptimize(ok);
  }
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// ExecBlock of the fixture's blocks in turn, each on a fresh copy of the saved state.
void BM_ExecBlock_1000SendTx(benchmark::State& bs) {
  SendFixture& f = sendFixture(static_cast<size_t>(bs.range(0)));
  const size_t threads = static_cast<size_t>(bs.range(1));
  double exec = 0, bare = 0;
  size_t next = 0;
  for (auto _ : bs) {
    const size_t b = next++ % kSendBlocks;
    bs.PauseTiming();
    auto s = f.base->Copy();
    auto t0 = std::chrono::steady_clock::now();
    bareVerifyAll(f.sigs[b]);
    bare += Seconds(t0, std::chrono::steady_clock::now());
    bs.ResumeTiming();
    t0 = std::chrono::steady_clock::now();
    common::Error err = state::ExecBlock(*s, *f.blocks[b], f.parts[b], threads);
    exec += Seconds(t0, std::chrono::steady_clock::now());
    if (err) bs.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(s);
    bs.PauseTiming();
    s.reset();  // dropping the copy's new nodes is not execution
    bs.ResumeTiming();
  }
  bs.counters["txs/s"] = benchmark::Counter(kSends, benchmark::Counter::kIsIterationInvariantRate);
  bs.counters["vs_bare"] = exec > 0 ? bare / exec : 0;
  bs.counters["rss_mib"] = f.rssMiB;
}
BENCHMARK(BM_ExecBlock_1000SendTx)
    ->ArgNames({"accounts", "threads"})
    ->Args({10000, 1})
    ->Args({10000, 8})
    ->Args({1000000, 1})
    ->Args({1000000, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Ed25519Verify_1000(benchmark::State& bs) {
  SendFixture& f = sendFixture(kAccounts);
  for (auto _ : bs) bareVerifyAll(f.sigs[0]);
}
BENCHMARK(BM_Ed25519Verify_1000)->Unit(benchmark::kMillisecond);

void BM_ExecBlock_100CallTx(benchmark::State& bs) {
  CallFixture& f = callFixture();
  for (auto _ : bs) {
    bs.PauseTiming();
    auto s = f.base->Copy();
    bs.ResumeTiming();
    common::Error err = state::ExecBlock(*s, *f.block, f.parts);
    if (err) bs.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(s);
    bs.PauseTiming();
    s.reset();
    bs.ResumeTiming();
  }
  bs.counters["txs/s"] = benchmark::Counter(kCalls, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ExecBlock_100CallTx)->Unit(benchmark::kMillisecond);

void BM_Ed25519Verify_100(benchmark::State& bs) {
  CallFixture& f = callFixture();
  for (auto _ : bs) bareVerifyAll(f.sigs);
}
BENCHMARK(BM_Ed25519Verify_100)->Unit(benchmark::kMillisecond);

// ---- The worst 10^7-unit transactions ----

using namespace vm;  // opcodes

// More than any one pass of a loop costs (1 MiB windows cost 32,768 units each): what a
// loop leaves unspent when it stops.
constexpr uint64_t kReserve = 200000;

// Code bytes. Every loop starts at pc 0 with a JUMPDEST, or at `loop` after a prelude.
struct Asm {
  common::Bytes code;
  Asm& op(OpCode o) {
    code.push_back(o);
    return *this;
  }
  // The shortest PUSHn of v (PUSH1 for 0).
  Asm& push(uint64_t v) {
    int n = 1;
    while (n < 8 && (v >> (8 * n)) != 0) ++n;
    code.push_back(static_cast<uint8_t>(PUSH1 + n - 1));
    for (int i = n - 1; i >= 0; --i) code.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Asm& push(const common::Bytes& b) {
    code.push_back(static_cast<uint8_t>(PUSH1 + b.size() - 1));
    code.insert(code.end(), b.begin(), b.end());
    return *this;
  }
  Asm& raw(const common::Bytes& b) {
    code.insert(code.end(), b.begin(), b.end());
    return *this;
  }
  // The back edge of every loop: to pc `to` while more than kReserve units are left, else
  // STOP, so the call succeeds and its effects are committed.
  Asm& jumpTo(uint64_t to) { return op(GAS).push(kReserve).op(LT).push(to).op(JUMPI).op(STOP); }
  // CALL or CALLCODE with its operands; the address is on the stack when addrOnStack (then
  // `addr` is ignored and the word below the seven operands is used through DUP).
  Asm& call(OpCode o, uint64_t gasLimit, const common::Bytes& addr, uint64_t inOff, uint64_t inSize,
            uint64_t retOff, uint64_t retSize) {
    push(retSize).push(retOff).push(inSize).push(inOff).push(0);
    push(addr).push(gasLimit).op(o);
    return *this;
  }
};

const common::Bytes kWorstContract(20, 0xD1);
const common::Bytes kHelper(20, 0xD2);      // a second contract some loops call
const common::Bytes kBigStorage(20, 0xD3);  // an account with prepared storage
const common::Bytes kAllOnes(32, 0xFF);

common::Bytes Word(uint64_t v) { return common::Uint64ToWord256(v).Bytes(); }

// Code that fills memory [0, n) with 0xFF bytes (copied from behind the code itself), then
// loops `body` forever from the JUMPDEST that follows.
common::Bytes FilledLoop(uint64_t n, const common::Bytes& body) {
  Asm a;
  a.push(n);
  const size_t at = a.code.size() + 1;
  a.push(uint64_t{0xFFFFFF}).push(0).op(CODECOPY);  // the offset is patched below
  const uint64_t loop = a.code.size();
  a.op(JUMPDEST).raw(body).jumpTo(loop);
  const uint64_t tail = a.code.size();
  a.code[at] = static_cast<uint8_t>(tail >> 16);
  a.code[at + 1] = static_cast<uint8_t>(tail >> 8);
  a.code[at + 2] = static_cast<uint8_t>(tail);
  a.code.insert(a.code.end(), n, 0xFF);
  return a.code;
}

// Loops `body` with a counter on the stack: [c] -> body sees c + 1 on top and must leave it.
common::Bytes CounterLoop(const common::Bytes& body, uint64_t start = 1) {
  Asm a;
  a.push(start);
  const uint64_t loop = a.code.size();
  a.op(JUMPDEST).push(1).op(ADD).raw(body).jumpTo(loop);
  return a.code;
}

uint64_t StorageWords() {
  const char* v = std::getenv("KELVODB_BENCH_STORAGE_WORDS");
  return v != nullptr ? std::strtoull(v, nullptr, 10) : (uint64_t{1} << 18);
}

// Spread keys: the i-th prepared storage key and account address, so reads walk unrelated
// paths of the trees rather than ones a node cache already holds.
uint64_t Mix(uint64_t i) {
  uint64_t z = i + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return (z ^ (z >> 31)) | 1;  // never zero
}
common::Bytes PreparedAddress(uint64_t i) {
  common::Bytes a(20, 0xA5);
  common::PutUint64BE(a.data() + 12, Mix(i));
  return a;
}
// Prepared accounts: enough that no 10^7-unit call reads one twice.
constexpr uint64_t kPreparedAccounts = 80000;

// Code that runs `body(i)` for i = 0, 1, ... in a straight line (each reading something
// new), stopping when the gas runs low (looked at every 16 bodies), then jumps back to its
// start.
common::Bytes Unrolled(uint64_t n, const std::function<void(Asm&, uint64_t)>& body) {
  Asm a;
  a.op(JUMPDEST);
  for (uint64_t i = 0; i < n; ++i) {
    body(a, i);
    if (i % 16 == 15) {
      // GAS PUSH kReserve LT: on to the JUMPDEST behind the STOP while gas is left.
      const uint64_t next = a.code.size() + 13;
      a.op(GAS).push(kReserve).op(LT);
      a.code.push_back(PUSH1 + 3);
      for (int k = 3; k >= 0; --k) a.code.push_back(static_cast<uint8_t>(next >> (8 * k)));
      a.op(JUMPI).op(STOP).op(JUMPDEST);
    }
  }
  return a.jumpTo(0).code;
}

// hash, v + 27 (in byte 32), r and s of a secp256k1 signature by a fixed key.
common::Bytes SignedRecoveryInput() {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
  uint8_t seckey[32];
  for (int i = 0; i < 32; ++i) seckey[i] = static_cast<uint8_t>(i + 1);
  uint8_t hash[32];
  for (int i = 0; i < 32; ++i) hash[i] = static_cast<uint8_t>(0xA0 + i);
  secp256k1_ecdsa_recoverable_signature sig;
  if (secp256k1_ecdsa_sign_recoverable(ctx, &sig, hash, seckey, nullptr, nullptr) != 1) {
    throw common::Panic("bench: signing failed");
  }
  uint8_t rs[64];
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, rs, &recid, &sig);
  secp256k1_context_destroy(ctx);
  common::Bytes in(128, 0);
  std::copy(hash, hash + 32, in.begin());
  in[32] = static_cast<uint8_t>(27 + recid);
  std::copy(rs, rs + 64, in.begin() + 64);
  return in;
}

struct Workload {
  common::Bytes code = {};
  common::Bytes data = {};        // the call data
  common::Bytes helperCode = {};  // code at kHelper, if any
  // Words under the contract's own storage: key Mix(i) holds Mix(i + 1), for i < n, so a
  // chain of SLOADs from Mix(0) walks them all.
  uint64_t storageWords = 0;
  bool accounts = false;  // kPreparedAccounts accounts at PreparedAddress(i)
};

std::map<std::string, Workload> Workloads() {
  std::map<std::string, Workload> w;
  // The floor: JUMPDEST, PUSH1 0, JUMP.
  w["jump"] = {Asm().op(JUMPDEST).jumpTo(0).code};
  // Arithmetic on full words, whose trace prints three 78-digit decimals.
  w["mul"] = {Asm().op(JUMPDEST).push(kAllOnes).push(kAllOnes).op(MUL).op(POP).jumpTo(0).code};
  w["mulmod"] = {Asm()
                     .op(JUMPDEST)
                     .push(kAllOnes)
                     .push(kAllOnes)
                     .push(kAllOnes)
                     .op(MULMOD)
                     .op(POP)
                     .jumpTo(0)
                     .code};
  w["exp"] = {Asm().op(JUMPDEST).push(kAllOnes).push(kAllOnes).op(EXP).op(POP).jumpTo(0).code};
  w["sdiv"] = {Asm().op(JUMPDEST).push(Word(3)).push(kAllOnes).op(SDIV).op(POP).jumpTo(0).code};
  // Hashing.
  for (uint64_t n : {uint64_t{32}, uint64_t{1024}, uint64_t{1} << 20}) {
    w["sha3_" + std::to_string(n)] = {FilledLoop(n, Asm().push(n).push(0).op(SHA3).op(POP).code)};
  }
  // Logging 0xFF bytes.
  for (uint64_t n : {uint64_t{32}, uint64_t{1024}, uint64_t{1} << 20}) {
    w["log0_" + std::to_string(n)] = {FilledLoop(n, Asm().push(n).push(0).op(LOG0).code)};
  }
  w["log4_32"] = {
      FilledLoop(32, Asm().push(1).push(2).push(3).push(4).push(32).push(0).op(LOG4).code)};
  // Copying.
  for (uint64_t n : {uint64_t{1024}, uint64_t{1} << 20}) {
    w["codecopy_" + std::to_string(n)] = {
        FilledLoop(n, Asm().push(n).push(0).push(0).op(CODECOPY).code)};
  }
  w["calldatacopy_1024"] = {
      Asm().op(JUMPDEST).push(1024).push(0).push(0).op(CALLDATACOPY).jumpTo(0).code,
      common::Bytes(1024, 0xFF)};
  w["extcodecopy_1024"] = {
      Asm().op(JUMPDEST).push(1024).push(0).push(0).push(kHelper).op(EXTCODECOPY).jumpTo(0).code,
      {},
      common::Bytes(1024, 0xFF)};
  // Calls: to a contract that stops, to natives, with 1 MiB windows, to one that returns
  // 1 MiB.
  w["call_stop"] = {
      Asm().op(JUMPDEST).call(CALL, 0, kHelper, 0, 0, 0, 0).op(POP).jumpTo(0).code, {}, {STOP}};
  w["call_empty"] = {
      Asm().op(JUMPDEST).call(CALL, 0, kBigStorage, 0, 0, 0, 0).op(POP).jumpTo(0).code};
  w["callcode_stop"] = {
      Asm().op(JUMPDEST).call(CALLCODE, 0, kHelper, 0, 0, 0, 0).op(POP).jumpTo(0).code, {}, {STOP}};
  {
    // A valid signature, so every call recovers a key.
    common::Bytes input = SignedRecoveryInput();
    Asm a;
    a.push(input.size());
    const size_t at = a.code.size() + 1;
    a.push(uint64_t{0xFFFF}).push(0).op(CODECOPY);
    const uint64_t loop = a.code.size();
    a.op(JUMPDEST).call(CALL, 100000, Word(1), 0, 128, 0, 32).op(POP).jumpTo(loop);
    const uint64_t tail = a.code.size();
    a.code[at] = static_cast<uint8_t>(tail >> 8);
    a.code[at + 1] = static_cast<uint8_t>(tail);
    a.raw(input);
    w["call_ecrecover"] = {a.code};
  }
  w["call_sha256_1M"] = {
      Asm().op(JUMPDEST).call(CALL, 100000, Word(2), 0, 1 << 20, 0, 32).op(POP).jumpTo(0).code};
  w["call_ripemd160_1M"] = {
      Asm().op(JUMPDEST).call(CALL, 100000, Word(3), 0, 1 << 20, 0, 32).op(POP).jumpTo(0).code};
  w["call_identity_1M"] = {Asm()
                               .op(JUMPDEST)
                               .call(CALL, 100000, Word(4), 0, 1 << 20, 0, 1 << 20)
                               .op(POP)
                               .jumpTo(0)
                               .code};
  w["call_windows_1M"] = {
      Asm().op(JUMPDEST).call(CALL, 0, kHelper, 0, 1 << 20, 0, 1 << 20).op(POP).jumpTo(0).code,
      {},
      Asm().push(1 << 20).push(0).op(RETURN).code};
  // Chains of 255 nested frames, again and again: the top level (no call data) calls itself
  // with 255, and a level given n > 0 calls itself with n - 1.
  {
    Asm a;
    a.op(CALLDATASIZE);
    const size_t nested = a.code.size() + 1;
    a.push(uint64_t{0xFFFF}).op(JUMPI);
    const uint64_t top = a.code.size();
    a.op(JUMPDEST).push(255).push(0).op(MSTORE);
    a.call(CALL, 0, kWorstContract, 0, 32, 0, 0).op(POP).jumpTo(top);
    const uint64_t nestedAt = a.code.size();
    a.op(JUMPDEST).push(0).op(CALLDATALOAD).op(DUP1).op(ISZERO);
    const size_t stop = a.code.size() + 1;
    a.push(uint64_t{0xFFFF}).op(JUMPI);
    a.push(1).op(SWAP1).op(SUB).push(0).op(MSTORE);
    a.call(CALL, 0, kWorstContract, 0, 32, 0, 0).op(POP);
    const uint64_t stopAt = a.code.size();
    a.op(JUMPDEST).op(STOP);
    a.code[nested] = static_cast<uint8_t>(nestedAt >> 8);
    a.code[nested + 1] = static_cast<uint8_t>(nestedAt);
    a.code[stop] = static_cast<uint8_t>(stopAt >> 8);
    a.code[stop + 1] = static_cast<uint8_t>(stopAt);
    w["recurse"] = {a.code};
  }
  // Accounts: by CREATE, and by CALL to a fresh address (the hash of a counter), each into
  // the tree of the prepared accounts.
  w["create"] = {Asm().op(JUMPDEST).push(0).push(0).push(0).op(CREATE).op(POP).jumpTo(0).code,
                 {},
                 {},
                 0,
                 true};
  // [c] -> [c h] with h = SHA3 of c; CALL(0, h, 0, 0, 0, 0, 0); drop the result and h.
  w["call_new"] = {CounterLoop(Asm()
                                   .op(DUP1)
                                   .push(0)
                                   .op(MSTORE)
                                   .push(32)
                                   .push(0)
                                   .op(SHA3)
                                   .push(0)
                                   .push(0)
                                   .push(0)
                                   .push(0)
                                   .push(0)
                                   .op(DUP1 + 5)
                                   .push(0)
                                   .op(CALL)
                                   .op(POP)
                                   .op(POP)
                                   .code),
                   {},
                   {},
                   0,
                   true};
  // Walks the chain of prepared words: [k] -> [next], reading, overwriting or clearing each.
  const auto walk = [](const common::Bytes& body) {
    Asm a;
    a.push(Mix(0));
    const uint64_t loop = a.code.size();
    a.op(JUMPDEST).raw(body).jumpTo(loop);
    return a.code;
  };
  // Storage: fresh words, zeros over fresh keys, overwrites and reads of prepared words.
  w["sstore_fresh"] = {CounterLoop(Asm().push(1).op(DUP1 + 1).op(SSTORE).code)};
  // Fresh words among the prepared ones: k + 1 for every k of the chain (k is odd).
  // [k] DUP1 SLOAD SWAP1 -> [next k] PUSH 1 ADD -> [next k+1] PUSH 1 SWAP1 SSTORE -> [next]
  w["sstore_fresh_big"] = {
      walk(Asm().op(DUP1).op(SLOAD).op(SWAP1).push(1).op(ADD).push(1).op(SWAP1).op(SSTORE).code),
      {},
      {},
      StorageWords()};
  w["sstore_zero"] = {CounterLoop(Asm().push(0).op(DUP1 + 1).op(SSTORE).code)};
  w["sload_chain"] = {
      walk(Asm().op(SLOAD).op(SLOAD).op(SLOAD).op(SLOAD).code), {}, {}, StorageWords()};
  // Overwrites and clears of prepared words, each SSTORE reading its word itself.
  const uint64_t stores = std::min<uint64_t>(StorageWords(), 20000);
  w["sstore_overwrite"] = {
      Unrolled(stores, [](Asm& a, uint64_t i) { a.push(2).push(Mix(i)).op(SSTORE); }),
      {},
      {},
      StorageWords()};
  w["sstore_clear"] = {
      Unrolled(stores, [](Asm& a, uint64_t i) { a.push(0).push(Mix(i)).op(SSTORE); }),
      {},
      {},
      StorageWords()};
  // Reads of distinct accounts: BALANCE of each, and a CALL to each (no code there).
  w["balance_distinct"] = {
      Unrolled(kPreparedAccounts,
               [](Asm& a, uint64_t i) { a.push(PreparedAddress(i)).op(BALANCE).op(POP); }),
      {},
      {},
      0,
      true};
  w["call_distinct"] = {
      Unrolled(kPreparedAccounts,
               [](Asm& a, uint64_t i) { a.call(CALL, 0, PreparedAddress(i), 0, 0, 0, 0).op(POP); }),
      {},
      {},
      0,
      true};
  // A sled of JUMPDESTs, each an instruction.
  {
    Asm a;
    for (int i = 0; i < 4096; ++i) a.op(JUMPDEST);
    a.jumpTo(0);
    w["jumpdests"] = {a.code};
  }
  return w;
}

// One workload's saved state and its block of one call.
struct WorstFixture {
  std::shared_ptr<state::State> base;
  std::shared_ptr<types::Block> block;
  types::PartSetHeader parts;
};

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  static std::string dir = std::string(t != nullptr && *t != '\0' ? t : "/tmp") +
                           "/kelvodb_state_exec_bench_" + std::to_string(getpid());
  return dir;
}

// Removes the stores at exit. It takes the path when it is made, so the path outlives it.
struct RemoveTempDir {
  std::string dir = TempDir();
  ~RemoveTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
} removeTempDir;

WorstFixture& worstFixture(const std::string& name) {
  static std::map<std::string, WorstFixture> built;
  auto it = built.find(name);
  if (it != built.end()) return it->second;
  SetUpProcess();
  Workload w = Workloads().at(name);
  auto key = KeyOf(0);
  state::GenesisDoc doc = GenesisOf({key}, 0, 1000000000);
  common::Error err;
  auto db = db::NewLevelDB(TempDir() + "/" + name, err);
  if (err) throw common::Panic("bench store: " + err.Message());
  auto s = state::MakeGenesisState(db, doc);
  PutAccount(*s, kWorstContract, w.code);
  PutAccount(*s, kBigStorage, {});
  if (!w.helperCode.empty()) PutAccount(*s, kHelper, w.helperCode);
  if (w.storageWords > 0) {
    state::BlockCache bc(*s);
    const common::Word256 owner = common::LeftPadWord256(kWorstContract);
    bc.GetAccount(kWorstContract);  // the cache writes back the words of the accounts it holds
    for (uint64_t i = 0; i < w.storageWords; ++i) {
      bc.SetStorage(owner, common::Uint64ToWord256(Mix(i)), common::Uint64ToWord256(Mix(i + 1)));
    }
    bc.Sync();
  }
  if (w.accounts) {
    state::BlockCache bc(*s);
    for (uint64_t i = 0; i < kPreparedAccounts; ++i) {
      auto acc = std::make_shared<account::Account>();
      acc->Address = PreparedAddress(i);
      acc->Balance = 1;
      bc.UpdateAccount(acc);
    }
    bc.Sync();
  }
  s->Save();

  auto tx = std::make_shared<types::CallTx>();
  tx->Input = std::make_shared<types::TxInput>();
  tx->Input->Address = key->Address;
  tx->Input->Amount = 1000;
  tx->Input->Sequence = 1;
  tx->Address = kWorstContract;
  tx->GasLimit = state::kCallGasLimit;
  tx->Fee = 10;
  tx->Data = w.data;
  tx->Sign(kChain, *key);
  WorstFixture& f = built[name];
  f.base = s;
  f.block = MakeBlock(*s, {tx});
  f.parts = f.block->MakePartSet()->Header();
  return f;
}

// Keeps the call's exception for a check that the loop stopped before its gas ran out.
struct Sink : events::Fireable {
  std::string exception;
  void FireEvent(const std::string&, const events::EventData& data) override {
    if (const auto* m = std::any_cast<std::shared_ptr<types::EventMsgCallTx>>(&data)) {
      exception = (*m)->Exception;
    }
  }
};

void BM_Worst(benchmark::State& bs, const std::string& name) {
  WorstFixture& f = worstFixture(name);
  Sink sink;
  double saveNanos = 0, totalNanos = 0;
  for (auto _ : bs) {
    bs.PauseTiming();
    auto s = f.base->Copy();
    events::EventCache cache(&sink);
    s->SetFireable(&cache);
    bs.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    common::Error err = state::ExecBlock(*s, *f.block, f.parts);
    if (err) bs.SkipWithError(err.Message().c_str());
    const auto t1 = std::chrono::steady_clock::now();
    s->Save();
    const auto t2 = std::chrono::steady_clock::now();
    bs.PauseTiming();
    saveNanos += std::chrono::duration<double, std::nano>(t2 - t1).count();
    totalNanos += std::chrono::duration<double, std::nano>(t2 - t0).count();
    cache.Flush();
    s.reset();
    bs.ResumeTiming();
  }
  if (!sink.exception.empty()) {
    bs.SkipWithError(("the call failed: " + sink.exception).c_str());
  }
  // The share of State.Save in the block's time.
  bs.counters["save%"] = totalNanos > 0 ? 100 * saveNanos / totalNanos : 0;
  // Divided by the least gas the loop can have spent: an upper bound by at most 2%.
  bs.counters["ns/gas"] = benchmark::Counter(
      static_cast<double>(state::kCallGasLimit - kReserve) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

const bool registered = [] {
  for (const auto& [name, w] : Workloads()) {
    const std::string n = name;
    auto* b = benchmark::RegisterBenchmark(("BM_Worst10M/" + n).c_str(),
                                           [n](benchmark::State& bs) { BM_Worst(bs, n); });
    // Wall time: the store writes partly on threads of its own.
    b->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
