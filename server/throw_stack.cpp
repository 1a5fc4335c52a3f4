// Every throw compiled into the program goes through __cxa_throw; defining it here (and
// passing on to the runtime's) lets each thread note its stack before unwinding starts.
// Capturing costs a few microseconds per throw, and throws are rare on this server's paths.
#include "server/throw_stack.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <typeinfo>

extern "C" char* __cxa_demangle(const char* mangled, char* buf, size_t* len, int* status);

namespace server {
namespace {

constexpr int kMaxFrames = 64;

struct Capture {
  const void* obj = nullptr;
  void* frames[kMaxFrames];
  int count = 0;
};

thread_local Capture lastThrow;

using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));

ThrowFn realThrow() {
  static ThrowFn fn = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return fn;
}

// backtrace loads the unwinder on first use; doing that at start-up keeps the first throw
// from paying for it (and from loading a library in the middle of a throw).
const bool primed = [] {
  void* f[2];
  backtrace(f, 2);
  realThrow();
  return true;
}();

// "binary(mangled+0x1f) [0x...]" with the name demangled when there is one.
std::string frameLine(const char* sym) {
  std::string s = sym;
  size_t open = s.find('(');
  size_t plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
    std::string mangled = s.substr(open + 1, plus - open - 1);
    int status = 0;
    char* d = __cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status == 0 && d != nullptr) s = s.substr(0, open + 1) + d + s.substr(plus);
    std::free(d);
  }
  return s;
}

std::string format(void* const* frames, int n, int skip) {
  std::string out;
  if (n <= skip) return out;
  char** syms = backtrace_symbols(frames + skip, n - skip);
  if (syms == nullptr) return out;
  for (int i = 0; i < n - skip; ++i) {
    out += frameLine(syms[i]);
    out += '\n';
  }
  std::free(syms);
  return out;
}

}  // namespace

std::string ThrowStackFor(const void* obj) {
  (void)primed;
  if (obj != nullptr && lastThrow.obj == obj) return format(lastThrow.frames, lastThrow.count, 1);
  return CurrentStack();
}

std::string CurrentStack() {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  return format(frames, n, 1);
}

}  // namespace server

extern "C" [[noreturn]] void __cxa_throw(void* obj, std::type_info* type, void (*dtor)(void*)) {
  server::Capture& c = server::lastThrow;
  c.obj = obj;
  c.count = backtrace(c.frames, server::kMaxFrames);
  server::realThrow()(obj, type, dtor);
  __builtin_unreachable();
}
