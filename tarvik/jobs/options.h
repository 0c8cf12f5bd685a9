// The global settings every job receives by value.
#pragma once

#include <cstdint>
#include <memory>

#include "base/duration.h"

namespace metrics {
class JSONStream;
}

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
  // -jsonstream: told of every sample of the client transfers and of every
  // record collected; none without the option.
  std::shared_ptr<metrics::JSONStream> Stream;
};

}  // namespace tarvik
