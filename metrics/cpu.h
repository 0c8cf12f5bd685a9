// The processor load monitor: busy percentages of the logical CPUs from the
// kernel's time counters, their console line, and the gauges they are
// recorded on.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/result.h"

namespace metrics {

// One reading of the processor load.
struct CPUMetric {
  std::vector<double> Pcts;  // busy percent of each logical CPU, in CPU order
  int ActiveJobs = 0;        // jobs of the current batch still running
};

// Busy percentages from /proc/stat. With interval 0 they cover the time
// since the previous call with the same perCPU flag (the first call: since
// the program started); otherwise two samples interval apart, taken now
// (the call sleeps). perCPU false gives one value for the whole machine.
// Every value is within 0..100.
base::Result<std::vector<double>> GetCPULoad(base::Duration interval, bool perCPU);

// The console form of a reading: the value line ("| 13| 51|") and the
// header line ("| c0| c1|"). With color, each value is green, yellow above
// 50 and red above 80.
std::pair<std::string, std::string> FormatCPULoad(const std::vector<double>& pcts, bool color);

// ---------------------------------------------------------------------------
// In-process gauges

// A gauge keeps the last value recorded on it. Integer gauges hold whole
// numbers in Value.
class Gauge {
 public:
  Gauge(std::string meter, std::string name, std::string description, bool integer)
      : meter_(std::move(meter)), name_(std::move(name)),
        description_(std::move(description)), integer_(integer) {}

  void Record(double value);
  // The last recorded value; none before the first Record.
  std::optional<double> Last() const;

  const std::string& Meter() const { return meter_; }
  const std::string& Name() const { return name_; }
  const std::string& Description() const { return description_; }
  bool Integer() const { return integer_; }

 private:
  const std::string meter_;
  const std::string name_;
  const std::string description_;
  const bool integer_;
  mutable std::mutex mu_;
  std::optional<double> last_;
};

// The process-wide gauge registry. Creating a gauge whose name is already
// registered returns the existing one, so instruments can be created again
// without losing their values.
std::shared_ptr<Gauge> NewGauge(std::string_view meter, std::string_view name,
                                std::string_view description, bool integer);
// The registered gauge of that name, or null.
std::shared_ptr<Gauge> FindGauge(std::string_view name);
// Every registered gauge, in name order.
std::vector<std::shared_ptr<Gauge>> Gauges();

// The two instruments of the load monitor, under the meter "tarvik/metric":
// "metric.cpu.avg" (mean busy percent) and "metric.runtime.gc" (collection
// cycles of the memory manager, always 0 here: the program has no garbage
// collector).
class CPUOtel {
 public:
  // Records the mean of the reading's percentages (not a number for an empty
  // reading) and the collection cycle count.
  void RecordCPU(const base::ContextPtr& ctx, const CPUMetric& c) const;

  std::string meter;
  std::shared_ptr<Gauge> cpu;
  std::shared_ptr<Gauge> gcCount;
};

CPUOtel NewMetricsCPU();

// Writes the reading as one level-less record on logger; the first call of
// the process writes the column header record before it.
void PrintCPU(const base::ContextPtr& ctx, const CPUMetric& c, const base::log::Logger& logger,
              bool color);

// Live threads of this process (at least 1).
int ThreadCount();

}  // namespace metrics
