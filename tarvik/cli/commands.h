// The command table and the grammar that turns arguments into jobs.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/writer.h"
#include "tarvik/jobs/joblist.h"

namespace tarvik {

using Args = std::vector<std::string>;

// A command's parser: (command name, the arguments after it, job list,
// writer for usage and option errors or null for standard error) → the
// arguments it did not consume. It adds its jobs with one AddJobs call.
using ParseFunc = std::function<base::Result<Args>(const std::string& name, const Args& args,
                                                   JobList& list, base::Writer* w)>;

struct Command {
  std::string Name;
  int Set = 1;           // 1: may be combined; 0: must stand alone
  bool FromAPI = false;  // may be given through the remote API
  ParseFunc Parse;       // empty for the commands the grammar handles itself
  std::string Help;
};

// The command table, in the order the usage lists it.
const std::vector<Command>& Commands();

// Replaces the parser of a command of the table (tests stand in for the
// parsers of other areas with it); returns the previous one.
ParseFunc SetParser(const std::string& name, ParseFunc parse);

// An exact name or an unambiguous prefix of one.
base::Result<Command> IsCommand(const std::string& text);

base::Error ParseCommands(const Args& args, JobList& list, base::Writer* w, bool fromAPI);
// Whether the commands being parsed on this thread came through the API:
// their parsers refuse options that name local files before touching them.
bool ParsingForAPI();
// fromAPI: the command came through the API (from then reads URLs only).
base::Result<Args> ParseCommand(const std::string& name, const Args& args, JobList& list, base::Writer* w,
                                bool fromAPI = false);

// The global -self option: the default of the client commands' own -self.
void SetClientSelfDefault(bool self);
bool ClientSelfDefault();

}  // namespace tarvik
