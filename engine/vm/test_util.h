// Test fixtures for the machine: an in-memory ledger, an event recorder and trace capture.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/bytes.h"
#include "engine/common/word256.h"
#include "engine/vm/opcodes.h"
#include "engine/vm/sha3/sha3.h"
#include "engine/vm/trace.h"
#include "engine/vm/types.h"
#include "engine/vm/vm.h"

namespace vm::testing {

inline common::Word256 Addr(uint64_t n) { return common::Uint64ToWord256(n); }

// One object per address, as the ledger's transaction cache hands them out. Faults the ledger
// treats as broken invariants throw here too, so a test sees them.
class MemAppState : public AppState {
 public:
  std::shared_ptr<Account> Add(const common::Word256& addr, uint64_t balance,
                               common::Bytes code = {}) {
    auto acc = std::make_shared<Account>();
    acc->Address = addr;
    acc->Balance = balance;
    acc->Code = std::move(code);
    accounts[addr] = acc;
    removed.erase(addr);
    return acc;
  }

  void AddLog(Log log) override { logs.push_back(std::move(log)); }
  // The address `creator` derives with `nonce`, as the ledger derives it.
  static common::Word256 ContractAddress(const Account& creator, uint64_t nonce) {
    uint8_t buf[40] = {};
    std::memcpy(buf, creator.Address.b.data() + 12, 20);
    common::PutUint64BE(buf + 32, nonce);
    auto digest = sha3::Sha3Array(common::ByteSpan(buf, 40));
    return common::LeftPadWord256(common::ByteSpan(digest).first(20));
  }
  // Refuses a taken address with null, as the ledger's transaction cache does.
  std::shared_ptr<Account> CreateAccount(Account& creator) override {
    common::Word256 addr = ContractAddress(creator, creator.Nonce++);
    if (accounts.count(addr)) return nullptr;
    return Add(addr, 0);
  }
  std::shared_ptr<Account> GetAccount(const common::Word256& addr) override {
    ++getAccountCalls;
    auto it = accounts.find(addr);
    return it == accounts.end() ? nullptr : it->second;
  }
  common::Word256 GetStorage(const common::Word256& addr, const common::Word256& key) override {
    auto it = storage.find({addr, key});
    return it == storage.end() ? common::Word256() : it->second;
  }
  void RemoveAccount(Account& acc) override {
    if (removed.count(acc.Address)) throw common::Panic("RemoveAccount on a removed account");
    auto it = accounts.find(acc.Address);
    if (it != accounts.end()) {
      graveyard.push_back(it->second);
      accounts.erase(it);
    }
    removed.insert(acc.Address);
  }
  void SetStorage(const common::Word256& addr, const common::Word256& key,
                  const common::Word256& value) override {
    if (removed.count(addr)) throw common::Panic("SetStorage() on a removed account");
    storage[{addr, key}] = value;
  }
  void UpdateAccount(const std::shared_ptr<Account>& acc) override {
    if (removed.count(acc->Address)) throw common::Panic("UpdateAccount on a removed account");
    accounts[acc->Address] = acc;
  }

  uint64_t TotalBalance() const {
    uint64_t sum = 0;
    for (const auto& [a, acc] : accounts) sum += acc->Balance;
    return sum;
  }

  std::map<common::Word256, std::shared_ptr<Account>> accounts;
  std::set<common::Word256> removed;
  std::vector<std::shared_ptr<Account>> graveyard;
  std::map<std::pair<common::Word256, common::Word256>, common::Word256> storage;
  std::vector<Log> logs;
  int getAccountCalls = 0;
};

// Every call the machine reports, in the order reported.
class RecordingListener : public CallListener {
 public:
  struct Call {
    common::Word256 caller, callee;
    common::Bytes input;
    uint64_t value, gas;
    common::Bytes output;
    std::string exception;
  };
  void OnCall(const Account& caller, const Account& callee, common::ByteSpan input, uint64_t value,
              uint64_t gas, const CallResult& result) override {
    calls.push_back({caller.Address, callee.Address, common::Bytes(input.begin(), input.end()),
                     value, gas, result.Output, result.Err ? result.Err.Message() : ""});
  }
  std::vector<Call> calls;
};

// Sends the trace to memory while alive.
class TraceCapture {
 public:
  TraceCapture() : prev_(TraceOutput()), f_(open_memstream(&buf_, &len_)) { SetTraceOutput(f_); }
  ~TraceCapture() {
    SetTraceOutput(prev_);
    std::fclose(f_);
    std::free(buf_);
  }
  // Everything traced so far.
  std::string Text() {
    ThreadTrace().Flush();
    std::fflush(f_);
    return std::string(buf_, len_);
  }
  // What has reached the output, without flushing the thread's buffer first.
  std::string Written() {
    std::fflush(f_);
    return std::string(buf_, len_);
  }
  // The trace split at line ends (a last unterminated piece is kept).
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    std::string s = Text();
    size_t start = 0;
    while (start < s.size()) {
      size_t nl = s.find('\n', start);
      if (nl == std::string::npos) {
        out.push_back(s.substr(start));
        break;
      }
      out.push_back(s.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  FILE* prev_;
  FILE* f_;
};

// Sends the trace nowhere while alive (for tests that produce a lot of it).
class TraceToNull {
 public:
  TraceToNull() : prev_(TraceOutput()), f_(std::fopen("/dev/null", "w")) { SetTraceOutput(f_); }
  ~TraceToNull() {
    SetTraceOutput(prev_);
    std::fclose(f_);
  }

 private:
  FILE* prev_;
  FILE* f_;
};

// Builds code bytes.
struct Asm {
  common::Bytes code;

  Asm& op(OpCode o) {
    code.push_back(o);
    return *this;
  }
  Asm& raw(common::ByteSpan b) {
    code.insert(code.end(), b.begin(), b.end());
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
  Asm& push(const common::Word256& w) {
    code.push_back(PUSH32);
    return raw(w.b);
  }
  // PUSH2 of a value filled in later with patch16; returns its position.
  size_t push16Placeholder() {
    code.push_back(static_cast<uint8_t>(PUSH1 + 1));
    code.push_back(0);
    code.push_back(0);
    return code.size() - 2;
  }
  void patch16(size_t at, uint16_t v) {
    code[at] = static_cast<uint8_t>(v >> 8);
    code[at + 1] = static_cast<uint8_t>(v);
  }
  // Returns the top word: MSTORE at 0, RETURN (0, 32). Costs 8 units, one of them for the
  // returned word.
  Asm& ret() { return push(0).op(MSTORE).push(32).push(0).op(RETURN); }
  // RETURN (off, size). Costs 4 units and one per word of the window.
  Asm& retMem(uint64_t off, uint64_t size) { return push(size).push(off).op(RETURN); }
  // CALL or CALLCODE with its seven operands. Costs 7 units for the pushes.
  Asm& call(OpCode o, uint64_t gasLimit, const common::Word256& addr, uint64_t value,
            uint64_t inOff, uint64_t inSize, uint64_t retOff, uint64_t retSize) {
    push(retSize).push(retOff).push(inSize).push(inOff).push(value).push(addr).push(gasLimit);
    return op(o);
  }
};

inline common::Word256 Word(uint64_t v) { return common::Uint64ToWord256(v); }
// -v as a word.
inline common::Word256 NegWord(uint64_t v) {
  common::Word256 w;
  w.b.fill(0xFF);
  uint64_t low = 0 - v;
  common::PutUint64BE(w.b.data() + 24, low);
  return w;
}
// 64 upper-case hex digits of the word with value v.
inline std::string Hex64(uint64_t v) { return common::HexUpper(Word(v).b); }

inline common::Bytes Hex(const std::string& s) {
  common::Error err;
  common::Bytes b = common::HexDecode(s, err);
  if (err) throw common::Panic("bad hex in test: " + s);
  return b;
}

// A contract at address 0xCC called by an account at 0xAA, both with balances.
struct Fixture {
  MemAppState state;
  std::shared_ptr<Account> caller = state.Add(Addr(0xAA), 1000);
  std::shared_ptr<Account> callee;
  Params params{.BlockHeight = 7, .BlockHash = {}, .BlockTime = 1500000000, .GasLimit = 10000000};
  VM machine{state, params, Addr(0xAA), common::ToBytes("tx")};

  CallResult Run(const common::Bytes& code, uint64_t& gas, const common::Bytes& input = {},
                 uint64_t value = 0) {
    callee = state.Add(Addr(0xCC), 500, code);
    return machine.Call(*caller, *callee, callee->Code, input, value, gas);
  }
};

}  // namespace vm::testing
