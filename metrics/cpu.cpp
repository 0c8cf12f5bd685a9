#include "metrics/cpu.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace metrics {

namespace {

// Cumulative clock ticks of one CPU (or of all of them).
struct cpuTimes {
  uint64_t total = 0;
  uint64_t busy = 0;
};

struct cpuSample {
  cpuTimes all;
  std::vector<cpuTimes> perCPU;
};

// Parses the "cpu" lines of /proc/stat: user nice system idle iowait irq
// softirq steal guest guest_nice. guest and guest_nice are already counted
// in user and nice, so the total stops at steal; idle and iowait are the
// non-busy time.
base::Result<cpuSample> parseProcStat(std::istream& in) {
  cpuSample s;
  bool sawAll = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("cpu", 0) != 0) continue;
    std::istringstream fields(line);
    std::string label;
    fields >> label;
    uint64_t v[8] = {};
    int n = 0;
    while (n < 8 && fields >> v[n]) ++n;
    if (n < 4) return base::Errorf("malformed /proc/stat line %s", label.c_str());
    cpuTimes t;
    for (int i = 0; i < n; ++i) t.total += v[i];
    t.busy = t.total - v[3] - v[4];
    if (label == "cpu") {
      s.all = t;
      sawAll = true;
    } else {
      s.perCPU.push_back(t);
    }
  }
  if (!sawAll) return base::NewError("no cpu line in /proc/stat");
  return s;
}

base::Result<cpuSample> readProcStat() {
  std::ifstream in("/proc/stat");
  if (!in) return base::Errorf("can't open /proc/stat (%s)", base::FromErrno(errno).Message().c_str());
  return parseProcStat(in);
}

double busyPercent(const cpuTimes& before, const cpuTimes& after) {
  if (after.busy <= before.busy) return 0;
  if (after.total <= before.total) return 100;
  double pct = static_cast<double>(after.busy - before.busy) /
               static_cast<double>(after.total - before.total) * 100;
  return std::clamp(pct, 0.0, 100.0);
}

base::Result<std::vector<double>> percentages(const cpuSample& before, const cpuSample& after,
                                              bool perCPU) {
  if (!perCPU) return std::vector<double>{busyPercent(before.all, after.all)};
  // CPUs going offline or online between two samples change the list.
  if (before.perCPU.size() != after.perCPU.size())
    return base::Errorf("received two CPU counts: %zu != %zu", before.perCPU.size(),
                        after.perCPU.size());
  std::vector<double> pcts;
  pcts.reserve(after.perCPU.size());
  for (size_t i = 0; i < after.perCPU.size(); ++i)
    pcts.push_back(busyPercent(before.perCPU[i], after.perCPU[i]));
  return pcts;
}

// The previous sample of each kind (whole machine, per CPU), so that a
// reading with interval 0 covers the time since the previous one.
struct loadState {
  std::mutex mu;
  cpuSample lastAll;
  cpuSample lastPerCPU;
  bool haveAll = false;
  bool havePerCPU = false;

  loadState() {
    if (auto s = readProcStat(); s.ok()) {
      lastAll = lastPerCPU = *s;
      haveAll = havePerCPU = true;
    }
  }
};

loadState& state() {
  static loadState s;
  return s;
}

// The first reading measures from here: the program's start.
[[maybe_unused]] const bool baselineTaken = (state(), true);

}  // namespace

base::Result<std::vector<double>> GetCPULoad(base::Duration interval, bool perCPU) {
  if (interval > base::Duration::zero()) {
    auto before = readProcStat();
    if (!before.ok()) return before.error();
    std::this_thread::sleep_for(interval);
    auto after = readProcStat();
    if (!after.ok()) return after.error();
    return percentages(*before, *after, perCPU);
  }

  auto now = readProcStat();
  if (!now.ok()) return now.error();
  loadState& st = state();
  std::lock_guard lock(st.mu);
  cpuSample& last = perCPU ? st.lastPerCPU : st.lastAll;
  bool& have = perCPU ? st.havePerCPU : st.haveAll;
  cpuSample previous = have ? last : cpuSample{};
  bool hadPrevious = have;
  last = *now;
  have = true;
  if (!hadPrevious) {
    // No baseline (the start-up read failed): the whole uptime it is.
    previous.perCPU.resize(now->perCPU.size());
  }
  return percentages(previous, *now, perCPU);
}

std::pair<std::string, std::string> FormatCPULoad(const std::vector<double>& pcts, bool color) {
  std::string values = "|";
  std::string header = "|";
  for (size_t i = 0; i < pcts.size(); ++i) {
    header += base::Sprintf("%3s|", ("c" + std::to_string(i)).c_str());
    double p = pcts[i];
    // std::round rounds halves away from zero; a value that is not a number
    // shows as 0 rather than an arbitrary integer.
    long long rounded = std::isfinite(p) ? std::llround(p) : 0;
    const char* prefix = "";
    const char* suffix = "";
    if (color) {
      prefix = rounded > 80 ? "\033[31m" : rounded > 50 ? "\033[33m" : "\033[32m";
      suffix = "\033[0m";
    }
    values += base::Sprintf("%s%3lld%s|", prefix, rounded, suffix);
  }
  return {values, header};
}

// ---------------------------------------------------------------------------
// Gauges

void Gauge::Record(double value) {
  std::lock_guard lock(mu_);
  last_ = value;
}

std::optional<double> Gauge::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

namespace {

struct gaugeRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Gauge>, std::less<>> gauges;
};

gaugeRegistry& registry() {
  static gaugeRegistry r;
  return r;
}

}  // namespace

std::shared_ptr<Gauge> NewGauge(std::string_view meter, std::string_view name,
                                std::string_view description, bool integer) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.gauges.find(name); it != r.gauges.end()) return it->second;
  auto g = std::make_shared<Gauge>(std::string(meter), std::string(name),
                                   std::string(description), integer);
  r.gauges.emplace(std::string(name), g);
  return g;
}

std::shared_ptr<Gauge> FindGauge(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.gauges.find(name);
  return it == r.gauges.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Gauge>> Gauges() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<std::shared_ptr<Gauge>> out;
  out.reserve(r.gauges.size());
  for (auto& [name, g] : r.gauges) out.push_back(g);
  return out;
}

// ---------------------------------------------------------------------------
// Monitor

namespace {

constexpr const char* kMeterName = "tarvik/metric";

// Completed collection cycles of the memory manager: C++ has no collector.
constexpr int64_t kGCCycles = 0;
// CPU seconds of collection pauses and of collection in total: likewise.
constexpr double kGCPauseSeconds = 0;
constexpr double kGCTotalSeconds = 0;

}  // namespace

CPUOtel NewMetricsCPU() {
  CPUOtel o;
  o.meter = kMeterName;
  o.cpu = NewGauge(kMeterName, "metric.cpu.avg", "cpu average", false);
  o.gcCount = NewGauge(kMeterName, "metric.runtime.gc", "runtime collection cycles", true);
  return o;
}

void CPUOtel::RecordCPU(const base::ContextPtr& /*ctx*/, const CPUMetric& c) const {
  double sum = 0;
  for (double p : c.Pcts) sum += p;
  // An empty reading (a failed one) gives 0/0: not a number.
  double mean = sum / static_cast<double>(c.Pcts.size());
  if (cpu) cpu->Record(mean);
  if (gcCount) gcCount->Record(static_cast<double>(kGCCycles));
}

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      int n = std::atoi(line.c_str() + 8);
      return std::max(n, 1);
    }
  }
  return 1;
}

void PrintCPU(const base::ContextPtr& /*ctx*/, const CPUMetric& c, const base::log::Logger& logger,
              bool color) {
  auto [values, header] = FormatCPULoad(c.Pcts, color);
  static std::once_flag headerOnce;
  std::call_once(headerOnce, [&, &header = header] {
    logger.Log().Msgf("%s jobs | threads| gcpause | gctotal", header.c_str());
  });
  logger.Log().Msgf("%s %-4d | %-4d   | %-.4f | %-.4f", values.c_str(), c.ActiveJobs, ThreadCount(),
                    kGCPauseSeconds, kGCTotalSeconds);
}

}  // namespace metrics
