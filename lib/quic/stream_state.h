// The state of one of our streams, shared by its connection (which feeds
// it from ngtcp2's callbacks and takes its data for packets) and its Stream
// handle. Internal to lib/quic.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "quic/waker.h"

namespace quic::detail {

struct StreamState {
  StreamState(const boost::asio::any_io_executor& ex, int64_t id) : id(id), readWake(ex), writeWake(ex) {}

  int64_t id;

  // Receiving. Bytes that arrived while no reader waited, and the buffer of
  // a reader that waits (arrivals go straight into it).
  std::string in;
  std::size_t inOff = 0;
  std::span<char> want;
  std::size_t got = 0;
  bool fin = false;  // the peer's FIN arrived (after everything in `in`)
  uint64_t bytesRead = 0;
  base::Error readErr;  // the receive side ended early (reset, stopped)
  bool readShut = false;  // we stopped it (StopSending or the handle went)
  std::size_t InPending() const { return in.size() - inOff; }

  // Sending: written data not yet acknowledged, in stream order. A chunk
  // either points into the writer's stable buffer or owns a copy.
  struct Chunk {
    const char* data;
    std::size_t len;
    std::unique_ptr<char[]> own;
  };
  std::deque<Chunk> chunks;
  uint64_t chunksOff = 0;   // stream offset of chunks.front()
  std::size_t sendIdx = 0;  // the chunk holding sentOff
  std::size_t sendPos = 0;  // ... and where in it
  uint64_t sentOff = 0;     // bytes ngtcp2 put into packets
  uint64_t endOff = 0;      // bytes written
  uint64_t ackedOff = 0;    // bytes acknowledged
  std::size_t copied = 0;   // bytes of owned chunks still held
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
  Waker readWake;
  Waker writeWake;

  // Something for the packet writer: data, or a FIN not yet sent.
  bool HasToSend() const { return !writeErr && !writeShut && (sentOff < endOff || (finWanted && !finSent)); }
  // Up to n vectors of unsent data from sentOff; *fin when they reach the
  // end and CloseWrite was called.
  std::size_t FillVecs(ngtcp2_vec* vec, std::size_t n, bool* fin) const;
  // ngtcp2 took n more bytes (and the FIN with them when fin).
  void Sent(std::size_t n, bool fin);
  // The peer acknowledged up to ackedOff + n.
  void Acked(uint64_t n);
  // Drops every unacknowledged chunk (the send side is over).
  void DropChunks();
};

}  // namespace quic::detail
