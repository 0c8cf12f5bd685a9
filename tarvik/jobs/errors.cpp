/*
 * Wraps an error with a value while keeping the original reachable through Unwrap, so that callers
 * can still test for it.
 */
#include "tarvik/jobs/errors.h"

namespace tarvik {

std::string TarvikError::Message() const {
  return "tarvik error: " + Err.Message() + " (" + Value + ")";
}

base::Error MakeTarvikError(std::string value, base::Error err) {
  return base::Error(std::make_shared<TarvikError>(std::move(value), std::move(err)));
}

const base::Error ErrNamedJobNotRunning = base::NewError("named job not running");

}  // namespace tarvik
