// The program's own error record and the errors other areas test for.
#pragma once

#include <string>

#include "base/error.h"

namespace tarvik {

// "tarvik error: <wrapped message> (<Value>)"; unwraps to Err.
class TarvikError : public base::ErrorImpl {
 public:
  TarvikError(std::string value, base::Error err) : Value(std::move(value)), Err(std::move(err)) {}
  std::string Message() const override;
  base::Error Unwrap() const override { return Err; }

  std::string Value;
  base::Error Err;
};

base::Error MakeTarvikError(std::string value, base::Error err);

// A tarvik:// target names a server job that is not running.
extern const base::Error ErrNamedJobNotRunning;  // "named job not running"

}  // namespace tarvik
