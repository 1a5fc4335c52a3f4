// The opcodes that hash, copy, reach the ledger, log, create, call, return and self-destruct.
#include <algorithm>
#include <utility>

#include "engine/vm/frame.h"
#include "engine/vm/opcodes.h"
#include "engine/vm/sha3/sha3.h"

namespace vm {
namespace {

using common::Word256;

// Copies as many bytes as both windows hold from src into the memory window dst; a
// destination that is a copy of a short tail near the end of memory takes them and loses them.
void copyInto(Memory& mem, const Window& dst, common::ByteSpan src) {
  if (dst.copy) return;
  mem.Write(dst.offset, src.data(), std::min(src.size(), dst.len));
}

// "&{Address [Topics] [Data] Height}".
void traceLog(Trace& t, const Log& log) {
  t.Str("&{");
  t.Raw(log.Address);
  t.Str(" [");
  for (size_t i = 0; i < log.Topics.size(); ++i) {
    if (i) t.Chr(' ');
    t.Raw(log.Topics[i]);
  }
  t.Str("] ");
  t.ByteListBounded(log.Data);
  t.Chr(' ');
  t.Dec(log.Height);
  t.Chr('}');
}

}  // namespace

VM::Next VM::opSha3(Frame& f) {
  if (!chargeStrict(f.gas, 1)) return f.fail(ErrInsufficientGas);
  uint64_t off = f.stack.Pop64();
  uint64_t size = f.stack.Pop64();
  Window w;
  if (!subslice(f.mem.span(), off, size, w)) return f.fail(ErrMemoryOutOfBounds);
  if (!chargeWindow(f.gas, w.len)) return f.fail(ErrInsufficientGas);
  auto digest = sha3::Sha3Array(w.span());
  f.stack.PushBytes(digest);
  f.t.Str(" => (");
  f.t.Dec(size);
  f.t.Str(") ");
  f.t.Hex(digest);
  f.t.Chr('\n');
  return Next::kAdvance;
}

VM::Next VM::opExtAccount(Frame& f, uint8_t op) {
  Word256 addr = toAddress(f.stack.Pop());
  // The extra unit, and the read of the account.
  if (!chargeStrict(f.gas, 1 + kAccountReadGas)) return f.fail(ErrInsufficientGas);
  // EXTCODECOPY takes its three other operands after the charge and before the lookup, so an
  // unknown address still costs their pops and a short stack reports the underflow.
  uint64_t memOff = 0, codeOff = 0, length = 0;
  if (op == EXTCODECOPY) {
    memOff = f.stack.Pop64();
    codeOff = f.stack.Pop64();
    length = f.stack.Pop64();
  }
  std::shared_ptr<Account> acc = appState_->GetAccount(addr);
  if (!acc) return f.fail(ErrUnknownAddress);
  if (op == BALANCE) {
    f.stack.Push64(acc->Balance);
    f.t.Str(" => ");
    f.t.Dec(acc->Balance);
    f.t.Str(" (");
    f.t.Hex(addr);
    f.t.Str(")\n");
    return Next::kAdvance;
  }
  if (op == EXTCODESIZE) {
    f.stack.Push64(acc->Code.size());
    f.t.Str(" => ");
    f.t.Dec(acc->Code.size());
    f.t.Chr('\n');
    return Next::kAdvance;
  }
  // EXTCODECOPY. Another account's code cannot change while this frame copies it.
  Window src;
  if (!subslice(acc->Code, codeOff, length, src)) return f.fail(ErrCodeOutOfBounds);
  return copyWindow(f, src, memOff, codeOff, length);
}

// The shared tail of the copying opcodes: the memory window, its charge, the copy and its
// trace line " => [memOff, srcOff, length] <bytes>". The memory window is what is paid for:
// no more than it holds is ever copied.
VM::Next VM::copyWindow(Frame& f, const Window& src, uint64_t memOff, uint64_t srcOff,
                        uint64_t length) {
  Window dst;
  if (!subslice(f.mem.span(), memOff, length, dst)) return f.fail(ErrMemoryOutOfBounds);
  if (!chargeWindow(f.gas, dst.len)) return f.fail(ErrInsufficientGas);
  copyInto(f.mem, dst, src.span());
  f.t.Str(" => [");
  f.t.Dec(memOff);
  f.t.Str(", ");
  f.t.Dec(srcOff);
  f.t.Str(", ");
  f.t.Dec(length);
  f.t.Str("] ");
  f.t.HexBounded(src.span());
  f.t.Chr('\n');
  return Next::kAdvance;
}

VM::Next VM::opCopy(Frame& f, uint8_t op) {
  uint64_t memOff = f.stack.Pop64();
  uint64_t dataOff = f.stack.Pop64();
  uint64_t length = f.stack.Pop64();
  Window src;
  if (op == CALLDATACOPY) {
    if (!subslice(f.input, dataOff, length, src)) return f.fail(ErrInputOutOfBounds);
  } else {
    if (!subslice(f.code, dataOff, length, src)) return f.fail(ErrCodeOutOfBounds);
  }
  return copyWindow(f, src, memOff, dataOff, length);
}

VM::Next VM::opLog(Frame& f, int topics) {
  uint64_t off = f.stack.Pop64();
  uint64_t size = f.stack.Pop64();
  Log log;
  log.Topics.reserve(static_cast<size_t>(topics));
  for (int i = 0; i < topics; ++i) log.Topics.push_back(f.stack.Pop());
  Window w;
  if (!subslice(f.mem.span(), off, size, w)) return f.fail(ErrMemoryOutOfBounds);
  if (!chargeWindow(f.gas, w.len)) return f.fail(ErrInsufficientGas);
  log.Address = f.callee.Address;
  log.Data = w.Bytes();
  log.Height = params_.BlockHeight;
  f.t.Str(" => ");
  traceLog(f.t, log);
  f.t.Chr('\n');
  appState_->AddLog(std::move(log));
  return Next::kAdvance;
}

VM::Next VM::opSload(Frame& f) {
  Word256 key = f.stack.Pop();
  if (!chargeStrict(f.gas, kStorageReadGas)) return f.fail(ErrInsufficientGas);
  Word256 value = appState_->GetStorage(f.callee.Address, key);
  f.stack.Push(value);
  f.t.Str(" {0x");
  f.t.Hex(key);
  f.t.Str(" : 0x");
  f.t.Hex(value);
  f.t.Str("}\n");
  return Next::kAdvance;
}

VM::Next VM::opSstore(Frame& f) {
  Word256 key = f.stack.Pop();
  Word256 value = f.stack.Pop();
  // A contract can have removed its own account (CALLCODE into code that runs SUICIDE); the
  // ledger must never see storage written for a removed account.
  if (!appState_->GetAccount(f.callee.Address)) return f.fail(ErrUnknownAddress);
  if (!chargeStrict(f.gas, kStorageWriteGas)) return f.fail(ErrInsufficientGas);
  // A word that turns non-zero is a new entry in the storage tree, kept by every node.
  if (!isZeroWord(value) && isZeroWord(appState_->GetStorage(f.callee.Address, key)) &&
      !chargeStrict(f.gas, kNewStorageWordGas)) {
    return f.fail(ErrInsufficientGas);
  }
  appState_->SetStorage(f.callee.Address, key, value);
  chargeStrict(f.gas, 1);  // never fails the instruction
  f.t.Str(" {0x");
  f.t.Hex(key);
  f.t.Str(" : 0x");
  f.t.Hex(value);
  f.t.Str("}\n");
  return Next::kAdvance;
}

VM::Next VM::opCreate(Frame& f) {
  uint64_t value = f.stack.Pop64();
  uint64_t off = f.stack.Pop64();
  uint64_t size = f.stack.Pop64();
  Window w;
  if (!subslice(f.mem.span(), off, size, w)) return f.fail(ErrMemoryOutOfBounds);
  if (!chargeWindow(f.gas, w.len)) return f.fail(ErrInsufficientGas);
  if (f.callee.Balance < value) return f.fail(ErrInsufficientBalance);
  // Paid before the ledger is asked: a taken address, which consumes the nonce all the same,
  // is paid for too.
  if (!chargeStrict(f.gas, kNewAccountGas)) return f.fail(ErrInsufficientGas);
  std::shared_ptr<Account> created = appState_->CreateAccount(f.callee);
  if (!created) {
    // The address is taken: the creator's nonce has advanced, no value moves.
    f.stack.Push(common::Zero256);
    return Next::kAdvance;
  }
  CallResult r = Call(f.callee, *created, w.span(), w.span(), value, f.gas);
  if (r.Err) {
    f.stack.Push(common::Zero256);
  } else {
    created->Code = std::move(r.Output);
    f.stack.Push(created->Address);
  }
  return Next::kAdvance;
}

VM::Next VM::opCall(Frame& f, bool callcode) {
  uint64_t gasLimit = f.stack.Pop64();
  Word256 addr = toAddress(f.stack.Pop());
  uint64_t value = f.stack.Pop64();
  uint64_t inOff = f.stack.Pop64();
  uint64_t inSize = f.stack.Pop64();
  uint64_t retOff = f.stack.Pop64();
  uint64_t retSize = f.stack.Pop64();
  f.t.Str(" => ");
  f.t.Hex(addr);
  f.t.Chr('\n');

  Window in;
  if (!subslice(f.mem.span(), inOff, inSize, in)) return f.fail(ErrMemoryOutOfBounds);
  // The return window is paid for with the input, before the reservation; a window that
  // fails the rule holds nothing and fails only after the call, as it always has.
  Window ret;
  const bool retOk = subslice(f.mem.span(), retOff, retSize, ret);
  const uint64_t words = WindowGas(in.len) + WindowGas(retOk ? ret.len : 0);
  if (words != 0 && !chargeStrict(f.gas, words)) return f.fail(ErrInsufficientGas);
  // The reservation: the nested code runs on what is left below it.
  if (f.gas < gasLimit) return f.fail(ErrInsufficientGas);
  f.gas -= gasLimit;

  CallResult r;
  if (NativeContract native = LookupNativeContract(addr)) {
    r = native(in.span(), gasLimit);
  } else {
    // The unit every such call pays, and the read of the target's account.
    if (!chargeStrict(f.gas, 1 + kAccountReadGas)) {
      f.result.Err = ErrInsufficientGas;
      return Next::kEnd;
    }
    std::shared_ptr<Account> target = appState_->GetAccount(addr);
    if (callcode) {
      if (!target) {
        f.result.Err = ErrUnknownAddress;
        return Next::kEnd;
      }
      // The target's code runs as this account, on its storage. Holding `target` keeps the
      // code alive whatever the nested frames do to the ledger.
      r = Call(f.callee, f.callee, target->Code, in.span(), value, f.gas);
    } else {
      if (!target) {
        if (!chargeStrict(f.gas, kNewAccountGas)) {
          f.result.Err = ErrInsufficientGas;
          return Next::kEnd;
        }
        target = std::make_shared<Account>();
        target->Address = addr;
        appState_->UpdateAccount(target);
      }
      r = Call(f.callee, *target, target->Code, in.span(), value, f.gas);
    }
  }

  if (r.Err) {
    f.t.Str("error on call: ");
    f.t.Str(r.Err.Message());
    f.stack.Push(common::Zero256);
  } else {
    f.stack.Push(common::One256);
    if (!retOk) {
      f.result.Err = ErrMemoryOutOfBounds;
      return Next::kEnd;
    }
    copyInto(f.mem, ret, r.Output);
  }
  // Give the reservation back: all of it after a frame, what the native left after a native.
  f.gas += gasLimit;
  f.t.Str("resume ");
  f.t.Hex(f.callee.Address);
  f.t.Str(" (");
  f.t.Dec(f.gas);
  f.t.Str(")\n");
  return Next::kAdvance;
}

VM::Next VM::opReturn(Frame& f) {
  uint64_t off = f.stack.Pop64();
  uint64_t size = f.stack.Pop64();
  Window w;
  if (!subslice(f.mem.span(), off, size, w)) return f.fail(ErrMemoryOutOfBounds);
  if (!chargeWindow(f.gas, w.len)) return f.fail(ErrInsufficientGas);
  f.t.Str(" => [");
  f.t.Dec(off);
  f.t.Str(", ");
  f.t.Dec(size);
  f.t.Str("] (");
  f.t.Dec(w.len);
  f.t.Str(") 0x");
  f.t.HexBounded(w.span());
  f.t.Chr('\n');
  // Errors recorded by the two pops do not fail the frame.
  f.result.Output = w.Bytes();
  f.result.Err = {};
  return Next::kEnd;
}

VM::Next VM::opSuicide(Frame& f) {
  Word256 addr = toAddress(f.stack.Pop());
  // The extra unit, and the read of the receiver's account.
  if (!chargeStrict(f.gas, 1 + kAccountReadGas)) return f.fail(ErrInsufficientGas);
  // Already removed (by an earlier SUICIDE through CALLCODE): removing it again would break
  // the ledger's cache.
  if (!appState_->GetAccount(f.callee.Address)) return f.fail(ErrUnknownAddress);
  std::shared_ptr<Account> receiver = appState_->GetAccount(addr);
  if (!receiver) return f.fail(ErrUnknownAddress);
  // The balance moves rather than being copied: VM.Call's refund of the failed frame must not
  // find the coins still here and pay them out a second time.
  const uint64_t amount = f.callee.Balance;
  f.callee.Balance = 0;
  if (receiver->Address != f.callee.Address) {
    receiver->Balance += amount;
    appState_->UpdateAccount(receiver);
  }
  appState_->RemoveAccount(f.callee);
  f.t.Str(" => (");
  f.t.Hex(common::ByteSpan(addr.b).first(4));
  f.t.Str(") ");
  f.t.Dec(amount);
  f.t.Chr('\n');
  return invalidOpcode(f, SUICIDE);
}

}  // namespace vm
