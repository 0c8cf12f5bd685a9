/*
 * Writes metric samples as Prometheus text into one growing string, and gathers this process's own
 * figures to put there. ReadProcessFacts fetches the /proc texts and limits, ParseProcStat turns
 * the stat text into numbers, and WriteProcessFacts hands each figure to an Exposition as a family
 * and one sample. A negative figure means unknown and links the two halves: the reading side
 * leaves it in place, the writing side skips it. Exposition takes no lock, so an instance shared
 * between threads needs one outside.
 */
#include "metrics/exposition.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <vector>

namespace metrics {

std::string PromNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  // Whole numbers as integers (bytes, counts); the rest in the shortest
  // form that reads back the same, in fixed notation from 1e-6 to 1e21.
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    // The bound is 2^53: below it a whole double converts to int64_t exactly, so 1048576.0 prints
    // as 1048576.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    return std::string(buf, end);
  }
  // 0.25 prints as 0.25 and 1e-6 as 0.000001, while 1e-7 is outside the range and keeps its
  // exponent. The limits also keep fixed notation short enough for buf.
  bool fixed = std::fabs(v) >= 1e-6 && std::fabs(v) < 1e21;
  auto [end, ec] = fixed ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                         : std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : "NaN";
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
  text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Exposition::head(std::string_view name, std::string_view labels) {
  text_.append(name);
  if (!labels.empty()) text_.append("{").append(labels).append("}");
  text_.push_back(' ');
}

void Exposition::Sample(std::string_view name, std::string_view labels, double value) {
  head(name, labels);
  text_.append(PromNumber(value)).push_back('\n');
}

// Integers bypass PromNumber: through a double, counts above 2^53 could lose their last digits.
void Exposition::Sample(std::string_view name, std::string_view labels, uint64_t value) {
  head(name, labels);
  text_.append(std::to_string(value)).push_back('\n');
}

void Exposition::Sample(std::string_view name, std::string_view labels, int64_t value) {
  head(name, labels);
  text_.append(std::to_string(value)).push_back('\n');
}

void Exposition::Histogram(std::string_view name, std::string_view labels, std::span<const double> bounds,
                           std::span<const uint64_t> counts, double sum) {
  std::string bucket = std::string(name) + "_bucket";
  std::string prefix = labels.empty() ? std::string() : std::string(labels) + ",";
  uint64_t cumulative = 0;
  // One pass more than there are bounds, for +Inf. Bounds {1, 5} with counts {2, 3, 1} give
  // buckets 2, 5 and 6, and 6 again as _count; a count absent from the span adds nothing.
  for (size_t i = 0; i <= bounds.size(); ++i) {
    if (i < counts.size()) cumulative += counts[i];
    std::string le = i < bounds.size() ? PromNumber(bounds[i]) : "+Inf";
    Sample(bucket, prefix + "le=\"" + le + "\"", cumulative);
  }
  Sample(std::string(name) + "_sum", labels, sum);
  Sample(std::string(name) + "_count", labels, cumulative);
}

bool ParseProcStat(std::string_view stat, long ticksPerSecond, long pageSize, double bootTime, ProcessFacts& out) {
  // The command name is in parentheses and may hold anything, parentheses
  // too: the fields start after the last one.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos || ticksPerSecond <= 0) return false;
  std::vector<std::string_view> fields;  // from field 3 (the state) on
  size_t i = close + 1;
  // Field N of the file lands at index N - 3, so 22 entries reach as far as field 24.
  while (i < stat.size() && fields.size() < 22) {
    while (i < stat.size() && (stat[i] == ' ' || stat[i] == '\n')) ++i;
    size_t start = i;
    while (i < stat.size() && stat[i] != ' ' && stat[i] != '\n') ++i;
    if (i > start) fields.push_back(stat.substr(start, i - start));
  }
  if (fields.size() < 22) return false;
  // The whole token must be a number that fits: trailing characters or overflow reject the text,
  // before anything is written to out.
  auto number = [](std::string_view s, long long& v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
  };
  long long utime, stime, start, vsize, rss;
  // Fields 14, 15 (utime, stime), 22 (starttime), 23 (vsize), 24 (rss).
  if (!number(fields[11], utime) || !number(fields[12], stime) || !number(fields[19], start) ||
      !number(fields[20], vsize) || !number(fields[21], rss)) {
    return false;
  }
  double ticks = static_cast<double>(ticksPerSecond);
  // CPU times are in clock ticks: 250 + 50 ticks at 100 per second are 3 seconds.
  out.cpuSeconds = static_cast<double>(utime + stime) / ticks;
  out.virtualBytes = vsize;
  out.residentBytes = rss * pageSize;
  // The start is counted in ticks since boot; with no boot time known, the field keeps the value
  // it came with.
  if (bootTime >= 0) out.startTimeSeconds = bootTime + static_cast<double>(start) / ticks;
  return true;
}

namespace {

std::string readSmall(const char* path) {
  std::ifstream in(path);
  std::string text;
  char buf[4096];
  // /proc files here are a line or a few kilobytes; more is not read.
  while (in && text.size() < (64 << 10)) {
    // The last read comes up short and fails the stream, but gcount still tells how many bytes to
    // keep. A file that cannot be opened gives an empty text.
    in.read(buf, sizeof buf);
    text.append(buf, static_cast<size_t>(in.gcount()));
  }
  return text;
}

double bootTime() {
  std::string stat = readSmall("/proc/stat");
  // The newline ties the match to the start of a line, and the 7 below is the length of this
  // pattern.
  size_t at = stat.find("\nbtime ");
  if (at == std::string::npos) return -1;
  long long v = 0;
  const char* p = stat.data() + at + 7;
  auto [end, ec] = std::from_chars(p, stat.data() + stat.size(), v);
  return ec == std::errc() ? static_cast<double>(v) : -1;
}

int64_t countOpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int64_t n = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  // Less the one this count held open.
  return n > 0 ? n - 1 : 0;
}

}  // namespace

ProcessFacts ReadProcessFacts() {
  ProcessFacts f;
  // The boot time does not change: it is read once.
  static const double boot = bootTime();
  // The result can be ignored: on failure f keeps its -1 defaults, and those figures are left out.
  ParseProcStat(readSmall("/proc/self/stat"), sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE), boot, f);
  f.openFds = countOpenFds();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // An unlimited soft limit has no number to report, so it is treated like an unknown one.
    f.maxFds = limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<int64_t>(limit.rlim_cur);
  }
  return f;
}

namespace {

// One family of a single sample, left out when the figure is unknown
// (negative).
template <class T>
void processFamily(Exposition& e, const char* name, const char* type, const char* help, T value) {
  if (value < 0) return;
  e.Family(name, type, help);
  e.Sample(name, "", value);
}

}  // namespace

void WriteProcessFacts(Exposition& e, const ProcessFacts& f) {
  processFamily(e, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
                f.cpuSeconds);
  processFamily(e, "process_open_fds", "gauge", "Number of open file descriptors.", f.openFds);
  processFamily(e, "process_max_fds", "gauge", "Maximum number of open file descriptors.", f.maxFds);
  processFamily(e, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", f.virtualBytes);
  processFamily(e, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", f.residentBytes);
  processFamily(e, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
                f.startTimeSeconds);
}

}  // namespace metrics
