/*
 * Runs requests as HTTP/3 streams over pooled QUIC connections, with one UDP endpoint per address
 * family made on first use. RoundTrip gets a connection from getConn, which lets a single request
 * dial a peer while others wait for the outcome, opens a QUIC stream, submits the head to nghttp3
 * and passes an H3Request to StreamRoundTrip. The ClientSession attached to a QUIC connection
 * fills the stream's head from callbacks, wakes the request and closes the connection after an
 * idle period.
 */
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
#include "http/client/stream_roundtrip.h"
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
  // The header callback returns nothing, so an oversized head is only noted here and HeadFailure
  // turns it into the request's error.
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
    // Trailers after the final head must not rebuild it, and an oversized head is not completed;
    // the waiter is still woken to see the state.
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
    // The weak pointer keeps a pending timer from holding the connection, and the session is
    // reached through the connection that owns it instead of through this.
    idleTimer_.async_wait([w = conn_.weak_from_this()](const boost::system::error_code& ec) {
      auto c = w.lock();
      if (ec || !c) return;
      auto* s = static_cast<ClientSession*>(c->App());
      // Busy cannot recall a handler that is already queued, so the stream count is checked again;
      // a request that slipped in keeps the connection.
      if (s->OpenStreams() == 0) s->Close(h3::kNoError);
    });
  }

  void OnGoaway() override { goaway = true; }
  void OnConnectionEnd() override { idleTimer_.cancel(); }

 private:
  base::Duration idleTimeout_;
  asio::steady_timer idleTimer_;
};

// Valid because the endpoint's factory creates ClientSession objects; dial refuses a connection
// without an application before it is pooled, so Conn can dereference this.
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

// A request's stream on an HTTP/3 connection.
class H3Request final : public RequestStream {
 public:
  H3Request(std::shared_ptr<H3Transport::Conn> c, std::shared_ptr<quic::Connection> qc,
            std::shared_ptr<ClientStream> st)
      : c_(std::move(c)), qc_(std::move(qc)), st_(std::move(st)) {}

  StreamResponseHead& Head() override { return *st_; }
  mux::Waker& Wake() override { return st_->wake; }
  std::string_view Name() const override { return "http3"; }
  bool Ended() const override { return st_->closed || session().Dead(); }
  // Wider than Ended: a read error counts too, although the stream may still be open for sending.
  bool Broken() const override { return st_->closed || st_->readErr || session().Dead(); }
  asio::awaitable<base::Error> Send(std::span<const char> data) override { return session().Send(*st_, data); }
  void EndBody() override { session().EndBody(*st_); }
  asio::awaitable<base::Result<std::size_t>> Receive(std::span<char> buf) override {
    return session().Receive(*st_, buf);
  }
  bool Finished() const override { return st_->closed || (st_->inEnd && st_->sentAll); }
  // H3_REQUEST_CANCELLED both ways; the connection's other streams go on.
  void Cancel(base::Error why) override { session().Cancel(*st_, h3::kRequestCancelled, std::move(why)); }
  // What arrived and was not read gives its credit back, also on a stream
  // QUIC already closed.
  void Release() override { session().Release(*st_); }
  void ContextDone(base::Error ctxErr) override {
    if (ctxErr) Cancel(std::move(ctxErr));
  }

  void UploadStarting(const HTTPRequest& req) override {
    if (!req.uploadAcked) return;
    // The callback may outlive the request, so it holds the stream weakly and answers -1 once the
    // stream is gone.
    req.uploadAcked([st = std::weak_ptr(st_)]() -> int64_t {
      auto s = st.lock();
      return s ? static_cast<int64_t>(s->BodyAcked()) : -1;
    });
  }
  // What the peer acknowledged of the body, HTTP/3 framing left out.
  void UploadCut(const HTTPRequest& req) override {
    if (req.uploadCut) req.uploadCut(static_cast<int64_t>(st_->BodyAcked()));
  }
  // A server that answered and does not want the rest says so with
  // H3_NO_ERROR: its answer counts.
  base::Error UploadFailure(const base::ContextPtr& ctx, base::Error err) override {
    const auto* stop = base::AsError<quic::StreamError>(st_->writeErr);
    // For instance, a server that sends a 413 and stops the upload with H3_NO_ERROR yields an
    // empty error here, so the upload does not fail the request; once the context is done, the
    // same stop counts as a failure.
    bool answered = stop != nullptr && stop->code == h3::kNoError && !ctx->IsDone();
    if (answered) return base::Error();
    return streamEnd(*st_, session(), StreamFailure(ctx, err));
  }
  base::Error HeadFailure(const base::ContextPtr& ctx) override {
    // Looked at first, so that a head over the limit is reported as such and not as the closed
    // stream it may lead to.
    if (st_->headTooLarge) return base::NewError("http3: response head too large");
    if (ctx->IsDone()) return ctx->Err();
    if (st_->closed || st_->readErr || session().Dead()) return streamEnd(*st_, session());
    return base::Error();
  }

  std::string_view Proto() const override { return "HTTP/3.0"; }
  bool BodyEnded() const override { return st_->inEnd && st_->in.Pending() == 0; }
  void Describe(HTTPResponse& res) const override;

 private:
  ClientSession& session() const { return *sessionOf(*qc_); }
  std::shared_ptr<H3Transport::Conn> c_;
  std::shared_ptr<quic::Connection> qc_;
  std::shared_ptr<ClientStream> st_;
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
  // Splits at the last colon, as IPv6 addresses contain colons: [::1]:443 gives [::1] and 443, and
  // the brackets come off because the resolver takes the bare address.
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
  // The QUIC connection's view, while it exists.
  std::function<std::optional<network::TransportStats>()> TransportProbe() const {
    // Held weakly, so a probe kept in a trace or response does not prolong the connection;
    // afterwards it yields nullopt.
    return [weak = std::weak_ptr<quic::Connection>(qc)]() -> std::optional<network::TransportStats> {
      if (auto c = weak.lock()) return c->TransportStats();
      return std::nullopt;
    };
  }
};

H3Transport::H3Transport(H3TransportConfig config) : config_(std::move(config)) {
  // Replaces any ALPN list in the given config, since this transport speaks nothing else.
  config_.quic.ALPN = {std::string(quic::kHTTP3ALPN)};
  if (!config_.resolve) config_.resolve = systemResolve;
}

H3Transport::~H3Transport() {
  for (auto* ep : {&v4_, &v6_}) {
    // The lambda owns a copy of the endpoint pointer because the transport may be gone by the time
    // it runs. After Close has run the slots are empty and nothing is posted.
    if (*ep) asio::post((*ep)->Executor(), [ep = *ep] { ep->Close(); });
  }
}

base::Error H3Transport::Close() {
  closed_ = true;
  // On the transport's loop when it has one (the caller may be elsewhere);
  // a shared transport is kept until then.
  auto close = [this, keep = weak_from_this().lock()] {
    for (auto* ep : {&v4_, &v6_}) {
      // Emptying the slot as it closes keeps the destructor from closing the endpoint a second
      // time.
      if (*ep) std::exchange(*ep, nullptr)->Close();
    }
    conns_.clear();
  };
  if (ex_) {
    // Dispatch runs the closure at once when already on the loop. Without an executor no request
    // has got as far as making endpoints or connections, and a direct call will do.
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
            HTTPConnInfo{c->local, c->remote, c->requests > 0, c->Session().OpenStreams() == 0, {},
                         c->TransportProbe()});
      }
      co_return c;
    }
    auto it = dialing_.find(key);
    if (it == dialing_.end()) break;
    // Another request dials this peer: its connection may take this one too.
    auto waiter = it->second;
    // The local copy keeps the waker alive after the dialling request erases its table entry.
    // Whichever wait ends first cancels the other; index 1 is the context.
    auto r = co_await (waiter->Wait() || ctx->Wait());
    if (r.index() == 1) co_return ctx->Err();
  }
  auto waiter = std::make_shared<mux::Waker>(ex_);
  // From here until the erase, requests for this key wait. There must be no suspension between the
  // failed lookup and this line, or two requests could dial at once.
  dialing_[key] = waiter;
  auto made = co_await dial(ctx, req, key, trace);
  dialing_.erase(key);
  // Woken after the entry is erased: on success a waiter finds the pooled connection if it has
  // room, on failure it finds no entry and dials itself.
  waiter->Notify();
  co_return made;
}

asio::awaitable<base::Result<std::shared_ptr<H3Transport::Conn>>> H3Transport::dial(
    base::ContextPtr ctx, const HTTPRequest& req, const std::string& key, const HTTPClientTrace* trace) {
  auto remote = co_await config_.resolve(ctx, key, trace);
  if (!remote) co_return remote.error();
  if (ctx->IsDone()) co_return ctx->Err();
  // Close may have run during the lookup; without this check endpointFor would fill the slots
  // again that Close emptied.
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
  // If the probe fails, the endpoint's own address stands in, which may be the unspecified one.
  // The port below comes from the QUIC socket either way, as the probe's port is its own.
  auto local = ec ? c->qc->LocalAddr() : probe.local_endpoint(ec);
  c->local = tcp::endpoint(local.address(), c->qc->LocalAddr().port());
  conns_.push_back(c);
  if (trace && trace->GotConn) trace->GotConn(HTTPConnInfo{c->local, c->remote, false, false, {}, c->TransportProbe()});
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
  // A new connection does not pass through Available, so a server that has granted no
  // bidirectional streams shows up as a failure here.
  if (int rv = ngtcp2_conn_open_bidi_stream(qc->Raw(), &id, nullptr); rv != 0) {
    co_return base::Errorf("http3: open stream: %s", ngtcp2_strerror(rv));
  }
  auto st = std::make_shared<ClientStream>(ex_);
  st->id = id;
  st->trace = trace;

  RequestHead head = MakeRequestHead(req);
  auto fields = RequestFields(req, head, trace);
  auto nva = NameValues<nghttp3_nv>(fields);
  st->sentAll = !head.hasBody;
  st->providing = head.hasBody;
  // nghttp3 keeps the raw stream pointer as its user data, so the stream has to stay alive beyond
  // this call. A null reader means the stream ends after the head.
  if (int rv = nghttp3_conn_submit_request(session.Raw(), id, nva.data(), nva.size(),
                                           head.hasBody ? h3::Session::DataReader() : nullptr, st.get());
      rv != 0) {
    // The QUIC stream is already open; left alone it would go on using up one of the server's
    // granted streams.
    ngtcp2_conn_shutdown_stream(qc->Raw(), id, h3::kInternalError);
    co_return base::Errorf("http3: %s", nghttp3_strerror(rv));
  }
  session.Attach(st);
  // The stream is attached first, so that the idle handler counts it; Kick comes last, when the
  // session knows what it has to send.
  session.Busy();
  session.Kick();
  c->requests++;
  co_return co_await StreamRoundTrip(ex_, ctx, req, head, trace, std::make_shared<H3Request>(c, qc, st),
                                     config_.expectContinueTimeout);
}

void H3Request::Describe(HTTPResponse& res) const {
  // The ALPN name can be a constant because dial turned away connections that negotiated anything
  // else.
  res.tls = HTTPTLSState{qc_->TLSVersion(), qc_->CipherSuite(), std::string(quic::kHTTP3ALPN)};
  // RoundTrip has counted this request by now, so reuse means more than 1, where getConn tests for
  // more than 0.
  res.conn = HTTPConnInfo{c_->local, c_->remote, c_->requests > 1, false, {}, c_->TransportProbe()};
}

}  // namespace http
