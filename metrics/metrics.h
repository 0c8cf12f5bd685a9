// The results of a run and their JSON form: the per-stream record that the
// reports, the server's upload reply and the API share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/json.h"
#include "base/result.h"
#include "metrics/metric.h"

namespace metrics {

// One interval of a sampled stream.
struct NetMetricSample {
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  int64_t Latency = 0;
  base::Time Date;  // start of the interval, rounded to 100 ms
  double Duration = 0;  // seconds
  int64_t RxBps = 0;
  int64_t TxBps = 0;
  std::string RxHbps;
  std::string TxHbps;
  uint64_t Loop = 0;
  // The transport's round trip and window at the end of the interval;
  // zero when unknown (then not written).
  base::Duration RTT{};
  uint64_t Cwnd = 0;
};

// One stream as JSON sees it.
struct NetMetric {
  std::string Command;
  std::string ID;
  std::string GID;
  int Batch = 0;
  std::string BatchName;
  uint64_t Stream = 0;
  base::Time Date;
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  base::Duration Duration{};
  std::string RxHbps;
  std::string RyHbps;
  int64_t RxBps = 0;
  int64_t TxBps = 0;
  int64_t RxChunk = 0;
  int64_t TxChunk = 0;
  int64_t RxCount = 0;
  int64_t TxCount = 0;
  base::Duration Latency{};
  std::string Remote;
  std::string Protocol;
  std::string TLSVersion;
  std::string Cipher;
  std::string Interface;
  std::string Gateway;
  std::string SourceAddr;
  uint64_t SampleRate = 0;
  uint64_t Loop = 0;
  uint64_t LoopMax = 0;
  // With latency probes only: the median idle round trip, the median and
  // 90th percentile under load, and the number of probes under load.
  base::Duration IdleLatency{}, LoadedLatency{}, LoadedLatency90{};
  uint64_t LatencyProbes = 0;
  // The transport's view of the connection at the end of the transfer;
  // only what is known is written.
  network::TransportStats Transport;
  // The error of a transfer that failed; none for a complete or cut one,
  // whose record is written without it.
  std::optional<std::string> Error;
  std::vector<NetMetricSample> Samples;

  void WriteJSON(base::JSONWriter& w) const;
  // The members alone, inside an object the caller opened.
  void WriteMembers(base::JSONWriter& w) const;
};

// The members of one sample, inside an object the caller opened.
void WriteSampleMembers(base::JSONWriter& w, const NetMetricSample& s);

// The collected records of a run, in arrival order, and the batch names.
struct Metrics {
  std::vector<MetricPtr> Metrics;
  std::vector<std::string> Batches;

  void Append(MetricPtr m) { Metrics.push_back(std::move(m)); }
  // Keeps the valid records and rebuilds Batches from them.
  void Cleanup();
  // A compact JSON array of every record, a failed one with its error; a
  // responsiveness test as its own kind of record.
  base::Result<std::string> MarshalJSON() const;
};

// The value below which a share q (0 to 1) of the durations lies (nearest
// rank); zero for none.
base::Duration Percentile(std::vector<base::Duration> d, double q);

NetMetric ToNetMetric(const Metric& m, std::string_view formatV4, std::string_view formatV6);
std::vector<NetMetricSample> ToSamples(const Metric& m);
// The sample of the interval from prev to now, snapshots of a transfer that
// started at start (prev with nothing counted for the first interval).
NetMetricSample ToSample(const base::Time& start, const MetricsData& prev, const MetricsData& now);
std::vector<NetMetricSample> ToSamples(const Record& r, const std::vector<MetricsData>& series);
// A time of a record: RFC 3339, the zero instant as "0001-01-01T00:00:00Z".
void WriteTime(base::JSONWriter& w, const base::Time& t);
// The record of a responsiveness test as the report writes it: its own
// members, its error, then the result's.
void WriteResponsivenessRecord(base::JSONWriter& w, const Metric& m);
void WriteResponsivenessMembers(base::JSONWriter& w, const Metric& m);
// Compact JSON of one record with every address part kept.
base::Result<std::string> MarshalJSON(const Metric& m);

// The -json report, indented with tabs. Fails with "no metrics" when there
// is no collection.
base::Result<std::string> GenerateJSONReport(const Metrics* results, base::Duration sampleRate,
                                             const std::string& command,
                                             std::string_view formatV4, std::string_view formatV6);

}  // namespace metrics
