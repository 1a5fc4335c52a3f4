// StackError: a failure caught at the top of a connection thread, with the stack of that
// thread as the platform can tell it.
#pragma once

#include <string>

#include "engine/common/error.h"

namespace p2p {

struct StackError {
  std::string Err;    // the failure's text
  std::string Stack;  // one frame per line, innermost first

  // "Error: %v\nStack: %s".
  std::string String() const;
  // The same text as an error value, as the connection reports it.
  common::Error ToError() const { return common::Error(String()); }
};

// A StackError of err with the calling thread's current stack.
StackError NewStackError(std::string err);

// The calling thread's stack, one frame per line (symbol names where the binary exports them,
// addresses otherwise). Bounded to 64 frames.
std::string CurrentStack();

}  // namespace p2p
