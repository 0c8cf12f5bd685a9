#include "http/client/http3_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.h"
#include "h3/errors.h"
#include "h3/session.h"
#include "http/common/types.h"
#include "quic/endpoint.h"
#include "quic/engines.h"
#include "quic/errors.h"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

namespace http {

namespace {

// A response head larger than this ends its stream.
constexpr std::size_t kMaxResponseHead = 1 << 20;

class ClientStream final : public h3::Stream, public StreamResponseHead {
 public:
  using h3::Stream::Stream;
  bool headTooLarge = false;
};

class ClientSession final : public h3::Session {
 public:
  ClientSession(quic::Connection& c, base::Duration idleTimeout)
      : h3::Session(c, false, kMaxResponseHead), idleTimeout_(idleTimeout), idleTimer_(c.Executor()) {}

  bool goaway = false;

  // Room for one more request.
  bool Available() const { return !Dead() && !goaway && ngtcp2_conn_get_streams_bidi_left(conn_.Raw()) > 0; }

  void Busy() { idleTimer_.cancel(); }

 protected:
  void OnBeginHeaders(int64_t, h3::Stream* s) override {
    if (s != nullptr) static_cast<ClientStream*>(s)->Begin();
  }

  void OnHeader(h3::Stream& s, std::string_view name, std::string_view value) override {
    auto& st = static_cast<ClientStream&>(s);
    if (!st.headTooLarge && !st.Add(name, value, kMaxResponseHead)) st.headTooLarge = true;
  }

  void OnEndHeaders(h3::Stream& s, bool) override {
    auto& st = static_cast<ClientStream&>(s);
    if (st.gotHead || st.headTooLarge) {
      st.wake.Notify();
      return;
    }
    st.End("HTTP/3.0");
    // After an interim answer the final head follows, under the same limit.
    if (!st.gotHead) st.headDone = false;
    st.wake.Notify();
  }

  void OnStreamClose(h3::Stream&) override {
    if (OpenStreams() > 0 || Dead()) return;
    // The connection is idle: it closes after the limit unless a request
    // comes first.
    idleTimer_.expires_after(idleTimeout_);
    idleTimer_.async_wait([w = conn_.weak_from_this()](const boost::system::error_code& ec) {
      auto c = w.lock();
      if (ec || !c) return;
      auto* s = static_cast<ClientSession*>(c->App());
      if (s->OpenStreams() == 0) s->Close(h3::kNoError);
    });
  }

  void OnGoaway() override { goaway = true; }
  void OnConnectionEnd() override { idleTimer_.cancel(); }

 private:
  base::Duration idleTimeout_;
  asio::steady_timer idleTimer_;
};

ClientSession* sessionOf(const quic::Connection& c) { return static_cast<ClientSession*>(c.App()); }

// Why a stream ended before its response: the peer's reset first (its code
// is what the caller looks at), then what else ended it.
base::Error streamEnd(const ClientStream& st, const ClientSession& s, base::Error fallback = {}) {
  if (const auto* se = base::AsError<quic::StreamError>(st.readErr);
      se && se->kind == quic::StreamError::ResetByPeer) {
    return st.readErr;
  }
  if (fallback) return fallback;
  if (st.readErr) return st.readErr;
  if (st.writeErr) return st.writeErr;
  if (s.Dead()) return s.Err();
  return base::NewError("http3: stream closed");
}

// A stream as the destination of the counted copy of an upload.
struct streamWriter final : iobuffer::AsyncWriter {
  ClientSession& session;
  ClientStream& st;
  base::ContextPtr ctx;
  streamWriter(ClientSession& s, ClientStream& t, base::ContextPtr x)
      : session(s), st(t), ctx(std::move(x)) {}
  asio::awaitable<base::Result<std::size_t>> Write(std::string_view data) override {
    if (auto err = co_await session.Send(st, std::span<const char>(data.data(), data.size()))) {
      co_return StreamFailure(ctx, err);
    }
    co_return data.size();
  }
};

// The end of a request's context cancels its stream (H3_REQUEST_CANCELLED
// both ways); the connection's other streams go on.
std::unique_ptr<base::OnDoneGuard> cancelOnDone(const base::ContextPtr& ctx,
                                                const std::shared_ptr<quic::Connection>& c,
                                                const std::shared_ptr<ClientStream>& st) {
  return std::make_unique<base::OnDoneGuard>(
      ctx, [ex = c->Executor(), w = std::weak_ptr(c), t = std::weak_ptr(st), ctx = std::weak_ptr(ctx)] {
        asio::post(ex, [w, t, ctx] {
          auto c = w.lock();
          auto stream = t.lock();
          auto x = ctx.lock();
          if (!c || !stream || !x) return;
          sessionOf(*c)->Cancel(*stream, h3::kRequestCancelled, x->Err());
        });
      });
}

class Body final : public ResponseBody {
 public:
  Body(std::shared_ptr<quic::Connection> c, std::shared_ptr<ClientStream> st, base::ContextPtr ctx,
       std::unique_ptr<base::OnDoneGuard> guard, int64_t length)
      : c_(std::move(c)), st_(std::move(st)), ctx_(std::move(ctx)), guard_(std::move(guard)), left_(length) {}
  ~Body() override { Close(); }

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> buf) override {
    if (!st_) co_return base::NewError("http3: read on closed response body");
    auto r = co_await sessionOf(*c_)->Receive(*st_, buf);
    // A body that ended before its declared length.
    if (!r && r.error() == base::ErrEOF) co_return StreamFailure(ctx_, ErrUnexpectedEOF);
    if (!r) co_return StreamFailure(ctx_, r.error());
    if (*r == 0 && left_ > 0) co_return ErrUnexpectedEOF;
    if (left_ > 0) left_ -= static_cast<int64_t>(*r);
    co_return r;
  }
  void Close() override {
    if (!st_) return;
    // A stream not ended on both sides is given up.
    if (!st_->closed && !(st_->inEnd && st_->sentAll)) cancel();
    sessionOf(*c_)->Release(*st_);
    release();
  }
  void Reset() override {
    if (!st_) return;
    cancel();
    release();
  }

 private:
  void cancel() {
    sessionOf(*c_)->Cancel(*st_, h3::kRequestCancelled, base::NewError("http3: response body closed"));
  }
  void release() {
    guard_.reset();
    st_.reset();
    c_.reset();
  }
  std::shared_ptr<quic::Connection> c_;
  std::shared_ptr<ClientStream> st_;
  base::ContextPtr ctx_;
  std::unique_ptr<base::OnDoneGuard> guard_;
  int64_t left_;
};

tcp::endpoint asTCP(const udp::endpoint& e) { return {e.address(), e.port()}; }

// "host:port" of a URL, 443 when it names none.
std::string hostPort(const boost::urls::url& url) {
  std::string host(url.encoded_host());
  if (url.host_type() == boost::urls::host_type::ipv6) host = "[" + std::string(url.host_address()) + "]";
  return host + ":" + (url.has_port() ? std::string(url.port()) : std::string("443"));
}

// The system's resolver, for a transport given no resolve function.
asio::awaitable<base::Result<udp::endpoint>> systemResolve(base::ContextPtr, std::string hostPort,
                                                           const HTTPClientTrace*) {
  auto colon = hostPort.rfind(':');
  std::string host = hostPort.substr(0, colon), port = hostPort.substr(colon + 1);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::Errorf("lookup %s: %s", host.c_str(), ec.message().c_str());
  if (results.empty()) co_return base::Errorf("lookup %s: no such host", host.c_str());
  co_return results.begin()->endpoint();
}

}  // namespace

class H3Transport::Conn {
 public:
  std::string key;
  std::shared_ptr<quic::Connection> qc;
  tcp::endpoint local, remote;
  int requests = 0;
  ClientSession& Session() const { return *sessionOf(*qc); }
};

H3Transport::H3Transport(H3TransportConfig config) : config_(std::move(config)) {
  config_.quic.ALPN = {std::string(quic::kHTTP3ALPN)};
  if (!config_.resolve) config_.resolve = systemResolve;
}

H3Transport::~H3Transport() {
  for (auto* ep : {&v4_, &v6_}) {
    if (*ep) asio::post((*ep)->Executor(), [ep = *ep] { ep->Close(); });
  }
}

base::Error H3Transport::Close() {
  closed_ = true;
  // On the transport's loop when it has one (the caller may be elsewhere);
  // a shared transport is kept until then.
  auto close = [this, keep = weak_from_this().lock()] {
    for (auto* ep : {&v4_, &v6_}) {
      if (*ep) std::exchange(*ep, nullptr)->Close();
    }
    conns_.clear();
  };
  if (ex_) {
    asio::dispatch(ex_, std::move(close));
  } else {
    close();
  }
  return base::Error();
}

void H3Transport::CloseIdleConnections() {
  std::erase_if(conns_, [](const std::shared_ptr<Conn>& c) {
    if (c->Session().OpenStreams() > 0 && !c->Session().Dead()) return false;
    c->Session().Close(h3::kNoError);
    return true;
  });
}

base::Result<std::shared_ptr<quic::Endpoint>> H3Transport::endpointFor(const udp::endpoint& remote) {
  bool v6 = remote.address().is_v6();
  auto& ep = v6 ? v6_ : v4_;
  if (ep) return ep;
  udp::endpoint local(
      v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any()),
      0);
  auto made = quic::Endpoint::Client(ex_, local, config_.quic);
  if (!made) return made.error();
  (*made)->SetApplicationFactory([idle = config_.idleConnTimeout](quic::Connection& c) {
    return std::make_unique<ClientSession>(c, idle);
  });
  ep = *made;
  return ep;
}

asio::awaitable<base::Result<std::shared_ptr<H3Transport::Conn>>> H3Transport::getConn(
    base::ContextPtr ctx, const HTTPRequest& req, const HTTPClientTrace* trace) {
  std::string key = hostPort(req.url);
  for (;;) {
    std::erase_if(conns_, [](const std::shared_ptr<Conn>& c) { return c->Session().Dead(); });
    for (auto& c : conns_) {
      if (c->key != key || !c->Session().Available()) continue;
      if (trace && trace->GotConn) {
        trace->GotConn(
            HTTPConnInfo{c->local, c->remote, c->requests > 0, c->Session().OpenStreams() == 0, {}});
      }
      co_return c;
    }
    auto it = dialing_.find(key);
    if (it == dialing_.end()) break;
    // Another request dials this peer: its connection may take this one too.
    auto waiter = it->second;
    auto r = co_await (waiter->Wait() || ctx->Wait());
    if (r.index() == 1) co_return ctx->Err();
  }
  auto waiter = std::make_shared<mux::Waker>(ex_);
  dialing_[key] = waiter;
  auto made = co_await dial(ctx, req, key, trace);
  dialing_.erase(key);
  waiter->Notify();
  co_return made;
}

asio::awaitable<base::Result<std::shared_ptr<H3Transport::Conn>>> H3Transport::dial(
    base::ContextPtr ctx, const HTTPRequest& req, const std::string& key, const HTTPClientTrace* trace) {
  auto remote = co_await config_.resolve(ctx, key, trace);
  if (!remote) co_return remote.error();
  if (ctx->IsDone()) co_return ctx->Err();
  if (closed_) co_return base::NewError("http3: transport closed");
  auto ep = endpointFor(*remote);
  if (!ep) co_return ep.error();
  std::string serverName = config_.quic.TLS.ServerName;
  if (serverName.empty()) serverName = std::string(req.url.host_address());
  // The QUIC handshake is the TLS handshake.
  if (trace && trace->TLSHandshakeStart) trace->TLSHandshakeStart();
  auto handshake = (*ep)->Dial(*remote, serverName);
  auto r = co_await (std::move(handshake) || ctx->Wait());
  if (r.index() == 1) co_return ctx->Err();
  auto qc = std::move(std::get<0>(r));
  if (trace && trace->TLSHandshakeDone) {
    trace->TLSHandshakeDone(qc ? HTTPTLSState{(*qc)->TLSVersion(), (*qc)->CipherSuite(), (*qc)->ALPN()}
                               : HTTPTLSState{},
                            qc ? base::Error() : qc.error());
  }
  if (!qc) co_return qc.error();
  if ((*qc)->ALPN() != quic::kHTTP3ALPN || (*qc)->App() == nullptr) {
    (*qc)->Close(h3::kNoError);
    co_return base::Errorf("http3: unexpected ALPN protocol %s; want \"h3\"",
                           base::Quote((*qc)->ALPN()).c_str());
  }
  auto c = std::make_shared<Conn>();
  c->key = key;
  c->qc = std::move(*qc);
  c->remote = asTCP(c->qc->RemoteAddr());
  // The socket listens on every address: the one a packet to the peer
  // leaves from is the kernel's choice, asked without sending anything.
  udp::socket probe(ex_);
  boost::system::error_code ec;
  probe.open(remote->protocol(), ec);
  if (!ec) probe.connect(*remote, ec);
  auto local = ec ? c->qc->LocalAddr() : probe.local_endpoint(ec);
  c->local = tcp::endpoint(local.address(), c->qc->LocalAddr().port());
  conns_.push_back(c);
  if (trace && trace->GotConn) trace->GotConn(HTTPConnInfo{c->local, c->remote, false, false, {}});
  co_return c;
}

asio::awaitable<base::Result<std::unique_ptr<HTTPResponse>>> H3Transport::RoundTrip(
    base::ContextPtr ctx, const HTTPRequest& req, const HTTPClientTrace* trace) {
  if (ctx->IsDone()) co_return ctx->Err();
  if (!ex_) ex_ = co_await asio::this_coro::executor;
  if (closed_) co_return base::NewError("http3: transport closed");
  if (auto err = CheckRequestURL(req.url)) co_return err;
  if (req.url.scheme() != "https") {
    co_return base::Errorf("http3: unsupported protocol scheme: %s", std::string(req.url.scheme()).c_str());
  }

  auto conn = co_await getConn(ctx, req, trace);
  if (!conn.ok()) co_return conn.error();
  auto c = *conn;
  auto qc = c->qc;
  ClientSession& session = c->Session();

  int64_t id = -1;
  if (int rv = ngtcp2_conn_open_bidi_stream(qc->Raw(), &id, nullptr); rv != 0) {
    co_return base::Errorf("http3: open stream: %s", ngtcp2_strerror(rv));
  }
  auto st = std::make_shared<ClientStream>(ex_);
  st->id = id;
  st->trace = trace;

  RequestHead head = MakeRequestHead(req);
  bool hasBody = head.hasBody;
  auto fields = RequestFields(req, head, trace);
  auto nva = NameValues<nghttp3_nv>(fields);
  st->sentAll = !hasBody;
  st->providing = hasBody;
  if (int rv = nghttp3_conn_submit_request(session.Raw(), id, nva.data(), nva.size(),
                                           hasBody ? h3::Session::DataReader() : nullptr, st.get());
      rv != 0) {
    ngtcp2_conn_shutdown_stream(qc->Raw(), id, h3::kInternalError);
    co_return base::Errorf("http3: %s", nghttp3_strerror(rv));
  }
  session.Attach(st);
  session.Busy();
  session.Kick();
  c->requests++;
  auto guard = cancelOnDone(ctx, qc, st);

  auto failed = [&](base::Error err) -> base::Error {
    st->trace = nullptr;
    session.Cancel(*st, h3::kRequestCancelled, err);
    return StreamFailure(ctx, std::move(err));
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
      while (!st->got100 && !st->gotHead && !st->waitOver && !st->closed && !st->readErr && !session.Dead() &&
             !ctx->IsDone()) {
        co_await st->wake.Wait();
      }
      limit.cancel();
    }
    if (!st->gotHead && !st->closed && !session.Dead()) {
      auto source = req.body();
      streamWriter sink{session, *st, ctx};
      char scratch[16 * 1024];  // for sources that do not bring their own bytes
      if (req.uploadAcked) {
        req.uploadAcked([st = std::weak_ptr(st)]() -> int64_t {
          auto s = st.lock();
          return s ? static_cast<int64_t>(s->BodyAcked()) : -1;
        });
      }
      auto copied = co_await iobuffer::CopyAsync(sink, *source, scratch);
      if (req.uploadAcked) req.uploadAcked(nullptr);
      base::Error werr = copied.err;
      // What the peer acknowledged of the body, HTTP/3 framing left out.
      if (werr && req.uploadCut) req.uploadCut(static_cast<int64_t>(st->BodyAcked()));
      if (trace && trace->WroteRequest) trace->WroteRequest(werr);
      if (werr) {
        // A server that answered and does not want the rest says so with
        // H3_NO_ERROR: its answer counts.
        const auto* stop = base::AsError<quic::StreamError>(st->writeErr);
        bool answered = stop != nullptr && stop->code == h3::kNoError && !ctx->IsDone();
        if (!answered && !st->gotHead) co_return failed(streamEnd(*st, session, StreamFailure(ctx, werr)));
      } else {
        session.EndBody(*st);
        st->sentAll = true;
      }
    }
  } else if (trace && trace->WroteRequest) {
    trace->WroteRequest(base::Error());
  }

  while (!st->gotHead) {
    if (st->headTooLarge) co_return failed(base::NewError("http3: response head too large"));
    if (ctx->IsDone()) co_return failed(ctx->Err());
    if (st->closed || st->readErr || session.Dead()) co_return failed(streamEnd(*st, session));
    co_await st->wake.Wait();
  }
  st->trace = nullptr;

  auto res = st->Response(req, "HTTP/3.0", st->inEnd && st->in.Pending() == 0);
  res->tls = HTTPTLSState{qc->TLSVersion(), qc->CipherSuite(), std::string(quic::kHTTP3ALPN)};
  res->conn = HTTPConnInfo{c->local, c->remote, c->requests > 1, false, {}};
  res->body = std::make_unique<Body>(qc, st, ctx, std::move(guard), res->contentLength);
  co_return res;
}

}  // namespace http
