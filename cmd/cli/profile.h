// CPU and memory allocation profiles in the pprof format, written by
// gperftools. Its libraries are not linked: their allocator and start-up
// cost would weigh on every run. When a profile is asked for, the program
// runs itself again with the library preloaded (PreloadProfilers).
#pragma once

#include <string>

#include "base/error.h"

namespace cli {

// Makes sure the profiler libraries the options need are in the process:
// when one is missing, the program is executed again with LD_PRELOAD naming
// it (this call then does not return). Fails when the library could not be
// loaded even so.
base::Error PreloadProfilers(bool cpu, bool heap, char** argv);

// Creates (truncates) path and starts the CPU profiler writing into it.
base::Error StartCPUProfile(const std::string& path);
void StopCPUProfile();

// Starts recording allocations so that WriteHeapProfile can dump them.
void StartHeapProfile();
// Creates (truncates) the profile file, so that an unwritable path is
// reported before anything else.
base::Error CreateHeapProfileFile(const std::string& path);
base::Error WriteHeapProfile(const std::string& path);

}  // namespace cli
