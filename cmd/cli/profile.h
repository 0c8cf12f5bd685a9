// CPU and memory allocation profiles in the pprof format.
#pragma once

#include <string>

#include "base/error.h"

namespace cli {

// Creates (truncates) path and starts the CPU profiler writing into it.
base::Error StartCPUProfile(const std::string& path);
void StopCPUProfile();

// Starts recording allocations so that WriteHeapProfile can dump them.
void StartHeapProfile();
// Writes the allocation profile to path. The file is created first so that
// an unwritable path is reported as a creation error.
base::Error CreateHeapProfileFile(const std::string& path);
base::Error WriteHeapProfile(const std::string& path);

}  // namespace cli
