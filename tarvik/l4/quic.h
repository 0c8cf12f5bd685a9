// QUIC streams as layer-4 connections: the stream does the data and the
// deadlines, the QUIC connection it belongs to supplies the addresses and
// the TLS facts. The two engines (quic/engines.h) differ in how their
// streams stand in for a connection:
//
//  quicStreamAsConn (first engine): each deadline is set once and cannot
//  move; Close sends what is left and waits, within the write deadline,
//  until the peer acknowledged it; Flush sends what is held back.
//  quic2StreamAsConn (second engine): deadlines move at any time; Close
//  ends the send direction only (the peer reads the end of the stream, we
//  may still read).
//
// Every call is made on the QUIC connection's loop.
#pragma once

#include <cstdint>
#include <optional>

#include "quic/connection.h"
#include "quic/stream.h"
#include "tarvik/l4/conn.h"

namespace tarvik {

// The application error code of a stream whose exchange our time limit cut.
inline constexpr uint64_t kStreamCut = 2;

// What both adapters share: reading, writing, addresses, TLS facts and the
// acknowledged figure of the stream.
class quicConnBase : public L4Conn {
 public:
  explicit quicConnBase(quic::Stream s) : stream_(std::move(s)) {}

  // The stream itself, for its other operations (reset and stop with a
  // code, its id); empty for an adapter without a stream.
  quic::Stream& stream() { return stream_; }

  boost::asio::any_io_executor Executor() const override;
  boost::asio::awaitable<base::Result<std::size_t>> Read(std::span<char> buf) override;
  boost::asio::awaitable<base::Error> Write(std::span<const char> data) override;
  boost::asio::awaitable<base::Error> WriteStable(std::span<const char> data) override;
  // Read and write waits end at once, as at a deadline.
  void Abort() override;
  // RESET_STREAM and STOP_SENDING with kStreamCut.
  void Reset() override;
  // The connection's addresses; an empty address without a stream.
  network::AddrPort LocalAddr() const override;
  network::AddrPort RemoteAddr() const override;
  std::optional<L4TLSState> ConnectionState() const override;
  uint64_t SendMark() const override { return stream_.BytesSent(); }
  std::optional<int64_t> AckedSince(uint64_t mark) const override;
  // The QUIC connection's view; none without a stream.
  std::optional<network::TransportStats> TransportStats() override;

 protected:
  quic::Stream stream_;
};

class quicStreamAsConn final : public quicConnBase {
 public:
  quicStreamAsConn() : quicConnBase(quic::Stream()) {}
  explicit quicStreamAsConn(quic::Stream s) : quicConnBase(std::move(s)) {}

  // "SetDeadline on nil stream"; otherwise both directions, the first
  // error returned.
  base::Error SetDeadline(Clock::time_point t) override;
  // "SetReadDeadline on nil stream", "read deadline already set".
  base::Error SetReadDeadline(Clock::time_point t);
  // "SetWriteDeadline on nil stream", "write deadline already set".
  base::Error SetWriteDeadline(Clock::time_point t);
  // "no stream"; otherwise ends the send direction and waits for the
  // peer's acknowledgement of everything written.
  boost::asio::awaitable<base::Error> Close() override;
  boost::asio::awaitable<base::Error> CloseWrite() override { return Close(); }
  bool CanFlush() const override { return true; }
  // "no stream to flush"; otherwise makes the connection send now.
  boost::asio::awaitable<base::Error> Flush() override;

 private:
  std::optional<Clock::time_point> readDeadline_, writeDeadline_;
};

class quic2StreamAsConn final : public quicConnBase {
 public:
  explicit quic2StreamAsConn(quic::Stream s) : quicConnBase(std::move(s)) {}

  base::Error SetDeadline(Clock::time_point t) override;
  base::Error SetReadDeadline(Clock::time_point t);
  base::Error SetWriteDeadline(Clock::time_point t);
  // Ends the send direction only.
  boost::asio::awaitable<base::Error> Close() override;
  boost::asio::awaitable<base::Error> CloseWrite() override { return Close(); }
};

}  // namespace tarvik
