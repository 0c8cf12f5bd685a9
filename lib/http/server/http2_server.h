// The HTTP/2 session of a server connection (after ALPN "h2", the
// cleartext preface, or an HTTP/1.1 request that asked for the upgrade):
// every stream is handed to the same handler as an HTTP/1.1 request.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <string>
#include <utility>
#include <vector>

#include "h2/session.h"
#include "http/server/server.h"

namespace http {

// The connection preface of a client that speaks HTTP/2 from its first
// byte.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// An Asio stream (TCP, TLS) under an HTTP/2 session. A gathered write
// goes on until everything is sent, each call handing the kernel as much
// as it takes.
template <class S>
class StreamIO final : public h2::ByteStream {
 public:
  explicit StreamIO(S& s) : s_(s) {}
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadSome(std::span<char> buf) override {
    auto [ec, n] = co_await s_.async_read_some(boost::asio::buffer(buf.data(), buf.size()),
                                               boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return std::pair(ec, n);
  }
  boost::asio::awaitable<boost::system::error_code> WriteAll(
      std::span<const boost::asio::const_buffer> bufs) override {
    std::vector<boost::asio::const_buffer> left(bufs.begin(), bufs.end());
    std::size_t first = 0;
    while (first < left.size()) {
      auto [ec, n] = co_await s_.async_write_some(
          std::span<const boost::asio::const_buffer>(left.data() + first, left.size() - first),
          boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return ec;
      while (n > 0 && first < left.size()) {
        std::size_t take = std::min(n, left[first].size());
        left[first] += take;
        n -= take;
        if (left[first].size() == 0) first++;
      }
      while (first < left.size() && left[first].size() == 0) first++;
    }
    co_return boost::system::error_code();
  }
  void Close() override {
    boost::system::error_code ignored;
    // A TCP socket, or a TLS stream over one.
    auto& sock = boost::beast::get_lowest_layer(s_);
    sock.shutdown(boost::asio::socket_base::shutdown_both, ignored);
    sock.close(ignored);
  }

 private:
  S& s_;
};

// What a connection tells each of its requests.
struct H2ConnFacts {
  network::AddrPort remote;
  uint16_t tlsVersion = 0;
  uint16_t tlsCipher = 0;
  // The TCP socket under the connection, on the session's loop: the
  // kernel's view of it for the handlers (none when null).
  boost::asio::ip::tcp::socket* socket = nullptr;
};

// An HTTP/1.1 request that switched to HTTP/2 ("Upgrade: h2c"): it is
// answered on stream 1.
struct H2Upgrade {
  std::string settings;  // the decoded HTTP2-Settings payload
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Serves HTTP/2 on io until the client ends the connection, an error ends
// it or the server shuts down; first is what was read ahead (the preface,
// or after an upgrade the start of the client's frames).
boost::asio::awaitable<void> ServeHTTP2(h2::ByteStream& io, const SessionConfig& config, ConnectionSet& conns,
                                        ConnectionSet::Conn& conn, H2ConnFacts facts, std::string first,
                                        const H2Upgrade* upgrade);

}  // namespace http
