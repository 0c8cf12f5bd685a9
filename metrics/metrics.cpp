/*
 * Turns measured records into flat results and writes those as JSON. ToNetMetric takes one locked
 * snapshot of a Metric with its series, works out rates, percentiles and per-interval samples from
 * that copy, and the NetMetric then writes itself through a base::JSONWriter. Responsiveness tests
 * take another path: their members go to the writer straight from a snapshot. The collection
 * writers choose between the two forms by whether a record holds a responsiveness result. Cleanup
 * is the one step that changes the collection, replacing both its records and its batch names.
 */
#include "metrics/metrics.h"

#include "metrics/responsiveness.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "anonymize/anonymize.h"
#include "humanize/humanize.h"

namespace metrics {

namespace {

// A sample's readable rate: the decimal scale with "bps", and -1 written as
// a number rather than "(too fast)".
std::string sampleRate(int64_t bps) {
  // The scale goes by 1000, and the prefix stands directly before the unit that is added here.
  auto [num, prefix] = humanize::byteCount(bps, 1000, "kMGTPE");
  return num + " " + prefix + "bps";
}

// The start of an interval rounded to the nearest 100 ms, halves up; like
// any rounded time it has no monotonic reading.
base::Time round100ms(const base::Time& t) {
  using namespace std::chrono;
  constexpr int64_t step = 100'000'000;
  int64_t ns = duration_cast<nanoseconds>(t.wall.time_since_epoch()).count();
  // The remainder takes the sign of ns, so a time before the epoch needs step added for down to be
  // the lower multiple. For example, 1.25 s leaves 50 ms; twice that is not below the step, so it
  // goes up to 1.3 s. For -30 ms the remainder becomes 70 ms, down is -100 ms and the result is 0.
  int64_t r = ns % step;
  if (r < 0) r += step;
  int64_t down = ns - r;
  int64_t rounded = (r + r < step) ? down : down + step;
  base::Time out;
  out.wall = base::WallClock::time_point(duration_cast<base::WallClock::duration>(nanoseconds(rounded)));
  return out;
}

}  // namespace

void WriteTime(base::JSONWriter& w, const base::Time& t) {
  if (t.IsZero()) {
    w.String("0001-01-01T00:00:00Z");  // the zero instant of the format
  } else {
    w.Time(t.wall);
  }
}

namespace {

// v4 and v6 are the address formats handed on to the anonymizer; the port is written in full
// whatever they are.
std::string addrPort(const network::AddrPort& ap, std::string_view v4, std::string_view v6) {
  return anonymize::AnonymizeNetIP(ap.addr, v4, v6) + ":" + std::to_string(ap.port);
}

// The members of what the transport knew, each only when known: round
// trips in nanoseconds, the window and what was in flight in bytes, TCP's
// retransmitted segments or QUIC's lost packets, TCP's delivery rate in
// bits per second, the congestion controller.
void writeTransport(base::JSONWriter& w, const network::TransportStats& t) {
  if (t.rtt > base::Duration::zero()) w.Key("rtt").Int(t.rtt.count());
  if (t.rttVar > base::Duration::zero()) w.Key("rttvar").Int(t.rttVar.count());
  if (t.minRTT > base::Duration::zero()) w.Key("minrtt").Int(t.minRTT.count());
  if (t.cwnd > 0) w.Key("cwnd").Uint(t.cwnd);
  // These three are optional values, so a known count of 0 is still written, while for the round
  // trips, the window and the delivery rate zero itself means unknown.
  if (t.bytesInFlight) w.Key("bytesinflight").Uint(*t.bytesInFlight);
  if (t.retransmits) w.Key("retransmits").Uint(*t.retransmits);
  if (t.lostPackets) w.Key("lostpackets").Uint(*t.lostPackets);
  if (t.deliveryRate > 0) w.Key("deliveryrate").Uint(t.deliveryRate);
  if (!t.congestion.empty()) w.Key("congestion").String(t.congestion);
}

}  // namespace

// The record and its series come from one snapshot, so the closing interval is worked out against
// counters of the same moment as the last sample.
std::vector<NetMetricSample> ToSamples(const Metric& m) {
  std::vector<MetricsData> series;
  Record r = m.Snapshot(&series);
  return ToSamples(r, series);
}

NetMetricSample ToSample(const base::Time& start, const MetricsData& prev, const MetricsData& now) {
  NetMetricSample s;
  // Snapshots hold running totals since the start of the transfer, so the differences are what
  // this interval alone moved.
  int64_t dr = now.TotalRead - prev.TotalRead, ds = now.TotalWrite - prev.TotalWrite;
  base::Duration dt = now.ElapsedTime - prev.ElapsedTime;
  // A count that went back (an upload's final figure is what the peer
  // acknowledged) moves nothing in its interval.
  s.RxBytes = static_cast<uint64_t>(std::max<int64_t>(dr, 0));
  s.TxBytes = static_cast<uint64_t>(std::max<int64_t>(ds, 0));
  s.Latency = 0;
  // The interval is dated by its beginning, the elapsed time of the previous snapshot. Only the
  // date is rounded: with a start at 12:00:00.000 and 1.04 s elapsed it reads 12:00:01.000, while
  // Duration keeps the exact length.
  s.Date = round100ms(start.Add(prev.ElapsedTime));
  s.Duration = base::Seconds(dt);
  s.RxBps = humanize::BitRate(dr, dt);
  s.TxBps = humanize::BitRate(ds, dt);
  s.RxHbps = sampleRate(s.RxBps);
  s.TxHbps = sampleRate(s.TxBps);
  s.Loop = 0;
  // The round trip and the window are states, not running totals, so they are taken from the
  // closing snapshot without a difference.
  s.RTT = now.Transport.rtt;
  s.Cwnd = now.Transport.cwnd;
  return s;
}

std::vector<NetMetricSample> ToSamples(const Record& m, const std::vector<MetricsData>& series) {
  std::vector<NetMetricSample> out;
  // An empty snapshot opens the first interval at the start of the transfer. Snapshots of 100
  // bytes at 1 s and 250 bytes at 2 s give samples of 100 and 150 bytes.
  MetricsData prev;
  for (const MetricsData& snap : series) {
    out.push_back(ToSample(m.TransfertStartTime, prev, snap));
    prev = snap;
  }
  // The bytes counted after the last snapshot make one more, shorter
  // interval, so that the samples always add up to the stream's totals.
  // A complete stream's clock stops at its last byte, which a sample
  // taken after it already holds. The record's transport view is the one
  // of that end.
  if (m.ElapsedTime - prev.ElapsedTime > base::Duration::zero() && !out.empty()) {
    // The record serves as the closing snapshot, since it is itself a MetricsData with the final
    // counters. Ending at 2.3 s with 300 bytes after a snapshot of 250 at 2 s, it adds a sample of
    // 50 bytes over 0.3 s. Without any snapshot the list stays empty.
    out.push_back(ToSample(m.TransfertStartTime, prev, m));
  }
  return out;
}

base::Duration Percentile(std::vector<base::Duration> d, double q) {
  if (d.empty()) return {};
  // Sorting works on the by-value parameter, so the caller's probes keep their order.
  std::sort(d.begin(), d.end());
  // The rank counts from 1 and is rounded up, and the result is one of the given values, not a
  // mean of two: of 4 values the median is the 2nd, and of 5 the 0.9 share gives 4.5, so the 5th.
  // The clamp covers q of 0, whose rank of 0 would index before the first element.
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(d.size())));
  return d[std::clamp<std::size_t>(rank, 1, d.size()) - 1];
}

NetMetric ToNetMetric(const Metric& metric, std::string_view v4, std::string_view v6) {
  std::vector<MetricsData> series;
  Record m = metric.Snapshot(&series);
  NetMetric n;
  n.Command = m.Command;
  n.ID = m.ID;
  n.GID = m.GroupID;
  n.Batch = m.Batch;
  n.BatchName = m.BatchName;
  n.Stream = static_cast<uint64_t>(m.Instance);
  n.Date = m.TransfertStartTime;
  n.RxBytes = static_cast<uint64_t>(m.TotalRead);
  n.TxBytes = static_cast<uint64_t>(m.TotalWrite);
  n.Duration = m.ElapsedTime;
  n.RxHbps = humanize::FormatBitperSecond(m.TotalRead, m.ElapsedTime);
  n.RyHbps = humanize::FormatBitperSecond(m.TotalWrite, m.ElapsedTime);
  n.RxBps = humanize::BitRate(m.TotalRead, m.ElapsedTime);
  n.TxBps = humanize::BitRate(m.TotalWrite, m.ElapsedTime);
  n.RxChunk = m.ReadStepSize;
  n.TxChunk = m.WriteStepSize;
  n.RxCount = m.ReadCount;
  n.TxCount = m.WriteCount;
  n.Latency = m.AvgLatency;
  n.Remote = addrPort(m.Remote, v4, v6);
  n.Protocol = m.Protocol;
  n.TLSVersion = m.TLSVersion;
  n.Cipher = m.Cipher;
  n.Interface = m.Interface ? m.Interface->Name : std::string();
  // An unset gateway or source address becomes an empty text, so the JSON member is still there
  // but blank.
  n.Gateway = m.Gateway.IsValid() ? anonymize::AnonymizeNetIP(m.Gateway, v4, v6) : std::string();
  n.SourceAddr = m.SourceAddr.addr.IsValid() ? addrPort(m.SourceAddr, v4, v6) : std::string();
  n.SampleRate = static_cast<uint64_t>(m.Tick.count());
  n.Loop = m.Loop;
  n.LoopMax = m.LoopMax;
  // Percentile gives zero for an empty list, so a record without probes leaves all of these at
  // zero, which WriteMembers takes as the sign to omit them.
  n.IdleLatency = Percentile(m.IdleRTT, 0.5);
  n.LoadedLatency = Percentile(m.LoadedRTT, 0.5);
  n.LoadedLatency90 = Percentile(m.LoadedRTT, 0.9);
  n.LatencyProbes = m.LoadedRTT.size();
  n.Transport = m.Transport;
  if (m.Error) n.Error = m.Error.Message();
  // The snapshot already held is used again: passing the Metric would take a second one, and a
  // transfer still running could then show samples that disagree with the totals above.
  n.Samples = ToSamples(m, series);
  return n;
}

void NetMetric::WriteJSON(base::JSONWriter& w) const {
  w.BeginObject();
  WriteMembers(w);
  w.EndObject();
}

void WriteSampleMembers(base::JSONWriter& w, const NetMetricSample& s) {
  w.Key("rxbytes").Uint(s.RxBytes);
  w.Key("txbytes").Uint(s.TxBytes);
  w.Key("latency").Int(s.Latency);
  w.Key("date");
  WriteTime(w, s.Date);
  // A sample's duration is a fraction of seconds, unlike the record's own "duration", which is a
  // whole count of the Duration's ticks.
  w.Key("duration").Float(s.Duration);
  w.Key("rxbps").Int(s.RxBps);
  w.Key("txbps").Int(s.TxBps);
  w.Key("rxhbps").String(s.RxHbps);
  w.Key("txhbps").String(s.TxHbps);
  w.Key("loop").Uint(s.Loop);
  if (s.RTT > base::Duration::zero()) w.Key("rtt").Int(s.RTT.count());
  if (s.Cwnd > 0) w.Key("cwnd").Uint(s.Cwnd);
}

void NetMetric::WriteMembers(base::JSONWriter& w) const {
  w.Key("command").String(Command);
  w.Key("id").String(ID);
  w.Key("gid").String(GID);
  w.Key("batch").Int(Batch);
  w.Key("batchname").String(BatchName);
  w.Key("stream").Uint(Stream);
  w.Key("date");
  WriteTime(w, Date);
  w.Key("rxbytes").Uint(RxBytes);
  w.Key("txbytes").Uint(TxBytes);
  w.Key("duration").Int(Duration.count());
  w.Key("rxhbps").String(RxHbps);
  w.Key("ryhbps").String(RyHbps);
  w.Key("rxbps").Int(RxBps);
  w.Key("txbps").Int(TxBps);
  w.Key("rxchunk").Int(RxChunk);
  w.Key("txchunk").Int(TxChunk);
  w.Key("rxcount").Int(RxCount);
  w.Key("txcount").Int(TxCount);
  w.Key("latency").Int(Latency.count());
  w.Key("remote").String(Remote);
  w.Key("protocol").String(Protocol);
  w.Key("tlsversion").String(TLSVersion);
  w.Key("cipher").String(Cipher);
  w.Key("interface").String(Interface);
  w.Key("gateway").String(Gateway);
  w.Key("sourceaddr").String(SourceAddr);
  w.Key("samplerate").Uint(SampleRate);
  w.Key("loop").Uint(Loop);
  w.Key("loopmax").Uint(LoopMax);
  // The four members appear together or not at all. Idle probes alone are enough, in which case
  // the loaded figures are written as 0.
  if (IdleLatency != base::Duration::zero() || LatencyProbes > 0) {
    w.Key("idlelatency").Int(IdleLatency.count());
    w.Key("loadedlatency").Int(LoadedLatency.count());
    w.Key("loadedlatency90").Int(LoadedLatency90.count());
    w.Key("latencyprobes").Uint(LatencyProbes);
  }
  writeTransport(w, Transport);
  // A failed transfer: its error follows the figures of what moved before it.
  if (Error) w.Key("error").String(*Error);
  // The array is written even when it is empty, so readers find the member in a record without
  // sampling too.
  w.Key("Samples").BeginArray();
  for (const auto& s : Samples) {
    w.BeginObject();
    WriteSampleMembers(w, s);
    w.EndObject();
  }
  w.EndArray();
}

void WriteResponsivenessRecord(base::JSONWriter& w, const Metric& m) {
  w.BeginObject();
  WriteResponsivenessMembers(w, m);
  w.EndObject();
}

void WriteResponsivenessMembers(base::JSONWriter& w, const Metric& m) {
  Record r = m.Snapshot();
  w.Key("command").String(r.Command);
  w.Key("id").String(r.ID);
  w.Key("batch").Int(r.Batch);
  w.Key("batchname").String(r.BatchName);
  w.Key("date");
  WriteTime(w, r.TransfertStartTime);
  // The error and the result are independent: a test can have either, or both, and the general
  // members above are written in any case.
  if (r.Error) w.Key("error").String(r.Error.Message());
  if (r.Responsiveness) WriteRPMJSON(w, *r.Responsiveness);
}

base::Result<std::string> MarshalJSON(const Metric& m) {
  base::JSONWriter w;
  ToNetMetric(m, "1234", "12345678").WriteJSON(w);
  return w.take();
}

// Works on local copies and replaces both members only at the end, because the old Batches is
// still needed to look up names while the records are walked.
void Metrics::Cleanup() {
  std::vector<MetricPtr> kept;
  std::map<int, std::string> names;
  int largest = 0;
  for (const auto& m : Metrics) {
    if (!m) continue;
    auto r = m->Snapshot();
    if (!r.Valid) continue;
    int b = r.Batch;
    // A number outside the old names gets a made-up one. With Batches {"a"} and records in batches
    // 0 and 2, the names become "a" and "#2".
    names[b] = (b >= 0 && b < static_cast<int>(Batches.size())) ? Batches[b] : "#" + std::to_string(b);
    largest = std::max(largest, b);
    kept.push_back(m);
  }
  auto log = base::log::Global();
  if (log.Enabled(base::log::Level::Debug)) {
    // The text is built only when debug logging is on; the closing bracket comes from the format
    // string below, giving for example "map[0:a 2:#2]".
    std::string text = "map[";
    bool first = true;
    for (const auto& [b, name] : names) {
      text += (first ? "" : " ") + std::to_string(b) + ":" + name;
      first = false;
    }
    log.Debug().Msgf("batchesMap: %s]", text.c_str());
  }
  // Batch numbers are indexes into Batches, so they are not renumbered and a gap stays as an empty
  // name: {"a", "", "#2"} in the example. largest starts at 0, so there is at least one entry even
  // when no record is kept. A negative number gets no entry.
  std::vector<std::string> batches(static_cast<size_t>(largest) + 1);
  for (const auto& [b, name] : names) {
    if (b >= 0) batches[static_cast<size_t>(b)] = name;
  }
  Batches = std::move(batches);
  Metrics = std::move(kept);
}

base::Result<std::string> Metrics::MarshalJSON() const {
  base::JSONWriter w;
  w.BeginArray();
  for (const auto& m : Metrics) {
    if (!m) continue;
    if (m->Snapshot().Responsiveness) {
      WriteResponsivenessRecord(w, *m);
    } else {
      ToNetMetric(*m, "1234", "12345678").WriteJSON(w);
    }
  }
  w.EndArray();
  return w.take();
}

base::Result<std::string> GenerateJSONReport(const Metrics* results, base::Duration sampleRate,
                                             const std::string& command,
                                             std::string_view formatV4, std::string_view formatV6) {
  if (!results) return base::NewError("no metrics");
  base::JSONWriter w("\t");
  w.BeginObject();
  w.Key("version").Int(1);
  w.Key("samplerate").Uint(static_cast<uint64_t>(sampleRate.count()));
  w.Key("command").String(command);
  w.Key("Results").BeginArray();
  // Responsiveness tests are held back here and written after the "Results" array is closed, as
  // the writer works strictly in sequence. The plain pointers stay valid because the collection
  // keeps owning the records during the call.
  std::vector<const Metric*> rpm;
  for (const auto& m : results->Metrics) {
    if (!m) continue;
    if (m->Snapshot().Responsiveness) {
      rpm.push_back(m.get());
    } else {
      ToNetMetric(*m, formatV4, formatV6).WriteJSON(w);
    }
  }
  w.EndArray();
  // Responsiveness tests are records of their own kind.
  if (!rpm.empty()) {
    w.Key("Responsiveness").BeginArray();
    for (const Metric* m : rpm) WriteResponsivenessRecord(w, *m);
    w.EndArray();
  }
  w.EndObject();
  return w.take();
}

}  // namespace metrics
