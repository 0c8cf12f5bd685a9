// Opening TCP connections for HTTP clients: name lookup off the event
// loop, the addresses tried one after the other (never in parallel), an
// optional local address, a connect time limit, and the lookup and connect
// events reported to a request trace.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/result.h"
#include "network/addr.h"
#include "http/common/trace.h"

namespace http {

// Go-style system error: the code's message in lower case ("connection
// refused"), the code kept for matching.
base::Error NetError(std::error_code code);
// An operation that passed its time limit: "i/o timeout", found as
// base::ErrDeadlineExceeded along the chain.
extern const base::Error ErrIOTimeout;

// "1.2.3.4:80", "[::1]:80".
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

// The addresses of host (a literal IP gives itself, without lookup events)
// without blocking the caller's event loop; ends with ctx's error when ctx
// ends first.
boost::asio::awaitable<base::Result<std::vector<network::IPAddr>>> LookupHostAsync(
    base::ContextPtr ctx, std::string host);

// Connects to "host:port" over network ("tcp", "tcp4" or "tcp6"), from
// localAddr:localPort when localAddr is set, within timeout (0: none) and
// ctx, under the congestion controller named (empty: the system's). Errors
// read like "dial tcp 127.0.0.1:1: connect: connection refused"; the time
// limit gives "i/o timeout", which counts as a deadline expiry.
boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> DialTCP(
    base::ContextPtr ctx, std::string network, std::string address, std::optional<network::IPAddr> localAddr,
    uint16_t localPort, base::Duration timeout, const HTTPClientTrace* trace, std::string congestion = {});

// The peer of a QUIC connection to "host:port" over network ("udp", "udp4"
// or "udp6"): the name looked up and a UDP socket connected (from
// localAddr when set, any port) to the first address that has a route.
// The socket is closed again; it only proves the path. Lookup and connect
// events go to the trace.
boost::asio::awaitable<base::Result<boost::asio::ip::udp::endpoint>> DialUDP(
    base::ContextPtr ctx, std::string network, std::string address, std::optional<network::IPAddr> localAddr,
    const HTTPClientTrace* trace);

}  // namespace http
