/*
 * Checks CPU load from reading to output: the per-CPU table cells, the measured percentages, the
 * gauges that record them and the log lines that print them. Expected text is exact where the
 * input is fixed, while live measurements are only held to ranges. Some state lasts for the whole
 * process, namely the previous CPU reading, the gauge registry and the printed header, so the
 * order of calls within a test matters.
 */
#include "metrics/cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "log_capture.h"

namespace {

using metrics::CPUMetric;
using metrics::FormatCPULoad;

constexpr const char* kRed = "\033[31m";
constexpr const char* kYellow = "\033[33m";
constexpr const char* kGreen = "\033[32m";
constexpr const char* kReset = "\033[0m";

// Halves round up, where printf's "%.0f" would round to even: 12.5 gives 13 and 80.5 gives 81. The
// colour changes where the printed number does, so 50.4 shows a green 50 and 50.5 a yellow 51.
TEST(FormatCPULoadTest, RoundsAndColoursEachCell) {
  struct Case {
    double pct;
    const char* cell;    // without colour
    const char* colour;  // prefix with colour
  };
  const Case cases[] = {
      {0, "  0", kGreen},      {12.5, " 13", kGreen},  {12.4999, " 12", kGreen},
      {50.4, " 50", kGreen},   {50.5, " 51", kYellow}, {80.4, " 80", kYellow},
      {80.5, " 81", kRed},     {100, "100", kRed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pct);
    auto [plain, plainHeader] = FormatCPULoad({c.pct}, false);
    EXPECT_EQ(plain, std::string("|") + c.cell + "|");
    EXPECT_EQ(plainHeader, "| c0|");
    auto [coloured, header] = FormatCPULoad({c.pct}, true);
    // The reset comes before the closing bar, so the bars themselves stay uncoloured.
    EXPECT_EQ(coloured, std::string("|") + c.colour + c.cell + kReset + "|");
    EXPECT_EQ(header, "| c0|");
  }
}

TEST(FormatCPULoadTest, SeveralCPUsInOrder) {
  auto [values, header] = FormatCPULoad({12.5, 50.4, 50.5, 80.5}, true);
  EXPECT_EQ(values, std::string("|") + kGreen + " 13" + kReset + "|" + kGreen + " 50" + kReset +
                        "|" + kYellow + " 51" + kReset + "|" + kRed + " 81" + kReset + "|");
  EXPECT_EQ(header, "| c0| c1| c2| c3|");
}

TEST(FormatCPULoadTest, TwelveCPUsWithoutColour) {
  std::vector<double> pcts(12, 7.0);
  auto [values, header] = FormatCPULoad(pcts, false);
  EXPECT_EQ(header, "| c0| c1| c2| c3| c4| c5| c6| c7| c8| c9|c10|c11|");
  EXPECT_EQ(values, "|  7|  7|  7|  7|  7|  7|  7|  7|  7|  7|  7|  7|");
  EXPECT_EQ(values.find('\033'), std::string::npos);
  EXPECT_EQ(values.size(), header.size());  // cells line up under their labels
}

// One bar opens the row and each cell brings its own closing bar, so without cells a single bar
// remains.
TEST(FormatCPULoadTest, EmptyReadingGivesBareBars) {
  for (bool colour : {false, true}) {
    auto [values, header] = FormatCPULoad({}, colour);
    EXPECT_EQ(values, "|");
    EXPECT_EQ(header, "|");
  }
}

TEST(GetCPULoadTest, OneValuePerCPUWithinRange) {
  unsigned cpus = std::thread::hardware_concurrency();
  for (int round = 0; round < 2; ++round) {  // first: since start; second: since the first
    auto per = metrics::GetCPULoad(base::Duration::zero(), true);
    ASSERT_TRUE(per.ok()) << per.error().Message();
    // hardware_concurrency may return 0 when the count is unknown. It may also leave out CPUs this
    // process cannot run on, hence "at least" and not "equal".
    if (cpus > 0) {
      EXPECT_GE(per->size(), cpus);  // online CPUs
    }
    for (double p : *per) {
      EXPECT_GE(p, 0);
      EXPECT_LE(p, 100);
    }
  }
  auto total = metrics::GetCPULoad(base::Duration::zero(), false);
  ASSERT_TRUE(total.ok()) << total.error().Message();
  ASSERT_EQ(total->size(), 1u);
  EXPECT_GE((*total)[0], 0);
  EXPECT_LE((*total)[0], 100);
}

// CPU time this thread has used.
std::chrono::nanoseconds threadCPUTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TEST(GetCPULoadTest, SeesBusyTimeSinceThePreviousReading) {
  // Sets the starting point that the reading after the loop is measured from.
  ASSERT_TRUE(metrics::GetCPULoad(base::Duration::zero(), false).ok());
  // Spin until this thread itself has used 200 ms of processor time: the
  // kernel counters then hold at least that much busy time since the
  // reading above, whatever else the machine does.
  auto start = threadCPUTime();
  // volatile obliges the compiler to keep the additions, so the loop does real work.
  volatile uint64_t sink = 0;
  while (threadCPUTime() - start < std::chrono::milliseconds(200)) sink = sink + 1;
  auto total = metrics::GetCPULoad(base::Duration::zero(), false);
  ASSERT_TRUE(total.ok()) << total.error().Message();
  ASSERT_EQ(total->size(), 1u);
  // No higher bound would hold everywhere: on 64 CPUs, one busy thread is only 100 / 64, about 1.6
  // percent of the total.
  EXPECT_GT((*total)[0], 0);
}

TEST(GetCPULoadTest, SampledOverAnInterval) {
  auto per = metrics::GetCPULoad(std::chrono::milliseconds(50), true);
  ASSERT_TRUE(per.ok()) << per.error().Message();
  // The loop below would pass on an empty list, so emptiness is checked first.
  EXPECT_FALSE(per->empty());
  for (double p : *per) {
    EXPECT_GE(p, 0);
    EXPECT_LE(p, 100);
  }
}

TEST(CPUOtelTest, RecordsMeanAndZeroCollections) {
  metrics::CPUOtel o = metrics::NewMetricsCPU();
  ASSERT_TRUE(o.cpu && o.gcCount);
  EXPECT_EQ(o.meter, "tarvik/metric");
  EXPECT_EQ(o.cpu->Name(), "metric.cpu.avg");
  EXPECT_EQ(o.cpu->Description(), "cpu average");
  EXPECT_EQ(o.cpu->Meter(), "tarvik/metric");
  EXPECT_FALSE(o.cpu->Integer());
  EXPECT_EQ(o.gcCount->Name(), "metric.runtime.gc");
  EXPECT_EQ(o.gcCount->Description(), "runtime collection cycles");
  EXPECT_TRUE(o.gcCount->Integer());

  auto ctx = base::Context::Background();
  // The recorded average is (10 + 20 + 60) / 3 = 30; the second member, 2, has no part in it.
  o.RecordCPU(ctx, CPUMetric{{10, 20, 60}, 2});
  ASSERT_TRUE(o.cpu->Last().has_value());
  EXPECT_DOUBLE_EQ(*o.cpu->Last(), 30);
  // Tells a recorded zero from a gauge that was never written.
  ASSERT_TRUE(o.gcCount->Last().has_value());
  EXPECT_EQ(*o.gcCount->Last(), 0);

  // The registry serves the same instruments by name, and a second
  // NewMetricsCPU does not replace them.
  EXPECT_EQ(metrics::FindGauge("metric.cpu.avg"), o.cpu);
  metrics::CPUOtel again = metrics::NewMetricsCPU();
  EXPECT_EQ(again.cpu, o.cpu);
  // The value recorded before the second NewMetricsCPU call is still there.
  EXPECT_DOUBLE_EQ(*metrics::FindGauge("metric.cpu.avg")->Last(), 30);

  // A failed reading arrives empty: the mean is not a number.
  o.RecordCPU(ctx, CPUMetric{});
  // NaN is not equal even to itself, so a plain comparison could not check this.
  EXPECT_TRUE(std::isnan(*o.cpu->Last()));
}

// Encodes the text as a JSON string, as it stands in the logged event. Without this a coloured row
// would not be found, because JSON has to escape the ESC byte.
std::string messageField(std::string_view text) { return "\"message\":" + base::JSONString(text); }

// The header is process-wide state, so this one test owns every PrintCPU call.
TEST(PrintCPUTest, HeaderOnceThenOneLinePerReading) {
  auto capture = std::make_shared<testsupport::LogCapture>();
  base::log::Logger logger(capture);
  auto ctx = base::Context::Background();

  metrics::PrintCPU(ctx, CPUMetric{{12.5, 81}, 3}, logger, false);
  metrics::PrintCPU(ctx, CPUMetric{{}, 0}, logger, false);
  metrics::PrintCPU(ctx, CPUMetric{{50.5}, 1}, logger, true);

  // Three calls give four events: the header and one line for each reading. The header is made
  // from the first reading's two CPUs and is not repeated when later readings have none or one.
  ASSERT_EQ(capture->events().size(), 4u);
  for (auto& [level, event] : capture->events()) {
    EXPECT_EQ(level, base::log::Level::NoLevel) << event;
    EXPECT_EQ(event.find("\"level\""), std::string::npos) << event;
  }
  EXPECT_NE(capture->events()[0].second.find(messageField("| c0| c1| jobs | threads| gcpause | gctotal")),
            std::string::npos)
      << capture->events()[0].second;

  // The test runs on one thread and starts none, so the count the lines
  // carry is the one read here.
  int threads = metrics::ThreadCount();
  ASSERT_GE(threads, 1);
  // Index 0 is the header, so readings start at 1. The numbers are left-aligned in four columns,
  // so 3 jobs print as "3" and three spaces.
  auto expectLine = [&](size_t i, const std::string& values, int jobs) {
    std::string line =
        base::Sprintf("%s %-4d | %-4d   | 0.0000 | 0.0000", values.c_str(), jobs, threads);
    EXPECT_NE(capture->events()[i].second.find(messageField(line)), std::string::npos)
        << capture->events()[i].second << "\nwant " << line;
  };
  expectLine(1, "| 13| 81|", 3);
  expectLine(2, "|", 0);
  expectLine(3, std::string("|") + kYellow + " 51" + kReset + "|", 1);
}

TEST(PrintCPUTest, ThreadCountSeesNewThreads) {
  int before = metrics::ThreadCount();
  EXPECT_GE(before, 1);
  std::mutex mu;
  // Locked before the thread starts, so the thread blocks and cannot end before it is counted.
  mu.lock();
  std::thread t([&] { std::lock_guard l(mu); });
  // EXPECT, not ASSERT: leaving the test here would destroy a thread that was not joined, which
  // terminates the process. The unlock must also come before join, or the two threads would wait
  // for each other forever.
  EXPECT_EQ(metrics::ThreadCount(), before + 1);
  mu.unlock();
  t.join();
}

}  // namespace
