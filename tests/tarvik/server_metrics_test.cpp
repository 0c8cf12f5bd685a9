// The server's Prometheus counters and their text exposition.
#include "tarvik/speedtest/server_metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "metrics/exposition.h"

namespace tarvik {
namespace {

// Holds one scrape in parsed form. The samples are keyed by the series text exactly as it was
// exposed, so a lookup has to give the labels in the same order and quoting.
struct Exposed {
  std::map<std::string, std::string> help, type;    // by family
  std::map<std::string, double> samples;            // by series: name{labels}
  std::vector<std::string> order;                   // series in order
  std::string error;                                // the first fault found
};

// Reads an exposition the way a strict scraper would, noting the first
// fault: a sample before its family's HELP and TYPE, a repeated series, a
// line of another shape.
Exposed parse(const std::string& text) {
  // Group 1 is the name, group 2 the whole label block with its braces, or empty when there is
  // none, and the last group the value. A quote or backslash inside a label value makes the line
  // fail to match.
  static const std::regex sample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*")(,[a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*")*\})? (\S+)$)");
  static const std::regex comment(R"(^# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) (.+)$)");
  Exposed e;
  std::istringstream in(text);
  std::string line;
  if (text.empty() || text.back() != '\n') e.error = "no final line end";
  // Keeps the first fault and drops later ones, which are often caused by it. The line is captured
  // by reference, so the message quotes the line being read at the time of the call.
  auto fail = [&](const std::string& why) {
    if (e.error.empty()) e.error = why + ": " + line;
  };
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, comment)) {
      auto& to = m[1] == "HELP" ? e.help : e.type;
      // A family may have one HELP and one TYPE; the second is reported, then overwrites the
      // first.
      if (to.count(m[2])) fail("repeated " + std::string(m[1]));
      to[m[2]] = m[3];
      if (m[1] == "TYPE" && !e.help.count(m[2])) fail("TYPE before HELP");
      continue;
    }
    if (!std::regex_match(line, m, sample)) {
      fail("not a sample");
      continue;
    }
    std::string name = m[1];
    std::string family = name;
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      // The min keeps the subtraction from wrapping round when the name is shorter than the
      // suffix: for a two-letter name and _bucket it takes away 2, not 7, and the base is empty.
      std::string base = name.substr(0, name.size() - std::min(name.size(), std::strlen(suffix)));
      // Histogram series carry a suffix that their HELP and TYPE lines lack, so they are led back
      // to the base name. This is done only when the base was declared a histogram; a counter
      // whose own name ends in _count stays its own family.
      if (name.ends_with(suffix) && e.type.count(base) && e.type[base] == "histogram") family = base;
    }
    if (!e.type.count(family) || !e.help.count(family)) fail("sample without HELP and TYPE");
    std::string series = name + std::string(m[2]);
    if (e.samples.count(series)) fail("repeated series");
    std::string value = m[m.size() - 1];
    // Text that doesn't start with a number makes stod throw, so such a value leaves parse as an
    // exception and not through the error field.
    double v = value == "+Inf" ? INFINITY : std::stod(value);
    e.samples[series] = v;
    e.order.push_back(series);
  }
  return e;
}

TEST(ServerMetrics, ExpositionCountsWhatHappened) {
  // The checks below compare differences from this first scrape, so whatever was counted earlier
  // in the process doesn't disturb them.
  Exposed before = parse(MetricsText());
  ASSERT_EQ(before.error, "");

  CountTransferStart(WireProtocol::H2, Direction::Rx);
  CountTransferEnd(WireProtocol::H2, Direction::Rx, metrics::Outcome::Complete, 1000);
  CountTransferStart(WireProtocol::HTTP1, Direction::Tx);
  CountTransferEnd(WireProtocol::HTTP1, Direction::Tx, metrics::Outcome::Cut, 77);
  CountTransferStart(WireProtocol::QUIC2, Direction::Tx);
  CountTransferEnd(WireProtocol::QUIC2, Direction::Tx, metrics::Outcome::Failed, 0);
  CountRequest(WireProtocol::H2, std::chrono::microseconds(300));  // the first bucket
  CountRequest(WireProtocol::H2, std::chrono::milliseconds(1));    // on a bound: in it
  CountRequest(WireProtocol::H2, std::chrono::milliseconds(30));
  CountRequest(WireProtocol::H2, std::chrono::minutes(5));         // above every bound
  CountRefusal(RefusalOfStatus(429));
  CountRefusal(RefusalOfStatus(400));
  CountL4Connection(WireProtocol::TLS, 1);

  std::string text = MetricsText();
  Exposed after = parse(text);
  ASSERT_EQ(after.error, "") << text;
  // The series are the same, only their values moved.
  EXPECT_EQ(after.order, before.order);

  // Each bucket also counts the faster requests. Of the four h2 requests, 300 us falls under
  // 0.0005, 1 ms joins it at 0.001, 30 ms is first seen at 0.05, and five minutes appear only in
  // +Inf. Their sum is 0.0003 + 0.001 + 0.03 + 300 = 300.0313 seconds.
  struct Case {
    std::string series;
    double delta;
  } cases[] = {
      {R"(tarvik_transfers_started_total{protocol="h2",direction="rx"})", 1},
      {R"(tarvik_transfers_total{protocol="h2",direction="rx",outcome="completed"})", 1},
      {R"(tarvik_transfer_bytes_total{protocol="h2",direction="rx"})", 1000},
      {R"(tarvik_transfers_total{protocol="http1",direction="tx",outcome="cut"})", 1},
      {R"(tarvik_transfer_bytes_total{protocol="http1",direction="tx"})", 77},
      {R"(tarvik_transfers_total{protocol="quic2",direction="tx",outcome="failed"})", 1},
      {R"(tarvik_transfers_total{protocol="h2",direction="tx",outcome="completed"})", 0},
      {R"(tarvik_request_duration_seconds_bucket{protocol="h2",le="0.0005"})", 1},
      {R"(tarvik_request_duration_seconds_bucket{protocol="h2",le="0.001"})", 2},
      {R"(tarvik_request_duration_seconds_bucket{protocol="h2",le="0.025"})", 2},
      {R"(tarvik_request_duration_seconds_bucket{protocol="h2",le="0.05"})", 3},
      {R"(tarvik_request_duration_seconds_bucket{protocol="h2",le="60"})", 3},
      {R"(tarvik_request_duration_seconds_bucket{protocol="h2",le="+Inf"})", 4},
      {R"(tarvik_request_duration_seconds_count{protocol="h2"})", 4},
      {R"(tarvik_request_duration_seconds_sum{protocol="h2"})", 300.0313},
      {R"(tarvik_requests_refused_total{reason="request_limit"})", 1},
      {R"(tarvik_requests_refused_total{reason="bad_input"})", 1},
      {R"(tarvik_connections_active{protocol="tls"})", 1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(after.samples.count(c.series)) << c.series;
    // The tolerance is for the sum of seconds, a difference of floating-point values that need not
    // be exact.
    EXPECT_NEAR(after.samples[c.series] - before.samples[c.series], c.delta, 1e-6) << c.series;
  }

  // Every histogram's buckets are cumulative, end with +Inf, and +Inf is
  // the count.
  for (const char* proto : {"http1", "h2", "h3"}) {
    std::string labels = std::string("protocol=\"") + proto + "\"";
    // Starting below zero lets a first bucket with a count of 0 pass the comparison.
    double last = -1;
    int buckets = 0;
    for (const auto& s : after.order) {
      // The comma after the protocol label is part of the prefix because le follows it in a bucket
      // series.
      if (!s.starts_with("tarvik_request_duration_seconds_bucket{" + labels + ",")) continue;
      EXPECT_GE(after.samples[s], last) << s;
      last = after.samples[s];
      ++buckets;
    }
    // The 17 includes +Inf, so there are 16 finite bounds.
    EXPECT_EQ(buckets, 17) << proto;
    EXPECT_EQ(after.samples["tarvik_request_duration_seconds_bucket{" + labels + ",le=\"+Inf\"}"],
              after.samples["tarvik_request_duration_seconds_count{" + labels + "}"]);
  }

  // The families and their kinds, with the process collector's.
  std::map<std::string, std::string> kinds = {
      {"tarvik_transfers_started_total", "counter"}, {"tarvik_transfers_total", "counter"},
      {"tarvik_transfer_bytes_total", "counter"},    {"tarvik_connections_active", "gauge"},
      {"tarvik_request_duration_seconds", "histogram"}, {"tarvik_requests_refused_total", "counter"},
      {"process_cpu_seconds_total", "counter"},      {"process_resident_memory_bytes", "gauge"},
      {"process_start_time_seconds", "gauge"},       {"process_open_fds", "gauge"},
  };
  for (const auto& [name, kind] : kinds) EXPECT_EQ(after.type[name], kind) << name;
  EXPECT_GT(after.samples["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GT(after.samples["process_open_fds"], 0);
  // 1.6e9 seconds after the Unix epoch is in September 2020. A start time counted from boot
  // instead of the epoch would stay far below it.
  EXPECT_GT(after.samples["process_start_time_seconds"], 1.6e9);
  // Takes back the connection added above, so that the gauge doesn't stay raised for later tests
  // in the process.
  CountL4Connection(WireProtocol::TLS, -1);
}

TEST(ServerMetrics, FixedWords) {
  struct {
    int status;
    std::string_view reason;
  } refusals[] = {{429, "request_limit"}, {413, "size_limit"}, {400, "bad_input"}, {431, "bad_input"},
                  {404, "not_found"},     {405, "method"},     {501, "other"},     {503, "other"}};
  // Several statuses share a word: 400 and 431 are both bad input, and 501 and 503 both come out
  // as other.
  for (auto [status, reason] : refusals) EXPECT_EQ(RefusalName(RefusalOfStatus(status)), reason) << status;
  struct {
    std::string_view proto, word;
  } protos[] = {{"HTTP/1.1", "http1"}, {"HTTP/1.0", "http1"}, {"HTTP/2.0", "h2"}, {"HTTP/3.0", "h3"}, {"", "http1"}};
  // An empty protocol string is counted as http1, as both HTTP/1 versions are.
  for (auto [proto, word] : protos) EXPECT_EQ(WireProtocolName(WireProtocolOfHTTP(proto)), word) << proto;
}

TEST(Exposition, Numbers) {
  struct {
    double v;
    std::string text;
  } cases[] = {{0, "0"},           {1, "1"},           {1048576, "1048576"}, {0.0005, "0.0005"},
               {0.25, "0.25"},     {2.5, "2.5"},       {1e-7, "1e-07"},      {INFINITY, "+Inf"},
               {-INFINITY, "-Inf"}, {NAN, "NaN"},      {1799096200.87, "1799096200.87"}};
  // Comparing the text and not the number lets NaN be checked too, since NaN is unequal to itself.
  for (const auto& c : cases) EXPECT_EQ(metrics::PromNumber(c.v), c.text) << c.v;
}

TEST(Exposition, ProcStat) {
  // A command name with spaces and parentheses; utime 250 and stime 50
  // ticks, start 1000 ticks after boot, 8 MiB virtual, 300 pages resident.
  std::string stat =
      "4242 (tar vik (x)) S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 50 0 0 20 0 16 0 1000 8388608 300 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  metrics::ProcessFacts f;
  // The arguments after the text are ticks per second, page size and boot time. CPU time is (250 +
  // 50) / 100 = 3 seconds, the start is 1000 / 100 = 10 seconds after boot, and resident memory is
  // 300 pages of 4096 bytes. The name holds a closing parenthesis itself, so the fields can't be
  // counted from the first one.
  ASSERT_TRUE(metrics::ParseProcStat(stat, 100, 4096, 1.7e9, f));
  EXPECT_DOUBLE_EQ(f.cpuSeconds, 3.0);
  EXPECT_EQ(f.virtualBytes, 8388608);
  EXPECT_EQ(f.residentBytes, 300 * 4096);
  EXPECT_DOUBLE_EQ(f.startTimeSeconds, 1.7e9 + 10);
  metrics::ProcessFacts bad;
  // The three refusals are empty text, too few fields after the name, and numbers without a
  // parenthesised name.
  for (std::string_view text : {"", "4242 (x) S 1 2 3", "no parenthesis at all 1 2 3 4 5 6 7 8 9 10 11 12 13"}) {
    EXPECT_FALSE(metrics::ParseProcStat(text, 100, 4096, 0, bad)) << text;
  }
}

}  // namespace
}  // namespace tarvik
