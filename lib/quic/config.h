// The settings of a QUIC endpoint and of every connection it makes or
// accepts: TLS material and ALPN, timeouts, congestion control, packet size,
// flow-control windows and the limits that bound what a peer can make us
// hold.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tls/tls.h"
#include "quic/trace.h"

namespace quic {

enum class CongestionControl { Reno, Cubic, BBR, BBR2 };

// "reno", "cubic", "bbr", "bbr2".
const char* CongestionControlName(CongestionControl cc);
// The controller of that name; an unknown name fails with the list of the
// known ones.
base::Result<CongestionControl> CongestionControlByName(std::string_view name);

struct Config {
  // Certificates (a server presents the first; its PEM texts are read into
  // GnuTLS), RootCAs, ServerName and InsecureSkipVerify for clients. The
  // ALPN list below wins over TLS.NextProtos.
  crypto::TLSConfig TLS;
  // Application protocols in order of preference ("h3", our layer-4
  // identifiers). A handshake without a common one fails.
  std::vector<std::string> ALPN;

  // A connection without any packet from the peer for this long ends
  // ("idle timeout"); the shorter of both sides' values applies.
  std::chrono::milliseconds IdleTimeout{30000};
  // A handshake not complete after this long fails.
  std::chrono::milliseconds HandshakeTimeout{10000};
  CongestionControl CC = CongestionControl::Cubic;

  // The UDP payload of the packets we send. 0: start at 1200 bytes and let
  // path MTU discovery raise it up to 1452. Otherwise every packet is sent
  // at this size from the first one (1200 to 65527; the path must carry
  // it, or the handshake fails).
  std::size_t MaxUDPPayloadSize = 0;

  // Flow control: what the peer may send ahead of our reader, per stream
  // and per connection. They also bound what one connection buffers. A
  // stream's window holds what is in flight and what waits behind a lost
  // packet until its retransmission arrives: twice the 12.5 MB that
  // 500 Mbit/s over 200 ms keeps in flight.
  uint64_t StreamWindow = 32 << 20;
  uint64_t ConnectionWindow = 64 << 20;
  // Bidirectional streams the peer may have open at once.
  uint64_t MaxIncomingStreams = 100;
  // What Stream::Write copies and holds until the peer acknowledges it.
  std::size_t SendBuffer = 8 << 20;

  // Servers: connections handled at once (beyond, new ones are dropped)
  // and handshaken connections waiting for Accept (beyond, refused); over
  // all the endpoints of a server that listens on several loops, as are
  // the half-open counts below.
  std::size_t MaxConnections = 1024;
  std::size_t AcceptBacklog = 256;
  // Servers, against floods of Initials: once RetryAbove connections are
  // half-open (handshake not complete), a new client must first prove its
  // address by echoing the token of a Retry packet, and an address that
  // has MaxHalfOpenPerAddress half-open connections gets no more until
  // some finish. A server's handshake fails after HalfOpenTimeout (or
  // HandshakeTimeout, if shorter).
  std::size_t RetryAbove = 32;
  std::size_t MaxHalfOpenPerAddress = 16;
  std::chrono::milliseconds HalfOpenTimeout{5000};

  // Segmentation offload, used when the kernel offers it; off to measure
  // without.
  bool DisableGSO = false;
  bool DisableGRO = false;

  // Connection events for the program's records (see Tracer).
  TracerFactory NewTracer;
  // One qlog file (JSON text sequences, ngtcp2's QUIC events) per
  // connection in this directory, created if missing; empty: none.
  std::string QlogDir;
};

}  // namespace quic
