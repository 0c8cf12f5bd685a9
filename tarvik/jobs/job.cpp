/*
 * Gives jobs their logger, falling back to the global one.
 */
#include "tarvik/jobs/job.h"

namespace tarvik {

base::log::Logger JobData::Logger() const {
  return logger_ ? *logger_ : base::log::Global();
}

void JobData::SetLogger(base::log::Logger logger) {
  if (logger_) logger_->Info().Msg("overwriting a logger");
  // Captures id_ now, so SetID must come first.
  logger_ = logger.With("jobid", id_);
}

}  // namespace tarvik
