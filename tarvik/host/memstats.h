// Memory statistics of the machine and of the program's allocator, for the
// API and for debug logging.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/log.h"
#include "base/result.h"

namespace tarvik {

// The memory statistics record. Refreshes and JSON encodings of every
// instance are serialised by one process-wide lock.
struct memStats {
  double MemUsedPercent = 0;     // "mempercent": share of physical memory in use
  int64_t RuntimeMemory = 0;     // "rtmem": bytes currently allocated by the program
  int64_t RuntimeMemorySys = 0;  // "rtmemsys": bytes the allocator obtained from the system
  int Tasks = 0;                 // "tasks": live threads, at least 1
  base::WallClock::time_point Time;  // "Time": when the figures were taken

  // Refreshes every field; MemUsedPercent keeps its value when the
  // machine's figures cannot be read.
  void LoadStats();
  // The record as JSON indented by indent per level, compact when it is
  // empty (no final line end).
  std::string JSON(const std::string& indent = "  ") const;
};

// The record the API refreshes and serves.
memStats& GlobalMemStats();

// The allocator's figures. The allocator is tcmalloc when the program is
// linked with it, glibc's malloc otherwise. Neither counts the bytes
// allocated since start, so TotalAlloc is the highest Alloc this process
// has read so far: never below Alloc, never decreasing, and a lower bound of
// the cumulative total. The program has no garbage collector: NumGC is 0.
struct runtimeMemory {
  int64_t Alloc = 0;       // bytes currently allocated
  int64_t TotalAlloc = 0;  // see above
  int64_t Sys = 0;         // bytes obtained from the system
  uint32_t NumGC = 0;
};
runtimeMemory readRuntimeMemory();

// Hands the allocator's free memory back to the system (tcmalloc's
// ReleaseFreeMemory, or glibc's malloc_trim): the collection the API asks
// for before reading the figures.
void ReleaseFreeMemory();

// (MemTotal - MemAvailable) / MemTotal × 100 of a /proc/meminfo text; when
// MemAvailable is missing (kernels before 3.14) it is estimated as
// MemFree + Buffers + Cached.
base::Result<double> usedPercentFromMeminfo(std::string_view meminfo);

// "<message> (Alloc = 1.2mB TotalAlloc = 3.4mB Sys = 12.5mB NumGC = 0)".
std::string memUsageText(std::string_view message, const runtimeMemory& m);

// Writes the allocator's figures after the printf-formatted message as a
// debug record on logger. Nothing (and no reading) when logger is null or
// would not write a debug record.
void LogMemUsage(const base::log::Logger* logger, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace tarvik
