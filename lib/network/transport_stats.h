// The transport's own view of a connection: what TCP (the kernel's
// TCP_INFO) or QUIC (the stack's statistics) knows about the path the
// connection runs on, so that a figure can be read beside the round trip,
// the window and the losses that made it.
#pragma once

#include "base/error.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace network {

struct TransportStats {
  // Round-trip time: smoothed estimate, its variation and the smallest
  // sample; zero when unknown.
  std::chrono::nanoseconds rtt{0};
  std::chrono::nanoseconds rttVar{0};
  std::chrono::nanoseconds minRTT{0};
  uint64_t cwnd = 0;                      // congestion window in bytes; zero when unknown
  std::optional<uint64_t> bytesInFlight;  // QUIC: sent and neither acknowledged nor lost
  std::optional<uint64_t> retransmits;    // TCP: segments sent again
  std::optional<uint64_t> lostPackets;    // QUIC: our packets declared lost
  uint64_t deliveryRate = 0;              // TCP sender: bits per second; zero when unknown
  std::string congestion;                 // the congestion controller: "cubic", "bbr", "bbr2"...

  bool Known() const { return rtt.count() > 0 || cwnd > 0 || !congestion.empty(); }
  bool operator==(const TransportStats&) const = default;
};

// The kernel's view of the TCP socket fd; none when it is no TCP socket or
// the kernel does not tell. congestion names the controller when the
// caller knows it already (it is chosen with the connection): otherwise
// the kernel is asked for it too.
//
// A connection that received more than it sent (a download's client, an
// upload's server) has few round-trip samples of its own: only what it sent
// (the handshake, a request) was acknowledged. Its round trip is then the
// kernel's receiver estimate (tcpi_rcv_rtt: the time from an
// acknowledgement of ours to the data that answers it, which follows the
// sender's queue as it grows), with no variation; the delivery rate, which
// measures what this end sent, is left out. A sender's round trip is the
// smoothed estimate of its acknowledged data.
std::optional<TransportStats> ReadTCPStats(int fd, const std::string& congestion = {});

// The congestion controller of the TCP socket fd; empty when unknown.
std::string TCPCongestion(int fd);
// Chooses the congestion controller of the TCP socket fd (a listening
// socket's connections take it too).
base::Error SetTCPCongestion(int fd, const std::string& name);
// Whether this process may choose the controller name: the kernel has it
// loaded (tcp_available_congestion_control; no module is loaded for a name)
// and allows it here (without CAP_NET_ADMIN, tcp_allowed_congestion_control).
// The error says which names are offered, or allowed.
base::Error CheckTCPCongestion(const std::string& name);
// Whether the kernel offers a controller of that name.
bool TCPOffers(const std::string& name);

// A connection's reader of its TCP view: the controller's name is asked
// once, the other figures at every read.
class TCPStatsReader {
 public:
  std::optional<TransportStats> Read(int fd) {
    auto s = ReadTCPStats(fd, congestion_);
    if (s && congestion_.empty()) congestion_ = s->congestion;
    return s;
  }

 private:
  std::string congestion_;
};

}  // namespace network
