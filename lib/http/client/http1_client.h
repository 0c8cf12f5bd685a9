// The HTTP/1.1 round-tripper: a transport with a pool of kept-alive
// connections (clear, TLS, through an HTTP proxy), request tracing at the
// moments things happen, and bodies streamed without copies.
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
#include "http/client/conn.h"
#include "http/client/dialer.h"
#include "http/client/proxy.h"
#include "http/client/roundtrip.h"
#include "http/common/trace.h"

namespace http {

class HTTPConn;
class HTTPTransport;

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

class HTTPTransport : public RoundTripper, public std::enable_shared_from_this<HTTPTransport> {
 public:
  // The transport runs on the executor of its first RoundTrip.
  explicit HTTPTransport(HTTPTransportConfig config);
  ~HTTPTransport();

  // Sends req over a pooled or new connection and waits for the final
  // response headers; the body of an upload is sent on the way.
  boost::asio::awaitable<base::Result<std::unique_ptr<HTTPResponse>>> RoundTrip(
      base::ContextPtr ctx, const HTTPRequest& req, const HTTPClientTrace* trace) override;
  void CloseIdleConnections() override;

 private:
  class Body;
  struct Exchange;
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
  DefaultClientTLS defaultTLS_{1};
  std::vector<std::shared_ptr<HTTPConn>> idle_;  // oldest first
};

}  // namespace http
