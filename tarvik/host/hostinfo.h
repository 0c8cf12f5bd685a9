// Facts about the machine the program runs on.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <string>

#include "base/duration.h"
#include "base/result.h"

namespace tarvik {

struct machineInfo {
  std::string Arch;      // "arch": architecture of the build
  int NumCPU = 0;        // "numcpu"
  std::string CPUModel;  // "cpumodel": model of the first processor
  std::string Hostname;  // "hostname"
  std::string Platform;  // "platform": operating system kind (linux)
  std::string OS;        // "os": distribution and version (debian 12.5)
  uint64_t TotalMem = 0; // "totalmem": bytes
  base::WallClock::time_point Time;  // "time": when gathered
};

// Gathers the record; a fact that cannot be read stays empty (or 0).
machineInfo loadMachInfo();

using JSONMap = std::map<std::string, boost::json::value>;

// The record as JSON indented by two spaces, and the same keys decoded into m.
base::Result<std::string> StructToJSON(const machineInfo& info, JSONMap& m);

// The architecture name of the build in the usual short form (amd64, arm64, mips).
const char* BuildArch();

}  // namespace tarvik
