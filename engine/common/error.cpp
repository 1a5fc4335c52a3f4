/*
 * Formats printf-style arguments into strings, Errors and thrown Panics, with VFmt doing the work
 * for the variadic functions.
 */
#include "engine/common/error.h"

#include <cstdio>
#include <vector>

namespace common {

// The static empty string keeps the returned reference valid when there is no text.
const std::string& Error::Message() const {
  static const std::string kEmpty;
  return msg_ ? *msg_ : kEmpty;
}

// The first pass consumes a copy because a longer result needs args again: 255 characters fit
// small with the terminator, 256 take the second pass.
std::string VFmt(const char* format, va_list args) {
  char small[256];
  va_list copy;
  va_copy(copy, args);
  int len = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (len < 0) return std::string();
  if (static_cast<size_t>(len) < sizeof small) return std::string(small, static_cast<size_t>(len));
  std::string out(static_cast<size_t>(len), '\0');
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

std::string Fmt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = VFmt(format, args);
  va_end(args);
  return s;
}

Error Errorf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = VFmt(format, args);
  va_end(args);
  return Error(std::move(s));
}

void Panicf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = VFmt(format, args);
  va_end(args);
  throw Panic(s);
}

}  // namespace common
