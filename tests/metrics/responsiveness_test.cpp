/*
 * Checks how probe latencies and byte counts become a responsiveness figure in round trips per
 * minute, its confidence and its report text. The first tests take the trimmed mean, the stability
 * rule and the grades alone. The later ones feed a tracker one interval at a time through
 * EndInterval, then ask Result for the aggregate. A latency turns into RPM as 60000 divided by its
 * milliseconds, and the final figure is the mean of the foreign and loaded RPM. Expected values
 * are worked out by hand from fixed inputs, so no network or clock timing affects them.
 */
#include "metrics/responsiveness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/json.h"
#include "metrics/metric.h"
#include "metrics/metrics.h"
#include "metrics/report.h"

namespace metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The number of values dropped is rounded down: 5 % of 20 is one, so 1 to 19 remain with mean 10,
// while 5 % of 10 is half a value and the outlier stays, giving (9 + 1000) / 10 = 100.9. An empty
// input gives 0 rather than a division by zero.
TEST(Responsiveness, TrimmedMeanDropsTheLargestShare) {
  std::vector<double> ramp;
  for (int i = 1; i <= 20; i++) ramp.push_back(i);
  std::vector<double> fortyWithTwoOutliers(38, 1.0);
  fortyWithTwoOutliers.insert(fortyWithTwoOutliers.end(), {100, 100});
  std::vector<double> tenWithOutlier(9, 1.0);
  tenWithOutlier.push_back(1000);
  struct Case {
    const char* name;
    std::vector<double> values;
    double want;
  } cases[] = {
      {"none", {}, 0},
      {"unsorted, nothing dropped below 20 values", {5, 1, 3}, 3},
      {"20 values: the largest dropped", ramp, 10},
      {"40 values: the two largest dropped", fortyWithTwoOutliers, 1},
      {"10 values: 5 % of them is none", tenWithOutlier, 100.9},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(TrimmedMean(c.values, 0.95), c.want) << c.name;
}

// The deviation divides by the number of values, not one less: 90, 100, 110, 100 has squared
// distances summing to 200, and the root of 200 / 4 is 7.07. The limit scales with the last value,
// so 102 allows 5.1. An all-zero series has deviation 0 and limit 0, which is not strictly under,
// so a stalled transfer is never stable.
TEST(Responsiveness, StabilityIsTheDeviationOfTheLastMADValuesUnderSDTOfTheLast) {
  struct Case {
    std::vector<double> series;
    bool want;
  } cases[] = {
      {{100, 100, 100}, false},                // fewer than MAD values
      {{100, 100, 100, 100}, true},
      {{90, 100, 110, 100}, false},            // sd 7.07 over 5
      {{98, 102, 98, 102}, true},              // sd 2 under 5.1
      {{1, 2, 1000, 98, 102, 98, 102}, true},  // only the last four count
      {{8, 4, 2, 1}, false},
      {{0, 0, 0, 0}, false},                   // strictly under
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsStable(c.series, 4, 0.05), c.want) << ::testing::PrintToString(c.series);
  }
}

// A bound belongs to the grade above it at 300 and 1000, but 6000 itself is still Good and only
// more than that is Excellent.
TEST(Responsiveness, Grades) {
  struct Case {
    double rpm;
    const char* want;
  } cases[] = {{0, "Poor"},     {299.9, "Poor"}, {300, "Fair"},       {999, "Fair"},
               {1000, "Good"},  {6000, "Good"},  {6000.1, "Excellent"}};
  for (const auto& c : cases) EXPECT_EQ(RPMGrade(c.rpm), c.want) << c.rpm;
}

// A part given as {} is a zero duration and counts as not measured, so it is left out of the mean
// instead of pulling it down.
RPMProbe foreign(base::Duration tcp, base::Duration tls, base::Duration quic, base::Duration http) {
  return {.kind = ProbeKind::Foreign, .tcp = tcp, .tls = tls, .quic = quic, .http = http};
}
RPMProbe self(base::Duration http) { return {.kind = ProbeKind::Self, .http = http}; }

// Each part of a new connection weighs the same, whichever were measured.
TEST(Responsiveness, ForeignPartsWeighTheSame) {
  struct Case {
    const char* name;
    RPMProbe probe;
  } cases[] = {
      {"TLS: tcp, tls and http", foreign(10ms, 20ms, {}, 30ms)},
      {"clear text: tcp and http", foreign(10ms, {}, {}, 30ms)},
      {"QUIC: the handshake and http", foreign({}, {}, 10ms, 30ms)},
  };
  for (const auto& c : cases) {
    RPMTracker t({}, true, false);
    // Four equal intervals fill the averaging window, so the result equals that of any one
    // interval. The arguments are bytes down, bytes up, connections and upload connections, then
    // the probes.
    for (int i = 0; i < 4; i++) t.EndInterval(125000, 0, 1, 0, {c.probe, self(60ms)});
    auto r = t.Result("download", {}, 4s);
    // TLS gives (10 + 20 + 30) / 3 and the other two (10 + 30) / 2, all 20 ms, and 60000 / 20 is
    // 3000. The self probes at 60 ms give 1000, and the mean of both is 2000.
    EXPECT_DOUBLE_EQ(r.foreignRPM, 3000) << c.name;  // a 20 ms mean
    EXPECT_DOUBLE_EQ(r.loadedRPM, 1000) << c.name;
    EXPECT_DOUBLE_EQ(r.rpm, 2000) << c.name;
    EXPECT_EQ(r.http, 30ms) << c.name;
    EXPECT_EQ(r.httpLoaded, 60ms) << c.name;
  }
}

// A test of n intervals: bytes(i) down, one foreign and one self probe per
// interval, selfMs(i) for the self probe.
struct Series {
  int n;
  std::function<int64_t(int)> bytes;
  std::function<double(int)> selfMs;
};

// Stops early once the tracker reports Done, so n is an upper limit and Intervals() tells how many
// were really run. The tracker is returned rather than its result, because callers check both.
RPMTracker run(const Series& s) {
  RPMTracker t({}, true, false);
  for (int i = 0; i < s.n && !t.Done(); i++) {
    auto ms = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double, std::milli>(s.selfMs(i)));
    t.EndInterval(s.bytes(i), 0, i + 1, 0, {foreign(10ms, 10ms, {}, 10ms), self(ms)});
  }
  return t;
}

TEST(Responsiveness, SaturationAndConfidence) {
  auto steady = [](int) -> int64_t { return 125000; };  // 1 Mbit/s
  auto doubling = [](int i) -> int64_t { return int64_t{125000} << i; };
  auto flat = [](int) { return 20.0; };
  // Each latency is a quarter of the one before: 5120, 1280, 320, 80, 20 and so on. The spread of
  // any four stays far above 5 % of the last, so responsiveness cannot settle.
  auto shrinking = [](int i) { return 5120.0 / (1 << (2 * i)); };
  struct Case {
    const char* name;
    Series series;
    // Also used as the test's length in seconds, one per interval. It is below the series' n only
    // where the tracker ends by itself, as in the steady case with 7 of 20.
    int intervals;  // run before the test ended
    Confidence goodput, rpm;
    // The window the result is computed over, as zero-based interval numbers with both ends
    // included: the last four intervals, or all of them when fewer were run.
    int stableFirst, stableLast;
    double want;  // 0: not checked
  } cases[] = {
      // Goodput is stable at interval 3, responsiveness at 6 (its fourth value).
      {"steady: both stable", {20, steady, flat}, 7, Confidence::High, Confidence::High, 3, 6, 4500},
      {"cut before MAD intervals", {3, steady, flat}, 3, Confidence::Low, Confidence::Low, 0, 2, 4500},
      {"goodput never stable", {6, doubling, flat}, 6, Confidence::Medium, Confidence::Low, 2, 5, 4500},
      {"responsiveness never stable", {8, steady, shrinking}, 8, Confidence::High, Confidence::Medium, 4, 7, 0},
  };
  for (const auto& c : cases) {
    auto t = run(c.series);
    auto r = t.Result("download", {}, base::Duration(c.intervals * 1s));
    EXPECT_EQ(t.Intervals(), c.intervals) << c.name;
    EXPECT_EQ(r.goodputConfidence, c.goodput) << c.name;
    EXPECT_EQ(r.confidence, c.rpm) << c.name;
    EXPECT_EQ(r.stableFirst, c.stableFirst) << c.name;
    EXPECT_EQ(r.stableLast, c.stableLast) << c.name;
    if (c.want > 0) {
      EXPECT_DOUBLE_EQ(r.rpm, c.want) << c.name;
    }
  }
  // The window of the last case: self probes of 20, 5, 1.25 and 0.3125 ms.
  auto r = run({8, steady, shrinking}).Result("download", {}, 8s);
  // The mean of the window is 26.5625 / 4 = 6.640625 ms. The earlier, much slower probes must not
  // enter it.
  EXPECT_EQ(r.httpLoaded, 6640625ns);
  EXPECT_NEAR(r.rpm, (6000 + 60000 / 6.640625) / 2, 1e-6);
}

// Both directions together: goodput is stable when both are.
TEST(Responsiveness, BothDirectionsMustBeStable) {
  RPMTracker t({}, true, true);
  // Upload doubles up to 32000 bytes, so its last four values deviate by about 10700 against a
  // limit of 1600. The steady download does not make up for that.
  for (int i = 0; i < 6; i++) t.EndInterval(125000, int64_t{1000} << i, 1, 1, {});
  EXPECT_FALSE(t.GoodputStable());
  RPMTracker u({}, true, true);
  for (int i = 0; i < 4; i++) u.EndInterval(125000, 250000, 1, 1, {});
  EXPECT_TRUE(u.GoodputStable());
  // The directions are summed and turned into bits: (125000 + 250000) * 8 over one second.
  EXPECT_DOUBLE_EQ(u.GoodputBps(), 3e6);
}

// The samples of a result, fed again, give the same result.
TEST(Responsiveness, SamplesReaggregate) {
  auto t = run({20, [](int i) -> int64_t { return 100000 + 1000 * i; }, [](int i) { return 20.0 + i % 3; }});
  auto r = t.Result("download", {}, 10s);
  RPMTracker again({}, true, false);
  for (const auto& iv : r.intervals) {
    std::vector<RPMProbe> probes;
    // The result keeps its probes in one flat list, each tagged with its interval. They have to be
    // grouped by that tag again, since EndInterval takes the probes of one interval at a time.
    for (const auto& p : r.probes) {
      if (p.interval == iv.interval) probes.push_back(p);
    }
    again.EndInterval(iv.rxBytes, iv.txBytes, iv.connections, iv.uploadConnections, probes);
  }
  auto r2 = again.Result("download", {}, 10s);
  EXPECT_DOUBLE_EQ(r2.rpm, r.rpm);
  EXPECT_EQ(r2.confidence, r.confidence);
  EXPECT_EQ(r2.stableLast, r.stableLast);
}

// In the reports a responsiveness record is of its own kind: a block of
// text and a record under "Responsiveness", never a row of transfers.
TEST(Responsiveness, Reports) {
  auto t = run({20, [](int) -> int64_t { return 125000; }, [](int) { return 20.0; }});
  auto res = std::make_shared<RPMResult>();
  res->config = "https://127.0.0.1:8443/.well-known/nq";
  res->protocol = "HTTP/2.0";
  res->tlsVersion = "TLS 1.3";
  res->tests.push_back(t.Result("both", base::Time::Now(), 7s));
  auto m = std::make_shared<Metric>(Identity{.ID = "rpm", .Command = "rpm https://127.0.0.1:8443/.well-known/nq"});
  m->SetResponsiveness(res);
  m->SetValid(true);
  auto failed = std::make_shared<Metric>(Identity{.ID = "rpm2", .Command = "rpm https://x/.well-known/nq"});
  // A failed run still carries a result, here an empty one, which is what places it among the
  // responsiveness records.
  failed->SetResponsiveness(std::make_shared<RPMResult>());
  failed->SetError(base::NewError("rpm config: not JSON"));
  failed->SetValid(true);
  Metrics all;
  all.Append(m);
  all.Append(failed);
  all.Batches = {"b"};

  auto text = GenerateTextReport(&all, false);
  EXPECT_THAT(text, HasSubstr("rpm https://127.0.0.1:8443/.well-known/nq (HTTP/2.0, TLS 1.3)\n"
                              "  responsiveness: 4500 RPM (Good), confidence High\n"
                              "  foreign: 6000 RPM (tcp 10.000 ms, tls 10.000 ms, http 10.000 ms)\n"
                              "  loaded: 3000 RPM (http 20.000 ms)\n"));
  EXPECT_THAT(text, HasSubstr("rpm https://x/.well-known/nq failed: rpm config: not JSON\n"));
  EXPECT_THAT(text, Not(HasSubstr("Read speed")));
  EXPECT_THAT(text, Not(HasSubstr("no metrics to report")));

  auto json = GenerateJSONReport(&all, {}, "tarvik rpm", "1234", "12345678");
  ASSERT_TRUE(json.ok());
  // Both metrics belong to the other section, so the transfer list is present but empty.
  EXPECT_THAT(*json, HasSubstr("\"Results\": []"));
  EXPECT_THAT(*json, HasSubstr("\"Responsiveness\": ["));
  EXPECT_THAT(*json, HasSubstr("\"error\": \"rpm config: not JSON\""));
  EXPECT_THAT(*json, HasSubstr("\"grade\": \"Good\""));
  // An empty array is printed as [] on one line, so the line break after the bracket shows that
  // this one has elements.
  EXPECT_THAT(*json, HasSubstr("\"stable\": [\n"));
}

}  // namespace
}  // namespace metrics
