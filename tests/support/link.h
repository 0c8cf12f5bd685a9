// A path with delay, loss and a bottleneck for the end-to-end tests: two
// network namespaces joined by the link emulator (linkemu), the server's on
// one side and the client's on the other. Needs root; where namespaces or
// TUN devices are not to be had, Unavailable() says why (tests skip).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "run.h"

namespace testsupport {

// One direction of the path.
struct Direction {
  double mbit = 0;        // bottleneck rate; 0: no limit
  double delayMs = 0;     // one way
  double jitterMs = 0;
  double lossPercent = 0;
  double reorderPercent = 0;
  double queueMs = 0;     // drop-tail queue at the bottleneck; 0: no limit
};

// Both directions alike, with half the round trip each way.
struct Path {
  double mbit = 0;
  double rttMs = 0;
  double lossPercent = 0;
  double queueMs = 0;
  std::string Name() const;
  Direction OneWay() const { return {mbit, rttMs / 2, 0, lossPercent, 0, queueMs}; }
};

// The emulator's counters for one direction at one moment.
struct Flow {
  uint64_t payload = 0;  // TCP and UDP payload bytes delivered
  uint64_t packets = 0;  // packets delivered
  uint64_t lost = 0;     // lost at random
  uint64_t dropped = 0;  // dropped by the full queue
  uint64_t inOrder = 0;  // TCP payload bytes that arrived in order
};

struct Counts {
  int64_t at = 0;  // wall clock, nanoseconds since the epoch
  Flow down, up;   // towards the client, towards the server
};

class EmulatedLink {
 public:
  static constexpr const char* kServer = "10.80.0.1";
  static constexpr const char* kClient = "10.80.0.2";

  EmulatedLink();
  ~EmulatedLink();
  EmulatedLink(const EmulatedLink&) = delete;
  EmulatedLink& operator=(const EmulatedLink&) = delete;

  // Empty when the link works, else why there is none.
  const std::string& Unavailable() const { return unavailable_; }
  // Shapes both directions (the same path each way, or each its own) and
  // waits until the emulator took it: packets arriving from then on.
  void Shape(const Path& path) { Shape(path.OneWay(), path.OneWay()); }
  void Shape(const Direction& down, const Direction& up);

  // A command line that runs program in the server's or client's namespace,
  // for RunProgram("ip", ...) or Background("ip", ...).
  std::vector<std::string> InServer(const std::vector<std::string>& command) const;
  std::vector<std::string> InClient(const std::vector<std::string>& command) const;

  // The emulator's counters as they are now, and the series it logged (an
  // entry for every millisecond in which something crossed the link).
  Counts Now() const;
  std::vector<Counts> Series() const;
  // The payload bytes delivered in one direction between two moments of
  // the wall clock (ns since the epoch), from the series: all of them, or
  // the TCP bytes that arrived in order.
  double Delivered(bool down, int64_t from, int64_t to, bool inOrder = false) const;

  // Waits until nothing has crossed the link for 200 ms (at most 10 s);
  // the counters then. What a transfer left on its way is delivered by then.
  Counts WaitIdle() const;

  // Starts `tarvik server -a kServer` with each option list in the server's
  // namespace and waits until each listens; empty, or why one did not
  // start. They run until the link goes.
  std::string StartServers(const std::vector<std::vector<std::string>>& options);

  // iperf3's JSON report of a run from the client's namespace to the
  // iperf3 server the link keeps in the server's (null when it gave none).
  boost::json::value Iperf3(const std::vector<std::string>& options, int seconds) const;

 private:
  std::string unavailable_;
  std::string server_, client_, config_, log_;
  std::unique_ptr<Background> emu_, iperf3_;
  std::vector<std::unique_ptr<Background>> servers_;
  // The log read so far.
  mutable std::vector<Counts> series_;
  mutable std::streamoff read_ = 0;
  bool made_ = false;
};

// A time of a report ("2026-12-18T12:36:46.340782357Z") in nanoseconds
// since the epoch.
int64_t EpochNanos(const std::string& rfc3339);

}  // namespace testsupport
