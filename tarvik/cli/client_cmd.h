// The `get`, `put` and `post` commands: their options, their validation and
// the client jobs they create.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/writer.h"
#include "tarvik/cli/commands.h"
#include "tarvik/jobs/joblist.h"

namespace tarvik {

// `get [options] [-url] url`: adds one client job per instance (-n) to list
// and returns the arguments after the URL. Usage and option errors are
// written on w, or on standard error when w is null.
base::Result<Args> CmdClientParseGet(const std::string& name, const Args& args, JobList& list,
                                     base::Writer* w);

// `put|post [options] [-url] target [-size] size`: likewise; the command
// word "post" gives POST requests, any other PUT.
base::Result<Args> CmdClientParsePutPost(const std::string& name, const Args& args,
                                         JobList& list, base::Writer* w);

// `rpm [options] url`: adds one responsiveness test to list and returns
// the arguments after the URL (a configuration URL or a host).
base::Result<Args> CmdRPMParse(const std::string& name, const Args& args, JobList& list, base::Writer* w);

// Whether target is a URL the client can request, as typed (a target
// without a scheme stands for https://target); get, put and post refuse
// others with "bad url".
bool ValidTarget(std::string_view target);

}  // namespace tarvik
