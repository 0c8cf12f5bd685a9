// HTTP/1.1 connections of the HTTP server, in clear or over TLS: reads
// requests, hands them to the handler, frames the responses, and keeps the
// connection alive between requests within the idle time.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "base/duration.h"
#include "base/waitgroup.h"
#include "http/http1_parser.h"
#include "http/types.h"

namespace http {

// The open connections of one server, for its graceful stop: idle ones are
// closed at once, busy ones after their current response, and whatever is
// left when the grace time is over is dropped.
class ConnectionSet {
 public:
  struct Conn {
    std::function<void()> close;  // thread-safe: posts to the connection's loop
    std::atomic<bool> idle{false};
  };

  std::shared_ptr<Conn> Add(std::function<void()> close);
  void Remove(const std::shared_ptr<Conn>& c);
  bool ShuttingDown() const { return shutting_; }
  // Stops taking new requests and closes the idle connections.
  void BeginShutdown();
  // Closes every connection left.
  void CloseAll();
  // Completes when every connection has ended.
  boost::asio::awaitable<void> Wait() { return active_.Wait(); }

 private:
  std::mutex mu_;
  std::set<std::shared_ptr<Conn>> conns_;
  std::atomic<bool> shutting_{false};
  base::WaitGroup active_;
};

struct SessionConfig {
  Handler handler;
  base::Duration readHeaderTimeout = std::chrono::seconds(2);
  base::Duration idleTimeout = std::chrono::seconds(10);
  // The longest time one response may take, from the moment its request
  // has been read (zero: no limit); a client that stops reading is closed
  // then. A handler may move the limit with the deadline calls.
  base::Duration maxDuration{};
  RequestLimits limits;
  std::shared_ptr<boost::asio::ssl::context> tls;  // null: clear text
};

// Serves the connection until the client closes it, an error ends it, or
// the server shuts down.
boost::asio::awaitable<void> ServeHTTP1(boost::asio::ip::tcp::socket socket,
                                        std::shared_ptr<const SessionConfig> config,
                                        std::shared_ptr<ConnectionSet> conns);

}  // namespace http
