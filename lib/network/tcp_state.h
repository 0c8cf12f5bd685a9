// The kernel's view of the sending side of a TCP connection: what the peer
// acknowledged and what still waits in the send queue. A transfer's figure
// is what the peer received, not what the kernel took into its buffer.
#pragma once

#include <cstdint>
#include <optional>

namespace network {

struct TCPSendState {
  uint64_t acked = 0;   // bytes the peer acknowledged since the connection began
  uint64_t queued = 0;  // bytes written and not acknowledged yet (sent or not)
  uint64_t Written() const { return acked + queued; }
};

// The state of the TCP socket fd; none when it is not a TCP socket or the
// kernel does not tell.
std::optional<TCPSendState> ReadTCPSendState(int fd);

// True when the peer of the TCP socket fd has ended its side of the
// connection (its FIN or a reset arrived), whatever unread bytes wait before
// that end. False when fd is no TCP socket.
bool PeerClosed(int fd);

// The payload the peer acknowledged since the connection had written
// start (wire bytes, Written() of the state then): the wire bytes
// acknowledged since, times the payload carried per wire byte (1 in clear;
// TLS records and HTTP/2 frames add a few bytes to each).
int64_t AcknowledgedPayload(uint64_t start, const TCPSendState& now, double payloadPerWire);

// Keeps the unsent part of fd's send queue below kNotSentLowat: the kernel
// reports the socket writable only when less than that waits unsent, so a
// writer is at most that far ahead of the wire. false when the kernel
// refused. TARVIK_NOTSENT_LOWAT (bytes, 0 for none) replaces the limit.
bool LimitUnsent(int fd);
inline constexpr int kNotSentLowat = 512 * 1024;

// Payload per wire byte of a TLS 1.3 record of 16 KiB (5 bytes of header,
// the content type and a 16-byte tag) and of an HTTP/2 DATA frame of 16 KiB
// (a 9-byte header): the smallest records and frames a bulk transfer uses.
inline constexpr double kTLSPayloadPerWire = 16384.0 / (16384 + 22);
inline constexpr double kH2PayloadPerWire = 16384.0 / (16384 + 9);

}  // namespace network
