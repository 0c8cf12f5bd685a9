// Result<T>: a value or an Error, in the manner of std::expected.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "base/error.h"

namespace base {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) { assert(std::get<1>(v_)); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error, or no error when a value is held.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  T value_or(T other) const& { return ok() ? std::get<0>(v_) : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base
