/*
 * Checks the memory figures of the process and the host, from raw reading to text, JSON and log
 * record. Functions of plain input are run over tables with exact answers. Live readings differ
 * from run to run, so they are held to relations between them, and the JSON is compared with the
 * snapshot it was made from. A snapshot has to be loaded before its fields mean anything. The log
 * tests hand their own capturing logger to the function and leave the global one alone.
 */
#include "tarvik/host/memstats.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "log_capture.h"

namespace {

using tarvik::runtimeMemory;

TEST(MemUsageTextTest, ByteCountsWithDecimalPrefixes) {
  struct Case {
    runtimeMemory m;
    const char* want;
  };
  // Below 1000 the count is printed whole; from 1000 on it is divided by powers of 1000 and
  // rounded to one decimal. So 999 stays "999B", 1000 becomes "1.0kB" and 1999 rounds up to
  // "2.0kB".
  const Case cases[] = {
      {{1234567, 1234567, 12500000, 0}, "get (Alloc = 1.2mB TotalAlloc = 1.2mB Sys = 12.5mB NumGC = 0)"},
      {{999, 1000, 1999, 0}, "get (Alloc = 999B TotalAlloc = 1.0kB Sys = 2.0kB NumGC = 0)"},
      {{0, 0, 3000000000, 7}, "get (Alloc = 0B TotalAlloc = 0B Sys = 3.0gB NumGC = 7)"},
  };
  for (const auto& c : cases) EXPECT_EQ(tarvik::memUsageText("get", c.m), c.want);
}

TEST(UsedPercentTest, FromMeminfo) {
  struct Case {
    const char* name;
    const char* text;
    double want;  // < 0: an error
  };
  // Used is total minus available, over total: (1000 - 250) / 1000 gives 75, and MemFree is
  // ignored when MemAvailable exists. Without it, free, buffers and cached are added up: 100 + 50
  // + 250 = 400 of 1000 leaves 60 used. A total of zero must be an error, as it would be the
  // divisor.
  const Case cases[] = {
      {"available", "MemTotal:  1000 kB\nMemFree:  100 kB\nMemAvailable:  250 kB\n", 75},
      {"order free", "MemAvailable: 500 kB\nHugePages_Total: 0\nMemTotal: 2000 kB\n", 75},
      {"old kernel", "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n", 60},
      {"all free", "MemTotal: 1000 kB\nMemAvailable: 1000 kB\n", 0},
      {"no total", "MemFree: 100 kB\nMemAvailable: 250 kB\n", -1},
      {"zero total", "MemTotal: 0 kB\nMemAvailable: 0 kB\n", -1},
      {"no available figure", "MemTotal: 1000 kB\n", -1},
      {"empty", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pct = tarvik::usedPercentFromMeminfo(c.text);
    if (c.want < 0) {
      EXPECT_FALSE(pct.ok());
    } else {
      // Stops here on an error, because the next line reads the value.
      ASSERT_TRUE(pct.ok()) << pct.error().Message();
      EXPECT_DOUBLE_EQ(*pct, c.want);
    }
  }
}

TEST(RuntimeMemoryTest, FollowsAllocations) {
  runtimeMemory before = tarvik::readRuntimeMemory();
  // 16 MiB, or 16,777,216 bytes, large enough to stand out from small allocations made in between.
  constexpr size_t kSize = 16 << 20;
  auto block = std::make_unique<char[]>(kSize);
  // Writing every byte makes the block memory that is really in use, not just reserved.
  std::memset(block.get(), 1, kSize);
  runtimeMemory during = tarvik::readRuntimeMemory();
  EXPECT_GE(during.Alloc, before.Alloc + static_cast<int64_t>(kSize));
  EXPECT_GE(during.Sys, during.Alloc);
  EXPECT_EQ(during.NumGC, 0u);
  block.reset();
  runtimeMemory after = tarvik::readRuntimeMemory();
  EXPECT_LT(after.Alloc, during.Alloc);
  // The total never goes down and never falls below the current figure.
  EXPECT_GE(after.TotalAlloc, during.TotalAlloc);
  EXPECT_GE(during.TotalAlloc, during.Alloc);
}

TEST(MemStatsTest, LoadStatsAndJSON) {
  tarvik::memStats s;
  // Taken before loading, so the snapshot's time must lie between this moment and the check below.
  auto start = base::WallClock::now();
  s.LoadStats();
  EXPECT_GT(s.MemUsedPercent, 0);
  EXPECT_LE(s.MemUsedPercent, 100);
  EXPECT_GT(s.RuntimeMemory, 0);
  EXPECT_GE(s.RuntimeMemorySys, s.RuntimeMemory);
  EXPECT_GE(s.Tasks, 1);
  EXPECT_GE(s.Time, start);
  EXPECT_LE(s.Time, base::WallClock::now());

  std::string text = s.JSON();
  // The output is indented JSON with the percentage first, and it ends without a newline.
  EXPECT_EQ(text.rfind("{\n  \"mempercent\": ", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  auto v = boost::json::parse(text).as_object();
  // The parsed object keeps its keys in the order of the text, so this comparison covers their
  // order as well as their names.
  std::vector<std::string> keys;
  for (auto& kv : v) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"mempercent", "rtmem", "rtmemsys", "tasks", "Time"}));
  EXPECT_DOUBLE_EQ(v["mempercent"].to_number<double>(), s.MemUsedPercent);
  EXPECT_EQ(v["rtmem"].to_number<int64_t>(), s.RuntimeMemory);
  EXPECT_EQ(v["rtmemsys"].to_number<int64_t>(), s.RuntimeMemorySys);
  EXPECT_EQ(v["tasks"].to_number<int64_t>(), s.Tasks);
  EXPECT_EQ(v["Time"].as_string(), base::FormatRFC3339Nano(s.Time));
}

TEST(MemStatsTest, GlobalRecordIsShared) {
  // Two calls must give the same address, so figures loaded through one reference are visible
  // through the next.
  EXPECT_EQ(&tarvik::GlobalMemStats(), &tarvik::GlobalMemStats());
  tarvik::GlobalMemStats().LoadStats();
  EXPECT_GE(tarvik::GlobalMemStats().Tasks, 1);
}

TEST(LogMemUsageTest, WritesDebugRecordWithFormattedMessage) {
  auto capture = std::make_shared<testsupport::LogCapture>();
  base::log::Logger logger = base::log::Logger(capture).AtLevel(base::log::Level::Debug);
  tarvik::LogMemUsage(&logger, "request %d to %s", 3, "host");
  ASSERT_EQ(capture->events().size(), 1u);
  auto [level, event] = capture->events()[0];
  EXPECT_EQ(level, base::log::Level::Debug);
  // The parsed document is a temporary that ends with this statement. The string is copied out of
  // it so that the view below has something to refer to.
  auto message = boost::json::parse(event).as_object()["message"].as_string();
  std::string_view text(message.data(), message.size());
  EXPECT_EQ(text.rfind("request 3 to host (Alloc = ", 0), 0u) << text;
  // The figures vary, so only the text around them is checked. Each must end in "B", whatever its
  // prefix.
  EXPECT_NE(text.find("B TotalAlloc = "), std::string_view::npos) << text;
  EXPECT_NE(text.find("B Sys = "), std::string_view::npos) << text;
  EXPECT_TRUE(text.ends_with("B NumGC = 0)")) << text;
}

TEST(LogMemUsageTest, NothingWithoutADebugLogger) {
  auto capture = std::make_shared<testsupport::LogCapture>();
  base::log::Logger info = base::log::Logger(capture).AtLevel(base::log::Level::Info);
  base::log::Logger disabled = base::log::Logger(capture).AtLevel(base::log::Level::Disabled);
  base::log::Logger nop = base::log::Logger::Nop();
  // Debug output is off for the first two loggers, by level. The last two have no link to the
  // capture, so for them the point is that the call returns, a null pointer included.
  tarvik::LogMemUsage(&info, "x");
  tarvik::LogMemUsage(&disabled, "x");
  tarvik::LogMemUsage(&nop, "x");
  tarvik::LogMemUsage(nullptr, "x");
  EXPECT_TRUE(capture->events().empty());
}

}  // namespace
