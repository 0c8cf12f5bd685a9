/*
 * Sends HTTP/1.1 requests over pooled connections and streams the answers back. RoundTrip picks
 * the proxy and the pool key, gets an idle or a new connection, and passes it to roundTrip, where
 * an Exchange writes the head, sends the body and reads heads up to the final one. The response's
 * Body then holds the connection: closed after a full read it returns it to the pool, otherwise it
 * closes it. The read buffer belongs to the connection, so bytes that arrive behind a head serve
 * the body. Timeouts and an ended context mostly work by closing the socket, which fails the
 * pending operation.
 */
#include "http/http1_client.h"

#include <poll.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <openssl/ssl.h>

#include "base/text.h"
#include "crypto/tls.h"
#include "network/network.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

namespace http {

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr size_t kMaxHeaderBytes = 1 << 20;
constexpr size_t kReadBufferSize = 16 * 1024;


}  // namespace

// ---------------------------------------------------------------------------
// Connections

class HTTPConn : public std::enable_shared_from_this<HTTPConn> {
 public:
  explicit HTTPConn(tcp::socket s) : sock(std::move(s)) {}

  tcp::socket sock;
  // Refers to sock without owning it, so it is declared after sock and destroyed before it. Null
  // on a clear connection, which is how the read and write methods choose their path.
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  std::optional<HTTPTLSState> tlsState;
  // Scheme, host and proxy this connection was opened for; getConn reuses it only for an equal
  // key.
  std::string key;
  tcp::endpoint local, remote;
  // Raised by roundTrip before the head is written, so a value above 0 ahead of that call means a
  // reused connection.
  int requests = 0;
  bool broken = false;
  bool viaProxy = false;  // an HTTP proxy relays the requests (absolute targets)
  // The latest exchange failed before anything was sent that cannot be
  // sent again and before any byte of an answer arrived.
  bool retryable = false;
  base::Clock::time_point idleSince{};
  // Bytes read past the end of the latest header block.
  std::vector<char> rbuf = std::vector<char>(kReadBufferSize);
  // The bytes from rpos up to rend were read but not yet consumed. Whoever refills rbuf has to use
  // up or keep that range first.
  size_t rpos = 0, rend = 0;

  // Pending operations on the socket end with an error, which is how a timeout or an ended context
  // wakes a waiting coroutine. The broken flag keeps the connection out of the pool afterwards.
  void Abort() {
    broken = true;
    boost::system::error_code ec;
    sock.close(ec);
  }

  asio::awaitable<std::pair<boost::system::error_code, size_t>> readSocket(std::span<char> buf) {
    if (tls) {
      auto [ec, n] = co_await tls->async_read_some(asio::buffer(buf.data(), buf.size()), kAwait);
      co_return std::pair{ec, n};
    }
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf.data(), buf.size()), kAwait);
    co_return std::pair{ec, n};
  }

  // Buffered bytes first, then the socket straight into buf.
  asio::awaitable<std::pair<boost::system::error_code, size_t>> readSome(std::span<char> buf) {
    // With 300 bytes buffered and room for 100 in buf, three calls are served from rbuf before the
    // socket is read. One call does not mix the two sources, so it does not wait for the network
    // while it has bytes to give.
    if (rpos < rend) {
      size_t n = std::min(buf.size(), rend - rpos);
      std::memcpy(buf.data(), rbuf.data() + rpos, n);
      rpos += n;
      co_return std::pair{boost::system::error_code(), n};
    }
    co_return co_await readSocket(buf);
  }

  asio::awaitable<boost::system::error_code> writeAll(std::span<const char> data) {
    if (tls) {
      auto [ec, n] = co_await asio::async_write(*tls, asio::buffer(data.data(), data.size()), kAwait);
      co_return ec;
    }
    // async_write hands the kernel at most 64 KiB per call; a loop of
    // write_some lets one call take as much as the socket buffer holds.
    while (!data.empty()) {
      // The socket may take only part of the data: of 100000 bytes with 70000 taken, the last
      // 30000 go into the next round.
      auto [ec, n] = co_await sock.async_write_some(asio::buffer(data.data(), data.size()), kAwait);
      if (ec) co_return ec;
      data = data.subspan(n);
    }
    co_return boost::system::error_code();
  }

  // Still usable after an idle time: no data and no end waiting on it.
  bool Alive() {
    if (broken || !sock.is_open()) return false;
    // A timeout of 0 makes poll return at once. Nothing is due from the server between requests,
    // so a readable socket means an ended connection or bytes that belong to no request, and
    // either rules out reuse.
    pollfd p{sock.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
};

// Where one request goes. An empty proxy means a direct connection, and key is what pooled
// connections are matched by.
struct HTTPTransport::Target {
  urls::url url;
  std::optional<urls::url> proxy;
  std::string key;
  bool https() const { return url.scheme() == "https"; }
};

// The cancellation of a request's context closes the connection it uses,
// which ends whatever operation waits on it.
class abortOnDone {
 public:
  abortOnDone(base::ContextPtr ctx, asio::any_io_executor ex, std::weak_ptr<HTTPConn> conn)
      : ctx_(std::move(ctx)) {
    // The post moves the abort onto the transport's executor, wherever the context announces its
    // end. The weak pointer keeps a registered callback from holding the connection open.
    id_ = ctx_->OnDone([ex, conn] {
      asio::post(ex, [conn] {
        if (auto c = conn.lock()) c->Abort();
      });
    });
  }
  ~abortOnDone() { ctx_->RemoveOnDone(id_); }
  abortOnDone(const abortOnDone&) = delete;
  abortOnDone& operator=(const abortOnDone&) = delete;

 private:
  base::ContextPtr ctx_;
  base::Context::CallbackId id_;
};

// Closes the connection when the time is up, unless disarmed first.
class connTimer {
 public:
  // The two flags are shared with the timer's handler because it may run after this object is
  // gone. With cancelOnly the socket's pending operations end but it stays open, for a wait whose
  // timeout is no failure.
  connTimer(asio::any_io_executor ex, base::Duration d, const std::shared_ptr<HTTPConn>& conn,
            bool cancelOnly = false)
      : timer_(ex, d), armed_(std::make_shared<bool>(true)), fired_(std::make_shared<bool>(false)) {
    timer_.async_wait([armed = armed_, fired = fired_, c = std::weak_ptr<HTTPConn>(conn),
                       cancelOnly](boost::system::error_code e) {
      // Cancelling a timer does not reach a handler already queued with success, so Disarm also
      // clears armed. Without that check a timer that expired just before Disarm would still close
      // the connection.
      if (e || !*armed) return;
      *fired = true;
      if (auto p = c.lock()) {
        if (cancelOnly) {
          boost::system::error_code ignored;
          p->sock.cancel(ignored);
        } else {
          p->Abort();
        }
      }
    });
  }
  ~connTimer() { Disarm(); }
  void Disarm() {
    *armed_ = false;
    timer_.cancel();
  }
  bool Fired() const { return *fired_; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> armed_, fired_;
};

// The framing of a response body.
enum class bodyMode { none, length, chunked, untilClose };

// The body of an HTTP/1.1 response: read from its connection, which goes
// back to the idle pool once the body was read to its end.
class HTTPTransport::Body final : public ResponseBody {
 public:
  ~Body() override { Close(); }
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> buf) override;
  void Close() override;
  void Reset() override;

  // Reads at most the bytes left of the current length or chunk.
  asio::awaitable<base::Result<std::size_t>> readCounted(std::span<char> buf);

  // Set until Close or Reset, which hand it to the pool or drop it; nothing may follow this
  // pointer afterwards.
  std::shared_ptr<HTTPConn> conn;
  // Weak, so that a body may outlive the transport; Close then finds no pool and closes the
  // connection.
  std::weak_ptr<HTTPTransport> transport;
  base::ContextPtr ctx;
  std::unique_ptr<abortOnDone> abort;
  const HTTPClientTrace* trace = nullptr;
  bodyMode mode = bodyMode::none;
  int64_t remaining = 0;  // length mode: bytes left; chunked: left in this chunk
  bool keepAlive = true;
  bool done = false;
  bool closed = false;
  // Chunked decoding.
  enum class chunkState { size, data, dataEnd, trailer } cstate = chunkState::size;
  std::string line;
};

namespace {

base::Error ioError(const char* op, const HTTPConn& c, boost::system::error_code ec) {
  return base::Wrapf(NetError(ec), "%s tcp %s->%s: %w", op, EndpointText(c.local).c_str(),
                     EndpointText(c.remote).c_str());
}

// The error of a failed operation: the context's when it ended (the abort
// closed the socket), else the system's.
base::Error opFailure(const base::ContextPtr& ctx, const char* op, const HTTPConn& c,
                      boost::system::error_code ec) {
  if (ctx->IsDone()) return ctx->Err();
  // A peer's close becomes ErrEOF, and the caller judges it: the regular end of an untilClose
  // body, but ErrUnexpectedEOF within a counted or chunked one.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return base::ErrEOF;
  return ioError(op, c, ec);
}

// Reads one line of a chunked body (without its CRLF) from the connection's
// buffer, refilling it as needed.
asio::awaitable<base::Result<std::string>> readLine(HTTPConn& c, const base::ContextPtr& ctx) {
  std::string line;
  for (;;) {
    while (c.rpos < c.rend) {
      char ch = c.rbuf[c.rpos++];
      if (ch == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return line;
      }
      line.push_back(ch);
      // Bounds the memory one line can take when the peer sends no LF.
      if (line.size() > 4096) co_return base::NewError("malformed chunked encoding");
    }
    auto [ec, n] = co_await c.readSocket(c.rbuf);
    if (ec) {
      auto err = opFailure(ctx, "read", c, ec);
      co_return err == base::ErrEOF ? ErrUnexpectedEOF : err;
    }
    // The inner loop has consumed the whole buffer, so the refill may overwrite it from the start.
    c.rpos = 0;
    c.rend = n;
  }
}

}  // namespace

asio::awaitable<base::Result<std::size_t>> HTTPTransport::Body::ReadSome(std::span<char> buf) {
  auto& s = *this;
  if (s.done || s.mode == bodyMode::none || buf.empty()) {
    s.done = true;
    co_return size_t{0};
  }
  // Has to come before conn is followed, which is null once the body was closed.
  if (s.closed) co_return base::NewError("http: read on closed response body");
  auto& c = *s.conn;
  switch (s.mode) {
    case bodyMode::length: {
      auto n = co_await readCounted(buf);
      // With 10 bytes declared and a buf of 4, the reads give 4, 4 and 2. The last one already
      // sets done, so the next call returns 0 without touching the connection, and Close may pool
      // it.
      if (n.ok() && s.remaining == 0) s.done = true;
      co_return n;
    }
    case bodyMode::untilClose: {
      auto [ec, n] = co_await c.readSome(buf);
      if (ec) {
        auto err = opFailure(s.ctx, "read", c, ec);
        c.broken = true;
        // Without a length or chunks, the end of the connection is the end of the body, so ErrEOF
        // is a success here. The connection counts as broken either way, since nothing more can
        // come from it.
        if (err == base::ErrEOF) {
          s.done = true;
          co_return size_t{0};
        }
        co_return err;
      }
      co_return n;
    }
    case bodyMode::chunked:
      // The state survives between calls, as each call returns after one piece of data. For a
      // chunk of 5 bytes and the final chunk, the first call reads the size and returns the 5
      // bytes, given enough room and one full read; the second reads the empty line behind them,
      // the size 0 and the closing empty line, and returns 0.
      for (;;) {
        using cs = chunkState;
        if (s.cstate == cs::size) {
          auto line = co_await readLine(c, s.ctx);
          if (!line.ok()) {
            c.broken = true;
            co_return line.error();
          }
          std::string_view hex = *line;
          // Chunk extensions are ignored: "1a;name=x" is cut to "1a", a chunk of 26 bytes.
          hex = hex.substr(0, hex.find(';'));
          while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\t')) hex.remove_suffix(1);
          char* end = nullptr;
          std::string h(hex);
          // strtoll leaves errno alone on success, so it is cleared first for the overflow check.
          // "5g" fails because end stops before the g, "-1" by its sign, and a number too large
          // for long long by errno.
          errno = 0;
          long long size = std::strtoll(h.c_str(), &end, 16);
          if (h.empty() || end != h.c_str() + h.size() || size < 0 || errno != 0) {
            c.broken = true;
            co_return base::NewError("malformed chunked encoding");
          }
          s.remaining = size;
          // Size 0 marks the last chunk, which has no data and no line end of its own; the trailer
          // follows directly.
          s.cstate = size == 0 ? cs::trailer : cs::data;
        } else if (s.cstate == cs::data) {
          auto n = co_await readCounted(buf);
          if (n.ok() && s.remaining == 0) s.cstate = cs::dataEnd;
          co_return n;
        } else if (s.cstate == cs::dataEnd) {
          auto line = co_await readLine(c, s.ctx);
          // A chunk's data must be followed by an empty line. Anything else means that size and
          // data disagree, and the start of the next chunk cannot be found any more.
          if (!line.ok() || !line->empty()) {
            c.broken = true;
            co_return line.ok() ? base::NewError("malformed chunked encoding") : line.error();
          }
          s.cstate = cs::size;
        } else {
          auto line = co_await readLine(c, s.ctx);
          if (!line.ok()) {
            c.broken = true;
            co_return line.error();
          }
          // Trailer fields are dropped up to the empty line. Left in the buffer they would be
          // taken for the start of the next response on this connection.
          if (line->empty()) {
            s.done = true;
            co_return size_t{0};
          }
        }
      }
    case bodyMode::none:
      break;
  }
  co_return size_t{0};
}

asio::awaitable<base::Result<std::size_t>> HTTPTransport::Body::readCounted(std::span<char> buf) {
  auto& s = *this;
  // Capped at what belongs to this body or chunk, so that the bytes behind it, such as a chunk's
  // line end, stay for their own reader.
  size_t want = static_cast<size_t>(std::min<int64_t>(s.remaining, static_cast<int64_t>(buf.size())));
  auto [ec, n] = co_await s.conn->readSome(buf.subspan(0, want));
  if (ec) {
    auto err = opFailure(s.ctx, "read", *s.conn, ec);
    s.conn->broken = true;
    co_return err == base::ErrEOF ? ErrUnexpectedEOF : err;
  }
  s.remaining -= static_cast<int64_t>(n);
  co_return n;
}

// A second call does nothing, so the destructor may follow an explicit Close. The connection is
// pooled only if the body was read to its end, because unread bytes would otherwise be parsed as
// the head of the next response.
void HTTPTransport::Body::Close() {
  if (closed) return;
  auto& s = *this;
  s.closed = true;
  // Dropped before the connection is pooled, or the end of this request's context could close it
  // under the next request.
  s.abort.reset();
  auto transport = s.transport.lock();
  if (s.mode == bodyMode::none) s.done = true;
  if (s.done && s.keepAlive && !s.conn->broken && transport) {
    if (s.trace && s.trace->PutIdleConn) s.trace->PutIdleConn(base::Error());
    transport->putIdle(std::move(s.conn));
  } else {
    s.conn->Abort();
    s.conn.reset();
  }
}

// Unlike Close, this closes the connection even when the body was read to its end and could have
// returned it to the pool.
void HTTPTransport::Body::Reset() {
  if (closed) return;
  closed = true;
  abort.reset();
  conn->Abort();
  conn.reset();
}

// ---------------------------------------------------------------------------
// Transport

HTTPTransport::HTTPTransport(HTTPTransportConfig config) : config_(std::move(config)) {
  if (config_.proxyFromEnvironment) proxy_ = ProxyConfig::FromEnvironment();
}

HTTPTransport::~HTTPTransport() { CloseIdleConnections(); }

// Reaches only connections waiting in the pool; one in use is held by its exchange or body and is
// not in idle_.
void HTTPTransport::CloseIdleConnections() {
  for (auto& c : idle_) c->Abort();
  idle_.clear();
}

void HTTPTransport::putIdle(std::shared_ptr<HTTPConn> conn) {
  conn->idleSince = base::Clock::now();
  idle_.push_back(std::move(conn));
  // New connections go to the back, so the front has been idle longest and is closed first. With a
  // limit of 2, adding C to A and B closes A; with a limit of 0 the connection just added is
  // closed again.
  while (static_cast<int>(idle_.size()) > config_.maxIdleConns) {
    idle_.front()->Abort();
    idle_.erase(idle_.begin());
  }
}

asio::awaitable<base::Result<std::shared_ptr<HTTPConn>>> HTTPTransport::getConn(
    base::ContextPtr ctx, const Target& target, const HTTPClientTrace* trace) {
  auto now = base::Clock::now();
  // The most recently used connection first.
  for (auto it = idle_.rbegin(); it != idle_.rend();) {
    auto& conn = *it;
    // Stale connections are removed whatever their key, which cleans the pool during the search.
    // The walk stops at the first match, so older entries may wait for a later call.
    bool stale = now - conn->idleSince > config_.idleConnTimeout || !conn->Alive();
    if (conn->key == target.key && !stale) {
      // Copied because conn refers to an element of idle_, which the next line erases.
      auto c = conn;
      // The base of a reverse iterator lies one element behind the one it shows, so the base of
      // its successor is the element itself. At the last element, base() is end() and would not be
      // valid to erase.
      idle_.erase(std::next(it).base());
      if (trace && trace->GotConn) {
        HTTPConnInfo info{c->local, c->remote, true, true,
                          std::chrono::duration_cast<base::Duration>(now - c->idleSince)};
        trace->GotConn(info);
      }
      co_return c;
    }
    if (stale) {
      conn->Abort();
      // erase returns the element after the removed one, and a reverse iterator built on it shows
      // the element before. Removing B from A, B, C returns C, and the walk goes on at A.
      it = decltype(it)(idle_.erase(std::next(it).base()));
      continue;
    }
    ++it;
  }
  auto c = co_await dialConn(ctx, target, trace);
  if (c.ok() && trace && trace->GotConn) {
    trace->GotConn(HTTPConnInfo{(*c)->local, (*c)->remote, false, false, {}});
  }
  co_return c;
}

namespace {

// Reads a header block (status line and fields up to the empty line) into
// the connection's buffer; returns its length. Bytes after it stay buffered.
asio::awaitable<base::Result<size_t>> readHeaderBlock(HTTPConn& c, const base::ContextPtr& ctx,
                                                      bool* sawByte) {
  // Move what is left to the front.
  if (c.rpos > 0) {
    // Callers take the block as the first bytes of rbuf and set rpos to its length, which is right
    // only when it starts at 0. Source and destination may overlap, hence memmove.
    std::memmove(c.rbuf.data(), c.rbuf.data() + c.rpos, c.rend - c.rpos);
    c.rend -= c.rpos;
    c.rpos = 0;
  }
  size_t scanned = 0;
  for (;;) {
    std::string_view have(c.rbuf.data(), c.rend);
    // The end mark may be split between two reads, so the search steps back 3 bytes into what was
    // scanned. If one read ends in CR LF and the next begins with CR LF, a search from the new
    // bytes alone would miss it.
    auto pos = have.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
    if (pos != std::string_view::npos) co_return pos + 4;
    auto lf = have.find("\n\n", scanned > 1 ? scanned - 1 : 0);
    if (lf != std::string_view::npos) co_return lf + 2;
    scanned = c.rend;
    // The buffer doubles from 16 KiB, so six steps reach the limit of 1 MiB; a head that fills
    // even that is refused.
    if (c.rend == c.rbuf.size()) {
      if (c.rbuf.size() >= kMaxHeaderBytes) co_return base::NewError("net/http: server response headers exceeded the limit");
      c.rbuf.resize(c.rbuf.size() * 2);
    }
    auto [ec, n] = co_await c.readSocket(std::span<char>(c.rbuf.data() + c.rend, c.rbuf.size() - c.rend));
    if (ec) co_return opFailure(ctx, "read", c, ec);
    if (n > 0 && sawByte) *sawByte = true;
    c.rend += n;
  }
}

struct parsedHeader {
  int status = 0;
  std::string reason;
  unsigned version = 11;
  bhttp::fields fields;
  std::optional<uint64_t> contentLength;
  bool chunked = false;
  bool keepAlive = true;
  bool noBody = false;    // the status has no body
  bool needEOF = false;   // the body ends with the connection
};

base::Result<parsedHeader> parseHeader(std::string_view block, std::string_view method) {
  bhttp::response_parser<bhttp::empty_body> p;
  p.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  // The answer to HEAD may declare a length but carries no body. skip makes the parser finish
  // after the fields, so noBody is set below and no one waits for bytes that never come.
  p.skip(method == "HEAD");
  // Only the head is parsed here; with Beast's default body limit a large declared length would
  // already be an error.
  p.body_limit(boost::none);
  boost::system::error_code ec;
  p.put(asio::buffer(block.data(), block.size()), ec);
  // need_more only says that the parser would accept further input. Whether the head itself is
  // complete is checked separately below.
  if (ec && ec != bhttp::error::need_more) {
    return base::Errorf("net/http: HTTP/1.x transport connection broken: malformed HTTP response (%s)",
                        ec.message().c_str());
  }
  if (!p.is_header_done()) return base::NewError("net/http: HTTP/1.x transport connection broken: malformed HTTP response");
  parsedHeader h;
  auto& m = p.get();
  h.status = m.result_int();
  h.reason = std::string(m.reason());
  h.version = m.version();
  h.fields = m.base();
  if (auto cl = p.content_length()) h.contentLength = *cl;
  h.chunked = p.chunked();
  h.keepAlive = p.keep_alive();
  h.noBody = p.is_done();
  h.needEOF = !h.noBody && !h.chunked && !h.contentLength;
  return h;
}

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<HTTPConn>>> HTTPTransport::dialConn(
    base::ContextPtr ctx, const Target& target, const HTTPClientTrace* trace) {
  std::string address = target.proxy ? HostPort(*target.proxy) : HostPort(target.url);
  auto sock = co_await config_.dial(ctx, "tcp", address, trace);
  if (!sock.ok()) co_return sock.error();
  auto conn = std::make_shared<HTTPConn>(std::move(*sock));
  conn->key = target.key;
  // Only clear requests are relayed by the proxy. An https request runs inside a tunnel and meets
  // the server directly, so its request line takes the plain path form.
  conn->viaProxy = target.proxy.has_value() && !target.https();
  boost::system::error_code ec;
  // Kept as copies, since a closed socket cannot report its endpoints and error texts name them
  // after an abort too.
  conn->local = conn->sock.local_endpoint(ec);
  conn->remote = conn->sock.remote_endpoint(ec);
  conn->sock.set_option(tcp::no_delay(true), ec);
  // Covers the proxy exchange and the TLS handshake, and ends with this coroutine; roundTrip sets
  // its own. An early return below also drops the last reference to conn, which closes the socket.
  abortOnDone guard(ctx, ex_, conn);

  if (target.proxy && target.https()) {
    // A tunnel through the proxy, then TLS inside it.
    std::string hp = HostPort(target.url);
    std::string req = "CONNECT " + hp + " HTTP/1.1\r\nHost: " + hp + "\r\n";
    if (target.proxy->has_userinfo()) {
      std::string cred = std::string(target.proxy->user()) + ":" + std::string(target.proxy->password());
      std::string enc(beast::detail::base64::encoded_size(cred.size()), '\0');
      enc.resize(beast::detail::base64::encode(enc.data(), cred.data(), cred.size()));
      req += "Proxy-Authorization: Basic " + enc + "\r\n";
    }
    req += "\r\n";
    if (auto wec = co_await conn->writeAll(req); wec) co_return opFailure(ctx, "write", *conn, wec);
    auto len = co_await readHeaderBlock(*conn, ctx, nullptr);
    if (!len.ok()) co_return len.error();
    auto h = parseHeader(std::string_view(conn->rbuf.data(), *len), "CONNECT");
    conn->rpos = *len;
    if (!h.ok()) co_return h.error();
    if (h->status != 200) {
      co_return base::Errorf("proxyconnect tcp: %d %s", h->status, h->reason.c_str());
    }
  }

  if (target.https()) {
    auto ctxTLS = config_.tls;
    if (!ctxTLS) {
      // Built at the first https request that has no configured context, then shared by later
      // connections, each of which sets its own server name.
      if (!defaultTLS_) {
        crypto::TLSConfig plain;
        plain.NextProtos = ClientALPN(1);
        plain.ServerName = BareHost(target.url);  // replaced per connection below
        auto made = crypto::NewClientContext(plain);
        if (!made.ok()) co_return made.error();
        defaultTLS_ = *made;
      }
      ctxTLS = defaultTLS_;
    }
    conn->tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(conn->sock, *ctxTLS);
    std::string name = config_.tlsServerName.empty() ? BareHost(target.url) : config_.tlsServerName;
    if (auto err = crypto::SetServerName(conn->tls->native_handle(), name); err) co_return err;
    if (trace && trace->TLSHandshakeStart) trace->TLSHandshakeStart();
    connTimer limit(ex_, config_.tlsHandshakeTimeout, conn);
    auto [hec] = co_await conn->tls->async_handshake(asio::ssl::stream_base::client, kAwait);
    limit.Disarm();
    base::Error err;
    if (hec) {
      // The time limit, the context and a failing peer all show up as a failed handshake, so the
      // cause is looked for in this order. After an abort the error code would tell only of the
      // closed socket.
      if (limit.Fired()) {
        err = base::NewError("net/http: TLS handshake timeout");
      } else if (ctx->IsDone()) {
        err = ctx->Err();
      } else {
        std::string detail = hec.message();
        // OpenSSL keeps the reason for refusing a certificate apart from the handshake's error
        // code, so it is asked for here to give a telling message.
        long verify = SSL_get_verify_result(conn->tls->native_handle());
        if (verify != X509_V_OK) detail = std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify);
        err = verify != X509_V_OK ? base::Wrapf(NetError(hec), "%s (%w)", detail.c_str())
                                  : base::Wrapf(NetError(hec), "tls: handshake failed: %w");
      }
    }
    HTTPTLSState st;
    if (!err) {
      SSL* ssl = conn->tls->native_handle();
      st.version = static_cast<uint16_t>(SSL_version(ssl));
      if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) st.cipherSuite = crypto::CipherSuiteID(cipher);
      const unsigned char* alpn = nullptr;
      unsigned alpnLen = 0;
      SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
      // The protocol name has no terminating zero, so its length is needed; the pointer is null
      // when no protocol was agreed.
      if (alpn) st.negotiatedProtocol.assign(reinterpret_cast<const char*>(alpn), alpnLen);
      conn->tlsState = st;
    }
    // Called after success and failure alike; on failure st holds only its default values.
    if (trace && trace->TLSHandshakeDone) trace->TLSHandshakeDone(st, err);
    if (err) co_return err;
  }
  co_return conn;
}

asio::awaitable<base::Result<std::unique_ptr<HTTPResponse>>> HTTPTransport::RoundTrip(
    base::ContextPtr ctx, const HTTPRequest& req, const HTTPClientTrace* trace) {
  if (ctx->IsDone()) co_return ctx->Err();
  // The first request fixes the executor on which the aborts and timers of later ones run too.
  if (!ex_) ex_ = co_await asio::this_coro::executor;
  std::string scheme(req.url.scheme());
  if (scheme != "http" && scheme != "https") {
    co_return base::Errorf("unsupported protocol scheme %s", base::Quote(scheme).c_str());
  }
  if (req.url.encoded_host().empty()) co_return base::NewError("http: no Host in request URL");
  Target target{req.url, {}, {}};
  auto proxy = proxy_.ProxyFor(req.url);
  if (!proxy.ok()) co_return proxy.error();
  target.proxy = *proxy;
  // The proxy is part of the key, so a connection opened through one is not reused for a direct
  // request to the same host. Without a proxy the key ends in a bare "|".
  target.key = scheme + "|" + HostPort(req.url) + "|" + (target.proxy ? std::string(target.proxy->buffer()) : "");

  // A kept-alive connection that the server closed meanwhile fails before
  // anything of the answer arrived: send again once on a new connection.
  for (int attempt = 0;; attempt++) {
    auto conn = co_await getConn(ctx, target, trace);
    if (!conn.ok()) co_return conn.error();
    // Read before roundTrip raises the counter; afterwards even a new connection would look
    // reused.
    bool reused = (*conn)->requests > 0;
    auto res = co_await roundTrip(ctx, req, trace, *conn);
    // If an idle connection fails with no byte of an answer and no body begun, attempt 0 loops
    // once more. The result of attempt 1 is returned whatever it is, and a failure on a new
    // connection is not repeated.
    if (res.ok() || !reused || attempt > 0 || ctx->IsDone() || !(*conn)->retryable) co_return res;
  }
}

namespace {

// The request head: request line (the absolute form through a proxy), Host,
// the request's fields, a declared length for every upload; the trace sees
// each field. Expect is sent only with a body.
struct requestHead {
  std::string text;
  bool hasBody = false;
  bool expectContinue = false;
};

requestHead buildHead(const HTTPRequest& req, bool viaProxy, const HTTPClientTrace* trace) {
  std::string target;
  if (viaProxy) {
    target = std::string(req.url.scheme()) + "://" + std::string(req.url.encoded_authority()) +
             (req.url.encoded_path().empty() ? "/" : std::string(req.url.encoded_path()));
  } else {
    // Path /a with query x=1 gives the request line "GET /a?x=1 HTTP/1.1"; an empty path becomes
    // "/", as a request line needs a target.
    target = req.url.encoded_path().empty() ? "/" : std::string(req.url.encoded_path());
  }
  if (req.url.has_query()) target += "?" + std::string(req.url.encoded_query());
  requestHead h;
  h.text = req.method + " " + target + " HTTP/1.1\r\n";
  auto field = [&](std::string_view k, std::string_view v) {
    h.text.append(k).append(": ").append(v).append("\r\n");
    if (trace && trace->WroteHeaderField) trace->WroteHeaderField(k, v);
  };
  field("Host", req.url.encoded_host_and_port());
  h.hasBody = req.body != nullptr && req.contentLength > 0;
  for (const auto& [k, v] : req.headers) {
    if (base::EqualFold(k, "Expect")) {
      if (!h.hasBody) continue;
      h.expectContinue = base::EqualFold(v, "100-continue");
    }
    if (v.empty()) continue;
    field(k, v);
  }
  // A PUT or POST without a body still declares length 0, so the server does not have to guess
  // whether one follows.
  if (h.hasBody || req.method == "PUT" || req.method == "POST") {
    field("Content-Length", std::to_string(h.hasBody ? req.contentLength : 0));
  }
  h.text += "\r\n";
  if (trace && trace->WroteHeaders) trace->WroteHeaders();
  return h;
}

}  // namespace

namespace {

// A connection as the destination of the counted copy of an upload.
struct connWriter final : iobuffer::AsyncWriter {
  HTTPConn& conn;
  base::ContextPtr ctx;
  connWriter(HTTPConn& c, base::ContextPtr x) : conn(c), ctx(std::move(x)) {}
  asio::awaitable<base::Result<std::size_t>> Write(std::string_view data) override {
    if (auto ec = co_await conn.writeAll(std::span<const char>(data.data(), data.size())); ec) {
      co_return opFailure(ctx, "write", conn, ec);
    }
    co_return data.size();
  }
};

}  // namespace

// One request on one connection: the steps of a round trip share the
// answer's head as it was read and whether its first byte came.
struct HTTPTransport::Exchange {
  base::ContextPtr ctx;
  const HTTPRequest& req;
  const HTTPClientTrace* trace;
  std::shared_ptr<HTTPConn> conn;
  // Overwritten by each head read, so after informational answers it holds the text of the final
  // one.
  std::string headerText;
  bool firstByteSeen = false;

  base::Error fail(base::Error err) {
    conn->Abort();
    return err;
  }

  // Reads and parses the next answer's head (into headerText); its first
  // byte is the answer's first byte for the trace, and makes the exchange
  // one that cannot be sent again.
  asio::awaitable<base::Result<parsedHeader>> readHead() {
    bool sawByte = false;
    auto len = co_await readHeaderBlock(*conn, ctx, &sawByte);
    if (sawByte) {
      // The server has begun to answer and so may have acted on the request; sending it again
      // could perform it twice.
      conn->retryable = false;
      if (!firstByteSeen && trace && trace->GotFirstResponseByte) trace->GotFirstResponseByte();
      firstByteSeen = true;
    }
    if (!len.ok()) co_return len.error();
    headerText.assign(conn->rbuf.data(), *len);
    // Marks the head as consumed; what lies behind it in rbuf is the start of the body or of the
    // next head.
    conn->rpos = *len;
    co_return parseHeader(headerText, req.method);
  }

  // Waits up to the limit for "100 Continue": none in time means the body
  // goes out anyway; a final answer instead is returned (the body is then
  // never sent, so the connection cannot carry more).
  asio::awaitable<base::Result<std::optional<parsedHeader>>> awaitContinue(asio::any_io_executor ex,
                                                                           base::Duration limit) {
    if (trace && trace->Wait100Continue) trace->Wait100Continue();
    // A head may already sit in rbuf, where waiting on the socket would not reveal it.
    bool readable = conn->rpos < conn->rend;
    if (!readable) {
      connTimer wait(ex, limit, conn, true);
      // This waits for data without reading any, so a cancel at the limit loses no part of an
      // answer. operation_aborted can come from the limit or from the context's abort, and the
      // IsDone check below tells them apart.
      auto [wec] = co_await conn->sock.async_wait(tcp::socket::wait_read, kAwait);
      wait.Disarm();
      readable = !wec;
      if (wec && wec != asio::error::operation_aborted) co_return fail(opFailure(ctx, "read", *conn, wec));
    }
    if (ctx->IsDone()) co_return fail(ctx->Err());
    while (readable) {
      auto h = co_await readHead();
      if (!h.ok()) co_return fail(h.error());
      if (h->status >= 100 && h->status < 200) {
        if (trace && trace->Got1xxResponse) trace->Got1xxResponse(h->status, headerText);
        if (h->status == 100) break;
        readable = conn->rpos < conn->rend;
        continue;
      }
      h->keepAlive = false;
      co_return std::optional<parsedHeader>(std::move(*h));
    }
    co_return std::optional<parsedHeader>();
  }

  // Sends the body from a fresh source. A failed send still returns the
  // server's answer when one is already there (it may have answered before
  // it stopped reading).
  asio::awaitable<base::Result<std::optional<parsedHeader>>> sendBody(asio::any_io_executor ex,
                                                                      base::Duration answerWait) {
    // Once the body has begun, the server may act on it, so a failure from here on is not repeated
    // by RoundTrip.
    conn->retryable = false;
    auto source = req.body();
    connWriter sink{*conn, ctx};
    char scratch[16 * 1024];  // for sources that do not bring their own bytes
    base::Error werr = (co_await iobuffer::CopyAsync(sink, *source, scratch)).err;
    if (trace && trace->WroteRequest) trace->WroteRequest(werr);
    if (!werr) co_return std::optional<parsedHeader>();
    if (ctx->IsDone()) co_return fail(ctx->Err());
    // A server that stopped reading may never answer either. At the limit the connection is
    // closed, readHead fails, and the caller gets the error of the send.
    connTimer limit(ex, answerWait, conn);
    auto h = co_await readHead();
    limit.Disarm();
    if (h.ok() && h->status >= 200) {
      // Part of the body was not sent, so the server could take the next request's bytes for the
      // rest of it; the connection must not be pooled.
      h->keepAlive = false;
      co_return std::optional<parsedHeader>(std::move(*h));
    }
    co_return fail(werr);
  }

  // The response of the final head, its body reading from the connection.
  std::unique_ptr<HTTPResponse> response(parsedHeader final, std::weak_ptr<HTTPTransport> transport,
                                         std::unique_ptr<abortOnDone> abort) {
    auto res = std::make_unique<HTTPResponse>();
    auto body = std::make_unique<Body>();
    auto& s = *body;
    res->status = final.status;
    res->reason = final.reason;
    res->proto = final.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    res->headerText = std::move(headerText);
    res->tls = conn->tlsState;
    // roundTrip has already counted this request, so the first one on a connection shows 1 and
    // does not pass as reused.
    res->conn = HTTPConnInfo{conn->local, conn->remote, conn->requests > 1, false, {}};
    res->url = req.url;
    for (const auto& f : final.fields) res->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    s.keepAlive = final.keepAlive;
    // The order of the cases matters. noBody comes first because a HEAD answer can carry a length
    // or chunked framing without any bytes to read, and chunked comes before a length because the
    // chunks then define where the body ends.
    if (final.noBody) {
      s.mode = bodyMode::none;
      res->contentLength = 0;
    } else if (final.chunked) {
      s.mode = bodyMode::chunked;
    } else if (final.contentLength) {
      s.mode = *final.contentLength == 0 ? bodyMode::none : bodyMode::length;
      s.remaining = static_cast<int64_t>(*final.contentLength);
      res->contentLength = s.remaining;
    } else {
      s.mode = bodyMode::untilClose;
      // The server ends the connection to end this body, so nothing is left to pool.
      s.keepAlive = false;
    }
    // Moved only after the endpoints, TLS state and request count were read through it; this
    // exchange has no connection from here on.
    s.conn = std::move(conn);
    s.transport = std::move(transport);
    s.ctx = ctx;
    s.abort = std::move(abort);
    s.trace = trace;
    if (s.mode == bodyMode::none) s.done = true;
    res->body = std::move(body);
    return res;
  }

  // Reads heads until the final one (informational answers go to the trace).
  asio::awaitable<base::Result<parsedHeader>> readFinalHead() {
    for (;;) {
      auto h = co_await readHead();
      if (!h.ok()) co_return fail(h.error());
      // 101 is the last HTTP head before a change of protocol, so it counts as final; waiting for
      // another head could block.
      if (h->status >= 100 && h->status < 200 && h->status != 101) {
        if (trace && trace->Got1xxResponse) trace->Got1xxResponse(h->status, headerText);
        continue;
      }
      co_return std::move(*h);
    }
  }
};

asio::awaitable<base::Result<std::unique_ptr<HTTPResponse>>> HTTPTransport::roundTrip(
    base::ContextPtr ctx, const HTTPRequest& req, const HTTPClientTrace* trace,
    std::shared_ptr<HTTPConn> conn) {
  // Made before the first write, so the end of the context can interrupt each step. It moves into
  // the response's body on success and is removed on an early return.
  auto abort = std::make_unique<abortOnDone>(ctx, ex_, conn);
  conn->requests++;
  Exchange x{ctx, req, trace, conn};
  requestHead head = buildHead(req, conn->viaProxy, trace);
  // Stays set until a byte of the answer arrives or the body begins, so RoundTrip may resend a
  // head that met a connection the server had closed.
  conn->retryable = true;
  if (auto ec = co_await conn->writeAll(head.text); ec) {
    auto err = opFailure(ctx, "write", *conn, ec);
    if (trace && trace->WroteRequest) trace->WroteRequest(err);
    co_return x.fail(err);
  }

  std::optional<parsedHeader> early;  // a final answer before the body went out
  if (head.hasBody && head.expectContinue) {
    auto answer = co_await x.awaitContinue(ex_, config_.expectContinueTimeout);
    if (!answer.ok()) co_return answer.error();
    early = std::move(*answer);
  }
  // Skipped when a final answer already came during the wait for "100 Continue". early can also be
  // filled here, when the send failed but an answer could still be read.
  if (!early && head.hasBody) {
    auto answer = co_await x.sendBody(ex_, config_.expectContinueTimeout);
    if (!answer.ok()) co_return answer.error();
    early = std::move(*answer);
  } else if (!head.hasBody && trace && trace->WroteRequest) {
    trace->WroteRequest(base::Error());
  }

  parsedHeader final;
  if (early) {
    final = std::move(*early);
  } else {
    auto h = co_await x.readFinalHead();
    if (!h.ok()) co_return h.error();
    final = std::move(*h);
  }
  conn->retryable = false;
  co_return x.response(std::move(final), weak_from_this(), std::move(abort));
}

}  // namespace http
