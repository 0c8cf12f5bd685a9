// The `server` command: its options, their validation and the server job
// it creates (an HTTP server or a layer-4 server).
#pragma once

#include <string>

#include "base/result.h"
#include "base/writer.h"
#include "tarvik/cli/commands.h"
#include "tarvik/jobs/joblist.h"

namespace tarvik {

// Parses the options of `server`, checks them, adds one server job to list
// and returns the arguments after the options. Usage and option errors are
// written on w, or on standard error when w is null.
base::Result<Args> CmdServerParse(const std::string& name, const Args& args, JobList& list,
                                  base::Writer* w);

}  // namespace tarvik
