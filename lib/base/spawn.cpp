/*
 * Logs the exception that ended a task, rethrowing it to reach its message; e must not be null.
 */
#include "base/spawn.h"

namespace base {

void LogFailure(const log::Logger& log, const std::string& what, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    log.Warn().Msgf("%s failed: %s", what.c_str(), x.what());
  } catch (...) {
    log.Warn().Msgf("%s failed", what.c_str());
  }
}

}  // namespace base
