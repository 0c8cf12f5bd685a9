// The HTTP/1.1 session of a server connection, in clear or over TLS: reads
// requests, hands them to the handler, frames the responses, and keeps the
// connection alive between requests within the idle time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/server/server.h"
#include "tls/stream.h"

namespace http {

// Serves HTTP/1.1 requests on an open connection (in clear or after the TLS
// handshake) until the client closes it, an error ends it, or the server
// shuts down; conn is the connection's entry in the server's set.
boost::asio::awaitable<void> ServeHTTP1(boost::beast::tcp_stream& stream, const SessionConfig& config,
                                        ConnectionSet& conns, ConnectionSet::Conn& conn);
boost::asio::awaitable<void> ServeHTTP1(tls::Stream& stream, const SessionConfig& config, ConnectionSet& conns,
                                        ConnectionSet::Conn& conn);

}  // namespace http
