// The run and the end of an invocation: the runner on its own task, the
// main loop (results, signals, progress, CPU readings) and the reports.
#pragma once

#include <string>

#include "cli/globals.h"
#include "tarvik/jobs/joblist.h"
#include "tarvik/jobs/options.h"

namespace cli {

// Runs the job list and writes the reports; returns the exit status (fatal
// failures end the process themselves).
int RunAndFinish(const GlobalOptions& g, tarvik::JobList& list, const tarvik::Options& opts,
                 const std::string& commandLine);

}  // namespace cli
