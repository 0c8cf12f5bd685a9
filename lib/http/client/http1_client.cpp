#include "http/client/http1_client.h"

#include "http/client/http1_wire.h"

#include <poll.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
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
#include "network/network.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

namespace http {

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

}  // namespace

// ---------------------------------------------------------------------------
// Connections

// A connection of the HTTP/1.1 transport: the stream and what the pool and
// the exchanges keep of it.
class HTTPConn : public ClientConn {
 public:
  using ClientConn::ClientConn;

  std::string key;
  int requests = 0;
  // The latest exchange failed before anything was sent that cannot be
  // sent again and before any byte of an answer arrived.
  bool retryable = false;
  base::Clock::time_point idleSince{};
};

struct HTTPTransport::Target {
  urls::url url;
  std::optional<urls::url> proxy;
  std::string key;
  bool https() const { return url.scheme() == "https"; }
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

  std::shared_ptr<HTTPConn> conn;
  std::weak_ptr<HTTPTransport> transport;
  base::ContextPtr ctx;
  std::unique_ptr<AbortOnDone> abort;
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
      if (line.size() > 4096) co_return base::NewError("malformed chunked encoding");
    }
    auto [ec, n] = co_await c.ReadRaw(c.rbuf);
    if (ec) {
      auto err = ConnError(ctx, "read", c, ec);
      co_return err == base::ErrEOF ? ErrUnexpectedEOF : err;
    }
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
  if (s.closed) co_return base::NewError("http: read on closed response body");
  auto& c = *s.conn;
  switch (s.mode) {
    case bodyMode::length: {
      auto n = co_await readCounted(buf);
      if (n.ok() && s.remaining == 0) s.done = true;
      co_return n;
    }
    case bodyMode::untilClose: {
      auto [ec, n] = co_await c.Read(buf);
      if (ec) {
        auto err = ConnError(s.ctx, "read", c, ec);
        c.broken = true;
        if (err == base::ErrEOF) {
          s.done = true;
          co_return size_t{0};
        }
        co_return err;
      }
      co_return n;
    }
    case bodyMode::chunked:
      for (;;) {
        using cs = chunkState;
        if (s.cstate == cs::size) {
          auto line = co_await readLine(c, s.ctx);
          if (!line.ok()) {
            c.broken = true;
            co_return line.error();
          }
          std::string_view hex = *line;
          hex = hex.substr(0, hex.find(';'));
          while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\t')) hex.remove_suffix(1);
          char* end = nullptr;
          std::string h(hex);
          errno = 0;
          long long size = std::strtoll(h.c_str(), &end, 16);
          if (h.empty() || end != h.c_str() + h.size() || size < 0 || errno != 0) {
            c.broken = true;
            co_return base::NewError("malformed chunked encoding");
          }
          s.remaining = size;
          s.cstate = size == 0 ? cs::trailer : cs::data;
        } else if (s.cstate == cs::data) {
          auto n = co_await readCounted(buf);
          if (n.ok() && s.remaining == 0) s.cstate = cs::dataEnd;
          co_return n;
        } else if (s.cstate == cs::dataEnd) {
          auto line = co_await readLine(c, s.ctx);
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
  size_t want = static_cast<size_t>(std::min<int64_t>(s.remaining, static_cast<int64_t>(buf.size())));
  auto [ec, n] = co_await s.conn->Read(buf.subspan(0, want));
  if (ec) {
    auto err = ConnError(s.ctx, "read", *s.conn, ec);
    s.conn->broken = true;
    co_return err == base::ErrEOF ? ErrUnexpectedEOF : err;
  }
  s.remaining -= static_cast<int64_t>(n);
  co_return n;
}

void HTTPTransport::Body::Close() {
  if (closed) return;
  auto& s = *this;
  s.closed = true;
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

void HTTPTransport::CloseIdleConnections() {
  for (auto& c : idle_) c->Abort();
  idle_.clear();
}

void HTTPTransport::putIdle(std::shared_ptr<HTTPConn> conn) {
  conn->idleSince = base::Clock::now();
  idle_.push_back(std::move(conn));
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
    bool stale = now - conn->idleSince > config_.idleConnTimeout || !conn->Alive();
    if (conn->key == target.key && !stale) {
      auto c = conn;
      idle_.erase(std::next(it).base());
      if (trace && trace->GotConn) {
        HTTPConnInfo info{c->local, c->remote, true, true,
                          std::chrono::duration_cast<base::Duration>(now - c->idleSince), c->TransportProbe()};
        trace->GotConn(info);
      }
      co_return c;
    }
    if (stale) {
      conn->Abort();
      it = decltype(it)(idle_.erase(std::next(it).base()));
      continue;
    }
    ++it;
  }
  auto c = co_await dialConn(ctx, target, trace);
  if (c.ok() && trace && trace->GotConn) {
    trace->GotConn(HTTPConnInfo{(*c)->local, (*c)->remote, false, false, {}, (*c)->TransportProbe()});
  }
  co_return c;
}

namespace {

// Reads a header block (status line and fields up to the empty line) into
// the connection's buffer; returns its length. Bytes after it stay buffered.
}  // namespace

asio::awaitable<base::Result<std::shared_ptr<HTTPConn>>> HTTPTransport::dialConn(
    base::ContextPtr ctx, const Target& target, const HTTPClientTrace* trace) {
  ConnectConfig cc{config_.dial, config_.tls, config_.tlsServerName, config_.tlsHandshakeTimeout};
  if (target.https() && !cc.tls) {
    auto made = defaultTLS_.Get(target.url);
    if (!made.ok()) co_return made.error();
    cc.tls = *made;
  }
  auto conn = co_await Connect(ctx, ex_, target.url, target.proxy, cc,
                               [](tcp::socket s) { return std::make_shared<HTTPConn>(std::move(s)); }, trace);
  if (!conn.ok()) co_return conn.error();
  auto h1 = std::static_pointer_cast<HTTPConn>(*conn);
  h1->key = target.key;
  co_return h1;
}

asio::awaitable<base::Result<std::unique_ptr<HTTPResponse>>> HTTPTransport::RoundTrip(
    base::ContextPtr ctx, const HTTPRequest& req, const HTTPClientTrace* trace) {
  if (ctx->IsDone()) co_return ctx->Err();
  if (!ex_) ex_ = co_await asio::this_coro::executor;
  if (auto err = CheckRequestURL(req.url)) co_return err;
  Target target{req.url, {}, {}};
  auto proxy = proxy_.ProxyFor(req.url);
  if (!proxy.ok()) co_return proxy.error();
  target.proxy = *proxy;
  target.key = ConnKey(req.url, target.proxy);

  // A kept-alive connection that the server closed meanwhile fails before
  // anything of the answer arrived: send again once on a new connection.
  for (int attempt = 0;; attempt++) {
    auto conn = co_await getConn(ctx, target, trace);
    if (!conn.ok()) co_return conn.error();
    bool reused = (*conn)->requests > 0;
    auto res = co_await roundTrip(ctx, req, trace, *conn);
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
  RequestHead head = MakeRequestHead(req);
  std::string target = head.path;
  if (viaProxy) target = std::string(req.url.scheme()) + "://" + std::string(req.url.encoded_authority()) + target;
  requestHead h;
  h.hasBody = head.hasBody;
  h.expectContinue = head.expectContinue;
  h.text = req.method + " " + target + " HTTP/1.1\r\n";
  auto field = [&](std::string_view k, std::string_view v) {
    h.text.append(k).append(": ").append(v).append("\r\n");
    if (trace && trace->WroteHeaderField) trace->WroteHeaderField(k, v);
  };
  field("Host", req.url.encoded_host_and_port());
  for (const auto& [k, v] : head.fields) field(k, v);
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
    if (auto ec = co_await conn.WriteAll(std::span<const char>(data.data(), data.size())); ec) {
      co_return ConnError(ctx, "write", conn, ec);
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
  std::string headerText;
  bool firstByteSeen = false;

  base::Error fail(base::Error err) {
    conn->Abort();
    return err;
  }

  // Reads and parses the next answer's head (into headerText); its first
  // byte is the answer's first byte for the trace, and makes the exchange
  // one that cannot be sent again.
  asio::awaitable<base::Result<ParsedHeader>> readHead() {
    bool sawByte = false;
    auto len = co_await ReadHeaderBlock(*conn, ctx, &sawByte);
    if (sawByte) {
      conn->retryable = false;
      if (!firstByteSeen && trace && trace->GotFirstResponseByte) trace->GotFirstResponseByte();
      firstByteSeen = true;
    }
    if (!len.ok()) co_return len.error();
    headerText.assign(conn->rbuf.data(), *len);
    conn->rpos = *len;
    co_return ParseHeader(headerText, req.method);
  }

  // Waits up to the limit for "100 Continue": none in time means the body
  // goes out anyway; a final answer instead is returned (the body is then
  // never sent, so the connection cannot carry more).
  asio::awaitable<base::Result<std::optional<ParsedHeader>>> awaitContinue(asio::any_io_executor ex,
                                                                           base::Duration limit) {
    if (trace && trace->Wait100Continue) trace->Wait100Continue();
    bool readable = conn->rpos < conn->rend;
    if (!readable) {
      ConnTimer wait(ex, limit, conn, true);
      auto [wec] = co_await conn->sock.async_wait(tcp::socket::wait_read, kAwait);
      wait.Disarm();
      readable = !wec;
      if (wec && wec != asio::error::operation_aborted) co_return fail(ConnError(ctx, "read", *conn, wec));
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
      co_return std::optional<ParsedHeader>(std::move(*h));
    }
    co_return std::optional<ParsedHeader>();
  }

  // Sends the body from a fresh source. A failed send still returns the
  // server's answer when one is already there (it may have answered before
  // it stopped reading).
  asio::awaitable<base::Result<std::optional<ParsedHeader>>> sendBody(asio::any_io_executor ex,
                                                                      base::Duration answerWait) {
    conn->retryable = false;
    auto source = req.body();
    connWriter sink{*conn, ctx};
    char scratch[16 * 1024];  // for sources that do not bring their own bytes
    auto start = conn->SendState();
    ReportUploadAcked(req, conn, start, 1.0);
    auto copied = co_await iobuffer::CopyAsync(sink, *source, scratch);
    UploadAckedDone(req);
    base::Error werr = copied.err;
    if (werr) ReportUploadCut(req, *conn, start, 1.0);
    if (trace && trace->WroteRequest) trace->WroteRequest(werr);
    if (!werr) co_return std::optional<ParsedHeader>();
    if (ctx->IsDone()) co_return fail(ctx->Err());
    ConnTimer limit(ex, answerWait, conn);
    auto h = co_await readHead();
    limit.Disarm();
    if (h.ok() && h->status >= 200) {
      h->keepAlive = false;
      co_return std::optional<ParsedHeader>(std::move(*h));
    }
    co_return fail(werr);
  }

  // The response of the final head, its body reading from the connection.
  std::unique_ptr<HTTPResponse> response(ParsedHeader final, std::weak_ptr<HTTPTransport> transport,
                                         std::unique_ptr<AbortOnDone> abort) {
    auto res = std::make_unique<HTTPResponse>();
    auto body = std::make_unique<Body>();
    auto& s = *body;
    res->status = final.status;
    res->reason = final.reason;
    res->proto = final.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    res->headerText = std::move(headerText);
    res->tls = conn->tlsState;
    res->conn = HTTPConnInfo{conn->local, conn->remote, conn->requests > 1, false, {}, conn->TransportProbe()};
    res->url = req.url;
    for (const auto& f : final.fields) res->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    s.keepAlive = final.keepAlive;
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
      s.keepAlive = false;
    }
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
  asio::awaitable<base::Result<ParsedHeader>> readFinalHead() {
    for (;;) {
      auto h = co_await readHead();
      if (!h.ok()) co_return fail(h.error());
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
  auto abort = std::make_unique<AbortOnDone>(ctx, ex_, conn);
  conn->requests++;
  Exchange x{ctx, req, trace, conn};
  requestHead head = buildHead(req, conn->viaProxy, trace);
  conn->retryable = true;
  if (auto ec = co_await conn->WriteAll(head.text); ec) {
    auto err = ConnError(ctx, "write", *conn, ec);
    if (trace && trace->WroteRequest) trace->WroteRequest(err);
    co_return x.fail(err);
  }

  std::optional<ParsedHeader> early;  // a final answer before the body went out
  if (head.hasBody && head.expectContinue) {
    auto answer = co_await x.awaitContinue(ex_, config_.expectContinueTimeout);
    if (!answer.ok()) co_return answer.error();
    early = std::move(*answer);
  }
  if (!early && head.hasBody) {
    auto answer = co_await x.sendBody(ex_, config_.expectContinueTimeout);
    if (!answer.ok()) co_return answer.error();
    early = std::move(*answer);
  } else if (!head.hasBody && trace && trace->WroteRequest) {
    trace->WroteRequest(base::Error());
  }

  ParsedHeader final;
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
