// The record of one measured stream: counts every byte a transfer moves,
// times it, keeps the connection's facts and, with sampling on, a series of
// snapshots.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "iobuffer/async_copy.h"
#include "metrics/outcome.h"
#include "network/addr.h"
#include "network/network.h"
#include "network/transport_stats.h"

typedef struct ssl_st SSL;

namespace metrics {

struct RPMResult;

// The plain, copyable part of a record.
struct MetricsData {
  std::string ID;
  std::string GroupID;
  int Batch = 0;
  std::string BatchName;
  std::string Command;
  bool Done = false;
  bool Expired = false;
  bool Cancelled = false;
  std::string Target;
  int64_t ContentReadSize = 0;   // bytes expected to be received; <= 0 no limit
  int64_t ContentWriteSize = 0;  // bytes to send; <= 0 nothing
  int64_t ReadCount = 0;         // receive operations counted (WriteN calls)
  int64_t WriteCount = 0;        // send operations counted (ReadN calls)
  int64_t TotalRead = 0;         // bytes received
  int64_t TotalWrite = 0;        // bytes sent
  int64_t ReadStepSize = 0;      // largest single receive seen
  int64_t WriteStepSize = 0;     // largest amount one send may take
  uint64_t Loop = 0;
  uint64_t LoopMax = 0;
  base::Time TransfertStartTime;
  base::Duration ElapsedTime{};
  base::Time FirstResponseByte;
  base::Duration AvgLatency{};
  network::AddrPort Remote;
  // The transport's view of the connection: a sample's at its time, the
  // record's when the transfer ended (nothing known: empty).
  network::TransportStats Transport;

  bool operator==(const MetricsData&) const = default;
};

// The short text of a transport's view for the reports: "rtt 41.2 ms, cwnd
// 1.2 MB, 37 retransmits" (QUIC: "12 lost"); what is unknown is left out,
// and nothing known is "".
std::string TransportText(const network::TransportStats& t);

// The whole record but its samples: the counters, the connection's facts
// and how the transfer ended.
struct Record : MetricsData {
  bool Valid = false;
  std::string Protocol;
  std::string Cipher;
  std::string TLSVersion;
  base::Error Error;
  int Instance = 0;
  std::optional<network::Interface> Interface;
  network::AddrPort SourceAddr;
  network::IPAddr Gateway;
  network::IPAddr RouteSourceAddr;
  base::Duration Tick{};
  // Latency probes (-latency): round trips of a small request on a
  // connection of its own, before the transfer (idle) and while it ran.
  std::vector<base::Duration> IdleRTT, LoadedRTT;
  // The result of a responsiveness test: such a record is of that kind, and
  // the reports show it as one.
  std::shared_ptr<const RPMResult> Responsiveness;
};

// One sample of a record as it is taken: the record's names, the start of
// its transfer, and the snapshots that open and close the interval (the
// first sample's opens with nothing counted).
struct SampleTaken {
  std::string ID;
  std::string GroupID;
  int Instance = 0;
  base::Time Start;
  MetricsData Previous;
  MetricsData Now;
};

// Told of every sample of a record as it is taken (the -jsonstream
// writer); called on the sampler's executor under the record's lock (so
// that no sample is told after the record ended), so it must neither
// block nor call back into the record.
class SampleListener {
 public:
  virtual ~SampleListener() = default;
  virtual void OnSample(const SampleTaken& s) = 0;
};

// What names a record, given when it is made: its identifiers, its texts,
// its stream number among parallel ones, its sampling period and who is
// told of its samples.
struct Identity {
  std::string ID;
  std::string GroupID;  // ID when empty
  std::string Target;
  std::string Command;
  int Instance = 0;
  base::Duration Tick{};
  std::shared_ptr<SampleListener> Listener;
};

class Ticker;

// The record of a transfer, shared between the job that moves the bytes,
// its sampler and the reports: every change goes through a method and every
// read through a snapshot, each under the record's own lock.
class Metric : private Record, public std::enable_shared_from_this<Metric> {
 public:
  Metric() = default;
  explicit Metric(Identity id);
  Metric(const Metric&) = delete;
  Metric& operator=(const Metric&) = delete;
  // A record as it was kept (a stored report, a test's fixture), with its
  // samples.
  static std::shared_ptr<Metric> Restore(const Record& r, std::vector<MetricsData> samples = {});
  // A copy of the record, taken under the lock; with samples, a copy of
  // the samples taken at the same moment.
  Record Snapshot(std::vector<MetricsData>* samples = nullptr) const;

  // Restarts counting: not valid, start time now, counters and series empty.
  void InitNew();
  // Ends the stream: elapsed time, Done, Expired when short, then Valid.
  base::Error Close();
  // Ends the transfer the way the ending says: Done; the clock stops at
  // `at` when given, else at the last byte counted for a complete transfer
  // and now for a cut or failed one, so that stalled time counts; a cut is
  // Expired (and Cancelled when the run was stopped); a failure keeps its
  // error.
  void Finish(const Ending& ending, std::optional<base::Time> at = std::nullopt);
  // The transfer ended (Finish or Close).
  bool IsDone() const;
  // How the transfer ended (complete until Finish says otherwise).
  Ending End() const;
  // The bytes counted so far: received (TotalRead) and sent (TotalWrite).
  std::pair<int64_t, int64_t> Totals() const;

  // Counts one send of up to n bytes and returns how much it may carry:
  // at most WriteStepSize, never past ContentWriteSize (then 0 and EOF).
  std::pair<int64_t, base::Error> ReadN(int64_t n);
  // The reader role: ReadN of the buffer's length; the bytes are untouched.
  std::pair<int64_t, base::Error> Read(std::span<char> buf) {
    return ReadN(static_cast<int64_t>(buf.size()));
  }
  // Counts n bytes sent outside of ReadN's grants (one send operation
  // unless op is false).
  void CountSent(int64_t n, bool op = true);
  // The transfer's clock and its first byte start at `at`.
  void StartAt(base::Time at);
  // Counts one receive of n bytes (clamped to a positive ContentReadSize);
  // returns n.
  int64_t WriteN(int64_t n);
  // The writer role: WriteN of the length.
  base::Result<std::size_t> Write(std::string_view data) {
    WriteN(static_cast<int64_t>(data.size()));
    return data.size();
  }

  // Facts of a transfer, each under the lock. A failure before the
  // transfer began (its ending is Failed with that error).
  void SetError(base::Error err);
  base::Error Err() const;
  // The peer's address and the connect latency of the connection used.
  void SetConnection(network::AddrPort remote, base::Duration latency);
  // The peer's address alone (the latency comes from elsewhere).
  void SetRemote(network::AddrPort remote);
  // The local end of the connection and the route towards the peer.
  void SetRoute(network::AddrPort source, const network::Route& route);
  void SetFirstResponseByte(base::Time at);
  // The latency of the connection as its transport measures it.
  void SetLatency(base::Duration latency);
  // The connect latency, unless one was measured already.
  void SetLatencyIfNone(base::Duration latency);
  // The round trips of the latency probes, idle and under load.
  void SetLatencyProbes(std::vector<base::Duration> idle, std::vector<base::Duration> loaded);
  // The result of a responsiveness test (the record's own counters are
  // what its load moved).
  void SetResponsiveness(std::shared_ptr<const RPMResult> r);
  // The batch of commands the transfer belongs to.
  void SetBatch(int batch, std::string name);
  // The texts that name the transfer in reports.
  void SetCommand(std::string command);
  void SetTarget(std::string target);

  // The plan of a transfer: an upload of size bytes handed out step bytes
  // at a time, or a download expecting size bytes (0: whatever comes);
  // the counts of the other direction start from nothing.
  void PlanUpload(int64_t size, int64_t step);
  void PlanDownload(int64_t size);
  // A download expects this many bytes in all (0: no limit).
  void ExpectRead(int64_t bytes);
  // Loops: none done of max, and the start of the next one.
  void StartLoops(uint64_t max);
  void NextLoop();
  // The bytes sent in this loop, set back to none (each loop restarts the
  // count; the job adds them up), and the sum put back at the end.
  int64_t TakeSent();
  void SetSent(int64_t total);
  // A cut upload counts what the peer acknowledged by the cut (less than
  // what was handed out), and its time runs to the cut.
  void KeepAcknowledged(int64_t acked);
  // Valid or not: a record that is not stays out of the reports.
  void SetValid(bool valid);
  // The largest receive and send steps to start from.
  void SetStepSizes(int64_t read, int64_t write);
  // The protocol text and TLS facts of the answer ("" without TLS).
  void SetProtocol(std::string protocol, std::string cipher, std::string tlsVersion);

  // Samples every tick (none when it is 0), at most maxSamples of them
  // (0: no limit); set before StartTicker.
  void SetSampling(base::Duration tick, std::size_t maxSamples);
  // Starts sampling every Tick on ex (nothing, and a null handle, when
  // Tick <= 0); the sampling ends when the returned handle is stopped or
  // destroyed, or when the record (owned by a MetricPtr) goes away.
  std::shared_ptr<Ticker> StartTicker(boost::asio::any_io_executor ex);
  // Appends a snapshot of the counters, timed now, unless the stream ended
  // or MaxSamples are kept: a stream that stalls gives samples of nothing.
  // While an upload is sent, the snapshot counts no more than acked tells.
  // The identity's listener is told of each snapshot taken.
  void UpdateData();
  // The peer's count of an upload being sent (none: what was handed out);
  // called under the record's lock, on the sampler's executor.
  void SetAckedWrite(std::function<int64_t()> acked);

  // The transport's view of the connection the transfer uses. The probe
  // tells it now (none when it cannot): each sample takes it, on the
  // sampler's executor and under the record's lock, so the probe must be
  // callable there. KeepTransport makes what it tells now the record's view
  // (the end of the transfer, the connection still open) and drops the
  // probe; SetTransport sets the view itself.
  void SetTransportProbe(std::function<std::optional<network::TransportStats>()> probe);
  void KeepTransport();
  void SetTransport(network::TransportStats t);

  // TLS facts of an OpenSSL connection; transport is "TCP", "UDP" or "IP".
  void SetTLSInfo(const SSL* ssl, std::string_view transport = "TCP");
  void SetTLSConnectionState(uint16_t cipherSuite, uint16_t version);

  void SetLogger(base::log::Logger logger);
  // The record's logger; one that discards everything when none was set.
  base::log::Logger Logger() const;

  void LogProgress(const base::log::Logger& logger) const;
  void LogFinal(const base::log::Logger& logger) const;

 private:
  // UpdateData's snapshot, under the lock: false when none is taken.
  bool takeSample();

  mutable std::mutex mu_;
  // Snapshots of the counters (their texts, such as Command and Target,
  // are left empty), at most maxSamples_ of them when it is above 0: the
  // time after the last one counts as one more interval of the samples.
  std::vector<MetricsData> series_;
  std::size_t maxSamples_ = 0;
  Ending ending_;
  std::optional<base::log::Logger> logger_;
  std::function<int64_t()> ackedWrite_;
  int64_t lastAcked_ = -1;
  std::function<std::optional<network::TransportStats>()> transportProbe_;
  std::shared_ptr<SampleListener> listener_;
};

using MetricPtr = std::shared_ptr<Metric>;

// The record as the source of a generated transfer: each read grants up to
// step bytes (never more than WriteStepSize, the payload's size, or what is
// left of ContentWriteSize), counts them as sent and hands out that prefix
// of the shared payload, which stays as it is (Stable); the copy's buffer
// is not used.
class RecordSource final : public iobuffer::AsyncReader {
 public:
  RecordSource(Metric& m, int64_t step) : m_(m), step_(step) {}
  boost::asio::awaitable<base::Result<std::span<const char>>> Read(std::span<char> buf) override;
  bool Stable() const override { return true; }

 private:
  Metric& m_;
  int64_t step_;
};

// The record as the sink of a received transfer: counts what arrives and
// drops it.
class RecordSink final : public iobuffer::AsyncWriter {
 public:
  explicit RecordSink(Metric& m) : m_(m) {}
  boost::asio::awaitable<base::Result<std::size_t>> Write(std::string_view data) override;

 private:
  Metric& m_;
};

// The sampling task of a metric; Stop (or destruction) ends it.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual void Stop() = 0;
};

}  // namespace metrics
