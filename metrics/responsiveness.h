// Responsiveness under working conditions: the aggregation of the IETF
// IPPM method (draft-ietf-ippm-responsiveness, "Responsiveness under
// Working Conditions"), apart from the network. A test feeds it what each
// interval moved and the probes that ended in it; it says when goodput and
// then responsiveness are stable, and what the result is, in round trips
// per minute (RPM). Stored samples fed again give the same result.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/json.h"

namespace metrics {

// The parameters of the method (§5.2); the defaults are the draft's, with
// the interval of -08 (1 s; -09 proposes 5 s).
struct RPMParameters {
  int MAD = 4;                                 // moving average distance, in intervals
  base::Duration ID = std::chrono::seconds(1);  // interval duration
  double TMP = 0.95;                           // share kept by the trimmed mean
  double SDT = 0.05;                           // standard deviation tolerance
  int INP = 1;                                 // load connections at the start, each direction
  int INC = 1;                                 // load connections added per interval, each direction
  int MNP = 16;                                // most load connections, each direction
  int MPS = 100;                               // most probe pairs per second
  double PTC = 0.05;                           // share of the capacity probes may use
};

// Foreign: a new connection (TCP, TLS, HTTP; or QUIC, HTTP). Self: a GET on
// a load connection. TCPInfo: the kernel's round trip of a load connection,
// which stands in for a self probe over HTTP/1.1.
enum class ProbeKind { Foreign, Self, TCPInfo };
std::string_view ProbeKindName(ProbeKind k);

// One probe: the interval it ended in, its start after the start of its
// test, and what it measured (zero: not measured). tls is the handshake
// divided by its round trips.
struct RPMProbe {
  ProbeKind kind = ProbeKind::Foreign;
  int interval = 0;
  base::Duration at{};
  base::Duration tcp{}, tls{}, quic{}, http{};
  bool operator==(const RPMProbe&) const = default;
};

// One interval: what it moved each way and the load connections open in
// it; then what the aggregation made of it.
struct RPMInterval {
  int interval = 0;
  int64_t rxBytes = 0, txBytes = 0;
  int connections = 0, uploadConnections = 0;
  double rxBps = 0, txBps = 0;  // goodput moving averages at its end
  double rpm = 0;               // responsiveness at its end; 0 when not computed
  bool goodputStable = false, rpmStable = false;
};

// Low: fewer than MAD intervals of the stage ran; Medium: enough, not
// stable; High: stable (§5.4.1).
enum class Confidence { Low, Medium, High };
std::string_view ConfidenceName(Confidence c);

// Poor below 300 RPM, Fair below 1000, Good up to 6000, Excellent above.
std::string_view RPMGrade(double rpm);

// The result of one test (both directions together, or one of them).
struct RPMTest {
  std::string direction;  // "both", "download" or "upload"
  base::Time start;
  base::Duration duration{};
  double rpm = 0, foreignRPM = 0, loadedRPM = 0;
  Confidence confidence = Confidence::Low;         // of the responsiveness
  Confidence goodputConfidence = Confidence::Low;
  // Trimmed means of the window's probes (zero: not measured).
  base::Duration tcp{}, tls{}, quic{}, http{}, httpLoaded{};
  double rxBps = 0, txBps = 0;
  int connections = 0, uploadConnections = 0;  // most load connections used
  int stableFirst = 0, stableLast = -1;        // the window the result comes from
  std::vector<RPMInterval> intervals;
  std::vector<RPMProbe> probes;
};

// Everything an rpm command measured.
struct RPMResult {
  std::string config;  // the configuration URL
  std::string protocol, tlsVersion;
  bool sequential = false;
  RPMParameters params;
  std::vector<RPMTest> tests;
};

// The single-sided trimmed mean: the mean of the values but the largest
// (1 - keep) share of them (rounded down); 0 for none.
double TrimmedMean(std::vector<double> values, double keep);
// The population standard deviation; 0 for none.
double StdDev(std::span<const double> values);
// The last mad values are there, and their standard deviation is under sdt
// times the last one.
bool IsStable(std::span<const double> series, int mad, double sdt);

// The aggregation of one test, fed interval by interval.
class RPMTracker {
 public:
  // download, upload: the directions whose goodput must be stable.
  RPMTracker(RPMParameters p, bool download, bool upload);

  // Interval i (counted from 0) ended: what it moved, its load
  // connections, and the probes that ended in it.
  void EndInterval(int64_t rxBytes, int64_t txBytes, int connections, int uploadConnections,
                   std::vector<RPMProbe> probes);
  bool GoodputStable() const { return goodputStableAt_ >= 0; }
  // Responsiveness is stable: the test may end.
  bool Done() const { return rpmStableAt_ >= 0; }
  int Intervals() const { return static_cast<int>(intervals_.size()); }
  // The moving average of goodput, both directions: what probes may use a
  // share of.
  double GoodputBps() const;
  // The result as it stands: the responsiveness of the last MAD intervals.
  RPMTest Result(std::string direction, base::Time start, base::Duration duration) const;

 private:
  struct window {
    double rpm = 0, foreign = 0, loaded = 0;
    double tcp = 0, tls = 0, quic = 0, http = 0, httpLoaded = 0;  // ms
  };
  // The responsiveness of the probes that ended in intervals [first, last];
  // none without both foreign and loaded probes.
  std::optional<window> responsiveness(int first, int last) const;

  RPMParameters p_;
  bool download_, upload_;
  std::vector<RPMInterval> intervals_;
  std::vector<RPMProbe> probes_;
  std::vector<double> rxAvg_, txAvg_, rpms_;  // rpms_: from goodput stability on
  int goodputStableAt_ = -1, rpmStableAt_ = -1;
};

// The JSON of a result; the record's own members (command, id, date,
// error...) are written by the caller.
void WriteRPMJSON(base::JSONWriter& w, const RPMResult& r);

// The text block of one result: a heading, then per test its
// responsiveness, foreign and loaded parts and goodput.
std::string RPMText(const RPMResult& r, std::string_view command);

}  // namespace metrics
