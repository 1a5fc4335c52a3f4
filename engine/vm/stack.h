// The operand stack of one frame: 1024 words, every operation paid from the caller's gas
// counter, faults recorded in the frame's error slot rather than thrown.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/common/word256.h"
#include "engine/vm/errors.h"

namespace vm {

class Stack {
 public:
  static constexpr int kCapacity = 1024;

  // REQUIRES: gas and err outlive the stack.
  Stack(uint64_t* gas, common::Error* err)
      : data_(std::make_unique_for_overwrite<Slot[]>(kCapacity)), gas_(gas), err_(err) {}

  // Costs 1. On a full stack records ErrDataStackOverflow and drops w.
  [[gnu::always_inline]] void Push(const common::Word256& w) {
    useGas(1);
    if (ptr_ == kCapacity) {
      setErr(ErrDataStackOverflow);
      return;
    }
    std::memcpy(data_[ptr_].b, w.b.data(), 32);
    ++ptr_;
  }
  // Costs 1. Aborts unless b holds exactly 32 bytes.
  void PushBytes(common::ByteSpan b);
  void Push64(uint64_t i) { Push(common::Uint64ToWord256(i)); }

  // Costs 1. On an empty stack records ErrDataStackUnderflow and returns the zero word.
  [[gnu::always_inline]] common::Word256 Pop() {
    useGas(1);
    common::Word256 w;
    if (ptr_ == 0) {
      setErr(ErrDataStackUnderflow);
      return w;
    }
    --ptr_;
    std::memcpy(w.b.data(), data_[ptr_].b, 32);
    return w;
  }
  common::Bytes PopBytes() { return Pop().Bytes(); }
  // Pop, then the word's last 8 bytes big-endian.
  uint64_t Pop64() { return common::Uint64FromWord256(Pop()); }

  int Len() const { return ptr_; }

  // Costs 1. Exchanges the top word with the n-th from the top (n = 2: the two top words).
  void Swap(int n) {
    useGas(1);
    if (ptr_ < n) {
      setErr(ErrDataStackUnderflow);
      return;
    }
    Slot t = data_[ptr_ - 1];
    data_[ptr_ - 1] = data_[ptr_ - n];
    data_[ptr_ - n] = t;
  }
  // Costs 1, and 1 more by its Push. Pushes a copy of the n-th word from the top.
  void Dup(int n) {
    useGas(1);
    if (ptr_ < n) {
      setErr(ErrDataStackUnderflow);
      return;
    }
    Push(At(ptr_ - n));
  }

  // The top word, or the zero word on an empty stack. Free.
  common::Word256 Peek() const { return ptr_ == 0 ? common::Word256() : At(ptr_ - 1); }

  // Diagnostic dump of the n top words to the trace output.
  void Print(int n) const;

  // Charges n units when the counter holds strictly more than n; otherwise records
  // ErrInsufficientGas and charges nothing.
  void useGas(uint64_t n) {
    if (*gas_ > n) {
      *gas_ -= n;
    } else {
      setErr(ErrInsufficientGas);
    }
  }
  // Records err unless an error is already recorded: the first one wins.
  void setErr(const common::Error& err) {
    if (!*err_) *err_ = err;
  }

 private:
  struct Slot {
    uint8_t b[32];
  };
  common::Word256 At(int i) const {
    common::Word256 w;
    std::memcpy(w.b.data(), data_[i].b, 32);
    return w;
  }

  std::unique_ptr<Slot[]> data_;  // slot 0 is the bottom; only [0, ptr_) is meaningful
  int ptr_ = 0;
  uint64_t* gas_;
  common::Error* err_;
};

}  // namespace vm
