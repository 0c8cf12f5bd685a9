/*
 * Moves layer-4 payloads over TCP or TLS connections and maps protocol names to their table rows.
 * A payload runs through a chain that CopyAsync drives: a source, optional pacing, for a download
 * an optional content cap, then the connection or the metric's record. A tcpConn shakes hands on
 * first use, and its abort, deadline and close flags decide both whether a read or write may start
 * and how its error reads. Closing keeps a last reading of the socket, so acknowledged bytes can
 * still be asked for afterwards.
 */
#include "tarvik/l4/conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "base/text.h"
#include "tls/tls.h"
#include "http/client/dialer.h"
#include "iobuffer/async_copy.h"
#include "metrics/metric.h"
#include "network/network.h"
#include "network/tcp_state.h"
#include "pacing/pacing.h"
#include "tls/stream.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace tarvik {

namespace {

// Errors come back as values in a tuple, so a failed socket operation does not throw out of the
// coroutine.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// How long a TLS close may wait for its alert to leave when no deadline
// bounds it.
constexpr auto kCloseLimit = std::chrono::seconds(2);

// TCP, or TLS over TCP. One timer per connection carries the deadline: it
// cancels what waits on the socket when it fires, and every later call
// fails at once (a timer armed per read or write costs throughput).
class tcpConn final : public L4Conn {
 public:
  tcpConn(tcp::socket s, std::shared_ptr<asio::ssl::context> ctx, bool server, std::string name)
      : sock_(std::move(s)), timer_(sock_.get_executor()), ctx_(std::move(ctx)), server_(server),
        name_(std::move(name)) {
    boost::system::error_code ec;
    // Both endpoints are read while the socket is open: error texts and the address getters still
    // need them after it is closed.
    local_ = sock_.local_endpoint(ec);
    remote_ = sock_.remote_endpoint(ec);
    // The request's two small writes must not wait for each other.
    sock_.set_option(tcp::no_delay(true), ec);
    if (ctx_) tls_ = std::make_unique<tls::Stream>(sock_, *ctx_);
  }
  ~tcpConn() override {
    // The TLS stream works on sock_, so it goes before the socket is closed.
    tls_.reset();
    boost::system::error_code ec;
    timer_.cancel();
    sock_.close(ec);
  }

  asio::any_io_executor Executor() const override { return const_cast<tcp::socket&>(sock_).get_executor(); }

  asio::awaitable<base::Error> Handshake() override {
    // Plain TCP returns an empty error here. A second call returns the stored result, so after a
    // failed handshake a later Read or Write reports that same failure.
    if (!tls_ || shaken_) co_return handshakeErr_;
    shaken_ = true;
    if (!server_) {
      // The name has to be set before the handshake starts, because the client's first message is
      // built from these settings. A failure here is stored like a failed handshake.
      if (auto err = crypto::SetServerName(tls_->native_handle(), name_)) {
        handshakeErr_ = err;
        co_return err;
      }
    }
    auto [ec] = co_await tls_->async_handshake(server_ ? tls::Stream::server : tls::Stream::client, kAwait);
    if (ec) handshakeErr_ = opError("handshake", ec);
    co_return handshakeErr_;
  }

  asio::awaitable<base::Result<std::size_t>> Read(std::span<char> buf) override {
    if (auto err = co_await Handshake()) co_return err;
    // The code passed in matters only after a plain close: opError looks at the abort and deadline
    // flags first.
    if (expired_ || aborted_ || closed_) co_return opError("read", asio::error::operation_aborted);
    auto [ec, n] = tls_ ? co_await tls_->async_read_some(asio::buffer(buf.data(), buf.size()), kAwait)
                        : co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()), kAwait);
    // Bytes that arrive together with an error are delivered, and the error is left for a later
    // read to meet.
    if (ec && n == 0) co_return opError("read", ec);
    co_return n;
  }

  asio::awaitable<base::Error> Write(std::span<const char> data) override {
    if (auto err = co_await Handshake()) co_return err;
    // One system call (for TLS, one batch of records) takes as much as the
    // kernel takes; asio::async_write would offer 64 KiB at a time.
    while (!data.empty()) {
      // Checked on every turn, since the deadline or an Abort may arrive while an earlier part was
      // being written.
      if (expired_ || aborted_ || closed_) co_return opError("write", asio::error::operation_aborted);
      auto [ec, n] = tls_ ? co_await tls_->async_write_some(asio::buffer(data.data(), data.size()), kAwait)
                          : co_await sock_.async_write_some(asio::buffer(data.data(), data.size()), kAwait);
      if (ec) co_return opError("write", ec);
      // A write may take only part: if 60 of 100 bytes were accepted, the next turn offers the
      // remaining 40.
      data = data.subspan(n);
    }
    co_return base::Error();
  }

  // Ends only the sending side, so the caller can still read until the peer closes. The TLS
  // shutdown must come first: once TCP's send side is shut, the closing alert could no longer
  // leave.
  asio::awaitable<base::Error> CloseWrite() override {
    if (closed_) co_return base::Error();
    if (tls_ && shaken_ && !handshakeErr_) {
      auto [ec] = co_await tls_->async_shutdown(kAwait);
      if (ec) co_return opError("close", ec);
    }
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    co_return ec ? opError("close", ec) : base::Error();
  }

  asio::awaitable<base::Error> Close() override {
    if (closed_) co_return base::Error();
    base::Error err;
    // The TLS goodbye is tried only on a session that was set up and neither expired nor aborted.
    // In the other cases the socket is closed straight away.
    if (tls_ && shaken_ && !handshakeErr_ && !expired_ && !aborted_) {
      if (!deadline_) SetDeadline(Clock::now() + kCloseLimit);
      auto [ec] = co_await tls_->async_shutdown(kAwait);
      // An end of stream during the shutdown means the peer has closed too, which is no failure of
      // the close.
      if (ec && ec != asio::error::eof) err = opError("close", ec);
    }
    closeSocket();
    co_return err;
  }

  void Abort() override {
    // Set before the socket closes, so that operations cancelled by the close report
    // base::ErrCanceled.
    aborted_ = true;
    closeSocket();
  }

  void Reset() override {
    if (closed_) return;
    // A zero linger time: close sends an RST and drops the send queue.
    boost::system::error_code ignored;
    sock_.set_option(tcp::socket::linger(true, 0), ignored);
    closeSocket();
  }

  base::Error SetDeadline(Clock::time_point t) override {
    if (closed_) return base::NewError("use of closed network connection");
    deadline_ = t;
    // A new deadline makes an expired connection usable again, as when the handshake's limit gives
    // way to the job's.
    expired_ = false;
    // Moving the expiry cancels the wait of the previous deadline. Its handler then gets an error
    // code and returns without touching anything.
    timer_.expires_at(t);
    // The connection must already be owned by a shared_ptr for shared_from_this to work, so this
    // cannot be called from the constructor. The weak pointer is checked before any member is
    // used, in case the handler runs after the connection is gone.
    timer_.async_wait([weak = std::weak_ptr<L4Conn>(shared_from_this()), this](boost::system::error_code ec) {
      if (ec || weak.expired()) return;
      expired_ = true;
      boost::system::error_code ignored;
      sock_.cancel(ignored);
    });
    return base::Error();
  }

  network::AddrPort LocalAddr() const override { return network::AddrPortFromSockaddr(local_.data()); }
  network::AddrPort RemoteAddr() const override { return network::AddrPortFromSockaddr(remote_.data()); }

  std::optional<L4TLSState> ConnectionState() const override {
    // Empty for plain TCP, before a handshake was started and after a failed one.
    if (!tls_ || !shaken_ || handshakeErr_) return std::nullopt;
    auto f = crypto::FactsOf(tls_->native_handle());
    return L4TLSState{f.version, f.cipherSuite, f.alpn};
  }

  // Taken just before a payload, the mark lets AckedSince leave out what was sent earlier, such as
  // the request. It is 0 when the socket's state cannot be read.
  uint64_t SendMark() const override {
    auto st = sendState();
    return st ? st->Written() : 0;
  }
  std::optional<int64_t> AckedSince(uint64_t mark) const override {
    auto st = sendState();
    if (!st) return std::nullopt;
    // TLS records put more bytes on the wire than the payload holds, so the count is scaled for
    // TLS; on plain TCP the two are equal.
    return network::AcknowledgedPayload(mark, *st, tls_ ? network::kTLSPayloadPerWire : 1.0);
  }

  std::optional<network::TransportStats> TransportStats() override {
    // The descriptor is no longer valid after a close, so the reading taken by closeSocket answers
    // instead.
    if (closed_) return lastStats_;
    return tcpStats_.Read(sock_.native_handle());
  }

 private:
  std::optional<network::TCPSendState> sendState() const {
    if (closed_) return lastState_;
    return network::ReadTCPSendState(const_cast<tcp::socket&>(sock_).native_handle());
  }

  void closeSocket() {
    if (closed_) return;
    // Both readings must come before the close, while the descriptor is valid. A repeated call
    // returns above and keeps these first values.
    lastState_ = network::ReadTCPSendState(sock_.native_handle());
    lastStats_ = tcpStats_.Read(sock_.native_handle());
    closed_ = true;
    timer_.cancel();
    boost::system::error_code ignored;
    sock_.close(ignored);
  }

  // "read tcp 1.2.3.4:5->6.7.8.9:80: connection reset by peer"; the end of
  // the stream as base::ErrEOF (for TLS also without close_notify: a
  // layer-4 peer ends its payload by closing); an operation the deadline
  // or Abort stopped as "i/o timeout" or base::ErrCanceled.
  base::Error opError(const char* op, boost::system::error_code ec) const {
    std::string where = base::Sprintf("%s tcp %s->%s", op, http::EndpointText(local_).c_str(),
                                      http::EndpointText(remote_).c_str());
    // Abort wins over the deadline: a connection that was both aborted and expired reports a
    // cancellation.
    if (aborted_) return base::Wrapf(base::ErrCanceled, "%s: %w", where.c_str());
    if (expired_) return base::Wrapf(http::ErrIOTimeout, "%s: %w", where.c_str());
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return base::ErrEOF;
    return base::Wrapf(http::NetError(ec), "%s: %w", where.c_str());
  }

  // Declared first because timer_ takes its executor from it and tls_ is built on it; members are
  // destroyed in reverse order.
  tcp::socket sock_;
  asio::steady_timer timer_;
  std::shared_ptr<asio::ssl::context> ctx_;
  std::unique_ptr<tls::Stream> tls_;
  bool server_;
  std::string name_;
  tcp::endpoint local_, remote_;
  // Set when a handshake starts, not when it succeeds, so it is read together with handshakeErr_.
  bool shaken_ = false;
  base::Error handshakeErr_;
  std::optional<Clock::time_point> deadline_;
  bool expired_ = false;
  bool aborted_ = false;
  bool closed_ = false;
  std::optional<network::TCPSendState> lastState_;
  network::TCPStatsReader tcpStats_;
  std::optional<network::TransportStats> lastStats_;
};

class serverEndedError final : public base::ErrorImpl {
 public:
  std::string Message() const override { return "server ended the transfer early"; }
  // Code that matches on base::ErrDeadlineExceeded through the error chain also matches this one,
  // so the server's cut reads as a time limit.
  base::Error Unwrap() const override { return base::ErrDeadlineExceeded; }
};

}  // namespace

namespace {

// TCP and TLS share a name, and the first row doubles as L4Info's fallback.
constexpr L4ProtocolInfo kL4Protocols[] = {
    {L4Protocol::TCP, "TCP", "tcp", "tcp"},
    {L4Protocol::TLS, "TCP", "tcp", "tcp"},
    {L4Protocol::QUIC, "QUIC", "quic", "udp"},
    {L4Protocol::QUIC2, "QUIC2", "quic2", "udp"},
};

}  // namespace

const L4ProtocolInfo& L4Info(L4Protocol protocol) {
  for (const auto& row : kL4Protocols) {
    if (row.protocol == protocol) return row;
  }
  return kL4Protocols[0];
}

// Letter case is ignored. "tcp" with tls set skips the first row and yields TLS, without it TCP;
// for the QUIC names the flag makes no difference. An unknown name gives nullopt.
std::optional<L4Protocol> L4ProtocolOf(std::string_view name, bool tls) {
  for (const auto& row : kL4Protocols) {
    if (!base::EqualFold(row.name, name)) continue;
    // TCP's word names both; the configuration tells them apart.
    if ((row.protocol == L4Protocol::TCP && tls) || (row.protocol == L4Protocol::TLS && !tls)) continue;
    return row.protocol;
  }
  return std::nullopt;
}

const base::Error ErrServerEnded(std::make_shared<serverEndedError>());
const base::Error ErrNothingReceived = base::NewError("server closed the connection before sending anything");

L4ConnPtr NewTCPConn(tcp::socket socket) {
  // The null context leaves tls_ empty, which turns off the TLS branches of tcpConn.
  return std::make_shared<tcpConn>(std::move(socket), nullptr, false, std::string());
}

L4ConnPtr NewTLSConn(tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx, bool server, std::string serverName) {
  return std::make_shared<tcpConn>(std::move(socket), std::move(ctx), server, std::move(serverName));
}

namespace {

// The connection as the source of a received payload, each read told to
// the step hook.
class connReader final : public iobuffer::AsyncReader {
 public:
  // Only references are kept, so the connection and the hook must outlive the reader.
  connReader(L4Conn& conn, const StepHook& step) : conn_(conn), step_(step) {}
  asio::awaitable<base::Result<std::span<const char>>> Read(std::span<char> buf) override {
    auto n = co_await conn_.Read(buf);
    // The hook also hears of failed reads and of the stream's end, with a count of 0.
    if (step_) step_(n ? static_cast<int64_t>(*n) : 0, n.error());
    if (!n) co_return n.error();
    co_return std::span<const char>(buf.data(), *n);
  }

 private:
  L4Conn& conn_;
  const StepHook& step_;
};

// The connection as the destination of a sent payload: the shared payload
// goes out straight from where it is (WriteStable); each write told to the
// step hook.
class connWriter final : public iobuffer::AsyncWriter {
 public:
  connWriter(L4Conn& conn, const StepHook& step) : conn_(conn), step_(step) {}
  asio::awaitable<base::Result<std::size_t>> Write(std::string_view data) override {
    co_return wrote(co_await conn_.Write({data.data(), data.size()}), data.size());
  }
  asio::awaitable<base::Result<std::size_t>> WriteStable(std::string_view data) override {
    co_return wrote(co_await conn_.WriteStable({data.data(), data.size()}), data.size());
  }

 private:
  // A write either takes all the data or fails, so success reports the full size. On failure the
  // count told is 0, even if part of the data had already left.
  base::Result<std::size_t> wrote(const base::Error& err, std::size_t n) const {
    if (step_) step_(err ? 0 : static_cast<int64_t>(n), err);
    if (err) return err;
    return n;
  }

  L4Conn& conn_;
  const StepHook& step_;
};

}  // namespace

// Success is reported as base::ErrEOF, not as an empty error, so callers compare against that
// value.
asio::awaitable<base::Error> SendPayload(L4Conn& conn, metrics::Metric& m, std::optional<pacing::Pacer> pacer,
                                         const StepHook& step) {
  metrics::RecordSource record(m, m.Snapshot().WriteStepSize);
  iobuffer::AsyncReader* src = &record;
  // A hold of the schedule comes before the record grants anything.
  std::optional<pacing::AsyncPacedReader> paced;
  // The pacer wraps the source in place. paced lives in this function because src points into it
  // until the copy ends.
  if (pacer) src = &paced.emplace(*src, std::move(*pacer));
  connWriter dst(conn, step);
  auto copied = co_await iobuffer::CopyAsync(dst, *src, {});
  co_return copied.err ? copied.err : base::ErrEOF;
}

asio::awaitable<base::Error> ReceivePayload(L4Conn& conn, metrics::Metric& m, std::vector<char>& buf,
                                            std::size_t maxBuffer, std::optional<pacing::Pacer> pacer,
                                            bool untilContent, const StepHook& step) {
  connReader from(conn, step);
  iobuffer::AsyncReader* src = &from;
  std::optional<pacing::AsyncPacedReader> paced;
  if (pacer) src = &paced.emplace(*src, std::move(*pacer));
  // Outermost: a transfer that has all its content holds no more.
  std::optional<iobuffer::LimitedReader> capped;
  if (untilContent) {
    auto r = m.Snapshot();
    // The cap is what is still missing: with a content size of 10 MiB and 4 MiB already read, 6
    // MiB may follow.
    src = &capped.emplace(*src, r.ContentReadSize - r.TotalRead);
  }
  metrics::RecordSink sink(m);
  auto copied = co_await iobuffer::CopyAsync(sink, *src, buf, maxBuffer);
  // base::ErrEOF covers both a full payload and a peer that closed early, so the caller has to
  // compare the bytes read with the size it expected.
  co_return copied.err ? copied.err : base::ErrEOF;
}

void KeepAcknowledged(const L4Conn& conn, uint64_t mark, metrics::Metric& m) {
  auto acked = conn.AckedSince(mark);
  // Without a readable count the record stays as it is; a negative count is taken as 0.
  if (!acked) return;
  m.KeepAcknowledged(std::max<int64_t>(*acked, 0));
}

}  // namespace tarvik
