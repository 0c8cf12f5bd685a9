// Error values: a message with an optional wrapped cause, compared by
// identity for sentinels, never thrown across our own interfaces.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace base {

class Error;

// The behaviour behind an Error. Custom error records (TarvikError and the
// like) derive from it; plain messages and wraps use the built-in kinds.
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  virtual std::string Message() const = 0;
  // The wrapped cause, or no error.
  virtual Error Unwrap() const;
  // The system error code this error stands for, if any.
  virtual std::error_code Code() const { return {}; }
};

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The full message; empty when there is no error.
  std::string Message() const { return impl_ ? impl_->Message() : std::string(); }
  Error Unwrap() const;
  // The first system error code found along the chain.
  std::error_code Code() const;

  const ErrorImpl* impl() const { return impl_.get(); }
  // Identity: two errors are the same when they share the same record.
  bool operator==(const Error& other) const { return impl_ == other.impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// A new error with this exact message.
Error NewError(std::string message);

// A printf-style error message.
Error Errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A printf-style message that wraps cause: the format holds exactly one %w,
// which stands for the cause's message; the cause stays reachable through
// Unwrap, IsError and AsError.
Error Wrapf(Error cause, const char* fmt, ...);

// An error for a system error code, with its usual message.
Error FromCode(std::error_code code);
Error FromErrno(int errnum);

// True when err or any error it wraps is target (by identity), or, for
// system errors, has the same error code.
bool IsError(const Error& err, const Error& target);

// The first error of type T along err's chain, or null.
template <class T>
const T* AsError(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (auto* p = dynamic_cast<const T*>(e.impl())) return p;
  }
  return nullptr;
}

// Sentinels shared by every area.
extern const Error ErrEOF;               // "EOF"
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// printf into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintf(const char* fmt, va_list args);

}  // namespace base
