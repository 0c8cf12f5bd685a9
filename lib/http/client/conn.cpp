/*
 * Builds a client connection and carries its bytes: the dial, an optional CONNECT tunnel through a
 * proxy, and the TLS handshake, followed by reads, writes, probes and the abort. Connect runs
 * these steps in that order on one shared ClientConn, and once its TLS stream exists, reads and
 * writes go through that stream instead of the bare socket. A done context or an expired timer can
 * end the connection through Abort, which makes the waiting socket operation fail; the caller then
 * works out the real cause from the context or the timer. Abort also keeps the last kernel
 * readings, so upload and transport figures can still be asked for after the close.
 */
#include "http/client/conn.h"
#include "http/client/roundtrip.h"

#include <poll.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <cstring>
#include <tuple>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tls/tls.h"
#include "http/client/dialer.h"
#include "http/client/http1_wire.h"
#include "http/client/proxy.h"
#include "network/tcp_state.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

namespace http {

namespace {

// Socket operations awaited with this token return their error code as a value instead of
// throwing, so the functions below can hand it on.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

}  // namespace

// The view points into tlsState, so it must not outlive the connection; it is empty on a clear
// connection and until the handshake has succeeded.
std::string_view ClientConn::ALPN() const {
  return tlsState ? std::string_view(tlsState->negotiatedProtocol) : std::string_view();
}

void ClientConn::Abort() {
  broken = true;
  // Both readings need the descriptor, so they come before the close. The first one taken is kept,
  // and a second Abort finds the socket closed and changes nothing but the flag already set.
  if (sock.is_open() && !closedState_) closedState_ = network::ReadTCPSendState(sock.native_handle());
  if (sock.is_open() && !*closedStats_) *closedStats_ = tcpStats_.Read(sock.native_handle());
  // What still waits in the send queue is dropped with a reset instead of
  // going out after the close: a cut upload would otherwise go on using
  // the link while the next transfer measures it.
  boost::system::error_code ec;
  if (sock.is_open()) sock.set_option(asio::socket_base::linger(true, 0), ec);
  sock.close(ec);
}

base::Result<std::shared_ptr<asio::ssl::context>> DefaultClientTLS::Get(const urls::url& url) {
  // Built at the first call and shared from then on. A failure leaves ctx_ empty, so the next call
  // tries again.
  if (!ctx_) {
    crypto::TLSConfig plain;
    plain.NextProtos = ClientALPN(version_);
    plain.ServerName = BareHost(url);  // replaced per connection
    auto made = crypto::NewClientContext(plain);
    if (!made.ok()) return made.error();
    ctx_ = *made;
  }
  return ctx_;
}

namespace {

// The payload c's peer acknowledged since start; -1 when the kernel does
// not tell.
int64_t ackedPayload(const ClientConn& c, const std::optional<network::TCPSendState>& start, double framing) {
  auto now = c.SendState();
  if (!start || !now) return -1;
  // The two shares multiply: with half of the HTTP bytes being payload, framing is 0.5, and over
  // TLS perWire becomes half of kTLSPayloadPerWire.
  double perWire = framing * (c.tls ? network::kTLSPayloadPerWire : 1.0);
  return network::AcknowledgedPayload(start->Written(), *now, perWire);
}

}  // namespace

void ReportUploadCut(const HTTPRequest& req, const ClientConn& c, const std::optional<network::TCPSendState>& start,
                     double framing) {
  if (!req.uploadCut) return;
  // An unknown count (-1) is not reported, so the callback gets zero or more.
  if (int64_t acked = ackedPayload(c, start, framing); acked >= 0) req.uploadCut(acked);
}

void ReportUploadAcked(const HTTPRequest& req, std::shared_ptr<const ClientConn> c,
                       const std::optional<network::TCPSendState>& start, double framing) {
  if (!req.uploadAcked || !start) return;
  // The probe shares ownership of the connection, so whoever holds it keeps the connection alive.
  // It takes a new reading at each call, and after an Abort works from the saved one.
  // UploadAckedDone replaces it with an empty function.
  req.uploadAcked([c = std::move(c), start, framing] { return ackedPayload(*c, start, framing); });
}

void UploadAckedDone(const HTTPRequest& req) {
  if (req.uploadAcked) req.uploadAcked(nullptr);
}

std::optional<network::TCPSendState> ClientConn::SendState() const {
  // A saved reading wins, since the descriptor is gone after Abort.
  if (closedState_) return closedState_;
  if (!sock.is_open()) return std::nullopt;
  // Asio's native_handle() is not const, though the reading leaves the connection as it is.
  return network::ReadTCPSendState(const_cast<asio::ip::tcp::socket&>(sock).native_handle());
}

std::optional<network::TransportStats> ClientConn::TransportStats() {
  if (*closedStats_ || !sock.is_open()) return *closedStats_;
  return tcpStats_.Read(sock.native_handle());
}

std::function<std::optional<network::TransportStats>()> ClientConn::TransportProbe() {
  // The probe holds the connection weakly and so does not prolong its life, but it shares the
  // closedStats_ slot: once the connection is destroyed it still returns what Abort stored there.
  return [weak = weak_from_this(), closed = closedStats_]() -> std::optional<network::TransportStats> {
    if (auto c = weak.lock()) return c->TransportStats();
    return *closed;
  };
}

bool ClientConn::Alive() {
  if (broken || !sock.is_open()) return false;
  // For a connection resting between requests. A zero timeout makes this a check without waiting;
  // poll returns 0 only when nothing happened. Unexpected bytes, the peer's close or a socket
  // error give another result, and the connection counts as dead.
  pollfd p{sock.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// Skips rbuf, so bytes still buffered there must be taken first or the order of the stream is
// lost.
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ClientConn::ReadRaw(std::span<char> buf) {
  if (tls) {
    auto [ec, n] = co_await tls->async_read_some(asio::buffer(buf.data(), buf.size()), kAwait);
    co_return std::pair{ec, n};
  }
  auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf.data(), buf.size()), kAwait);
  co_return std::pair{ec, n};
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ClientConn::Read(std::span<char> buf) {
  // Buffered bytes go out first and alone, without waiting to fill buf. With rpos 120, rend 200
  // and a buffer of 50, the first call returns 50 and the second the remaining 30; the third reads
  // from the connection.
  if (rpos < rend) {
    std::size_t n = std::min(buf.size(), rend - rpos);
    std::memcpy(buf.data(), rbuf.data() + rpos, n);
    rpos += n;
    co_return std::pair{boost::system::error_code(), n};
  }
  co_return co_await ReadRaw(buf);
}

asio::awaitable<boost::system::error_code> ClientConn::WriteAll(std::span<const char> data) {
  // async_write hands the stream at most 64 KiB per call; a loop of
  // write_some lets one call take as much as the socket buffer holds (over
  // TLS, up to 256 KiB of records).
  while (!data.empty()) {
    boost::system::error_code ec;
    std::size_t n = 0;
    if (tls) {
      std::tie(ec, n) = co_await tls->async_write_some(asio::buffer(data.data(), data.size()), kAwait);
    } else {
      std::tie(ec, n) = co_await sock.async_write_some(asio::buffer(data.data(), data.size()), kAwait);
    }
    // An error does not tell how much went out before it. Empty data succeeds without touching the
    // socket.
    if (ec) co_return ec;
    data = data.subspan(n);
  }
  co_return boost::system::error_code();
}

base::Error ConnError(const base::ContextPtr& ctx, const char* op, const ClientConn& c,
                      boost::system::error_code ec) {
  // Checked first because a cancelled context closes the socket, and the caller should see the
  // cancellation rather than the socket error it caused.
  if (ctx->IsDone()) return ctx->Err();
  return ConnError(op, c, ec);
}

base::Error ConnError(const char* op, const ClientConn& c, boost::system::error_code ec) {
  // A TLS stream cut without its closing message counts as a plain end, so callers test for one
  // error whether or not TLS is used.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return base::ErrEOF;
  return base::Wrapf(NetError(ec), "%s tcp %s->%s: %w", op, EndpointText(c.local).c_str(),
                     EndpointText(c.remote).c_str());
}

AbortOnDone::AbortOnDone(base::ContextPtr ctx, asio::any_io_executor ex, std::weak_ptr<ClientConn> conn)
    : ctx_(std::move(ctx)) {
  // The context may end on another thread, so the abort is posted to the connection's executor.
  // The weak pointer keeps a waiting callback from holding the connection.
  id_ = ctx_->OnDone([ex, conn] {
    asio::post(ex, [conn] {
      if (auto c = conn.lock()) c->Abort();
    });
  });
}

ConnTimer::ConnTimer(asio::any_io_executor ex, base::Duration d, const std::shared_ptr<ClientConn>& conn,
                     bool cancelOnly)
    : timer_(ex, d), armed_(std::make_shared<bool>(true)), fired_(std::make_shared<bool>(false)) {
  // The handler can run after the ConnTimer is gone, so it owns shares of the two flags and only a
  // weak pointer to the connection.
  timer_.async_wait([armed = armed_, fired = fired_, c = std::weak_ptr<ClientConn>(conn),
                     cancelOnly](boost::system::error_code e) {
    if (e || !*armed) return;
    *fired = true;
    if (auto p = c.lock()) {
      // With cancelOnly the pending socket operations fail but the socket stays open; otherwise
      // the connection is finished.
      if (cancelOnly) {
        boost::system::error_code ignored;
        p->sock.cancel(ignored);
      } else {
        p->Abort();
      }
    }
  });
}

// Cancelling alone is not enough: a handler already queued with success can no longer be recalled,
// and the cleared flag makes it return without acting.
void ConnTimer::Disarm() {
  *armed_ = false;
  timer_.cancel();
}

namespace {

// The tunnel through an HTTP proxy for TLS: CONNECT, with the proxy URL's
// credentials as Basic authorization.
asio::awaitable<base::Error> connectTunnel(ClientConn& conn, const base::ContextPtr& ctx, const urls::url& url,
                                           const urls::url& proxy) {
  std::string hp = HostPort(url);
  std::string req = "CONNECT " + hp + " HTTP/1.1\r\nHost: " + hp + "\r\n";
  if (proxy.has_userinfo()) {
    std::string cred = std::string(proxy.user()) + ":" + std::string(proxy.password());
    // The encoder writes through a raw pointer, so the string gets its full size first: the 9
    // bytes of "user:pass" need 12 characters.
    std::string enc(beast::detail::base64::encoded_size(cred.size()), '\0');
    enc.resize(beast::detail::base64::encode(enc.data(), cred.data(), cred.size()));
    req += "Proxy-Authorization: Basic " + enc + "\r\n";
  }
  req += "\r\n";
  if (auto wec = co_await conn.WriteAll(req); wec) co_return ConnError(ctx, "write", conn, wec);
  auto len = co_await ReadHeaderBlock(conn, ctx, nullptr);
  if (!len.ok()) co_return len.error();
  auto h = ParseHeader(std::string_view(conn.rbuf.data(), *len), "CONNECT");
  // The length counts from the start of rbuf. Moving rpos past the proxy's answer keeps a later
  // Read from delivering it as part of a response.
  conn.rpos = *len;
  if (!h.ok()) co_return h.error();
  // Any other status ends the attempt; a 407, for example, gives "proxyconnect tcp: 407" and the
  // reason.
  if (h->status != 200) co_return base::Errorf("proxyconnect tcp: %d %s", h->status, h->reason.c_str());
  co_return base::Error();
}

// The TLS handshake, its facts in the connection and the trace.
asio::awaitable<base::Error> handshake(const std::shared_ptr<ClientConn>& conn, const base::ContextPtr& ctx,
                                       asio::any_io_executor ex, const urls::url& url, const ConnectConfig& config,
                                       const HTTPClientTrace* trace) {
  // From here ReadRaw and WriteAll use the TLS stream, so the CONNECT exchange has to be over by
  // now.
  conn->tls = std::make_unique<tls::Stream>(conn->sock, *config.tls);
  std::string name = config.tlsServerName.empty() ? BareHost(url) : config.tlsServerName;
  // Must precede the handshake, whose first message carries the name. It also replaces the name a
  // shared default context was made with.
  if (auto err = crypto::SetServerName(conn->tls->native_handle(), name); err) co_return err;
  if (trace && trace->TLSHandshakeStart) trace->TLSHandshakeStart();
  ConnTimer limit(ex, config.tlsHandshakeTimeout, conn);
  auto [hec] = co_await conn->tls->async_handshake(tls::Stream::client, kAwait);
  limit.Disarm();
  base::Error err;
  if (hec) {
    // A timeout and a cancelled context both abort the connection and look alike in hec, so the
    // timer and then the context are asked before the failure is put down to TLS itself.
    if (limit.Fired()) {
      err = base::NewError("net/http: TLS handshake timeout");
    } else if (ctx->IsDone()) {
      err = ctx->Err();
    } else {
      std::string detail = hec.message();
      // The verify result separates a refused certificate from other handshake failures, which hec
      // alone describes less clearly.
      long verify = SSL_get_verify_result(conn->tls->native_handle());
      if (verify != X509_V_OK) detail = std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify);
      err = verify != X509_V_OK ? base::Wrapf(NetError(hec), "%s (%w)", detail.c_str())
                                : base::Wrapf(NetError(hec), "tls: handshake failed: %w");
    }
  }
  HTTPTLSState st;
  if (!err) {
    auto facts = crypto::FactsOf(conn->tls->native_handle());
    st.version = facts.version;
    st.cipherSuite = facts.cipherSuite;
    st.negotiatedProtocol = std::move(facts.alpn);
    conn->tlsState = st;
  }
  // Called on failure too, with an empty state and the error; tlsState is set only on success.
  if (trace && trace->TLSHandshakeDone) trace->TLSHandshakeDone(st, err);
  co_return err;
}

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<ClientConn>>> Connect(
    base::ContextPtr ctx, asio::any_io_executor ex, const urls::url& url, const std::optional<urls::url>& proxy,
    const ConnectConfig& config, const std::function<std::shared_ptr<ClientConn>(tcp::socket)>& make,
    const HTTPClientTrace* trace) {
  bool https = url.scheme() == "https";
  std::string address = proxy ? HostPort(*proxy) : HostPort(url);
  auto sock = co_await config.dial(ctx, "tcp", address, trace);
  if (!sock.ok()) co_return sock.error();
  auto conn = make(std::move(*sock));
  // True only for clear HTTP through a proxy. An https URL gets a tunnel and then speaks to the
  // origin as if connected directly.
  conn->viaProxy = proxy.has_value() && !https;
  boost::system::error_code ec;
  conn->local = conn->sock.local_endpoint(ec);
  conn->remote = conn->sock.remote_endpoint(ec);
  conn->sock.set_option(tcp::no_delay(true), ec);
  // The client counts its uploads: it keeps its writes close to the wire.
  // (On the server the limit cost downloads 14 % over loopback and changes
  // no figure: the client counts what it receives.)
  network::LimitUnsent(conn->sock.native_handle());
  // In place before the tunnel and the handshake, so that a context ending during either one
  // aborts the connection and wakes the waiting operation.
  AbortOnDone guard(ctx, ex, conn);
  if (proxy && https) {
    if (auto err = co_await connectTunnel(*conn, ctx, url, *proxy)) co_return err;
  }
  if (https) {
    if (auto err = co_await handshake(conn, ctx, ex, url, config, trace)) co_return err;
  }
  co_return conn;
}

}  // namespace http
