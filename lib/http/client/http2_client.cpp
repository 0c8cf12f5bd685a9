/*
 * Runs requests as streams multiplexed over pooled HTTP/2 connections. RoundTrip takes a
 * connection with room from the pool or dials one, submits the request head to nghttp2, registers
 * the stream with the session, and then lets StreamRoundTrip drive it through the H2Request
 * adapter. A coroutine spawned per connection runs the session, whose callbacks fill the stream's
 * response head and wake the waiting request. Pool, sessions and streams are shared without locks,
 * so all of it depends on staying on the transport's one executor.
 */
#include "http/client/http2_client.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "base/spawn.h"
#include "base/text.h"
#include "h2/session.h"
#include "http/client/stream_roundtrip.h"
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
  // Not owned: the Conn owns this object, and a shared pointer back would form a cycle.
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
    // With a server limit of 100, 99 open streams leave room for one more and 100 make getConn
    // look for another connection.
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
    // This code makes nghttp2 reset the one stream and keep the connection, where a fatal callback
    // error would end every stream on it.
    if (st && !st->Add(name, value, kMaxResponseHead)) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    return 0;
  }

  int OnFrameRecv(const nghttp2_frame* frame) override {
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      // Takes the connection out of selection in Available; streams already open are not touched
      // here.
      goaway = true;
      return 0;
    }
    ClientStream* st = stream(frame);
    // Header frames after the final head, such as trailers, must not finish the head a second
    // time.
    if (!st || st->gotHead || (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) == 0) return 0;
    st->End("HTTP/2.0");
    st->wake.Notify();
    return 0;
  }

  void OnStreamClose(h2::Stream&) override {}
};

// A request's stream on an HTTP/2 connection.
class H2Request final : public RequestStream {
 public:
  H2Request(std::shared_ptr<H2Transport::Conn> c, std::shared_ptr<ClientSession> s, std::shared_ptr<ClientStream> st)
      : c_(std::move(c)), s_(std::move(s)), st_(std::move(st)) {}

  StreamResponseHead& Head() override { return *st_; }
  mux::Waker& Wake() override { return st_->wake; }
  std::string_view Name() const override { return "http2"; }
  bool Ended() const override { return st_->closed || s_->Dead(); }
  asio::awaitable<base::Error> Send(std::span<const char> data) override { return s_->Send(*st_, data); }
  void EndBody() override { s_->EndBody(*st_); }
  asio::awaitable<base::Result<std::size_t>> Receive(std::span<char> buf) override {
    return s_->Receive(*st_, buf);
  }
  bool Finished() const override { return st_->closed || (st_->inEnd && st_->sentAll); }
  void Cancel(base::Error) override { s_->Reset(*st_, h2::kCancel); }

  // A reset waits behind the bytes already on their way; when the stream's
  // own bytes are stuck in a full socket (a slow link), the connection is
  // closed instead, so that the request ends now as an HTTP/1.1 one would.
  void ContextDone(base::Error) override {
    // With 60000 framed and 40000 written, 20000 are stuck and the whole connection goes,
    // including other requests' streams; with equal counts a reset is enough.
    if (st_->framed > st_->written) {
      s_->Abort();
    } else {
      s_->Reset(*st_, h2::kCancel);
    }
    st_->wake.Notify();
  }

  void UploadStarting(const HTTPRequest& req) override;
  // One upload per connection is what the client's jobs run; with others
  // beside it the share is the connection's.
  void UploadCut(const HTTPRequest& req) override;
  base::Error UploadFailure(const base::ContextPtr&, base::Error err) override { return err; }
  base::Error HeadFailure(const base::ContextPtr& ctx) override {
    if (!st_->closed && !s_->Dead() && !ctx->IsDone()) return base::Error();
    // Checked before the connection's error, so a peer's reset code survives even when the
    // connection died as well.
    if (st_->closed) return h2::NewStreamError(st_->id, st_->closeCode, st_->resetByPeer);
    return st_->connErr ? st_->connErr : base::ErrEOF;
  }

  std::string_view Proto() const override { return "HTTP/2.0"; }
  // The peer's end mark alone is not enough: with 500 bytes still buffered the body goes on.
  bool BodyEnded() const override { return st_->inEnd && st_->in.Pending() == 0; }
  void Describe(HTTPResponse& res) const override;

 private:
  // Declared before the session so that it is destroyed after it: the session works on the ConnIO
  // this connection owns.
  std::shared_ptr<H2Transport::Conn> c_;
  std::shared_ptr<ClientSession> s_;
  std::shared_ptr<ClientStream> st_;
  std::optional<network::TCPSendState> start_;
};

}  // namespace

class H2Transport::Conn final : public ClientConn {
 public:
  explicit Conn(tcp::socket s) : ClientConn(std::move(s)) {}
  std::string key;
  std::unique_ptr<ConnIO> io;
  std::shared_ptr<ClientSession> session;
  // Counts requests submitted. GotConn reports before the increment and so tests for more than 0,
  // Describe after it and tests for more than 1: for a second request these are 1 > 0 and 2 > 1.
  int requests = 0;

  // Taking the pointer by value keeps the connection alive in the coroutine frame while the
  // session runs, even after the pool has dropped it.
  static asio::awaitable<void> Run(std::shared_ptr<Conn> c) { co_await c->session->Run(); }
};

H2Transport::H2Transport(H2TransportConfig config) : config_(std::move(config)) {
  if (config_.proxyFromEnvironment) proxy_ = ProxyConfig::FromEnvironment();
}

H2Transport::~H2Transport() {
  // Dropping the pool's pointers would not stop the sessions, since a running Run coroutine holds
  // its own; they have to be aborted.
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
    // The port was fixed first: an https URL without one stays on 443, where the http scheme would
    // imply 80.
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
      trace->GotConn(HTTPConnInfo{c->local, c->remote, c->requests > 0, c->session->OpenStreams() == 0, {},
                                  c->TransportProbe()});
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
  // The factory given to Connect makes Conn objects, which is what permits the downcast.
  auto c = std::static_pointer_cast<Conn>(*made);
  // Clear-text connections negotiate nothing and pass; over TLS, a server that picked another
  // protocol would misread HTTP/2 frames.
  if (c->tls && c->ALPN() != "h2") {
    c->Abort();
    co_return base::Errorf("http2: unexpected ALPN protocol %s; want \"h2\"", base::Quote(c->ALPN()).c_str());
  }
  c->key = std::move(key);
  c->io = std::make_unique<ConnIO>(*c);
  c->session = std::make_shared<ClientSession>(ex_, *c->io);
  // Queued before the session runs and before any request, because a client's first HTTP/2 frame
  // has to be SETTINGS.
  c->session->SubmitSettings();
  base::Spawn(ex_, Conn::Run(c), base::log::Global(), "http2 connection");
  conns_.push_back(c);
  if (trace && trace->GotConn) trace->GotConn(HTTPConnInfo{c->local, c->remote, false, false, {}, c->TransportProbe()});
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
  auto fields = RequestFields(req, head, trace);
  auto nva = NameValues<nghttp2_nv>(fields);
  // Without a body the sending side counts as complete from the start; otherwise Finished could
  // not become true through the end of the response.
  st->sentAll = !head.hasBody;
  st->providing = head.hasBody;
  // A null provider makes nghttp2 end the stream with the header frame. A negative result, as when
  // stream ids run out, comes before anything is attached or counted.
  int32_t id = nghttp2_submit_request(
      session->Raw(), nullptr, nva.data(), nva.size(),
      head.hasBody ? static_cast<const nghttp2_data_provider*>(h2::Session::DataProvider()) : nullptr, nullptr);
  if (id < 0) co_return base::Errorf("http2: %s", nghttp2_strerror(id));
  st->id = id;
  // The id exists only once the submit succeeded, and nothing suspends between the two, so no
  // response frame can arrive before the session knows the stream.
  session->Attach(st);
  session->Kick();
  c->requests++;
  co_return co_await StreamRoundTrip(ex_, ctx, req, head, trace, std::make_shared<H2Request>(c, session, st),
                                     config_.expectContinueTimeout);
}

void H2Request::UploadStarting(const HTTPRequest& req) {
  // The starting point for both reports: UploadCut later measures against the same snapshot.
  start_ = c_->SendState();
  ReportUploadAcked(req, c_, start_, network::kH2PayloadPerWire);
}

void H2Request::UploadCut(const HTTPRequest& req) { ReportUploadCut(req, *c_, start_, network::kH2PayloadPerWire); }

void H2Request::Describe(HTTPResponse& res) const {
  res.tls = c_->tlsState;
  res.conn = HTTPConnInfo{c_->local, c_->remote, c_->requests > 1, false, {}, c_->TransportProbe()};
}

}  // namespace http
