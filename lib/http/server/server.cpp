/*
 * Runs the server from its listeners down to single connections, and handles the request and
 * response heads of multiplexed streams. Server::Serve starts the listeners; the TCP one accepts
 * sockets, spreads them over the loops and spawns ServeConnection, which picks TLS or clear text
 * and then HTTP/2 or HTTP/1.1. A connection stands in the shared ConnectionSet while it is served,
 * and Shutdown reaches it through that set. For a stream, RequestHeadCollector::Add takes the
 * fields, Finish completes the request and HandleStream runs the handler, in that order.
 */
#include "http/server/server.h"

#include "network/transport_stats.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/url/parse.hpp>
#include <poll.h>
#include <sys/socket.h>

#include "base/loops.h"
#include "base/spawn.h"
#include "base/text.h"
#include "tls/tls.h"
#include "http/server/http1_server.h"
#include "http/server/http2_server.h"
#include "network/network.h"
#include "tls/stream.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

namespace http {

// Both callbacks are called with mu_ held, and from whatever thread shuts the server down. They
// must therefore post their work to the connection's loop and not call Add or Remove directly.
// Each Add needs one Remove, or active_ stays raised.
std::shared_ptr<ConnectionSet::Conn> ConnectionSet::Add(std::function<void()> close, std::function<void()> goaway) {
  auto c = std::make_shared<Conn>();
  c->close = std::move(close);
  c->goaway = std::move(goaway);
  active_.Add(1);
  std::lock_guard l(mu_);
  conns_.insert(c);
  return c;
}

void ConnectionSet::Remove(const std::shared_ptr<Conn>& c) {
  {
    std::lock_guard l(mu_);
    conns_.erase(c);
  }
  active_.Done();
}

void ConnectionSet::BeginShutdown() {
  // Set before the lock is taken: a connection added after the loop below then finds the flag when
  // it checks, and one added before is in the set for the loop. A busy connection without a goaway
  // callback is left to finish its work.
  shutting_ = true;
  std::lock_guard l(mu_);
  for (const auto& c : conns_) {
    if (c->idle) {
      c->close();
    } else if (c->goaway) {
      c->goaway();
    }
  }
}

void ConnectionSet::CloseAll() {
  std::lock_guard l(mu_);
  for (const auto& c : conns_) c->close();
}

namespace {

// A client may still be sending a body the handler did not read (a refused
// upload): closing at once would reset the connection and lose the reply it
// has not read yet. Stop sending, then take in what still comes for a short
// while before closing.
asio::awaitable<void> lingeringClose(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  // Set once for the whole loop, so the 500 ms cover all reads together and a client that keeps
  // sending cannot prolong them. The loop also stops at 64 MiB.
  stream.expires_after(std::chrono::milliseconds(500));
  // One buffer per thread instead of 64 KiB in each coroutine frame. Connections on the same loop
  // may overwrite each other's bytes, which nobody reads.
  static thread_local char scratch[64 * 1024];
  size_t total = 0;
  while (total < (size_t{64} << 20)) {
    auto [err, n] = co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (err) break;
    total += n;
  }
}

// A peer that is already gone leaves remote at its default. The socket pointer is into stream, so
// the facts must not be used after it.
H2ConnFacts connFacts(beast::tcp_stream& stream) {
  H2ConnFacts f;
  beast::error_code ec;
  auto ep = stream.socket().remote_endpoint(ec);
  if (!ec) f.remote = network::AddrPortFromSockaddr(ep.data());
  f.socket = &stream.socket();
  return f;
}

// The session of a TLS connection, by the protocol ALPN chose.
asio::awaitable<void> serveTLS(beast::tcp_stream& tcpStream, const SessionConfig& config, ConnectionSet& conns,
                               ConnectionSet::Conn& conn) {
  tls::Stream stream(tcpStream.socket(), *config.tls);
  // The TLS stream works on the socket, past the tcp_stream's timer: the
  // handshake's limit closes the socket, which ends the handshake.
  asio::steady_timer limit(tcpStream.get_executor(), config.readHeaderTimeout);
  limit.async_wait([&tcpStream](boost::system::error_code ec) {
    // Cancelled, or destroyed together with this coroutine: it returns before touching tcpStream,
    // which may no longer exist then.
    if (ec) return;
    beast::error_code ignored;
    tcpStream.socket().close(ignored);
  });
  auto [ec] = co_await stream.async_handshake(tls::Stream::server, asio::as_tuple(asio::use_awaitable));
  limit.cancel();
  if (ec) co_return;
  auto facts = crypto::FactsOf(stream.native_handle());
  if (facts.alpn == "h2") {
    tcpStream.expires_never();
    H2ConnFacts f = connFacts(tcpStream);
    f.tlsVersion = facts.version;
    f.tlsCipher = facts.cipherSuite;
    StreamIO io(stream);
    co_await ServeHTTP2(io, config, conns, conn, f, {}, nullptr);
    co_return;
  }
  // Without this setting, a client that chose any other protocol, or none, is served HTTP/1.1
  // below.
  if (config.requireH2) {
    auto f = connFacts(tcpStream);
    config.log.Debug().Msgf("http: TLS handshake error from %s: tls: client doesn't support h2",
                            f.remote.String().c_str());
    co_return;
  }
  co_await ServeHTTP1(stream, config, conns, conn);
}

// Whether a clear-text client starts with the HTTP/2 preface, looked at
// without taking it from the socket.
asio::awaitable<bool> startsWithPreface(beast::tcp_stream& stream, base::Duration timeout) {
  auto& sock = stream.socket();
  asio::steady_timer timer(sock.get_executor());
  // Set once before the loop, so the timeout limits the whole wait and not each piece of the
  // preface.
  timer.expires_after(timeout);
  bool lowered = false;
  bool result = false;
  for (;;) {
    auto r = co_await (sock.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) break;
    char buf[kH2Preface.size()];
    ssize_t n = ::recv(sock.native_handle(), buf, sizeof buf, MSG_PEEK);
    if (n <= 0) break;
    // Compares only what has come. "GET /" differs at its first byte and goes to HTTP/1.1 at once;
    // "PRI * H" matches as far as it goes, so the loop waits for all 24 bytes.
    if (std::string_view(buf, n) != kH2Preface.substr(0, n)) break;
    if (static_cast<size_t>(n) == kH2Preface.size()) {
      result = true;
      break;
    }
    // A preface cut in two: the peeked bytes keep the socket readable, so
    // the wait is for the whole preface (the kernel wakes us when that
    // many bytes are in, or at the end of the stream).
    if (lowered) {
      // Woken with fewer: the client closed, or a readiness the loop saw
      // before the wait began.
      pollfd p{sock.native_handle(), POLLRDHUP, 0};
      // A nonzero result means that the client has ended its side or the socket is in error, so
      // the rest of the preface cannot come. Zero means an early wakeup, and the wait is repeated.
      if (::poll(&p, 1, 0) != 0) break;
      continue;
    }
    int want = static_cast<int>(kH2Preface.size());
    if (::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want) != 0) break;
    lowered = true;
  }
  // The mark must go back to 1 whatever the result: with 24 left in place, a shorter message, such
  // as an empty SETTINGS frame of 9 bytes, would not wake the session's next read.
  if (lowered) {
    int one = 1;
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  }
  co_return result;
}

asio::awaitable<void> serveClear(beast::tcp_stream& tcpStream, const SessionConfig& config, ConnectionSet& conns,
                                 ConnectionSet::Conn& conn) {
  if (config.h2c && co_await startsWithPreface(tcpStream, config.readHeaderTimeout)) {
    StreamIO io(tcpStream.socket());
    // Nothing is handed over as read ahead, because the preface was only peeked at and the session
    // still reads it from the socket.
    co_await ServeHTTP2(io, config, conns, conn, connFacts(tcpStream), {}, nullptr);
    co_return;
  }
  co_await ServeHTTP1(tcpStream, config, conns, conn);
}

}  // namespace

void RequestHeadCollector::Add(ServerRequest& req, const RequestLimits& limits, std::string_view name,
                               std::string_view value) {
  // The first refusal stays, and later fields are dropped. The stream's head is still read to its
  // end, and HandleStream then sends the status.
  if (refusal != 0) return;
  // Each field counts 32 bytes on top of its text, as HTTP/2 and HTTP/3 measure a field section:
  // ":method" with "GET" adds 7 + 3 + 32 = 42. Pseudo-header fields count here, but not towards
  // limits.fields.
  bytes_ += name.size() + value.size() + 32;
  if (bytes_ > limits.headerBlock || name.size() + value.size() > limits.field || req.Headers.size() >= limits.fields) {
    refusal = 431;
    return;
  }
  if (!name.empty() && name[0] == ':') {
    if (name == ":method") {
      req.Method = value;
    } else if (name == ":path") {
      if (value.size() > limits.target) refusal = 414;
      req.Target = value;
    } else if (name == ":authority") {
      authority_ = value;
    }
    return;
  }
  // Room for the usual few (and the host of Finish) at once.
  if (req.Headers.capacity() == 0) req.Headers.reserve(8);
  req.Headers.emplace_back(name, value);
}

bool RequestHeadCollector::Finish(ServerRequest& req, bool body) {
  // A refused head counts as finished although its request may be incomplete, so that the client
  // gets its status. False is left for a head without a method, which the caller has to answer by
  // ending the stream.
  if (refusal != 0) return true;
  if (req.Method.empty()) return false;
  if (req.Target.empty()) req.Target = "/";
  if (!authority_.empty() && req.HeaderValues("Host").empty()) req.Headers.emplace_back("host", authority_);
  // "/a%20b?x=1" gives the decoded Path "/a b" and the still encoded Query "x=1". A target in
  // another form, such as "*", becomes the Path unchanged.
  if (auto u = boost::urls::parse_origin_form(req.Target)) {
    req.Path = std::string(u->path());
    req.Query = std::string(u->encoded_query());
  } else {
    req.Path = req.Target;
  }
  // A stream that ended with its head has length 0, whatever the field says. With a body and no
  // Content-Length, or several, ContentLength keeps the value it had.
  auto lengths = req.HeaderValues("Content-Length");
  if (!body) {
    req.ContentLength = 0;
  } else if (lengths.size() == 1) {
    req.ContentLength = std::strtoll(lengths.front().c_str(), nullptr, 10);
  }
  auto expect = req.HeaderValues("Expect");
  expectContinue = body && expect.size() == 1 && base::EqualFold(expect.front(), "100-continue");
  return true;
}

// True tells the caller to cancel the stream: the handler failed after its header was sent, so no
// error status can follow and a normal end would pass for a complete response.
asio::awaitable<bool> HandleStream(const SessionConfig& config, ServerRequest& req, ResponseWriter& w, int refusal) {
  if (refusal != 0) {
    co_await HTTPErrorReply(w, std::to_string(refusal) + " " + std::string(StatusText(refusal)), refusal);
    co_return false;
  }
  // Every response is bounded, whatever its handler does.
  if (config.maxDuration > base::Duration::zero()) w.SetWriteDeadline(base::Clock::now() + config.maxDuration);
  bool failed = false;
  try {
    co_await config.handler(req, w);
  } catch (const std::exception& e) {
    config.log.Error().Msgf("request handler failed: %s", e.what());
    // Only noted here, because co_await is not allowed inside a catch block; the error reply
    // follows below.
    failed = true;
  }
  if (!failed) co_return false;
  // A handler that failed before its answer must not look like success.
  if (w.HeaderSent()) co_return true;
  co_await HTTPErrorReply(w, "500 Internal Server Error", 500);
  co_return false;
}

// Names and values lie one after another in text_, and fields_ holds offsets, which stay right
// when text_ is reallocated. The lower-case name is appended first to serve as the key, and cut
// off again if the field is dropped or already known. After "server: a" (7 bytes), setting "bcd"
// cuts text_ back to 7, finds 3 > 1 and puts the new value at offset 7; the old byte stays unused.
void ResponseFields::Set(std::string_view name, std::string_view value) {
  if (!AcceptResponseHeader(name, value)) return;
  // Field names are lower case; hop-by-hop fields do not exist.
  auto lower = static_cast<uint32_t>(text_.size());
  for (char c : name) text_.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  auto n = static_cast<uint32_t>(name.size());
  std::string_view key = at(lower, n);
  if (key == "connection" || key == "keep-alive" || key == "transfer-encoding" || key == "upgrade") {
    text_.resize(lower);
    return;
  }
  for (auto& f : fields_) {
    if (at(f.name, f.nameLen) != key) continue;
    text_.resize(lower);
    // A value that fits takes the place of the one it replaces.
    if (value.size() <= f.valueLen) {
      std::copy(value.begin(), value.end(), text_.begin() + f.value);
    } else {
      f.value = static_cast<uint32_t>(text_.size());
      text_.insert(text_.end(), value.begin(), value.end());
    }
    f.valueLen = static_cast<uint32_t>(value.size());
    return;
  }
  auto v = static_cast<uint32_t>(text_.size());
  text_.insert(text_.end(), value.begin(), value.end());
  fields_.push_back({lower, n, v, static_cast<uint32_t>(value.size())});
}

// The result consists of views into head_, text_ and status_, so it holds only until the next Set
// or Head. ":status" goes first because HTTP/2 and HTTP/3 require pseudo-header fields before the
// others.
std::span<const HeadField> ResponseFields::Head(int status, bool withBody) {
  head_.clear();
  int len = std::snprintf(status_, sizeof status_, "%d", status);
  head_.push_back({":status", std::string_view(status_, static_cast<size_t>(len))});
  bool hasDate = false, hasType = false;
  for (const auto& f : fields_) {
    std::string_view k = at(f.name, f.nameLen);
    hasDate |= k == "date";
    hasType |= k == "content-type";
    head_.push_back({k, at(f.value, f.valueLen)});
  }
  if (!hasDate) head_.push_back({"date", HTTPDate()});
  if (!hasType && withBody) head_.push_back({"content-type", "text/plain; charset=utf-8"});
  return head_;
}

std::vector<std::string> ServerALPN(bool http11Only, bool http2Only) {
  if (http11Only) return {"http/1.1"};
  if (http2Only) return {"h2"};
  return {"h2", "http/1.1"};
}

asio::awaitable<void> ServeConnection(tcp::socket socket, std::shared_ptr<const SessionConfig> config,
                                      std::shared_ptr<ConnectionSet> conns) {
  auto ex = socket.get_executor();
  beast::tcp_stream tcpStream(std::move(socket));
  // The socket is closed from any thread through a post to its own loop.
  auto closer = std::make_shared<std::function<void()>>();
  // The set may call this when the coroutine is about to end, and the posted work may run after
  // tcpStream is gone. It therefore shares closer, which is emptied at the end, and a late call
  // does nothing.
  auto conn = conns->Add([ex, closer] { asio::post(ex, [closer] { if (*closer) (*closer)(); }); });
  *closer = [&tcpStream] {
    beast::error_code ignored;
    tcpStream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcpStream.socket().close(ignored);
  };
  // Checked after Add, not before: a shutdown that began in between may have gone through the set
  // without this connection.
  if (!conns->ShuttingDown()) {
    // Whatever fails on this connection ends this connection only.
    try {
      if (config->tls) {
        co_await serveTLS(tcpStream, *config, *conns, *conn);
      } else {
        co_await serveClear(tcpStream, *config, *conns, *conn);
      }
      // Over TLS too: the records still coming are taken in and dropped.
      co_await lingeringClose(tcpStream);
    } catch (const std::exception& e) {
      config->log.Warn().Msgf("connection dropped: %s", e.what());
    }
    (*closer)();
  }
  *closer = nullptr;
  conns->Remove(conn);
}

// ---------------------------------------------------------------------------
// TCP listener

namespace {

class tcpListener final : public Listener {
 public:
  explicit tcpListener(tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}

  std::string Address() const override {
    boost::system::error_code ec;
    auto local = acceptor_.local_endpoint(ec);
    return network::AddrPortFromSockaddr(local.data()).String();
  }

  asio::awaitable<void> Serve(base::ContextPtr ctx, std::shared_ptr<const SessionConfig> config,
                              std::shared_ptr<ConnectionSet> conns) override {
    auto ex = acceptor_.get_executor();
    // The connection runs on the loop its socket was accepted for, not on the acceptor's.
    // ServeConnection gets its own shares of config and conns, so it may outlast this call.
    auto serve = [&](tcp::socket socket) {
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto sockEx = socket.get_executor();
      base::Spawn(sockEx, ServeConnection(std::move(socket), config, conns), config->log, "connection");
    };
    boost::system::error_code nbErr;
    // The burst loop below accepts synchronously and would block the whole loop on an empty
    // backlog. If this call fails, nbErr keeps that loop from running.
    acceptor_.non_blocking(true, nbErr);
    while (acceptor_.is_open()) {
      auto r = co_await (acceptor_.async_accept(base::Loops().Next(), asio::as_tuple(asio::use_awaitable)) ||
                         ctx->Wait());
      if (r.index() == 1) break;
      auto [ec, socket] = std::move(std::get<0>(r));
      if (ec) {
        if (ctx->IsDone() || !acceptor_.is_open()) break;
        config->log.Debug().Msgf("accept error: %s", ec.message().c_str());
        // Out of descriptors or memory: the error repeats at once, so wait
        // a little instead of spinning.
        asio::steady_timer pause(ex, std::chrono::milliseconds(50));
        co_await (pause.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx->Wait());
        continue;
      }
      serve(std::move(socket));
      // The rest of a burst is taken at once: one accept per turn of a busy
      // loop would leave new clients waiting in the backlog for seconds.
      for (int i = 0; i < 256 && !nbErr; i++) {
        tcp::socket more(base::Loops().Next());
        boost::system::error_code aerr;
        acceptor_.accept(more, aerr);
        // Usually the backlog is empty. Any other error is left to the next async_accept, whose
        // error path logs it and pauses.
        if (aerr) break;
        serve(std::move(more));
      }
    }
  }

  void Close() override {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  tcp::acceptor acceptor_;
};

}  // namespace

base::Result<tcp::acceptor> OpenAcceptor(asio::any_io_executor ex, const tcp::endpoint& endpoint, bool dualStack,
                                         std::string_view address, const std::string& congestion) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Set on the listening socket, since on Linux the connections accepted from it inherit its
  // congestion control.
  if (!ec && !congestion.empty()) {
    if (auto err = network::SetTCPCongestion(acceptor.native_handle(), congestion)) {
      return base::Errorf("listen tcp %s: %s", std::string(address).c_str(), err.Message().c_str());
    }
  }
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // Applies to "::" only: with dualStack it takes IPv4 clients too, while "::1" or an IPv4 address
  // is left alone. The option has to be set before bind.
  if (!ec && endpoint.address().is_v6() && endpoint.address().is_unspecified() && dualStack) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return base::Errorf("listen tcp %s: %s", std::string(address).c_str(), ec.message().c_str());
  }
  return acceptor;
}

base::Result<std::unique_ptr<Listener>> ListenTCP(asio::any_io_executor ex, const tcp::endpoint& endpoint,
                                                  bool dualStack, std::string_view address,
                                                  const std::string& congestion) {
  auto acceptor = OpenAcceptor(std::move(ex), endpoint, dualStack, address, congestion);
  if (!acceptor) return acceptor.error();
  return std::unique_ptr<Listener>(std::make_unique<tcpListener>(std::move(*acceptor)));
}

// ---------------------------------------------------------------------------
// Server

asio::awaitable<void> Server::Serve(base::ContextPtr ctx) {
  // Shared with the listeners' coroutines: at exit the loops may destroy
  // the frames in any order.
  auto serving = std::make_shared<base::WaitGroup>();
  auto ex = co_await asio::this_coro::executor;
  for (auto& l : listeners_) {
    // Counted before the spawn, so that the Wait below cannot return while a listener has yet to
    // start.
    serving->Add(1);
    base::Spawn(ex, serveListener(l, ctx, config_, conns_, serving), config_->log, "listener");
  }
  co_await serving->Wait();
}

asio::awaitable<void> Server::serveListener(std::shared_ptr<Listener> l, base::ContextPtr ctx,
                                            std::shared_ptr<const SessionConfig> config,
                                            std::shared_ptr<ConnectionSet> conns,
                                            std::shared_ptr<base::WaitGroup> serving) {
  // A listener that fails is logged and counted as done, while the others go on serving.
  try {
    co_await l->Serve(ctx, config, conns);
  } catch (const std::exception& e) {
    config->log.Warn().Msgf("listener %s failed: %s", l->Address().c_str(), e.what());
  }
  serving->Done();
}

asio::awaitable<void> Server::Shutdown(base::Duration grace) {
  // Listeners close first, so that few new connections join while the existing ones are told to
  // end.
  for (auto& l : listeners_) l->Close();
  conns_->BeginShutdown();
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(grace));
  auto waited = co_await (conns_->Wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // The grace period ran out first. After CloseAll the wait has no limit: each connection still
  // has to leave its session and remove itself from the set.
  if (waited.index() == 1) {
    conns_->CloseAll();
    co_await conns_->Wait();
  }
}

}  // namespace http
