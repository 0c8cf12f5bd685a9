// The HTTP/1.1 client: a transport with a pool of
// kept-alive connections (clear, TLS, through an HTTP proxy), request
// tracing at the moments things happen, bodies streamed without copies, and
// a client on top that follows redirects.
//
// Everything of one transport runs on one executor (the job's event loop);
// the only entry from other threads is the cancellation of a request's
// context, which posts to that executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <cstdint>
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
#include "network/addr.h"
#include "http/dialer.h"
#include "http/trace.h"

namespace http {

// The body ended before its declared length.
extern const base::Error ErrUnexpectedEOF;  // "unexpected EOF"

// Opens a TCP connection to "host:port" on the network "tcp", "tcp4" or
// "tcp6" under ctx; reports the lookup and connect events to trace (may be
// null).
using HTTPDialFunc = std::function<boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>>(
    base::ContextPtr ctx, std::string network, std::string address, const HTTPClientTrace* trace)>;

// The source of an upload: hands out the next piece to send, an empty span
// at the end. The pieces must stay valid until the next call.
class HTTPBodySource {
 public:
  virtual ~HTTPBodySource() = default;
  virtual boost::asio::awaitable<base::Result<std::span<const char>>> Next() = 0;
};

struct HTTPRequest {
  std::string method = "GET";
  boost::urls::url url;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, sent as given
  // With a body: its declared length (never sent chunked) and a maker of
  // fresh sources, called for each send (redirects and retries send again).
  int64_t contentLength = 0;
  std::function<std::unique_ptr<HTTPBodySource>()> body;

  std::string Header(std::string_view name) const;
};

class HTTPConn;
class HTTPTransport;

// A response whose headers arrived; the body is read with ReadSome.
class HTTPResponse {
 public:
  ~HTTPResponse();
  HTTPResponse(const HTTPResponse&) = delete;
  HTTPResponse& operator=(const HTTPResponse&) = delete;

  int status = 0;
  std::string reason;           // "Not Found"
  std::string proto;            // "HTTP/1.1"
  int64_t contentLength = -1;   // declared length, -1 when unknown
  std::string headerText;       // the status line and header fields as received
  std::optional<HTTPTLSState> tls;
  HTTPConnInfo conn;
  boost::urls::url url;         // the URL of the request that got this answer

  // "404 Not Found".
  std::string Status() const;
  std::string Header(std::string_view name) const;

  // Reads the next body bytes into buf: 0 at the end of the body. A body
  // cut short fails with ErrUnexpectedEOF, a cancelled or expired context
  // with its error.
  boost::asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> buf);
  // Ends the exchange: a fully read body gives the connection back to the
  // idle pool, anything else closes it.
  void Close();

 private:
  friend class HTTPTransport;
  HTTPResponse() = default;
  // Reads at most the bytes left of the current length or chunk.
  boost::asio::awaitable<base::Result<std::size_t>> readCounted(std::span<char> buf);
  struct State;
  std::unique_ptr<State> s_;
};

struct HTTPTransportConfig {
  HTTPDialFunc dial;
  // TLS contexts: null means the system's roots with the URL's host checked.
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::string tlsServerName;  // overrides the URL's host in the check and SNI
  bool proxyFromEnvironment = true;
  int maxIdleConns = 100;
  base::Duration idleConnTimeout = std::chrono::seconds(10);
  base::Duration tlsHandshakeTimeout = std::chrono::seconds(5);
  base::Duration expectContinueTimeout = std::chrono::seconds(1);
};

// The proxy rules of the usual environment variables (HTTP_PROXY,
// HTTPS_PROXY, NO_PROXY, or their lower-case forms).
struct ProxyConfig {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;

  static ProxyConfig FromEnvironment();
  // The proxy URL for a request URL; none for a direct connection.
  // Loopback hosts and "localhost" are never proxied.
  base::Result<std::optional<boost::urls::url>> ProxyFor(const boost::urls::url& target) const;
};

class HTTPTransport : public std::enable_shared_from_this<HTTPTransport> {
 public:
  // The transport runs on the executor of its first RoundTrip.
  explicit HTTPTransport(HTTPTransportConfig config);
  ~HTTPTransport();

  // Sends req over a pooled or new connection and waits for the final
  // response headers; the body of an upload is sent on the way.
  boost::asio::awaitable<base::Result<std::unique_ptr<HTTPResponse>>> RoundTrip(
      base::ContextPtr ctx, const HTTPRequest& req, const HTTPClientTrace* trace);
  void CloseIdleConnections();

 private:
  friend class HTTPResponse;
  struct Target;

  boost::asio::awaitable<base::Result<std::unique_ptr<HTTPResponse>>> roundTrip(
      base::ContextPtr ctx, const HTTPRequest& req, const HTTPClientTrace* trace,
      std::shared_ptr<HTTPConn> conn);
  boost::asio::awaitable<base::Result<std::shared_ptr<HTTPConn>>> getConn(
      base::ContextPtr ctx, const Target& target, const HTTPClientTrace* trace);
  boost::asio::awaitable<base::Result<std::shared_ptr<HTTPConn>>> dialConn(
      base::ContextPtr ctx, const Target& target, const HTTPClientTrace* trace);
  void putIdle(std::shared_ptr<HTTPConn> conn);

  boost::asio::any_io_executor ex_;
  HTTPTransportConfig config_;
  ProxyConfig proxy_;
  std::shared_ptr<boost::asio::ssl::context> defaultTLS_;
  std::vector<std::shared_ptr<HTTPConn>> idle_;  // oldest first
};

// Asked before each redirect is followed, with the new request and the
// requests so far (the original first); an error stops with that error.
using HTTPCheckRedirect =
    std::function<base::Error(const HTTPRequest& next, const std::vector<boost::urls::url>& via)>;

class HTTPClient {
 public:
  HTTPClient(std::shared_ptr<HTTPTransport> transport, HTTPCheckRedirect checkRedirect)
      : transport_(std::move(transport)), checkRedirect_(std::move(checkRedirect)) {}

  // Sends req and follows redirects (301, 302, 303 turn into a GET without
  // body, 307 and 308 send again as they were). The trace sees every
  // request of the chain.
  boost::asio::awaitable<base::Result<std::unique_ptr<HTTPResponse>>> Do(
      base::ContextPtr ctx, const HTTPRequest& req, const HTTPClientTrace* trace);
  void CloseIdleConnections() { transport_->CloseIdleConnections(); }

 private:
  std::shared_ptr<HTTPTransport> transport_;
  HTTPCheckRedirect checkRedirect_;
};

}  // namespace http
