// The HTTP/3 server: a QUIC endpoint on a UDP socket whose connections
// speak HTTP/3 (ALPN "h3") through lib/h3, every request stream handed to
// the server's handler as an HTTP/1.1 or HTTP/2 request is.
//
// A response is bounded by SessionConfig::maxDuration (and the handler's
// deadline calls): at its deadline the stream is cancelled in both
// directions with H3_REQUEST_CANCELLED and the connection goes on. Body
// writes wait until QUIC put the bytes into packets.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/server/server.h"
#include "quic/config.h"

namespace http {

// HTTP/3 on a UDP socket: one more Listener of an http::Server, served
// beside TCP. config brings the TLS certificate, the congestion controller
// and the packet size; its ALPN list becomes {"h3"}. One endpoint on each
// of loops, all on one address (see quic::Endpoint::ListenEach); a
// connection lives on the loop of the endpoint that took it. Fails with
// "listen udp <address>: <reason>", address as the caller wrote it.
base::Result<std::unique_ptr<Listener>> ListenHTTP3(std::vector<boost::asio::any_io_executor> loops,
                                                    const boost::asio::ip::udp::endpoint& endpoint,
                                                    quic::Config config, std::string_view address);

}  // namespace http
