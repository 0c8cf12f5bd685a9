#include "http/client/http2_client.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "base/spawn.h"
#include "base/text.h"
#include "h2/session.h"
#include "http/server/http2_server.h"

namespace asio = boost::asio;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

namespace http {

namespace {

// A response head larger than this resets its stream.
constexpr std::size_t kMaxResponseHead = 1 << 20;

// A client connection (clear or TLS) under a session.
class ConnIO final : public h2::ByteStream {
 public:
  explicit ConnIO(ClientConn& c) : c_(c) {}
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadSome(std::span<char> buf) override {
    return c_.Read(buf);
  }
  asio::awaitable<boost::system::error_code> WriteAll(std::span<const asio::const_buffer> bufs) override {
    if (c_.tls) co_return co_await StreamIO(*c_.tls).WriteAll(bufs);
    co_return co_await StreamIO(c_.sock).WriteAll(bufs);
  }
  void Close() override { c_.Abort(); }
  base::Error Describe(const char* op, const boost::system::error_code& ec) const override {
    return ConnError(op, c_, ec);
  }

 private:
  ClientConn& c_;
};

class ClientStream final : public h2::Stream, public StreamResponseHead {
 public:
  using h2::Stream::Stream;
};

class ClientSession final : public h2::Session {
 public:
  ClientSession(asio::any_io_executor ex, h2::ByteStream& io) : h2::Session(std::move(ex), io, false) {}
  bool goaway = false;

  void SubmitSettings() {
    submitSettings({{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}, {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}});
  }

  // Room for one more stream.
  bool Available() const {
    if (Dead() || goaway) return false;
    uint32_t max = nghttp2_session_get_remote_settings(s_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    return OpenStreams() < max;
  }

 protected:
  ClientStream* stream(const nghttp2_frame* frame) const {
    if (frame->hd.type != NGHTTP2_HEADERS) return nullptr;
    return static_cast<ClientStream*>(Find(frame->hd.stream_id));
  }

  int OnBeginHeaders(const nghttp2_frame* frame) override {
    if (ClientStream* st = stream(frame)) st->Begin();
    return 0;
  }

  int OnHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value) override {
    ClientStream* st = stream(frame);
    if (st && !st->Add(name, value, kMaxResponseHead)) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    return 0;
  }

  int OnFrameRecv(const nghttp2_frame* frame) override {
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      goaway = true;
      return 0;
    }
    ClientStream* st = stream(frame);
    if (!st || st->gotHead || (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) == 0) return 0;
    st->End("HTTP/2.0");
    st->wake.Notify();
    return 0;
  }

  void OnStreamClose(h2::Stream&) override {}
};

// A stream as the destination of the counted copy of an upload.
struct streamWriter final : iobuffer::AsyncWriter {
  h2::Session& session;
  ClientStream& st;
  base::ContextPtr ctx;
  streamWriter(h2::Session& s, ClientStream& t, base::ContextPtr x) : session(s), st(t), ctx(std::move(x)) {}
  asio::awaitable<base::Result<std::size_t>> Write(std::string_view data) override {
    if (auto err = co_await session.Send(st, std::span<const char>(data.data(), data.size()))) {
      co_return StreamFailure(ctx, err);
    }
    co_return data.size();
  }
};

// The end of a request's context resets its stream (the connection's other
// streams go on), or closes the connection when the stream's bytes are
// stuck in it.
std::unique_ptr<base::OnDoneGuard> resetOnDone(const base::ContextPtr& ctx,
                                               const std::shared_ptr<ClientSession>& session,
                                               const std::shared_ptr<ClientStream>& st) {
  return std::make_unique<base::OnDoneGuard>(
      ctx, [ex = session->Executor(), s = std::weak_ptr(session), t = std::weak_ptr(st)] {
        asio::post(ex, [s, t] {
          auto session = s.lock();
          auto stream = t.lock();
          if (!session || !stream) return;
          // A reset waits behind the bytes already on their way; when the
          // stream's own bytes are stuck in a full socket (a slow link),
          // the connection is closed instead, so that the request ends now
          // as an HTTP/1.1 one would.
          if (stream->framed > stream->written) {
            session->Abort();
          } else {
            session->Reset(*stream, h2::kCancel);
          }
          stream->wake.Notify();
        });
      });
}

class Body final : public ResponseBody {
 public:
  Body(std::shared_ptr<ClientSession> s, std::shared_ptr<ClientStream> st, base::ContextPtr ctx,
       std::unique_ptr<base::OnDoneGuard> guard, int64_t length)
      : s_(std::move(s)), st_(std::move(st)), ctx_(std::move(ctx)), guard_(std::move(guard)), left_(length) {}
  ~Body() override { Close(); }

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> buf) override {
    auto r = co_await s_->Receive(*st_, buf);
    // A connection that just ends leaves the body cut short, as a closed
    // HTTP/1.1 connection does.
    if (!r && r.error() == base::ErrEOF) co_return StreamFailure(ctx_, ErrUnexpectedEOF);
    if (!r) co_return StreamFailure(ctx_, r.error());
    if (*r == 0 && left_ > 0) co_return ErrUnexpectedEOF;
    if (left_ > 0) left_ -= static_cast<int64_t>(*r);
    co_return r;
  }
  void Close() override {
    if (!st_) return;
    // A stream not ended on both sides is given up.
    if (!st_->closed && !(st_->inEnd && st_->sentAll)) s_->Reset(*st_, h2::kCancel);
    release();
  }
  void Reset() override {
    if (!st_) return;
    s_->Reset(*st_, h2::kCancel);
    release();
  }

 private:
  void release() {
    guard_.reset();
    st_.reset();
    s_.reset();
  }
  std::shared_ptr<ClientSession> s_;
  std::shared_ptr<ClientStream> st_;
  base::ContextPtr ctx_;
  std::unique_ptr<base::OnDoneGuard> guard_;
  int64_t left_;
};

}  // namespace

class H2Transport::Conn final : public ClientConn {
 public:
  explicit Conn(tcp::socket s) : ClientConn(std::move(s)) {}
  std::string key;
  std::unique_ptr<ConnIO> io;
  std::shared_ptr<ClientSession> session;
  int requests = 0;

  static asio::awaitable<void> Run(std::shared_ptr<Conn> c) { co_await c->session->Run(); }
};

H2Transport::H2Transport(H2TransportConfig config) : config_(std::move(config)) {
  if (config_.proxyFromEnvironment) proxy_ = ProxyConfig::FromEnvironment();
}

H2Transport::~H2Transport() {
  for (auto& c : conns_) c->session->Abort();
}

void H2Transport::CloseIdleConnections() {
  std::erase_if(conns_, [](const std::shared_ptr<Conn>& c) {
    if (c->session->OpenStreams() > 0 && !c->session->Dead()) return false;
    c->session->Terminate(h2::kNoError);
    return true;
  });
}

asio::awaitable<base::Result<std::shared_ptr<H2Transport::Conn>>> H2Transport::getConn(
    base::ContextPtr ctx, const HTTPRequest& req, const HTTPClientTrace* trace) {
  urls::url url = req.url;
  if (config_.priorKnowledge && url.scheme() == "https") {
    // Clear text to the same host and port.
    if (!url.has_port()) url.set_port_number(443);
    url.set_scheme("http");
  }
  std::optional<urls::url> proxy;
  if (!config_.priorKnowledge) {
    auto p = proxy_.ProxyFor(url);
    if (!p.ok()) co_return p.error();
    proxy = *p;
  }
  std::string key = ConnKey(url, proxy);

  std::erase_if(conns_, [](const std::shared_ptr<Conn>& c) { return c->session->Dead(); });
  for (auto& c : conns_) {
    if (c->key != key || !c->session->Available()) continue;
    if (trace && trace->GotConn) {
      trace->GotConn(HTTPConnInfo{c->local, c->remote, c->requests > 0, c->session->OpenStreams() == 0, {}});
    }
    co_return c;
  }

  ConnectConfig cc{config_.dial, config_.tls, config_.tlsServerName, config_.tlsHandshakeTimeout};
  if (url.scheme() == "https" && !cc.tls) {
    auto made = defaultTLS_.Get(url);
    if (!made.ok()) co_return made.error();
    cc.tls = *made;
  }
  auto made = co_await Connect(ctx, ex_, url, proxy, cc,
                               [](tcp::socket s) { return std::make_shared<Conn>(std::move(s)); }, trace);
  if (!made.ok()) co_return made.error();
  auto c = std::static_pointer_cast<Conn>(*made);
  if (c->tls && c->ALPN() != "h2") {
    c->Abort();
    co_return base::Errorf("http2: unexpected ALPN protocol %s; want \"h2\"", base::Quote(c->ALPN()).c_str());
  }
  c->key = std::move(key);
  c->io = std::make_unique<ConnIO>(*c);
  c->session = std::make_shared<ClientSession>(ex_, *c->io);
  c->session->SubmitSettings();
  base::Spawn(ex_, Conn::Run(c), base::log::Global(), "http2 connection");
  conns_.push_back(c);
  if (trace && trace->GotConn) trace->GotConn(HTTPConnInfo{c->local, c->remote, false, false, {}});
  co_return c;
}

asio::awaitable<base::Result<std::unique_ptr<HTTPResponse>>> H2Transport::RoundTrip(
    base::ContextPtr ctx, const HTTPRequest& req, const HTTPClientTrace* trace) {
  if (ctx->IsDone()) co_return ctx->Err();
  if (!ex_) ex_ = co_await asio::this_coro::executor;
  if (auto err = CheckRequestURL(req.url)) co_return err;
  if (!config_.priorKnowledge && req.url.scheme() == "http") {
    if (config_.plain) co_return co_await config_.plain->RoundTrip(ctx, req, trace);
    co_return base::NewError("http2: unencrypted HTTP/2 not enabled");
  }

  auto conn = co_await getConn(ctx, req, trace);
  if (!conn.ok()) co_return conn.error();
  auto c = *conn;
  auto session = c->session;
  auto st = std::make_shared<ClientStream>(ex_);
  st->trace = trace;

  RequestHead head = MakeRequestHead(req);
  bool hasBody = head.hasBody;
  auto fields = RequestFields(req, head, trace);
  auto nva = NameValues<nghttp2_nv>(fields);
  st->sentAll = !hasBody;
  st->providing = hasBody;
  int32_t id = nghttp2_submit_request(
      session->Raw(), nullptr, nva.data(), nva.size(),
      hasBody ? static_cast<const nghttp2_data_provider*>(h2::Session::DataProvider()) : nullptr, nullptr);
  if (id < 0) co_return base::Errorf("http2: %s", nghttp2_strerror(id));
  st->id = id;
  session->Attach(st);
  session->Kick();
  c->requests++;
  auto guard = resetOnDone(ctx, session, st);

  auto failed = [&](base::Error err) -> base::Error {
    st->trace = nullptr;
    session->Reset(*st, h2::kCancel);
    return StreamFailure(ctx, std::move(err));
  };
  auto ended = [&]() -> base::Error {
    if (st->closed) return h2::NewStreamError(st->id, st->closeCode, st->resetByPeer);
    return st->connErr ? st->connErr : base::ErrEOF;
  };

  if (hasBody) {
    if (head.expectContinue) {
      // The body waits for "100 Continue", a final answer, or the limit.
      if (trace && trace->Wait100Continue) trace->Wait100Continue();
      asio::steady_timer limit(ex_, config_.expectContinueTimeout);
      limit.async_wait([w = std::weak_ptr(st)](boost::system::error_code ec) {
        if (auto s = w.lock(); s && !ec) {
          s->waitOver = true;
          s->wake.Notify();
        }
      });
      while (!st->got100 && !st->gotHead && !st->waitOver && !st->closed && !session->Dead() && !ctx->IsDone()) {
        co_await st->wake.Wait();
      }
      limit.cancel();
    }
    if (!st->gotHead && !st->closed && !session->Dead()) {
      auto source = req.body();
      streamWriter sink{*session, *st, ctx};
      char scratch[16 * 1024];  // for sources that do not bring their own bytes
      auto start = c->SendState();
      ReportUploadAcked(req, c, start, network::kH2PayloadPerWire);
      auto copied = co_await iobuffer::CopyAsync(sink, *source, scratch);
      UploadAckedDone(req);
      base::Error werr = copied.err;
      // One upload per connection is what the client's jobs run; with
      // others beside it the share is the connection's.
      if (werr) ReportUploadCut(req, *c, start, network::kH2PayloadPerWire);
      if (trace && trace->WroteRequest) trace->WroteRequest(werr);
      if (werr && !st->gotHead) co_return failed(werr);
      if (!werr) {
        session->EndBody(*st);
        st->sentAll = true;
      }
    }
  } else if (trace && trace->WroteRequest) {
    trace->WroteRequest(base::Error());
  }

  while (!st->gotHead) {
    if (st->closed || session->Dead() || ctx->IsDone()) co_return failed(ended());
    co_await st->wake.Wait();
  }
  st->trace = nullptr;

  auto res = st->Response(req, "HTTP/2.0", st->inEnd && st->in.Pending() == 0);
  res->tls = c->tlsState;
  res->conn = HTTPConnInfo{c->local, c->remote, c->requests > 1, false, {}};
  res->body = std::make_unique<Body>(session, st, ctx, std::move(guard), res->contentLength);
  co_return res;
}

}  // namespace http
