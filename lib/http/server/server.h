// The server side of every HTTP protocol: one server's connections with
// their graceful stop, the dispatch of an accepted connection to the session
// of its protocol, and the listeners a server serves side by side.
//
// A new protocol plugs in at ServeConnection (chosen by ALPN after the TLS
// handshake, or in clear text by what the client sends first) or, when it
// does not run over TCP (HTTP/3), as a Listener of its own.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/container/small_vector.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/result.h"
#include "base/waitgroup.h"
#include "http/server/http1_parser.h"
#include "http/common/types.h"

namespace http {

// The open connections of one server, for its graceful stop: idle ones are
// closed at once, busy ones after their current response, and whatever is
// left when the grace time is over is dropped.
class ConnectionSet {
 public:
  struct Conn {
    std::function<void()> close;  // thread-safe: posts to the connection's loop
    // Told when the stop begins while the connection is busy, so that its
    // peer learns it (HTTP/3's GOAWAY); may be empty. Thread-safe as close.
    std::function<void()> goaway;
    std::atomic<bool> idle{false};
  };

  std::shared_ptr<Conn> Add(std::function<void()> close, std::function<void()> goaway = {});
  void Remove(const std::shared_ptr<Conn>& c);
  bool ShuttingDown() const { return shutting_; }
  // Stops taking new requests, closes the idle connections and tells the
  // busy ones.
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
  // In clear text: HTTP/2 with prior knowledge and the HTTP/1.1 upgrade to
  // it (h2c) are taken beside HTTP/1.1.
  bool h2c = false;
  // Over TLS: only a client that chose "h2" by ALPN is served.
  bool requireH2 = false;
  base::log::Logger log;                           // accept errors and dropped connections
};

// The head of an HTTP/2 or HTTP/3 request, collected field by field into
// the request under the limits of HTTP/1.1 (with the 32 bytes of overhead
// per field that HPACK and QPACK count): a head beyond them is answered 431
// or 414 instead of being kept.
//
// Decoding costs time even for fields that are not kept: a block of
// one-byte references to a large table entry expands a thousandfold. The
// sessions stop decoding a head (or trailers) once it passes this many
// times the limit and end the connection: no honest client gets there,
// while one a little over the limit still learns 431.
inline constexpr std::size_t kHeadDecodeFactor = 4;

class RequestHeadCollector {
 public:
  void Add(ServerRequest& req, const RequestLimits& limits, std::string_view name, std::string_view value);
  // The head is complete (body: a body may follow): path and query, Host
  // from :authority, the declared length, Expect; false without a method.
  bool Finish(ServerRequest& req, bool body);
  int refusal = 0;  // 431 or 414 once a limit was broken
  bool expectContinue = false;

 private:
  std::size_t bytes_ = 0;
  std::string authority_;
};

// Runs the server's handler for one request of an HTTP/2 or HTTP/3
// stream: a head the limits refused (refusal: 431 or 414) is answered
// instead; the response is bounded by maxDuration; a handler that fails
// before its answer gets a 500. True when it failed after its answer
// began: the caller ends the stream.
boost::asio::awaitable<bool> HandleStream(const SessionConfig& config, ServerRequest& req, ResponseWriter& w,
                                          int refusal);

// The header fields a handler sets on an HTTP/2 or HTTP/3 response.
class ResponseFields {
 public:
  // Keeps a field: names in lower case, hop-by-hop fields and invalid ones
  // dropped, a second value replacing the first.
  void Set(std::string_view name, std::string_view value);
  // The head to send: ":status", the fields, a Date, and with a body a
  // Content-Type when none was set. The views point into this object (and
  // the Date into the thread's clock text): valid until the next Set or
  // Head on it, or the next HTTPDate on the thread.
  std::span<const HeadField> Head(int status, bool withBody);

 private:
  // A field's name and value, as offsets into text_.
  struct Entry {
    uint32_t name, nameLen, value, valueLen;
  };
  std::string_view at(uint32_t off, uint32_t len) const { return {text_.data() + off, len}; }

  // The usual head fits in place: no allocation per response.
  boost::container::small_vector<char, 256> text_;
  boost::container::small_vector<Entry, 8> fields_;
  boost::container::small_vector<HeadField, 12> head_;
  char status_[12];
};

// The application protocols a TLS server offers by ALPN, in its order of
// preference: the one place they are written. HTTP/2 first, both unless
// one of the two is asked for alone.
std::vector<std::string> ServerALPN(bool http11Only = false, bool http2Only = false);

// Serves one accepted connection until it ends: the TLS handshake when the
// server has TLS, then the session of the negotiated protocol (HTTP/2 for
// "h2", else HTTP/1.1); in clear text HTTP/1.1, or HTTP/2 when h2c is on and
// the client starts with its preface. An exception ends this connection
// only.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             std::shared_ptr<const SessionConfig> config,
                                             std::shared_ptr<ConnectionSet> conns);

// A source of connections of one server: a TCP listener here; a UDP socket
// for HTTP/3.
class Listener {
 public:
  virtual ~Listener() = default;
  // The address actually bound, "host:port" ("[::1]:80" for IPv6).
  virtual std::string Address() const = 0;
  // Takes connections and serves each until ctx ends or Close is called.
  virtual boost::asio::awaitable<void> Serve(base::ContextPtr ctx, std::shared_ptr<const SessionConfig> config,
                                             std::shared_ptr<ConnectionSet> conns) = 0;
  // Stops taking connections (those taken go on).
  virtual void Close() = 0;
};

// A listening TCP socket on endpoint; with dualStack an IPv6 wildcard also
// takes IPv4; with a congestion controller, its connections use that one.
// Fails with "listen tcp <address>: <reason>", address as the caller wrote
// it.
base::Result<boost::asio::ip::tcp::acceptor> OpenAcceptor(boost::asio::any_io_executor ex,
                                                          const boost::asio::ip::tcp::endpoint& endpoint,
                                                          bool dualStack, std::string_view address,
                                                          const std::string& congestion = {});

// A TCP listener on an acceptor of OpenAcceptor, its accept loop on ex.
base::Result<std::unique_ptr<Listener>> ListenTCP(boost::asio::any_io_executor ex,
                                                  const boost::asio::ip::tcp::endpoint& endpoint,
                                                  bool dualStack, std::string_view address,
                                                  const std::string& congestion = {});

// The listeners of one server job side by side, with one set of
// connections and one graceful stop.
class Server {
 public:
  explicit Server(std::shared_ptr<const SessionConfig> config)
      : config_(std::move(config)), conns_(std::make_shared<ConnectionSet>()) {}

  void Add(std::unique_ptr<Listener> listener) { listeners_.push_back(std::move(listener)); }
  const std::vector<std::shared_ptr<Listener>>& Listeners() const { return listeners_; }

  // Serves on every listener until ctx ends.
  boost::asio::awaitable<void> Serve(base::ContextPtr ctx);
  // The graceful stop: no new connections or requests, idle connections
  // closed at once, busy ones after their response; what is left after
  // grace is closed.
  boost::asio::awaitable<void> Shutdown(base::Duration grace);

 private:
  // It holds what it uses: the server may be destroyed before the loop
  // resumes a listener that was told to stop.
  static boost::asio::awaitable<void> serveListener(std::shared_ptr<Listener> l, base::ContextPtr ctx,
                                                    std::shared_ptr<const SessionConfig> config,
                                                    std::shared_ptr<ConnectionSet> conns,
                                                    std::shared_ptr<base::WaitGroup> serving);

  std::shared_ptr<const SessionConfig> config_;
  std::shared_ptr<ConnectionSet> conns_;
  std::vector<std::shared_ptr<Listener>> listeners_;
};

}  // namespace http
