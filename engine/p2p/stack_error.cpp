/*
 * Captures the calling thread's stack as text and joins it to an error message. NewStackError
 * takes the stack through CurrentStack, which passes each frame's symbol line to demangleFrame
 * before appending it.
 */
#include "engine/p2p/stack_error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace p2p {

std::string StackError::String() const { return "Error: " + Err + "\nStack: " + Stack; }

StackError NewStackError(std::string err) { return StackError{std::move(err), CurrentStack()}; }

namespace {

// "binary(mangled+0x1f) [0x...]" with the name demangled where possible.
std::string demangleFrame(const char* frame) {
  // For "bin(_Z3foov+0x1f)", open is 3 and plus is 11, so the 7 characters between them are
  // demangled, giving "bin(foo()+0x1f)". Frames without a name come back unchanged.
  std::string s(frame);
  size_t open = s.find('(');
  size_t plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !name) return s;
  return s.substr(0, open + 1) + name.get() + s.substr(plus);
}

}  // namespace

std::string CurrentStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    // backtrace_symbols returns null when it cannot allocate; raw addresses are printed then.
    if (symbols) {
      out += demangleFrame(symbols.get()[i]);
    } else {
      char buf[32];
      std::snprintf(buf, sizeof(buf), "%p", frames[i]);
      out += buf;
    }
    out += '\n';
  }
  return out;
}

}  // namespace p2p
