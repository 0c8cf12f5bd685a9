/*
 * Reads the allocator's figures and the share of physical memory in use, and turns them into a
 * JSON record or a log line. Allocator functions are looked up with dlsym, so readRuntimeMemory
 * and ReleaseFreeMemory choose between tcmalloc and glibc while the program runs. LoadStats
 * combines those figures with /proc/meminfo, the thread count and the time, and JSON encodes the
 * result; both take one process-wide mutex. LogMemUsage reads the allocator without that mutex, so
 * the peak behind TotalAlloc has to be atomic.
 */
#include "tarvik/host/memstats.h"

#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/error.h"
#include "base/json.h"
#include "humanize/humanize.h"
#include "metrics/cpu.h"

namespace tarvik {

namespace {

std::mutex& statsMutex() {
  // Built on first use under the language's own guard, so the lock is ready even for calls made
  // during static initialisation.
  static std::mutex mu;
  return mu;
}

// tcmalloc's MallocExtension_GetNumericProperty when the program runs with
// tcmalloc (linked or preloaded), null otherwise. Looked up at run time so
// that this library needs no link against tcmalloc and the tests, which run
// on glibc's malloc, still work.
using numericPropertyFn = int (*)(const char* property, size_t* value);

numericPropertyFn tcmallocProperty() {
  static const numericPropertyFn fn = reinterpret_cast<numericPropertyFn>(
      dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty"));
  return fn;
}

// The highest Alloc read so far, standing in for the cumulative total.
std::atomic<int64_t> peakAlloc{0};

int64_t recordPeak(int64_t alloc) {
  int64_t peak = peakAlloc.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends as soon as another thread has stored a higher
  // value. With peak 50 and alloc 80, a rival's 90 makes the exchange fail, peak becomes 90 and 90
  // is returned.
  while (alloc > peak && !peakAlloc.compare_exchange_weak(peak, alloc, std::memory_order_relaxed)) {
  }
  // After a successful exchange peak still holds the old value, hence the max.
  return std::max(peak, alloc);
}

int64_t toInt64(size_t v) {
  // Capped first, because a larger size_t would turn negative in the cast.
  return static_cast<int64_t>(std::min<size_t>(v, static_cast<size_t>(INT64_MAX)));
}

}  // namespace

runtimeMemory readRuntimeMemory() {
  runtimeMemory m;
  size_t allocated = 0;
  size_t heap = 0;
  // Both properties must be read successfully; otherwise both figures come from glibc, so that
  // Alloc and Sys never mix two allocators.
  if (auto prop = tcmallocProperty();
      prop && prop("generic.current_allocated_bytes", &allocated) &&
      prop("generic.heap_size", &heap)) {
    m.Alloc = toInt64(allocated);
    m.Sys = toInt64(heap);
  } else {
    // glibc: bytes in use in the arenas plus mmapped chunks, and the arenas'
    // size plus the mmapped chunks.
    struct mallinfo2 mi = mallinfo2();
    m.Alloc = toInt64(mi.uordblks + mi.hblkhd);
    m.Sys = toInt64(mi.arena + mi.hblkhd);
  }
  m.TotalAlloc = recordPeak(m.Alloc);
  m.NumGC = 0;
  return m;
}

void ReleaseFreeMemory() {
  using releaseFn = void (*)();
  static const releaseFn tcmallocRelease =
      reinterpret_cast<releaseFn>(dlsym(RTLD_DEFAULT, "MallocExtension_ReleaseFreeMemory"));
  if (tcmallocRelease) tcmallocRelease();
  else malloc_trim(0);
}

base::Result<double> usedPercentFromMeminfo(std::string_view meminfo) {
  std::istringstream in{std::string(meminfo)};
  std::string line;
  // -1 marks a line not seen, which differs from a reported 0.
  int64_t total = -1, available = -1, free = -1, buffers = -1, cached = -1;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    int64_t kb = 0;
    if (!(fields >> key >> kb)) continue;
    if (key == "MemTotal:") total = kb;
    else if (key == "MemAvailable:") available = kb;
    else if (key == "MemFree:") free = kb;
    else if (key == "Buffers:") buffers = kb;
    else if (key == "Cached:") cached = kb;
  }
  // Rejecting 0 as well keeps the division below defined.
  if (total <= 0) return base::NewError("no MemTotal in /proc/meminfo");
  if (available < 0) {
    if (free < 0) return base::NewError("no MemAvailable in /proc/meminfo");
    available = free + std::max<int64_t>(buffers, 0) + std::max<int64_t>(cached, 0);
  }
  // Keeps the result within 0 to 100. The kB units cancel out: total 16000 and available 4000 give
  // 75.
  available = std::clamp<int64_t>(available, 0, total);
  return static_cast<double>(total - available) / static_cast<double>(total) * 100;
}

void memStats::LoadStats() {
  // JSON locks the same non-recursive mutex, so calling it from here would deadlock.
  std::lock_guard lock(statsMutex());
  std::ifstream in("/proc/meminfo");
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (auto pct = usedPercentFromMeminfo(text.str()); pct.ok()) MemUsedPercent = *pct;
  }
  runtimeMemory m = readRuntimeMemory();
  RuntimeMemory = m.Alloc;
  RuntimeMemorySys = m.Sys;
  Tasks = std::max(metrics::ThreadCount(), 1);
  Time = base::WallClock::now();
}

std::string memStats::JSON(const std::string& indent) const {
  // Under the refresh lock, so that a concurrent LoadStats is never seen
  // half done.
  std::lock_guard lock(statsMutex());
  base::JSONWriter w(indent);
  w.BeginObject();
  w.Key("mempercent").Float(MemUsedPercent);
  w.Key("rtmem").Int(RuntimeMemory);
  w.Key("rtmemsys").Int(RuntimeMemorySys);
  w.Key("tasks").Int(Tasks);
  w.Key("Time").Time(Time);
  w.EndObject();
  return w.take();
}

memStats& GlobalMemStats() {
  static memStats stats;
  return stats;
}

namespace {

std::string bytesText(int64_t v) {
  auto [number, prefix] = humanize::byteCount(v, 1000, "kmgtpe");
  return number + prefix;
}

}  // namespace

std::string memUsageText(std::string_view message, const runtimeMemory& m) {
  std::string text(message);
  text += " (Alloc = " + bytesText(m.Alloc) + "B TotalAlloc = " + bytesText(m.TotalAlloc) +
          "B Sys = " + bytesText(m.Sys) + "B NumGC = " + std::to_string(m.NumGC) + ")";
  return text;
}

void LogMemUsage(const base::log::Logger* logger, const char* fmt, ...) {
  // Tested before the arguments are formatted, so a disabled debug level costs neither formatting
  // nor an allocator reading.
  if (logger == nullptr || !logger->Enabled(base::log::Level::Debug)) return;
  va_list args;
  va_start(args, fmt);
  std::string message = base::VSprintf(fmt, args);
  va_end(args);
  logger->Debug().Msg(memUsageText(message, readRuntimeMemory()));
}

}  // namespace tarvik
