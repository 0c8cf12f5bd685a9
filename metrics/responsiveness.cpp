/*
 * Turns the byte counts and probe timings of a run's intervals into a responsiveness figure in
 * round trips per minute, and writes the outcome as JSON or text. EndInterval is fed once per
 * interval, in order; it looks first for steady goodput and only then collects responsiveness
 * values until those are steady too. Result picks the window that counts and computes the final
 * figures from the stored probes, without changing the tracker. Both searches share one stability
 * test, IsStable, and window lengths come from the MAD parameter.
 */
#include "metrics/responsiveness.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/text.h"
#include "humanize/humanize.h"
#include "metrics/metrics.h"

namespace metrics {

namespace {

// A Duration counts nanoseconds, so 1e6 of them make a millisecond; the fraction is kept.
double millis(base::Duration d) { return static_cast<double>(d.count()) / 1e6; }

// Inverse of millis, rounded to the nearest nanosecond rather than cut.
base::Duration fromMillis(double ms) {
  return base::Duration(static_cast<int64_t>(std::llround(ms * 1e6)));
}

// 60000 ms in a minute over the time of one round trip: 30 ms gives 2000. A time of zero, meaning
// nothing was measured, gives 0 instead of a division by zero.
double rpmOf(double ms) { return ms > 0 ? 60000.0 / ms : 0; }

}  // namespace

std::string_view ProbeKindName(ProbeKind k) {
  switch (k) {
    case ProbeKind::Foreign: return "foreign";
    case ProbeKind::Self: return "self";
    case ProbeKind::TCPInfo: return "tcpinfo";
  }
  return "";
}

std::string_view ConfidenceName(Confidence c) {
  switch (c) {
    case Confidence::Low: return "Low";
    case Confidence::Medium: return "Medium";
    case Confidence::High: return "High";
  }
  return "";
}

// Lower bounds are inclusive, so 300 is already Fair and 1000 already Good; the last step differs,
// as exactly 6000 is still Good.
std::string_view RPMGrade(double rpm) {
  if (rpm < 300) return "Poor";
  if (rpm < 1000) return "Fair";
  if (rpm <= 6000) return "Good";
  return "Excellent";
}

// Mean of the smallest values, with about a 1 - keep share of the largest left out. The drop count
// is rounded down, so 10 values at 0.95 lose none. The vector is taken by value because it gets
// sorted; no values give 0, which responsiveness reads as not measured.
double TrimmedMean(std::vector<double> values, double keep) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // A small epsilon so that 20 values at 95 % drop exactly one.
  auto drop = static_cast<std::size_t>(std::floor(static_cast<double>(values.size()) * (1 - keep) + 1e-9));
  // The min stops the unsigned subtraction from wrapping, and the max keeps at least one value so
  // that the division below is never by zero.
  std::size_t kept = std::max<std::size_t>(values.size() - std::min(drop, values.size()), 1);
  return std::accumulate(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(kept), 0.0) /
         static_cast<double>(kept);
}

// Population standard deviation: the squares are divided by the count, not by the count less one,
// so a single value gives 0.
double StdDev(std::span<const double> values) {
  if (values.empty()) return 0;
  double mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
  double sq = 0;
  for (double v : values) sq += (v - mean) * (v - mean);
  return std::sqrt(sq / static_cast<double>(values.size()));
}

// Looks only at the last mad values and compares their spread with a share of the newest one. With
// mad 4 and sdt 0.05, the values 100, 102, 98, 100 deviate by about 1.41, below 5, so they are
// stable. The comparison is strict, so a series of zeros is never stable.
bool IsStable(std::span<const double> series, int mad, double sdt) {
  // Testing mad first makes the cast valid and guarantees that last holds a value, which back()
  // needs.
  if (mad <= 0 || series.size() < static_cast<std::size_t>(mad)) return false;
  auto last = series.subspan(series.size() - static_cast<std::size_t>(mad));
  return StdDev(last) < sdt * last.back();
}

RPMTracker::RPMTracker(RPMParameters p, bool download, bool upload)
    : p_(p), download_(download), upload_(upload) {}

// Sum of the newest moving averages of both directions, in bits per second; 0 until the first
// interval has ended.
double RPMTracker::GoodputBps() const {
  return (rxAvg_.empty() ? 0 : rxAvg_.back()) + (txAvg_.empty() ? 0 : txAvg_.back());
}

// Closes one interval. The steps depend on their order: probes and byte counts are stored first
// because the averages and responsiveness read them back from the members.
void RPMTracker::EndInterval(int64_t rxBytes, int64_t txBytes, int connections, int uploadConnections,
                             std::vector<RPMProbe> probes) {
  int i = static_cast<int>(intervals_.size());
  RPMInterval iv{.interval = i,
                 .rxBytes = rxBytes,
                 .txBytes = txBytes,
                 .connections = connections,
                 .uploadConnections = uploadConnections};
  for (auto& pr : probes) {
    // The interval number is set here, overwriting what the caller had, since responsiveness
    // selects probes by it.
    pr.interval = i;
    probes_.push_back(pr);
  }
  intervals_.push_back(iv);

  // The moving average of interval i: the bytes of it and of the MAD - 1
  // intervals before it over their time (§5.4); fewer at the start.
  int first = std::max(0, i - p_.MAD + 1);
  int64_t rx = 0, tx = 0;
  // With a MAD of 4, interval 5 sums intervals 2 to 5, while interval 1 sums just 0 and 1 and is
  // divided by two interval lengths.
  for (int k = first; k <= i; k++) {
    rx += intervals_[static_cast<std::size_t>(k)].rxBytes;
    tx += intervals_[static_cast<std::size_t>(k)].txBytes;
  }
  double seconds = static_cast<double>(i - first + 1) * std::chrono::duration<double>(p_.ID).count();
  rxAvg_.push_back(8.0 * static_cast<double>(rx) / seconds);
  txAvg_.push_back(8.0 * static_cast<double>(tx) / seconds);
  // This reference stays valid because nothing more is appended to intervals_ in this call.
  auto& cur = intervals_.back();
  cur.rxBps = rxAvg_.back();
  cur.txBps = txAvg_.back();

  if (!GoodputStable()) {
    // A direction that is not under test counts as stable; otherwise its zero averages would hold
    // the test back for good.
    bool rxStable = !download_ || IsStable(rxAvg_, p_.MAD, p_.SDT);
    bool txStable = !upload_ || IsStable(txAvg_, p_.MAD, p_.SDT);
    if (rxStable && txStable) goodputStableAt_ = i;
  }
  // Read after the check above, so the interval in which goodput settles is itself marked stable.
  cur.goodputStable = GoodputStable();
  // Then responsiveness, interval by interval, until it is stable too.
  if (GoodputStable() && !Done()) {
    // A window lacking either kind of probe adds nothing to rpms_, so neighbouring entries there
    // may come from intervals further apart. With a MAD of 4 and goodput stable at interval 3,
    // responsiveness can be stable at interval 6 at the earliest.
    if (auto w = responsiveness(first, i)) {
      rpms_.push_back(w->rpm);
      cur.rpm = w->rpm;
      if (IsStable(rpms_, p_.MAD, p_.SDT)) rpmStableAt_ = i;
    }
  }
  cur.rpmStable = Done();
}

// Computes the figures for the probes of intervals first to last, both included. Foreign probes
// supply the connection setup times and their own HTTP time; the other kinds supply the HTTP time
// on loaded connections.
std::optional<RPMTracker::window> RPMTracker::responsiveness(int first, int last) const {
  std::vector<double> tcp, tls, quic, http, loaded;
  for (const auto& pr : probes_) {
    if (pr.interval < first || pr.interval > last) continue;
    if (pr.kind == ProbeKind::Foreign) {
      // A zero setup time means that step did not take place, so it is left out rather than
      // pulling the mean down.
      if (pr.tcp.count() > 0) tcp.push_back(millis(pr.tcp));
      if (pr.tls.count() > 0) tls.push_back(millis(pr.tls));
      if (pr.quic.count() > 0) quic.push_back(millis(pr.quic));
      http.push_back(millis(pr.http));
    } else {
      loaded.push_back(millis(pr.http));
    }
  }
  // Both halves of the final figure are needed; with one missing there is no result, not a zero.
  if (http.empty() || loaded.empty()) return std::nullopt;
  window w;
  w.tcp = TrimmedMean(tcp, p_.TMP);
  w.tls = TrimmedMean(tls, p_.TMP);
  w.quic = TrimmedMean(quic, p_.TMP);
  w.http = TrimmedMean(http, p_.TMP);
  w.httpLoaded = TrimmedMean(loaded, p_.TMP);
  // Each measured part of setting up a connection weighs the same (§5.3.1):
  // TCP, TLS and HTTP over TLS; TCP and HTTP without; the QUIC handshake,
  // which is the transport's and TLS's at once, and HTTP over QUIC.
  double parts = 1, sum = w.http;
  // For example, TCP 20 ms, TLS 20 ms and HTTP 50 ms average 30 ms, or 2000 RPM; with a loaded
  // HTTP time of 60 ms, or 1000 RPM, the result is 1500.
  for (double v : {w.tcp, w.tls, w.quic}) {
    if (v > 0) {
      sum += v;
      parts++;
    }
  }
  w.foreign = rpmOf(sum / parts);
  w.loaded = rpmOf(w.httpLoaded);
  w.rpm = (w.foreign + w.loaded) / 2;
  return w;
}

RPMTest RPMTracker::Result(std::string direction, base::Time start, base::Duration duration) const {
  RPMTest t;
  t.direction = std::move(direction);
  t.start = start;
  t.duration = duration;
  t.intervals = intervals_;
  t.probes = probes_;
  int n = Intervals();
  for (const auto& iv : intervals_) {
    // The peak over the whole run is reported, not the count within the chosen window.
    t.connections = std::max(t.connections, iv.connections);
    t.uploadConnections = std::max(t.uploadConnections, iv.uploadConnections);
  }
  t.goodputConfidence = GoodputStable() ? Confidence::High : n >= p_.MAD ? Confidence::Medium : Confidence::Low;
  // Medium needs MAD responsiveness values, not MAD intervals, so a long run whose goodput never
  // settled stays Low here.
  t.confidence = Done() ? Confidence::High
                 : static_cast<int>(rpms_.size()) >= p_.MAD ? Confidence::Medium
                                                             : Confidence::Low;
  // Without intervals there is no window to index below.
  if (n == 0) return t;
  // The window: the MAD intervals up to the one where responsiveness was
  // found stable, or up to the last one.
  int last = Done() ? rpmStableAt_ : n - 1;
  int first = std::max(0, last - p_.MAD + 1);
  t.stableFirst = first;
  t.stableLast = last;
  const auto& end = intervals_[static_cast<std::size_t>(last)];
  t.rxBps = end.rxBps;
  t.txBps = end.txBps;
  // Computed even when goodput never became stable, so a short run still gets figures, with the
  // confidence telling how far to rely on them. If the window lacks a kind of probe, these fields
  // keep their initial values.
  if (auto w = responsiveness(first, last)) {
    t.rpm = w->rpm;
    t.foreignRPM = w->foreign;
    t.loadedRPM = w->loaded;
    t.tcp = fromMillis(w->tcp);
    t.tls = fromMillis(w->tls);
    t.quic = fromMillis(w->quic);
    t.http = fromMillis(w->http);
    t.httpLoaded = fromMillis(w->httpLoaded);
  }
  return t;
}

// Writes the parameters once, then each test with its intervals and probes. Durations are written
// as nanosecond counts and bit rates lose their fraction.
void WriteRPMJSON(base::JSONWriter& w, const RPMResult& r) {
  w.Key("config").String(r.config);
  w.Key("protocol").String(r.protocol);
  w.Key("tlsversion").String(r.tlsVersion);
  w.Key("mode").String(r.sequential ? "sequential" : "parallel");
  w.Key("interval").Int(r.params.ID.count());
  w.Key("mad").Int(r.params.MAD);
  w.Key("trim").Float(r.params.TMP);
  w.Key("sdt").Float(r.params.SDT);
  w.Key("mnp").Int(r.params.MNP);
  w.Key("mps").Int(r.params.MPS);
  w.Key("ptc").Float(r.params.PTC);
  w.Key("Tests").BeginArray();
  for (const auto& t : r.tests) {
    w.BeginObject();
    w.Key("direction").String(t.direction);
    w.Key("date");
    WriteTime(w, t.start);
    w.Key("rpm").Float(t.rpm);
    w.Key("grade").String(RPMGrade(t.rpm));
    w.Key("confidence").String(ConfidenceName(t.confidence));
    w.Key("goodputconfidence").String(ConfidenceName(t.goodputConfidence));
    w.Key("foreignrpm").Float(t.foreignRPM);
    w.Key("loadedrpm").Float(t.loadedRPM);
    w.Key("tcp").Int(t.tcp.count());
    w.Key("tls").Int(t.tls.count());
    w.Key("quic").Int(t.quic.count());
    w.Key("http").Int(t.http.count());
    w.Key("httploaded").Int(t.httpLoaded.count());
    w.Key("rxbps").Int(static_cast<int64_t>(t.rxBps));
    w.Key("txbps").Int(static_cast<int64_t>(t.txBps));
    w.Key("connections").Int(t.connections);
    w.Key("uploadconnections").Int(t.uploadConnections);
    w.Key("duration").Int(t.duration.count());
    // A pair of interval indexes, first and last, both inclusive.
    w.Key("stable").BeginArray().Int(t.stableFirst).Int(t.stableLast).EndArray();
    w.Key("Intervals").BeginArray();
    for (const auto& iv : t.intervals) {
      w.BeginObject();
      w.Key("interval").Int(iv.interval);
      w.Key("rxbytes").Int(iv.rxBytes);
      w.Key("txbytes").Int(iv.txBytes);
      w.Key("connections").Int(iv.connections);
      w.Key("uploadconnections").Int(iv.uploadConnections);
      w.Key("rxbps").Int(static_cast<int64_t>(iv.rxBps));
      w.Key("txbps").Int(static_cast<int64_t>(iv.txBps));
      w.Key("rpm").Float(iv.rpm);
      w.Key("goodputstable").Bool(iv.goodputStable);
      w.Key("rpmstable").Bool(iv.rpmStable);
      w.EndObject();
    }
    w.EndArray();
    w.Key("Probes").BeginArray();
    for (const auto& pr : t.probes) {
      w.BeginObject();
      w.Key("kind").String(ProbeKindName(pr.kind));
      w.Key("interval").Int(pr.interval);
      w.Key("at").Int(pr.at.count());
      // Setup steps that a probe did not go through are left out instead of written as 0; the HTTP
      // time is always present.
      if (pr.tcp.count() > 0) w.Key("tcp").Int(pr.tcp.count());
      if (pr.tls.count() > 0) w.Key("tls").Int(pr.tls.count());
      if (pr.quic.count() > 0) w.Key("quic").Int(pr.quic.count());
      w.Key("http").Int(pr.http.count());
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
}

namespace {

// Milliseconds with three decimals.
std::string ms3(base::Duration d) { return base::Sprintf("%.3f ms", millis(d)); }

// The formatter takes bytes over a time, so bits are divided by 8 and paired with one second:
// 8,000,000 bit/s is passed as 1,000,000 bytes.
std::string rate(double bps) { return humanize::FormatBitperSecond(static_cast<int64_t>(bps / 8), std::chrono::seconds(1)); }

}  // namespace

// Builds the readable summary under a line with the command and protocol. Sequential runs get a
// heading per direction and a deeper indent.
std::string RPMText(const RPMResult& r, std::string_view command) {
  std::string s(command);
  s += " (" + r.protocol + (r.tlsVersion.empty() ? "" : ", " + r.tlsVersion) + ")\n";
  for (const auto& t : r.tests) {
    std::string indent = "  ";
    if (r.sequential) {
      s += "  " + t.direction + ":\n";
      indent = "    ";
    }
    // The names are string views, which need not end in a null, so they are copied into strings
    // before going to %s.
    s += base::Sprintf("%sresponsiveness: %.0f RPM (%s), confidence %s\n", indent.c_str(), t.rpm,
                       std::string(RPMGrade(t.rpm)).c_str(), std::string(ConfidenceName(t.confidence)).c_str());
    std::string parts;
    // Appends a name and time to the list, skipping unmeasured steps and putting commas only
    // between entries.
    auto part = [&](const char* name, base::Duration d) {
      if (d.count() <= 0) return;
      if (!parts.empty()) parts += ", ";
      parts += std::string(name) + " " + ms3(d);
    };
    part("tcp", t.tcp);
    part("tls", t.tls);
    part("quic", t.quic);
    part("http", t.http);
    s += base::Sprintf("%sforeign: %.0f RPM (%s)\n", indent.c_str(), t.foreignRPM, parts.c_str());
    s += base::Sprintf("%sloaded: %.0f RPM (http %s)\n", indent.c_str(), t.loadedRPM, ms3(t.httpLoaded).c_str());
    // A test of both directions shows the two counts apart, such as 16+12; otherwise the larger
    // one is the count of the direction in use.
    std::string conns = t.direction == "both" ? base::Sprintf("%d+%d", t.connections, t.uploadConnections)
                                              : std::to_string(std::max(t.connections, t.uploadConnections));
    s += base::Sprintf("%sgoodput: %s down, %s up, %s load connections, %zu intervals (goodput confidence %s)\n",
                       indent.c_str(), rate(t.rxBps).c_str(), rate(t.txBps).c_str(), conns.c_str(),
                       t.intervals.size(), std::string(ConfidenceName(t.goodputConfidence)).c_str());
  }
  return s;
}

}  // namespace metrics
