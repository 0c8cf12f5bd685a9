#include "http/server/http1_server.h"
#include "http/server/session_gauge.h"
#include "http/client/dialer.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <ctime>
#include <limits>
#include <openssl/evp.h>
#include <tuple>
#include <openssl/ssl.h>
#include <optional>
#include <sys/socket.h>

#include "base/deadline.h"
#include "base/log.h"
#include "base/text.h"
#include "tls/tls.h"
#include "http/server/http2_server.h"
#include "http/common/upgrade.h"
#include "network/network.h"
#include "network/tcp_state.h"
#include "network/transport_stats.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace http {

namespace {

using namespace asio::experimental::awaitable_operators;

// The buffer of a connection: small while headers are read (and none at all
// while the connection is idle), larger for a chunked body, whose pieces
// pass through it. A body of declared length never does.
constexpr size_t kHeaderRead = 4096;
constexpr size_t kChunkedRead = 64 * 1024;
// Small replies without a declared length are buffered up to this size so
// that they go out with a Content-Length instead of chunks.
constexpr size_t kSmallReply = 4096;

// The read and write deadline of a connection: one timer that, when it
// fires, closes the socket, so that whatever operation is pending fails. The
// data path then never touches a timer per read or write. A response cut by
// its deadline ends with a reset: a graceful close would let the megabytes
// already queued in the kernel flow on to the client past the limit.
class Deadline {
 public:
  enum class End { Close, Reset };
  explicit Deadline(tcp::socket& socket) : socket_(socket), timer_(socket.get_executor(), [this] { expire(); }) {}
  void Set(base::Clock::time_point at, End end = End::Close) {
    end_ = end;
    timer_.Set(at);
  }
  void Clear() { timer_.Clear(); }
  bool Expired() const { return timer_.Expired(); }

 private:
  void expire() {
    boost::system::error_code ignored;
    if (end_ == End::Reset) {
      socket_.set_option(tcp::socket::linger(true, 0), ignored);
    } else {
      socket_.shutdown(tcp::socket::shutdown_both, ignored);
    }
    socket_.close(ignored);
  }

  tcp::socket& socket_;
  End end_ = End::Close;
  base::Deadline timer_;  // last: it goes first, and its action with it
};

// An HTTP/1.1 connection taken over by its handler: bytes that arrived
// after the request head are read first.
template <class Stream>
class Upgraded final : public UpgradedStream::Impl {
 public:
  Upgraded(Stream& stream, tcp::socket& socket, beast::flat_buffer& ahead)
      : stream_(stream), socket_(socket), ahead_(ahead) {}
  asio::any_io_executor Executor() override { return socket_.get_executor(); }
  void ReadSome(asio::mutable_buffer buf, UpgradedStream::Handler handler) override {
    if (ahead_.size() > 0 && buf.size() > 0) {
      size_t n = asio::buffer_copy(buf, ahead_.data());
      ahead_.consume(n);
      asio::post(socket_.get_executor(),
                 beast::bind_front_handler(std::move(handler), boost::system::error_code{}, n));
      return;
    }
    // The connection's executor, not the erased handler's (which Asio 1.81
    // cannot ask for a non-blocking post), runs the completion.
    stream_.async_read_some(buf, asio::bind_executor(socket_.get_executor(), std::move(handler)));
  }
  void WriteSome(asio::const_buffer buf, UpgradedStream::Handler handler) override {
    stream_.async_write_some(buf, asio::bind_executor(socket_.get_executor(), std::move(handler)));
  }
  void Close() override {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  Stream& stream_;
  tcp::socket& socket_;
  beast::flat_buffer& ahead_;
};

// Completes when the socket has bytes to read (n is 1: a copy of the first
// goes to peeked) or has ended (an error, eof at the end of the stream), and
// takes nothing from it. It peeks as a read: Asio waits for a read on the
// edge it already watches, where a wait for readability changes the
// socket's epoll registration (a system call) every time.
template <class Token = decltype(asio::as_tuple(asio::use_awaitable))>
auto awaitReadable(tcp::socket& socket, char& peeked, Token&& token = asio::as_tuple(asio::use_awaitable)) {
  return socket.async_receive(asio::buffer(&peeked, 1), tcp::socket::message_peek, std::forward<Token>(token));
}

// Ends a request's context when the client goes away while its request is
// handled. The socket turning readable tells: an end of stream or an error
// is the client gone (or the response's deadline, which closes the socket);
// bytes that arrived (a pipelined request, TLS's close_notify) hide a later
// end, so the kernel's connection state is polled from then on.
//
// One watch serves every request of a connection, through callbacks on the
// socket's executor rather than a coroutine run beside the handler: a small
// request then costs one read wait that the handler's end cancels. The
// callbacks hold the watch's state, never the connection's frame; the
// socket is touched only while a request is watched.
class ClientWatch {
 public:
  explicit ClientWatch(tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;
  ~ClientWatch() { Stop(); }

  void Start(base::ContextPtr ctx) {
    auto& st = *state_;
    st.ctx = std::move(ctx);
    st.watching = true;
    st.ended = false;
    uint64_t request = ++st.request;
    awaitReadable(st.socket, st.peeked, [state = state_, request](const boost::system::error_code& ec, size_t) {
      if (!state->current(request)) return;
      if (ec) {
        state->end();
        return;
      }
      poll(state, request);
    });
  }

  // True when the last request watched saw its client end the stream or
  // go away: no request can follow on the connection (and the end the peek
  // took is not signalled again to the next wait).
  bool PeerEnded() const { return state_->ended; }

  // The request is answered: no callback acts on it any more.
  void Stop() {
    auto& st = *state_;
    if (!st.watching) return;
    st.watching = false;
    st.ctx.reset();
    // Nothing else waits on the socket while a request is watched.
    boost::system::error_code ignored;
    st.socket.cancel(ignored);
    st.timer.cancel();
  }

 private:
  struct State {
    explicit State(tcp::socket& s) : socket(s), timer(s.get_executor()) {}
    bool current(uint64_t r) const { return watching && r == request; }
    // The client has gone (or stopped sending): the request's context
    // ends.
    void end() {
      ended = true;
      ctx->Cancel();
    }

    tcp::socket& socket;
    asio::steady_timer timer;
    base::ContextPtr ctx;
    bool watching = false;
    bool ended = false;
    uint64_t request = 0;
    char peeked = 0;
  };

  static void poll(const std::shared_ptr<State>& state, uint64_t request) {
    constexpr auto kPoll = std::chrono::milliseconds(200);
    if (!state->socket.is_open() || network::PeerClosed(state->socket.native_handle())) {
      state->end();
      return;
    }
    state->timer.expires_after(kPoll);
    state->timer.async_wait([state, request](const boost::system::error_code& ec) {
      if (!ec && state->current(request)) poll(state, request);
    });
  }

  std::shared_ptr<State> state_;
};

template <class Stream>
class Exchange final : public ServerRequest, public ResponseWriter {
 public:
  using Parser = RequestParser;

  Exchange(Stream& stream, tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser, Deadline& deadline,
           network::TCPStatsReader& stats, ClientWatch& watch)
      : stream_(stream),
        socket_(socket),
        buffer_(buffer),
        parser_(parser),
        deadline_(deadline),
        stats_(stats),
        watch_(watch) {}

  // ServerRequest
  asio::awaitable<base::Result<size_t>> readBody(std::span<char> buf) override {
    if (bodyDone() || buf.empty()) co_return size_t{0};
    if (expectContinue_) {
      expectContinue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return failed(ec);
    }
    if (bodyLeft_ >= 0) {
      // A body of declared length goes straight from the socket into the
      // caller's buffer, after what the header read had already taken in.
      size_t want = std::min<size_t>(buf.size(), static_cast<size_t>(bodyLeft_));
      size_t got;
      if (buffer_.size() > 0) {
        got = asio::buffer_copy(asio::buffer(buf.data(), want), buffer_.data());
        buffer_.consume(got);
      } else {
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf.data(), want),
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec) co_return failed(ec);
        got = n;
      }
      bodyLeft_ -= static_cast<int64_t>(got);
      co_return got;
    }
    for (;;) {
      parser_.LendBody(buf.data(), buf.size());
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser_,
                                                    asio::as_tuple(asio::use_awaitable));
      size_t got = buf.size() - parser_.BodyLeft();
      parser_.LendBody(nullptr, 0);
      if (ec && ec != bhttp::error::need_buffer) {
        if (got > 0) co_return got;
        co_return failed(ec);
      }
      if (got > 0 || parser_.is_done()) co_return got;
    }
  }
  bool bodyDone() const { return bodyLeft_ >= 0 ? bodyLeft_ == 0 : parser_.is_done(); }
  std::unique_ptr<UpgradedStream> Upgrade() override {
    if (committed_ || !bodyDone()) return nullptr;
    committed_ = headerSent_ = upgraded_ = true;
    deadline_.Clear();
    // The connection is the handler's now: its own reads see the client
    // leave. A peek waiting beside them could take the end of the stream
    // for itself (Asio hands a readable edge that ends in eof to the first
    // read waiting only).
    watch_.Stop();
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) stream_.expires_never();
    return std::make_unique<UpgradedStream>(std::make_unique<Upgraded<Stream>>(stream_, socket_, buffer_));
  }
  base::Error SetReadDeadline(base::Clock::time_point deadline) override {
    deadline_.Set(deadline);
    return base::Error();
  }
  std::optional<network::TransportStats> TransportStats() override {
    if (!socket_.is_open()) return std::nullopt;
    return stats_.Read(socket_.native_handle());
  }

  // ResponseWriter
  void SetHeader(std::string_view name, std::string_view value) override {
    if (committed_) return;
    // A field that could end the header block early never reaches it.
    if (!AcceptResponseHeader(name, value)) return;
    for (auto& [k, v] : headers_) {
      if (base::EqualFold(k, name)) {
        v = value;
        return;
      }
    }
    if (headers_.empty()) headers_.reserve(8);
    headers_.emplace_back(name, value);
  }
  bool HeaderSent() const override { return committed_; }

  // The status and the headers are fixed here, but the head waits for the
  // first body bytes (or the end of the response): both go out in one write,
  // and a small reply gets its length and one packet.
  asio::awaitable<base::Error> WriteHeader(int status) override {
    if (committed_) co_return base::Error();
    committed_ = true;
    status_ = status;
    co_return base::Error();
  }

  asio::awaitable<base::Result<size_t>> Write(std::span<const char> data) override {
    committed_ = true;
    if (!headerSent_) {
      if (!declaredLength() && small_.size() + data.size() <= kSmallReply) {
        small_.append(data.data(), data.size());
        co_return data.size();
      }
      // HTTP/1.0 knows no chunks: its body ends with the connection.
      if (!declaredLength()) chunked_ = !headOnly() && Proto != "HTTP/1.0";
      std::string pending = std::move(small_);
      small_.clear();
      pending.append(data.data(), data.size());
      if (base::Error e = co_await sendHeader(status_, pending)) co_return e;
      co_return data.size();
    }
    co_return co_await writeBody(data);
  }

  base::Error SetWriteDeadline(base::Clock::time_point deadline) override {
    deadline_.Set(deadline, Deadline::End::Reset);
    return base::Error();
  }

  // Completes the response: an unsent status goes out now (with the length
  // of what was buffered), chunks get their terminator. False when the
  // connection cannot carry another request.
  asio::awaitable<bool> Finish() {
    // A connection taken over is not HTTP any more.
    if (upgraded_) co_return false;
    if (!headerSent_) {
      std::string body = std::move(small_);
      if (!declaredLength() && !bodyless(status_)) {
        headers_.emplace_back("Content-Length", std::to_string(body.size()));
        remaining_ = static_cast<int64_t>(body.size());
      }
      if (co_await sendHeader(status_, body)) co_return false;
    } else if (chunked_) {
      static constexpr std::string_view kLast = "0\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kLast.data(), kLast.size()),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) broken = true;
    }
    // A response shorter than its declared length leaves the client waiting
    // for bytes that will never come: only closing the connection ends it.
    if (remaining_ > 0 && !headOnly()) broken = true;
    co_return !broken;
  }

  void prepare() {
    Method = std::move(parser_.method);
    if (Method.empty()) Method = "GET";
    Target = std::move(parser_.target);
    Proto = parser_.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    Headers = std::move(parser_.headers);
    if (auto len = parser_.content_length()) ContentLength = static_cast<int64_t>(*len);
    else if (!parser_.chunked()) ContentLength = 0;
    if (!parser_.chunked()) bodyLeft_ = ContentLength;
    if (auto u = boost::urls::parse_origin_form(Target)) {
      Path = std::string(u->path());
      Query = std::string(u->encoded_query());
    } else if (auto a = boost::urls::parse_absolute_uri(Target)) {
      // The absolute form that proxies are sent: served by its path.
      Path = a->path().empty() ? "/" : std::string(a->path());
      Query = std::string(a->encoded_query());
    } else {
      Path = Target;
    }
    auto expect = HeaderValues("Expect");
    expectContinue_ = expect.size() == 1 && base::EqualFold(expect.front(), "100-continue") && !parser_.is_done();
  }

  bool broken = false;

 private:
  // A failed read or write ends the connection; past a deadline the error
  // says so.
  base::Error failed(const boost::system::error_code& ec) {
    broken = true;
    if (deadline_.Expired()) return ErrIOTimeout;
    return base::FromCode(ec);
  }

  bool headOnly() const { return Method == "HEAD"; }
  static bool bodyless(int status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }
  bool declaredLength() {
    for (const auto& [k, v] : headers_) {
      if (base::EqualFold(k, "Content-Length")) {
        remaining_ = std::strtoll(v.c_str(), nullptr, 10);
        return true;
      }
    }
    return false;
  }

  asio::awaitable<base::Error> sendHeader(int status, std::string_view firstBody) {
    buildHead(status, firstBody);
    stage(asio::buffer(head_));
    if (firstBody.empty() || headOnly()) co_return co_await send();
    if (chunked_) {
      chunkHead_ = toHex(firstBody.size()) + "\r\n";
      stage(asio::buffer(chunkHead_));
      stage(asio::buffer(firstBody.data(), firstBody.size()));
      stage(asio::buffer("\r\n", 2));
      co_return co_await send();
    }
    auto body = clamp(firstBody);
    stage(asio::buffer(body.data(), body.size()));
    co_return co_await send(body.size(), body.size() < firstBody.size());
  }

  // The status line and the header fields into head_.
  void buildHead(int status, std::string_view firstBody) {
    status_ = status;
    committed_ = headerSent_ = true;
    bool hasLength = declaredLength();
    std::string& head = head_;
    head.reserve(256);
    head.assign("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(StatusText(status)).append("\r\n");
    bool hasDate = false, hasType = false;
    for (const auto& [k, v] : headers_) {
      hasDate |= base::EqualFold(k, "Date");
      hasType |= base::EqualFold(k, "Content-Type");
      head.append(k).append(": ").append(v).append("\r\n");
    }
    if (!hasDate) head.append("Date: ").append(HTTPDate()).append("\r\n");
    if (!hasType && !firstBody.empty()) head.append("Content-Type: text/plain; charset=utf-8\r\n");
    if (chunked_) head.append("Transfer-Encoding: chunked\r\n");
    else if (!hasLength && !bodyless(status) && !headOnly()) {
      // Without a length the end of the body is the end of the connection.
      head.append("Connection: close\r\n");
      broken = true;
    }
    head.append("\r\n");
    if (!hasLength && !chunked_ && bodyless(status)) remaining_ = 0;
  }

  asio::awaitable<base::Result<size_t>> writeBody(std::span<const char> data) {
    if (headOnly() || data.empty()) co_return data.size();
    if (chunked_) {
      chunkHead_ = toHex(data.size()) + "\r\n";
      stage(asio::buffer(chunkHead_));
      stage(asio::buffer(data.data(), data.size()));
      stage(asio::buffer("\r\n", 2));
      if (base::Error e = co_await send()) co_return e;
      co_return data.size();
    }
    auto body = clamp(std::string_view(data.data(), data.size()));
    stage(asio::buffer(body.data(), body.size()));
    if (base::Error e = co_await send(body.size(), body.size() < data.size())) co_return e;
    co_return data.size();
  }

  // With a declared length, never more than what is left of it.
  std::string_view clamp(std::string_view data) const {
    if (remaining_ >= 0 && static_cast<int64_t>(data.size()) > remaining_) {
      return data.substr(0, static_cast<size_t>(remaining_));
    }
    return data;
  }

  // Buffers are staged, then sent with one gathering write.
  void stage(asio::const_buffer b) { staged_[nstaged_++] = b; }

  asio::awaitable<base::Error> send(size_t bodyBytes = 0, bool overflow = false) {
    std::span<const asio::const_buffer> seq(staged_.data(), nstaged_);
    nstaged_ = 0;
    boost::system::error_code ec;
    if constexpr (std::is_same_v<Stream, tls::Stream>) {
      // All of it offered to each write of the stream (up to 256 KiB a call).
      std::tie(ec, std::ignore) =
          co_await asio::async_write(stream_, seq, tls::TransferAll(), asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(stream_, seq, asio::as_tuple(asio::use_awaitable));
    }
    if (ec) co_return failed(ec);
    if (remaining_ >= 0) remaining_ -= static_cast<int64_t>(bodyBytes);
    if (overflow) co_return base::NewError("http: wrote more than the declared Content-Length");
    co_return base::Error();
  }

  static std::string toHex(size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
  }

  Stream& stream_;
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  Deadline& deadline_;
  network::TCPStatsReader& stats_;
  ClientWatch& watch_;
  int64_t bodyLeft_ = -1;  // what is left of a body of declared length, -1 otherwise
  std::vector<std::pair<std::string, std::string>> headers_;
  std::array<asio::const_buffer, 4> staged_{};
  std::string head_;
  size_t nstaged_ = 0;
  std::string chunkHead_;
  std::string small_;
  int status_ = 200;
  bool committed_ = false;   // status and headers fixed (HeaderSent)
  bool headerSent_ = false;  // the head is on its way
  bool chunked_ = false;
  bool expectContinue_ = false;
  bool upgraded_ = false;   // taken over by the handler
  int64_t remaining_ = -1;  // bytes left of a declared length, -1 without one
};

// Answers a request the parser refused; the connection closes after it.
template <class Stream>
asio::awaitable<void> refuse(Stream& stream, int status) {
  std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  std::string reply = "HTTP/1.1 " + body +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  co_await asio::async_write(stream, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
}

// The payload of an HTTP2-Settings header (base64url, no padding): a list
// of 6-byte settings; nothing when it is not one.
std::optional<std::string> decodeSettings(std::string_view v) {
  if (v.size() > 1024) return std::nullopt;
  std::string b64(v);
  for (char& c : b64) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
  }
  size_t pad = (4 - b64.size() % 4) % 4;
  if (pad == 3) return std::nullopt;
  b64.append(pad, '=');
  std::string out(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n) - pad);
  if (out.size() % 6 != 0) return std::nullopt;
  return out;
}

// A clear-text request that asks to continue in HTTP/2 ("Upgrade: h2c"
// with its settings) and has no body: the upgrade it asks for, if valid.
std::optional<H2Upgrade> upgradeRequest(const ServerRequest& req, bool bodyless) {
  if (!bodyless) return std::nullopt;
  bool wantsH2C = false;
  for (const auto& v : req.HeaderValues("Upgrade")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = std::min(rest.find(','), rest.size());
      std::string_view tok = rest.substr(0, comma);
      while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
      while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
      wantsH2C |= base::EqualFold(tok, "h2c");
      rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
  }
  auto settings = req.HeaderValues("HTTP2-Settings");
  if (!wantsH2C || settings.size() != 1) return std::nullopt;
  auto payload = decodeSettings(settings.front());
  if (!payload) return std::nullopt;
  return H2Upgrade{std::move(*payload), req.Method, req.Target, req.Headers};
}

// Runs the handler; ends ctx when it returns. False when it failed (an
// exception, logged).
asio::awaitable<bool> runHandler(const SessionConfig& config, ServerRequest& req, ResponseWriter& w,
                                 base::ContextPtr ctx) {
  bool ok = true;
  try {
    co_await config.handler(req, w);
  } catch (const std::exception& e) {
    config.log.Error().Msgf("request handler failed: %s", e.what());
    ok = false;
  }
  ctx->Cancel();
  co_return ok;
}

template <class Stream>
asio::awaitable<void> serveRequests(Stream& stream, tcp::socket& socket, const SessionConfig& config,
                                    ConnectionSet& conns, ConnectionSet::Conn& conn) {
  constexpr bool kClear = std::is_same_v<Stream, beast::tcp_stream>;
  beast::flat_buffer buffer;
  buffer.reserve(kHeaderRead);
  Deadline deadline(socket);
  // The limit of the reads of a request head: the tcp_stream's timer in
  // clear text; over TLS, whose stream reads the socket itself, the
  // connection's deadline.
  auto limitReads = [&](base::Duration d) {
    if constexpr (kClear) {
      stream.expires_after(d);
    } else {
      deadline.Set(base::Clock::now() + d);
    }
  };
  auto unlimitReads = [&] {
    if constexpr (kClear) {
      stream.expires_never();
    } else {
      deadline.Clear();
    }
  };
  // The connection's TCP view, for the handlers that ask.
  network::TCPStatsReader tcpStats;
  ClientWatch watch(socket);
  // The client's address, the same for every request of the connection.
  network::AddrPort remote;
  {
    beast::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (!ec) remote = network::AddrPortFromSockaddr(ep.data());
  }
  bool first = true;
  for (;;) {
    if (!first) {
      // Between requests the connection is idle: a shutdown closes it, and
      // it holds no buffer until the next request begins to arrive.
      conn.idle = true;
      if (conns.ShuttingDown()) break;
      if (buffer.size() == 0) {
        buffer.shrink_to_fit();
        bool held = false;
        if constexpr (!kClear) held = stream.HasBufferedInput();
        if (!held) {
          // Nothing of the next request here yet: the wait needs no buffer.
          deadline.Set(base::Clock::now() + config.idleTimeout);
          char peeked;
          auto [ec, n] = co_await awaitReadable(socket, peeked);
          deadline.Clear();
          if (ec || deadline.Expired()) break;
          buffer.reserve(kHeaderRead);
        } else {
          // TLS holds some of it already: it must be read.
          limitReads(config.idleTimeout);
          auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kHeaderRead),
                                                         asio::as_tuple(asio::use_awaitable));
          if (ec) break;
          buffer.commit(n);
        }
      }
      conn.idle = false;
    }
    first = false;
    limitReads(config.readHeaderTimeout);
    RequestParser parser(config.limits);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser,
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (int status = RefusalStatus(ec)) co_await refuse(stream, status);
      break;
    }
    unlimitReads();
    if (parser.chunked()) buffer.reserve(kChunkedRead);
    Exchange<Stream> ex(stream, socket, buffer, parser, deadline, tcpStats, watch);
    ex.prepare();
    ex.Remote = remote;
    if constexpr (kClear) {
      if (config.h2c) {
        if (auto up = upgradeRequest(ex, ex.bodyDone())) {
          static constexpr std::string_view kSwitch =
              "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
          auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kSwitch.data(), kSwitch.size()),
                                                      asio::as_tuple(asio::use_awaitable));
          if (wec) break;
          std::string ahead(static_cast<const char*>(buffer.data().data()), buffer.size());
          H2ConnFacts facts;
          facts.remote = ex.Remote;
          facts.socket = &socket;
          conn.idle = false;
          StreamIO io(stream.socket());
          co_await ServeHTTP2(io, config, conns, conn, facts, std::move(ahead), &*up);
          break;
        }
      }
    } else {
      auto facts = crypto::FactsOf(stream.native_handle());
      ex.TLSVersion = facts.version;
      ex.TLSCipher = facts.cipherSuite;
    }
    // Every response is bounded, whatever its handler does: a client that
    // stops reading is closed at the limit.
    if (config.maxDuration > base::Duration::zero()) {
      deadline.Set(base::Clock::now() + config.maxDuration, Deadline::End::Reset);
    }
    // While the handler runs with the whole request read, the connection is
    // watched for the client going away.
    auto requestCtx = base::Context::WithCancel(nullptr);  // a root: nothing else ends it
    ex.Ctx = requestCtx;
    if (ex.bodyDone()) watch.Start(requestCtx);
    bool failed = !co_await runHandler(config, ex, ex, requestCtx);
    watch.Stop();
    if (failed) {
      // A handler that failed before its answer must not look like success.
      ex.broken = true;
      if (!ex.HeaderSent()) co_await HTTPErrorReply(ex, "500 Internal Server Error", 500);
    }
    bool reusable = co_await ex.Finish() && !watch.PeerEnded();
    deadline.Clear();
    // A body the handler did not read would be taken for the next request.
    if (!reusable || !parser.keep_alive() || !ex.bodyDone()) break;
    if (buffer.capacity() > kHeaderRead && buffer.size() <= kHeaderRead) buffer.shrink_to_fit();
  }
}

}  // namespace

asio::awaitable<void> ServeHTTP1(beast::tcp_stream& stream, const SessionConfig& config, ConnectionSet& conns,
                                 ConnectionSet::Conn& conn) {
  SessionGauge gauge(SessionKind::HTTP1);
  co_await serveRequests(stream, stream.socket(), config, conns, conn);
}

asio::awaitable<void> ServeHTTP1(tls::Stream& stream, const SessionConfig& config, ConnectionSet& conns,
                                 ConnectionSet::Conn& conn) {
  SessionGauge gauge(SessionKind::HTTP1);
  co_await serveRequests(stream, stream.next_layer(), config, conns, conn);
}

}  // namespace http
