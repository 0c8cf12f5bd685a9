/*
 * Presents a stream of either QUIC engine as the connection that the exchange code uses. The
 * common part forwards reads, writes, resets and figures to the stream handle, and the two kinds
 * differ in how they close and set deadlines. With an empty handle, closing and setting a deadline
 * return an error, while the addresses, TLS state and statistics come back empty.
 */
#include "tarvik/l4/quic.h"

#include "network/network.h"

namespace asio = boost::asio;

namespace tarvik {

namespace {

network::AddrPort addrOf(const asio::ip::udp::endpoint& ep) { return network::AddrPortFromSockaddr(ep.data()); }

}  // namespace

asio::any_io_executor quicConnBase::Executor() const {
  return stream_ ? stream_.Conn().Executor() : asio::any_io_executor();
}

asio::awaitable<base::Result<std::size_t>> quicConnBase::Read(std::span<char> buf) {
  auto n = co_await stream_.Read(buf);
  // The stream reports its end as zero bytes, which the reader interface expects as base::ErrEOF.
  // Zero bytes into an empty buffer say nothing about the end and pass through.
  if (n.ok() && *n == 0 && !buf.empty()) co_return base::ErrEOF;
  co_return n;
}

asio::awaitable<base::Error> quicConnBase::Write(std::span<const char> data) { return stream_.Write(data); }

asio::awaitable<base::Error> quicConnBase::WriteStable(std::span<const char> data) {
  return stream_.WriteStable(data);
}

// A deadline of now makes waiting reads and writes fail. It goes straight to the stream, so it
// works even where the first engine's set-once deadlines are already used.
void quicConnBase::Abort() { stream_.SetDeadline(Clock::now()); }

void quicConnBase::Reset() {
  if (!stream_) return;
  stream_.StopSending(kStreamCut);
  stream_.Reset(kStreamCut);
}

network::AddrPort quicConnBase::LocalAddr() const {
  return stream_ ? addrOf(stream_.Conn().LocalAddr()) : network::AddrPort{};
}

network::AddrPort quicConnBase::RemoteAddr() const {
  return stream_ ? addrOf(stream_.Conn().RemoteAddr()) : network::AddrPort{};
}

std::optional<L4TLSState> quicConnBase::ConnectionState() const {
  if (!stream_) return std::nullopt;
  const quic::Connection& c = stream_.Conn();
  // Filled by position, so the order must follow the fields of L4TLSState.
  return L4TLSState{c.TLSVersion(), c.CipherSuite(), c.ALPN()};
}

std::optional<int64_t> quicConnBase::AckedSince(uint64_t mark) const {
  uint64_t acked = stream_.BytesAcked();
  // Comparing first keeps the unsigned subtraction from wrapping: with mark 5000, 7000
  // acknowledged bytes give 2000 and 4000 give 0.
  return acked > mark ? static_cast<int64_t>(acked - mark) : 0;
}

std::optional<network::TransportStats> quicConnBase::TransportStats() {
  if (!stream_) return std::nullopt;
  return stream_.Conn().TransportStats();
}

// ---------------------------------------------------------------------------
// First engine

base::Error quicStreamAsConn::SetDeadline(Clock::time_point t) {
  if (!stream_) return base::NewError("SetDeadline on nil stream");
  // Both directions pass the set-once checks, so a second call fails and the first deadline
  // stands. If only the write deadline was set before, the read deadline is already in force when
  // the error returns.
  if (auto err = SetReadDeadline(t)) return err;
  return SetWriteDeadline(t);
}

base::Error quicStreamAsConn::SetReadDeadline(Clock::time_point t) {
  if (!stream_) return base::NewError("SetReadDeadline on nil stream");
  if (readDeadline_) return base::NewError("read deadline already set");
  readDeadline_ = t;
  stream_.SetReadDeadline(t);
  return base::Error();
}

base::Error quicStreamAsConn::SetWriteDeadline(Clock::time_point t) {
  if (!stream_) return base::NewError("SetWriteDeadline on nil stream");
  if (writeDeadline_) return base::NewError("write deadline already set");
  writeDeadline_ = t;
  stream_.SetWriteDeadline(t);
  return base::Error();
}

asio::awaitable<base::Error> quicStreamAsConn::Close() {
  if (!stream_) co_return base::NewError("no stream");
  stream_.CloseWrite();
  // Closing finishes only when the wait for the peer's acknowledgement does, and its error becomes
  // the result of the close.
  co_return co_await stream_.WaitAcked();
}

asio::awaitable<base::Error> quicStreamAsConn::Flush() {
  if (!stream_) co_return base::NewError("no stream to flush");
  // Writes return once their bytes are in packets; the kick sends what the
  // packet writer still holds.
  stream_.Conn().Kick();
  co_return base::Error();
}

// ---------------------------------------------------------------------------
// Second engine

base::Error quic2StreamAsConn::SetDeadline(Clock::time_point t) {
  if (!stream_) return base::NewError("SetDeadline on nil stream");
  // Unlike the first engine's, these deadlines may be set again; nothing is remembered here.
  stream_.SetDeadline(t);
  return base::Error();
}

base::Error quic2StreamAsConn::SetReadDeadline(Clock::time_point t) {
  if (!stream_) return base::NewError("SetReadDeadline on nil stream");
  stream_.SetReadDeadline(t);
  return base::Error();
}

base::Error quic2StreamAsConn::SetWriteDeadline(Clock::time_point t) {
  if (!stream_) return base::NewError("SetWriteDeadline on nil stream");
  stream_.SetWriteDeadline(t);
  return base::Error();
}

asio::awaitable<base::Error> quic2StreamAsConn::Close() {
  if (!stream_) co_return base::NewError("no stream");
  // Ends our direction without waiting for an acknowledgement, and leaves the connection alone,
  // since other streams may share it.
  stream_.CloseWrite();
  co_return base::Error();
}

}  // namespace tarvik
