// The global settings every job receives by value.
#pragma once

#include <cstdint>

#include "base/duration.h"

namespace tarvik {

struct Options {
  base::Duration ProgressInterval{};      // -tick
  base::Duration Tick{};                  // -rate: sampling period, 0 for none
  base::Duration CPU{};                   // CPU monitor period, 0 for none
  base::Duration Timeout{};               // global timeout, 0 for none
  base::Duration DefaultClientTimeout{};  // -maxtime
  bool Test = false;                      // only initialise and list the jobs
  bool TLSSelf = false;
  int IPVersion = 0;                      // 0 any, 4 or 6
  int64_t Buffer = 0;                     // I/O buffer size in effect, 0 for the system's
};

}  // namespace tarvik
