// The HTTP/3 round-tripper: requests as streams of shared QUIC connections
// (lib/quic, ALPN "h3") through lib/h3, with the trace events and the
// response interface of the other protocols.
//
// One QUIC client endpoint per address family (a UDP socket on all local
// addresses, port of the system's choice), made by the first dial and
// shared by every later connection; connections are kept per host and port
// and carry any number of requests, one stream each. Everything of one
// transport runs on the executor of its first RoundTrip; the cancellation of
// a request's context posts to it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "http/client/roundtrip.h"
#include "quic/config.h"

namespace quic {
class Endpoint;
}  // namespace quic

namespace mux {
class Waker;
}  // namespace mux

namespace http {

struct H3TransportConfig {
  // Finds the peer of a new connection (the caller's pre-dial: name lookup,
  // IP version, trace events of lookup and connect). Its error is returned
  // by RoundTrip as it is. Empty: the system's resolver, first address.
  std::function<boost::asio::awaitable<base::Result<boost::asio::ip::udp::endpoint>>(
      base::ContextPtr ctx, std::string hostPort, const HTTPClientTrace* trace)>
      resolve;
  // TLS (RootCAs / InsecureSkipVerify / ServerName), congestion control,
  // packet size; the ALPN list becomes {"h3"}.
  quic::Config quic;
  base::Duration idleConnTimeout = std::chrono::seconds(10);
  base::Duration expectContinueTimeout = std::chrono::seconds(1);
};

class H3Transport : public RoundTripper, public std::enable_shared_from_this<H3Transport> {
 public:
  explicit H3Transport(H3TransportConfig config);
  ~H3Transport() override;

  boost::asio::awaitable<base::Result<std::unique_ptr<HTTPResponse>>> RoundTrip(
      base::ContextPtr ctx, const HTTPRequest& req, const HTTPClientTrace* trace) override;
  void CloseIdleConnections() override;
  // Closes the transport's QUIC endpoints (their UDP sockets) and every
  // connection, telling the peers; later requests fail.
  base::Error Close();

  class Conn;

 private:
  boost::asio::awaitable<base::Result<std::shared_ptr<Conn>>> getConn(base::ContextPtr ctx,
                                                                      const HTTPRequest& req,
                                                                      const HTTPClientTrace* trace);
  boost::asio::awaitable<base::Result<std::shared_ptr<Conn>>> dial(base::ContextPtr ctx,
                                                                   const HTTPRequest& req,
                                                                   const std::string& key,
                                                                   const HTTPClientTrace* trace);
  base::Result<std::shared_ptr<quic::Endpoint>> endpointFor(const boost::asio::ip::udp::endpoint& remote);

  boost::asio::any_io_executor ex_;
  H3TransportConfig config_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<quic::Endpoint> v4_, v6_;
  std::vector<std::shared_ptr<Conn>> conns_;
  // Dials under way, by host and port: later requests for the same peer
  // wait for them instead of dialing beside them.
  std::map<std::string, std::shared_ptr<mux::Waker>> dialing_;
};

}  // namespace http
