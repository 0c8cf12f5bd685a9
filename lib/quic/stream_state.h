// The state of one of our streams, shared by its connection (which feeds
// it from ngtcp2's callbacks and takes its data for packets) and its Stream
// handle. Internal to lib/quic.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "mux/recv_buffer.h"
#include "mux/send_queue.h"
#include "quic/clock.h"

namespace quic::detail {

struct StreamState {
  StreamState(const boost::asio::any_io_executor& ex, int64_t id) : id(id), readWake(ex), writeWake(ex) {}

  int64_t id;

  // Receiving: what arrived and was not read yet.
  mux::RecvBuffer in;
  bool fin = false;  // the peer's FIN arrived (after everything in `in`)
  uint64_t bytesRead = 0;
  base::Error readErr;  // the receive side ended early (reset, stopped)
  bool readShut = false;  // we stopped it (StopSending or the handle went)

  // Sending: written data not yet acknowledged, its cursor at sentOff.
  mux::SendQueue out;
  uint64_t sentOff = 0;     // bytes ngtcp2 put into packets
  uint64_t endOff = 0;      // bytes written
  uint64_t ackedOff = 0;    // bytes acknowledged
  bool finWanted = false;   // CloseWrite: FIN after endOff
  bool finSent = false;
  base::Error writeErr;     // the send side ended early (stopped, reset)
  bool writeShut = false;   // we reset it
  bool awaitingAcks = false;  // the writer waits for acknowledgements
  bool queued = false;      // in the connection's send queue
  bool blocked = false;     // stream flow control holds it

  bool closed = false;  // ngtcp2 closed the stream
  bool handleGone = false;

  Clock::time_point readDeadline = Clock::time_point::max();
  Clock::time_point writeDeadline = Clock::time_point::max();
  mux::Waker readWake;
  mux::Waker writeWake;

  // Something for the packet writer: data, or a FIN not yet sent.
  bool HasToSend() const { return !writeErr && !writeShut && (sentOff < endOff || (finWanted && !finSent)); }
  // Up to n vectors of unsent data from sentOff; *fin when they reach the
  // end and CloseWrite was called.
  std::size_t FillVecs(ngtcp2_vec* vec, std::size_t n, bool* fin) const;
  // ngtcp2 took n more bytes (and the FIN with them when fin).
  void Sent(std::size_t n, bool fin);
  // The peer acknowledged up to ackedOff + n.
  void Acked(uint64_t n);
  // Drops every unacknowledged byte (the send side is over).
  void DropUnacked();
};

}  // namespace quic::detail
