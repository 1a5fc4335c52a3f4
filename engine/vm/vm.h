// The contract machine: VM.Call moves a call's value, runs the callee's code in a fresh
// frame, gives the value back when the code fails and reports the call to a listener.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/common/word256.h"
#include "engine/vm/errors.h"
#include "engine/vm/gas.h"
#include "engine/vm/native.h"
#include "engine/vm/types.h"

namespace vm {

class Memory;
class Stack;
class Trace;
struct Window;

// Frames deeper than this are refused with ErrCallStackOverflow; each holds 1 MiB of memory.
inline constexpr int kMaxCallDepth = 256;
// The memory size every frame has and MSIZE reports.
inline constexpr uint64_t kMemorySize = 1 << 20;

// Told of every VM.Call as it returns, nested calls before the calls that made them; a call
// to a native contract is not a VM.Call and is not reported. What it is handed lives only
// until OnCall returns.
class CallListener {
 public:
  virtual ~CallListener() = default;
  // gas is the counter's value at the return; result holds the output (empty on failure)
  // and the error.
  virtual void OnCall(const Account& caller, const Account& callee, common::ByteSpan input,
                      uint64_t value, uint64_t gas, const CallResult& result) = 0;
};

class VM {
 public:
  // REQUIRES: appState outlives the machine.
  VM(AppState& appState, const Params& params, const common::Word256& origin, common::Bytes txid);

  // The listener (not owned); null means nobody is told.
  void SetListener(CallListener* listener) { listener_ = listener; }

  const common::Word256& Origin() const { return origin_; }
  const common::Bytes& TxId() const { return txid_; }

  // Runs `code` as `callee` with `input` as call data, moving `value` from caller to callee
  // and charging `gas`. On failure the value goes back (as much of it as the callee still
  // holds) and nothing else is undone. Tells the listener, when one is set, on every path.
  // caller and callee may be the same object.
  CallResult Call(Account& caller, Account& callee, common::ByteSpan code, common::ByteSpan input,
                  uint64_t value, uint64_t& gas);

  int CallDepth() const { return callDepth_; }

 private:
  struct Frame;
  enum class Next { kAdvance, kJumped, kEnd };

  CallResult callChecked(Account& caller, Account& callee, common::ByteSpan code,
                         common::ByteSpan input, uint64_t value, uint64_t& gas);
  // One frame.
  CallResult call(Account& caller, Account& callee, common::ByteSpan code, common::ByteSpan input,
                  uint64_t value, uint64_t& gas);

  // Opcodes that reach beyond arithmetic; each returns kEnd with f.result set to end the frame.
  Next opSha3(Frame& f);
  Next opExtAccount(Frame& f, uint8_t op);
  Next opCopy(Frame& f, uint8_t op);
  Next copyWindow(Frame& f, const Window& src, uint64_t memOff, uint64_t srcOff, uint64_t length);
  Next opLog(Frame& f, int topics);
  Next opSload(Frame& f);
  Next opSstore(Frame& f);
  Next opCreate(Frame& f);
  Next opCall(Frame& f, bool callcode);
  Next opReturn(Frame& f);
  Next opSuicide(Frame& f);
  Next invalidOpcode(Frame& f, uint8_t op);

  AppState* appState_;
  Params params_;
  common::Word256 origin_;
  common::Bytes txid_;
  int callDepth_ = 0;
  CallListener* listener_ = nullptr;
  Trace* trace_ = nullptr;
};

std::unique_ptr<VM> NewVM(AppState& appState, const Params& params, const common::Word256& origin,
                          common::Bytes txid);

}  // namespace vm
