// Error values and aborts shared by every module.
//
// Input failures travel as `common::Error` values: empty when all went well, otherwise a fixed
// text. Module-level error values (`ErrTxInvalidAddress`, ...) are `const Error` objects;
// two errors compare equal when both are empty or both carry the same text, so a value built
// again from the same text matches the module's constant.
//
// What the system calls an abort (a broken invariant, a programming error) is
// `throw common::Panic(message)`. It is caught only at the boundaries that own a unit of work:
// a peer's threads, an HTTP handler, start-up.
#pragma once

#include <cstdarg>
#include <memory>
#include <stdexcept>
#include <string>

namespace common {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message)
      : msg_(std::make_shared<const std::string>(std::move(message))) {}

  explicit operator bool() const { return msg_ != nullptr; }
  bool IsNil() const { return msg_ == nullptr; }
  // The text, or "" for the empty error.
  const std::string& Message() const;
  // Same text as Message(), "<nil>" for the empty error (how such an error prints).
  std::string String() const { return msg_ ? *msg_ : std::string("<nil>"); }

  friend bool operator==(const Error& a, const Error& b) {
    if (a.msg_ == b.msg_) return true;
    if (!a.msg_ || !b.msg_) return false;
    return *a.msg_ == *b.msg_;
  }

 private:
  std::shared_ptr<const std::string> msg_;
};

// printf-style formatting into a std::string.
std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string VFmt(const char* format, va_list args);

// An error whose text is printf-formatted.
Error Errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The one exception type for aborts. Its what() is the abort message, unchanged.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message) : std::runtime_error(message) {}
};

// Throws Panic with a printf-formatted message.
[[noreturn]] void Panicf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace common
