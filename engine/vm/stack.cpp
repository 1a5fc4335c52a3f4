/*
 * Holds the stack's out-of-line parts: a length-checked push of raw bytes, and a dump through the
 * calling thread's trace buffer.
 */
#include "engine/vm/stack.h"

#include <algorithm>

#include "engine/vm/trace.h"

namespace vm {

void Stack::PushBytes(common::ByteSpan b) {
  if (b.size() != 32) throw common::Panic("Invalid bytes size: expected 32");
  Push(common::Word256::FromSpanLeft(b));
}

void Stack::Print(int n) const {
  Trace& t = ThreadTrace();
  t.Str("### stack ###\n");
  if (ptr_ > 0) {
    int shown = std::min(n, ptr_);
    // Row 0 is the top word; a negative n shows no rows.
    for (int i = 0; i < shown; ++i) {
      t.DecPad(static_cast<uint64_t>(i), 3);
      t.Str("  ");
      t.Hex(At(ptr_ - 1 - i));
      t.Chr('\n');
    }
  } else {
    t.Str("-- empty --\n");
  }
  t.Str("#############\n");
  t.Flush();
}

}  // namespace vm
