// The HTTP/2 round-tripper: requests as streams of shared connections, over
// TLS (ALPN "h2") or in clear text with prior knowledge (h2c), with the
// same trace events and the same response interface as HTTP/1.1.
//
// Everything of one transport runs on the executor of its first RoundTrip;
// the cancellation of a request's context posts to it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "http/client/conn.h"
#include "http/client/proxy.h"
#include "http/client/roundtrip.h"

namespace http {

struct H2TransportConfig {
  HTTPDialFunc dial;
  // For https (not with priorKnowledge): the TLS context, offering "h2".
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::string tlsServerName;  // overrides the URL's host in the check and SNI
  // h2c: every connection is clear TCP, also for an https URL, and speaks
  // HTTP/2 from its first byte.
  bool priorKnowledge = false;
  // Requests for http URLs without priorKnowledge: HTTP/1.1 reaches
  // HTTP/2 only through the TLS handshake.
  std::shared_ptr<RoundTripper> plain;
  bool proxyFromEnvironment = true;
  base::Duration tlsHandshakeTimeout = std::chrono::seconds(5);
  base::Duration expectContinueTimeout = std::chrono::seconds(1);
  base::Duration idleConnTimeout = std::chrono::seconds(10);
};

class H2Transport : public RoundTripper, public std::enable_shared_from_this<H2Transport> {
 public:
  explicit H2Transport(H2TransportConfig config);
  ~H2Transport();

  boost::asio::awaitable<base::Result<std::unique_ptr<HTTPResponse>>> RoundTrip(
      base::ContextPtr ctx, const HTTPRequest& req, const HTTPClientTrace* trace) override;
  void CloseIdleConnections() override;

  class Conn;

 private:
  boost::asio::awaitable<base::Result<std::shared_ptr<Conn>>> getConn(base::ContextPtr ctx, const HTTPRequest& req,
                                                                      const HTTPClientTrace* trace);

  boost::asio::any_io_executor ex_;
  H2TransportConfig config_;
  ProxyConfig proxy_;
  DefaultClientTLS defaultTLS_{2};
  std::vector<std::shared_ptr<Conn>> conns_;
};

}  // namespace http
