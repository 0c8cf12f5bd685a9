// What a QUIC connection tells the program while it runs: its figures, and
// the hooks through which it reports its start, its congestion state and
// its key updates.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace quic {

// Counters and figures of a connection, for reports and benchmarks.
struct ConnectionStats {
  std::chrono::nanoseconds smoothedRTT{0};
  std::chrono::nanoseconds minRTT{0};
  uint64_t cwnd = 0;
  uint64_t ssthresh = 0;  // UINT64_MAX until the first congestion event
  uint64_t bytesInFlight = 0;
  // Packets in flight, as full-size packets: ngtcp2 0.12 counts bytes only.
  uint64_t packetsInFlight = 0;
  std::size_t maxUDPPayload = 0;  // what the packets of the current path carry
  uint64_t packetsSent = 0;       // our packets, counted as ngtcp2 wrote them
  uint64_t packetsReceived = 0;
  uint64_t keyUpdates = 0;
};

// Events of one connection, called on its event loop. They must be quick:
// the packet loop waits for them.
class Tracer {
 public:
  virtual ~Tracer() = default;
  // Before the first packet is sent (clients) or once the first one was
  // taken (servers).
  virtual void Started(const boost::asio::ip::udp::endpoint& /*local*/,
                       const boost::asio::ip::udp::endpoint& /*remote*/) {}
  // The round-trip estimate or the congestion window changed: at most
  // every kMetricsInterval, and not while nothing changes.
  virtual void MetricsUpdated(const ConnectionStats& /*stats*/) {}
  // The keys were updated; phase counts the updates (1 after the first).
  virtual void KeyUpdated(uint64_t /*phase*/) {}
};

inline constexpr std::chrono::milliseconds kMetricsInterval{10};

// Makes the tracer of each new connection; null or a null result: none.
using TracerFactory = std::function<std::shared_ptr<Tracer>(bool server)>;

}  // namespace quic
