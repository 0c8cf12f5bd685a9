// The Prometheus text exposition format (version 0.0.4) and the process's
// own figures under the names Prometheus's process collector gives them.
// The writer only formats: the caller names every family once, with its
// HELP and TYPE lines before its samples, and chooses label values from
// fixed sets.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace metrics {

inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

class Exposition {
 public:
  // "# HELP name help" and "# TYPE name type" (counter, gauge, histogram).
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // One sample: name{labels} value. labels is the inside of the braces
  // (`protocol="h2",direction="rx"`), empty for none; label values are
  // the caller's own words, written as they are.
  void Sample(std::string_view name, std::string_view labels, double value);
  void Sample(std::string_view name, std::string_view labels, uint64_t value);
  void Sample(std::string_view name, std::string_view labels, int64_t value);
  // A histogram's samples: cumulative name_bucket{...,le="bound"} for each
  // upper bound and +Inf, then name_sum and name_count. counts holds the
  // observations of each bucket alone (bounds.size() + 1 of them, the last
  // one above every bound).
  void Histogram(std::string_view name, std::string_view labels, std::span<const double> bounds,
                 std::span<const uint64_t> counts, double sum);

  const std::string& Text() const { return text_; }
  std::string Take() { return std::move(text_); }

 private:
  void head(std::string_view name, std::string_view labels);
  std::string text_;
};

// A number as Prometheus reads it: shortest round-trip form, +Inf, -Inf,
// NaN.
std::string PromNumber(double v);

// The figures of the process collector; a field that cannot be read is
// negative and left out.
struct ProcessFacts {
  double cpuSeconds = -1;       // process_cpu_seconds_total: user + system
  int64_t residentBytes = -1;   // process_resident_memory_bytes
  int64_t virtualBytes = -1;    // process_virtual_memory_bytes
  double startTimeSeconds = -1; // process_start_time_seconds: since the Unix epoch
  int64_t openFds = -1;         // process_open_fds
  int64_t maxFds = -1;          // process_max_fds: the soft limit
};

// This process's figures from /proc (a few small reads).
ProcessFacts ReadProcessFacts();
// The fields of a /proc/PID/stat text that the collector uses, with the
// clock tick rate, the page size and the boot time (seconds since the
// epoch, from /proc/stat's btime); false when the text is not one.
bool ParseProcStat(std::string_view stat, long ticksPerSecond, long pageSize, double bootTime, ProcessFacts& out);
void WriteProcessFacts(Exposition& e, const ProcessFacts& f);

}  // namespace metrics
