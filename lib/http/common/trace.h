// The events of an HTTP request as a client sees them (lookup, connect, TLS
// handshake, connection obtained, first response byte...) and the facts
// they carry: what the dialers, the transports of every protocol and the
// transfer loop share.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "network/addr.h"
#include "network/transport_stats.h"

namespace http {

// Facts of the connection a request obtained.
struct HTTPConnInfo {
  boost::asio::ip::tcp::endpoint local;
  boost::asio::ip::tcp::endpoint remote;
  bool reused = false;   // it carried an earlier request
  bool wasIdle = false;  // it came from the idle pool
  base::Duration idleTime{};
  // The transport's view of the connection now (none when it cannot
  // tell), called on the transport's executor; it holds no connection
  // open.
  std::function<std::optional<network::TransportStats>()> transport;
};

// The result of a name lookup.
struct HTTPDNSInfo {
  std::vector<network::IPAddr> addrs;
  base::Error err;
  bool coalesced = false;  // shared with another lookup (never here)
};

// The negotiated facts of a TLS connection.
struct HTTPTLSState {
  uint16_t version = 0;  // IANA numbers: 0x0303 for TLS 1.2
  uint16_t cipherSuite = 0;
  std::string negotiatedProtocol;  // ALPN result, empty when none
};

// Hooks called while a request runs, on the transport's executor. Any of
// them may be empty.
struct HTTPClientTrace {
  std::function<void(std::string_view host)> DNSStart;
  std::function<void(const HTTPDNSInfo&)> DNSDone;
  std::function<void(std::string_view network, std::string_view addr)> ConnectStart;
  std::function<void(std::string_view network, std::string_view addr, const base::Error&)> ConnectDone;
  std::function<void()> TLSHandshakeStart;
  std::function<void(const HTTPTLSState&, const base::Error&)> TLSHandshakeDone;
  std::function<void(const HTTPConnInfo&)> GotConn;
  std::function<void()> GotFirstResponseByte;
  std::function<void(int code, std::string_view header)> Got1xxResponse;
  std::function<void(std::string_view key, std::string_view value)> WroteHeaderField;
  std::function<void()> WroteHeaders;
  std::function<void()> Wait100Continue;
  std::function<void(const base::Error&)> WroteRequest;
  std::function<void(const base::Error&)> PutIdleConn;
};

}  // namespace http
