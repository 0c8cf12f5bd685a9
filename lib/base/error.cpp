/*
 * Builds the records behind Error values and follows their cause chains. The creating functions
 * put a record under a shared pointer, so copies of an Error share it and compare equal by
 * pointer. Wrapf links a new record to its cause; Code and IsError walk those links through Unwrap
 * until an empty Error ends the loop. Two errors made with the same text remain different, so the
 * sentinels at the end must be compared as objects.
 */
#include "base/error.h"

#include <cerrno>
#include <cstdio>
#include <vector>

namespace base {

namespace {

class MessageError final : public ErrorImpl {
 public:
  explicit MessageError(std::string m) : msg_(std::move(m)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

class WrapError final : public ErrorImpl {
 public:
  WrapError(std::string m, Error cause) : msg_(std::move(m)), cause_(std::move(cause)) {}
  std::string Message() const override { return msg_; }
  Error Unwrap() const override { return cause_; }

 private:
  std::string msg_;
  Error cause_;
};

class CodeError final : public ErrorImpl {
 public:
  explicit CodeError(std::error_code c) : code_(c) {}
  std::string Message() const override { return code_.message(); }
  std::error_code Code() const override { return code_; }

 private:
  std::error_code code_;
};

}  // namespace

Error ErrorImpl::Unwrap() const { return Error(); }

Error Error::Unwrap() const { return impl_ ? impl_->Unwrap() : Error(); }

std::error_code Error::Code() const {
  for (Error e = *this; e; e = e.Unwrap()) {
    if (auto c = e.impl()->Code()) return c;
  }
  return {};
}

Error NewError(std::string message) {
  return Error(std::make_shared<MessageError>(std::move(message)));
}

std::string VSprintf(const char* fmt, va_list args) {
  va_list copy;
  // Formatting uses up an argument list, so the first pass runs on a copy and args stays fresh for
  // the second.
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // n leaves out the final NUL: 255 characters still fit in small, 256 need the second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  return out;
}

std::string Sprintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = VSprintf(fmt, args);
  va_end(args);
  return s;
}

Error Errorf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = VSprintf(fmt, args);
  va_end(args);
  return NewError(std::move(s));
}

Error Wrapf(Error cause, const char* fmt, ...) {
  // %w becomes a marker that printf leaves alone, then the cause's message.
  static constexpr std::string_view kMarker = "\x01w\x01";
  std::string f;
  for (const char* p = fmt; *p; ++p) {
    // Copying both signs at once keeps "%%w" a literal percent sign and a w.
    if (p[0] == '%' && p[1] == '%') {
      f += "%%";
      ++p;
    } else if (p[0] == '%' && p[1] == 'w') {
      f += kMarker;
      ++p;
    } else {
      f += *p;
    }
  }
  va_list args;
  va_start(args, fmt);
  std::string s = VSprintf(f.c_str(), args);
  va_end(args);
  std::string causeText = cause ? cause.Message() : std::string("%!w(<nil>)");
  for (size_t pos = 0; (pos = s.find(kMarker, pos)) != std::string::npos;) {
    s.replace(pos, kMarker.size(), causeText);
    // Continues after the inserted text, so a marker inside the cause's message is not expanded
    // again.
    pos += causeText.size();
  }
  return Error(std::make_shared<WrapError>(std::move(s), std::move(cause)));
}

Error FromCode(std::error_code code) {
  if (!code) return Error();
  return Error(std::make_shared<CodeError>(code));
}

Error FromErrno(int errnum) { return FromCode(std::error_code(errnum, std::generic_category())); }

bool IsError(const Error& err, const Error& target) {
  // No error as the target matches only no error.
  if (!target) return !err;
  std::error_code targetCode = target.impl()->Code();
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
    if (targetCode && e.impl()->Code() == targetCode) return true;
  }
  return false;
}

const Error ErrEOF = NewError("EOF");
const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

}  // namespace base
