// `bench`: named presets that expand into a server and a client of the same
// run, addressed through tarvik://.
#pragma once

#include <map>
#include <string>

#include "tarvik/cli/commands.h"

namespace tarvik {

struct Benchmark {
  std::string Tpl;   // command-line template
  std::string Name;  // base of the client identifier
  std::string Help;
};

// The values a preset's template is filled with.
struct BenchmarkArgs {
  std::string SArgs;  // extra server options
  std::string CArgs;  // extra client options
  int N = 1;          // streams
  std::string Size;   // as typed
  int ID = 0;
};

// The presets by the key the user types, in key order.
const std::map<std::string, Benchmark>& Benchmarks();

base::Result<Args> ParseBench(const Args& args, JobList& list, base::Writer* w, bool fromAPI);

}  // namespace tarvik
