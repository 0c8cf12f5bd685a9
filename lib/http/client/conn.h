// The connection layer of HTTP clients: a byte stream to a server over TCP,
// over TLS, or through a proxy (an HTTP proxy relays requests in clear; a
// CONNECT tunnel carries TLS), with the facts of its TLS handshake and the
// protocol ALPN chose, so that a transport picks its framing after the
// handshake. Transports add their own state to a connection by deriving
// from ClientConn.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/url.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/result.h"
#include "http/common/trace.h"
#include "network/tcp_state.h"
#include "network/transport_stats.h"
#include "tls/stream.h"

namespace http {

struct HTTPRequest;

class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  explicit ClientConn(boost::asio::ip::tcp::socket s) : sock(std::move(s)) {}
  virtual ~ClientConn() = default;

  boost::asio::ip::tcp::socket sock;
  std::unique_ptr<::tls::Stream> tls;
  std::optional<HTTPTLSState> tlsState;
  boost::asio::ip::tcp::endpoint local, remote;
  bool viaProxy = false;  // an HTTP proxy relays the requests (absolute targets)
  bool broken = false;
  // Bytes read ahead of what a reader took (past the end of a header block).
  std::vector<char> rbuf = std::vector<char>(16 * 1024);
  std::size_t rpos = 0, rend = 0;

  // The protocol ALPN chose ("h2", "http/1.1"); empty without TLS or
  // without agreement.
  std::string_view ALPN() const;
  // Closes the socket: whatever waits on it fails. The kernel's view of
  // the sending side is kept (SendState).
  void Abort();
  // What the peer acknowledged and what still waits to be, now or, once
  // the connection is closed, when it was.
  std::optional<network::TCPSendState> SendState() const;
  // The kernel's view of the connection, now or, once it is closed, when
  // it was; and the same as a probe that holds the connection neither open
  // nor alive (HTTPConnInfo::transport).
  std::optional<network::TransportStats> TransportStats();
  std::function<std::optional<network::TransportStats>()> TransportProbe();
  // Still usable after an idle time: no data and no end waiting on it.
  bool Alive();
  // From the stream (TLS or TCP) straight into buf.
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadRaw(std::span<char> buf);
  // The bytes read ahead first, then the stream.
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> Read(std::span<char> buf);
  boost::asio::awaitable<boost::system::error_code> WriteAll(std::span<const char> data);

 private:
  std::optional<network::TCPSendState> closedState_;
  network::TCPStatsReader tcpStats_;
  // Kept by Abort, shared with the probes.
  std::shared_ptr<std::optional<network::TransportStats>> closedStats_ =
      std::make_shared<std::optional<network::TransportStats>>();
};

// Tells req.uploadCut what the peer acknowledged of a body whose send
// failed, the body having begun when the connection's state was start;
// framing is the payload per wire byte of the protocol's framing (1 for
// none), TLS records are added here.
void ReportUploadCut(const HTTPRequest& req, const ClientConn& c, const std::optional<network::TCPSendState>& start,
                     double framing);
// Hands req.uploadAcked the count of the payload c's peer acknowledged since
// start while the body is sent; UploadAckedDone takes it back.
void ReportUploadAcked(const HTTPRequest& req, std::shared_ptr<const ClientConn> c,
                       const std::optional<network::TCPSendState>& start, double framing);
void UploadAckedDone(const HTTPRequest& req);

// The error of a failed operation of c: the context's when it ended (its
// abort closed the socket), the end of the stream as base::ErrEOF, else the
// system's ("read tcp 1.2.3.4:5->6.7.8.9:80: connection reset by peer").
base::Error ConnError(const base::ContextPtr& ctx, const char* op, const ClientConn& c,
                      boost::system::error_code ec);
// The same without a context.
base::Error ConnError(const char* op, const ClientConn& c, boost::system::error_code ec);

// The end of a request's context closes the connection it uses (from any
// thread, through ex), which ends whatever operation waits on it.
class AbortOnDone {
 public:
  AbortOnDone(base::ContextPtr ctx, boost::asio::any_io_executor ex, std::weak_ptr<ClientConn> conn);
  ~AbortOnDone() { ctx_->RemoveOnDone(id_); }
  AbortOnDone(const AbortOnDone&) = delete;
  AbortOnDone& operator=(const AbortOnDone&) = delete;

 private:
  base::ContextPtr ctx_;
  base::Context::CallbackId id_;
};

// Closes the connection when the time is up (or only cancels what waits
// on it, with cancelOnly), unless disarmed first.
class ConnTimer {
 public:
  ConnTimer(boost::asio::any_io_executor ex, base::Duration d, const std::shared_ptr<ClientConn>& conn,
            bool cancelOnly = false);
  ~ConnTimer() { Disarm(); }
  void Disarm();
  bool Fired() const { return *fired_; }

 private:
  boost::asio::steady_timer timer_;
  std::shared_ptr<bool> armed_, fired_;
};

// The TLS context of a transport that was given none: the system's roots
// and the ALPN list of its HTTP version, made on first use and kept (each
// connection sets the name it checks).
class DefaultClientTLS {
 public:
  explicit DefaultClientTLS(int httpVersion) : version_(httpVersion) {}
  base::Result<std::shared_ptr<boost::asio::ssl::context>> Get(const boost::urls::url& url);

 private:
  int version_;
  std::shared_ptr<boost::asio::ssl::context> ctx_;
};

// Opens a TCP connection to "host:port" on the network "tcp", "tcp4" or
// "tcp6" under ctx; reports the lookup and connect events to trace (may be
// null).
using HTTPDialFunc = std::function<boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>>(
    base::ContextPtr ctx, std::string network, std::string address, const HTTPClientTrace* trace)>;

struct ConnectConfig {
  HTTPDialFunc dial;
  // For https: the context (with the ALPN list it offers), and the name
  // checked and sent as SNI (the URL's host when empty).
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::string tlsServerName;
  base::Duration tlsHandshakeTimeout = std::chrono::seconds(5);
};

// A connection for url, through proxy when one is given (https by a CONNECT
// tunnel): dialed, tunnelled and handshaken under ctx on ex, the events
// reported to trace. make builds the transport's connection object around
// the dialed socket.
boost::asio::awaitable<base::Result<std::shared_ptr<ClientConn>>> Connect(
    base::ContextPtr ctx, boost::asio::any_io_executor ex, const boost::urls::url& url,
    const std::optional<boost::urls::url>& proxy, const ConnectConfig& config,
    const std::function<std::shared_ptr<ClientConn>(boost::asio::ip::tcp::socket)>& make,
    const HTTPClientTrace* trace);

}  // namespace http
