// Durations and times in the text forms the program prints and reads:
// Go-style duration texts (1m30s, 250ms, 1.5µs, 0s) and RFC 3339 times.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

// An instant with a wall-clock reading (for display) and a monotonic
// reading (for measuring); the zero value is "no time".
struct Time {
  WallClock::time_point wall{};
  Clock::time_point mono{};

  static Time Now() { return {WallClock::now(), Clock::now()}; }
  bool IsZero() const { return wall == WallClock::time_point{} && mono == Clock::time_point{}; }
  // Monotonic difference when both have one, wall-clock difference otherwise.
  Duration Sub(const Time& earlier) const;
  Duration Since() const { return Now().Sub(*this); }
  Time Add(Duration d) const;
  bool operator==(const Time&) const = default;
};

// The duration in seconds: whole seconds plus the remaining nanoseconds
// divided by 1e9, in double precision (the exact value every rate uses).
inline double Seconds(Duration d) {
  int64_t ns = d.count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// "1h2m3.5s", "250ms", "1.5µs", "0s", "-2s"; the shortest exact form.
std::string FormatDuration(Duration d);

// Parses a signed sequence of decimal numbers with optional fractions and a
// unit each ("300ms", "-1.5h", "2h45m"); units ns, us, µs, μs, ms, s, m, h.
// "0" alone is accepted. Errors read like
//   time: invalid duration "x"
//   time: missing unit in duration "1"
//   time: unknown unit "x" in duration "1x"
Result<Duration> ParseDuration(std::string_view text);

// RFC 3339 with up to nine fractional digits, trailing zeros removed
// ("2006-01-02T15:04:05.999999999+01:00", "Z" for UTC). The time is shown in
// the local time zone unless utc is set.
std::string FormatRFC3339Nano(WallClock::time_point t, bool utc = false);
// RFC 3339 without fractional seconds.
std::string FormatRFC3339(WallClock::time_point t, bool utc = false);

}  // namespace base
