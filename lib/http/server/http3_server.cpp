#include "http/server/http3_server.h"
#include "http/server/session_gauge.h"
#include "http/client/dialer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "base/spawn.h"
#include "base/waitgroup.h"
#include "h3/errors.h"
#include "h3/session.h"
#include "http/server/stream_writer.h"
#include "network/network.h"
#include "quic/endpoint.h"
#include "quic/engines.h"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace http {

namespace {

// One request and its response on one stream.
class ServerStream final : public h3::Stream, public StreamResponse {
 public:
  ServerStream(h3::Session& s, int64_t streamID);

  std::optional<network::TransportStats> TransportStats() override { return s_.Conn().TransportStats(); }

 protected:
  void submitContinue() override {
    if (closed || s_.Dead()) return;
    const nghttp3_nv nv{(uint8_t*)":status", (uint8_t*)"100", 7, 3, NGHTTP3_NV_FLAG_NONE};
    nghttp3_conn_submit_info(s_.Raw(), id, &nv, 1);
    s_.Kick();
  }
  bool canSubmit() const override { return !closed && !s_.Dead() && !writeErr; }
  void submitResponse(Fields fields, bool withBody) override {
    // nghttp3 copies the fields.
    auto nva = NameValues<nghttp3_nv>(fields);
    providing = withBody;
    nghttp3_conn_submit_response(s_.Raw(), id, nva.data(), nva.size(),
                                 withBody ? h3::Session::DataReader() : nullptr);
    s_.Kick();
  }
  // The client is told to stop sending the body (H3_NO_ERROR).
  void dropUnreadBody() override {
    if (!inEnd) s_.StopReading(*this, h3::kNoError);
  }
  asio::awaitable<base::Result<std::size_t>> receive(std::span<char> buf) override { return s_.Receive(*this, buf); }
  asio::awaitable<base::Error> send(std::span<const char> data) override { return s_.Send(*this, data); }
  void endBody() override {
    if (providing) s_.EndBody(*this);
  }
  bool streamClosed() const override { return closed; }
  std::weak_ptr<const void> streamRef() const override { return weak_from_this(); }
  std::weak_ptr<const void> sessionRef() const override { return s_.Conn().weak_from_this(); }
  // The stream ends in both directions at once.
  bool expire() override {
    s_.Cancel(*this, h3::kRequestCancelled, ErrIOTimeout);
    return false;
  }

 private:
  h3::Session& s_;
};

// What the sessions of one endpoint share with its listener: the server's
// settings once it serves, and whether new connections are still taken.
// It lives on the endpoint's loop (owned by its application factory).
struct ListenerState {
  explicit ListenerState(const asio::any_io_executor& ex) : stop(ex, asio::steady_timer::time_point::max()) {}
  std::shared_ptr<const SessionConfig> config;
  bool closed = false;
  asio::steady_timer stop;  // cancelled by Close
};

class ServerSession final : public h3::Session {
 public:
  ServerSession(quic::Connection& c, uint64_t maxFieldSection)
      : h3::Session(c, true, maxFieldSection), idleTimer_(c.Executor()), allDone_(c.Executor()) {
    limitHeaderSections(kHeadDecodeFactor * maxFieldSection);
  }

  std::shared_ptr<const SessionConfig> config;
  std::shared_ptr<ConnectionSet> conns;
  std::shared_ptr<ConnectionSet::Conn> entry;

  // Starts serving the requests (those that came before waited).
  void Start() {
    for (auto& st : std::exchange(waiting_, {})) start(st);
    ArmIdle();
  }

  asio::awaitable<void> WaitHandlers() {
    while (handlers_ > 0) co_await allDone_.Wait();
  }

  // GOAWAY: the client opens no more requests here.
  void Goaway() {
    if (goaway_ || Dead()) return;
    goaway_ = true;
    nghttp3_conn_submit_shutdown_notice(h3_);
    nghttp3_conn_shutdown(h3_);
    Kick();
  }

  // A connection with no request left (handled and its stream closed)
  // closes at the idle limit, or at once when the server stops.
  void ArmIdle() {
    if (!config || handlers_ > 0 || OpenStreams() > 0 || Dead()) return;
    entry->idle = true;
    if (conns->ShuttingDown()) {
      // Not from inside QUIC's callbacks, which cannot send the close.
      asio::post(Executor(), [w = conn_.weak_from_this()] {
        if (auto c = w.lock()) static_cast<ServerSession*>(c->App())->Close(h3::kNoError);
      });
      return;
    }
    idleTimer_.expires_after(config->idleTimeout);
    idleTimer_.async_wait([w = conn_.weak_from_this()](const boost::system::error_code& ec) {
      auto c = w.lock();
      if (ec || !c) return;
      auto* s = static_cast<ServerSession*>(c->App());
      if (s->handlers_ == 0 && s->OpenStreams() == 0) s->Close(h3::kNoError);
    });
  }

  const RequestLimits& Limits() const { return config ? config->limits : defaultLimits_; }

 protected:
  void OnBeginHeaders(int64_t id, h3::Stream* st) override {
    if (st != nullptr) return;
    auto s = std::make_shared<ServerStream>(*this, id);
    Attach(s);
    // A head that does not come whole in time ends its stream, as a slow
    // HTTP/1.1 request head ends its connection.
    s->SetReadDeadline(base::Clock::now() +
                       (config ? config->readHeaderTimeout : SessionConfig{}.readHeaderTimeout));
  }

  void OnHeader(h3::Stream& st, std::string_view name, std::string_view value) override {
    auto& s = static_cast<ServerStream&>(st);
    s.head.Add(s, Limits(), name, value);
  }

  void OnEndHeaders(h3::Stream& st, bool fin) override {
    auto s = std::static_pointer_cast<ServerStream>(streams_.at(st.id));
    s->StopDeadline();
    if (!s->head.Finish(*s, !fin)) {
      cancelLater(s, h3::kMessageError, "request without method");
      return;
    }
    if (conns && conns->ShuttingDown()) {
      cancelLater(s, h3::kRequestRejected, "server shutting down");
      return;
    }
    if (!config) {
      waiting_.push_back(s);
      return;
    }
    start(s);
  }

  // A stream that ends (reset by the client, or done) ends its request's
  // context; so does the end of the connection for every stream.
  void OnStreamClose(h3::Stream& st) override {
    static_cast<ServerStream&>(st).Ctx->Cancel();
    ArmIdle();
  }

  void OnConnectionEnd() override {
    idleTimer_.cancel();
    waiting_.clear();
    for (auto& [id, st] : streams_) static_cast<ServerStream&>(*st).Ctx->Cancel();
  }

 private:
  // Ends a stream from outside nghttp3's callbacks (it is inside one).
  void cancelLater(const std::shared_ptr<ServerStream>& st, uint64_t code, const char* why) {
    asio::post(Executor(), [w = conn_.weak_from_this(), st, code, why] {
      auto c = w.lock();
      if (!c) return;
      auto* s = static_cast<ServerSession*>(c->App());
      s->Cancel(*st, code, h3::NewError(code, false, why));
      if (code == h3::kRequestRejected) s->Goaway();
    });
  }

  void start(const std::shared_ptr<ServerStream>& st) {
    handlers_++;
    entry->idle = false;
    idleTimer_.cancel();
    base::Spawn(Executor(), serve(ConnPtr(), st), config->log, "http3 stream");
  }

  static asio::awaitable<void> serve(std::shared_ptr<quic::Connection> keep,
                                     std::shared_ptr<ServerStream> st) {
    auto& self = *static_cast<ServerSession*>(keep->App());
    // Awaited apart from the test: GCC 12 miscompiles this call inside a
    // condition.
    bool abandoned = co_await HandleStream(*self.config, *st, *st, st->head.refusal);
    if (abandoned) {
      self.Cancel(*st, h3::kInternalError, h3::NewError(h3::kInternalError, false, "request handler failed"));
    }
    st->Finish();
    st->StopDeadline();
    st->Ctx->Cancel();
    // The response is complete while the client may still send a body
    // nobody reads: it is told to stop (H3_NO_ERROR, as RFC 9114 asks).
    self.StopReading(*st, h3::kNoError);
    if (--self.handlers_ == 0) {
      self.allDone_.Notify();
      self.ArmIdle();
    }
  }

  asio::steady_timer idleTimer_;
  mux::Waker allDone_;
  int handlers_ = 0;
  bool goaway_ = false;
  std::vector<std::shared_ptr<ServerStream>> waiting_;
  RequestLimits defaultLimits_;
};

ServerStream::ServerStream(h3::Session& s, int64_t streamID)
    : h3::Stream(s.Executor()), StreamResponse(s.Executor(), "HTTP/3.0"), s_(s) {
  id = streamID;
  const quic::Connection& c = s.Conn();
  Remote = network::AddrPortFromSockaddr(c.RemoteAddr().data());
  TLSVersion = c.TLSVersion();
  TLSCipher = c.CipherSuite();
}

// Serves one connection until it ends, in the server's set of connections.
asio::awaitable<void> serveConn(std::shared_ptr<quic::Connection> conn,
                                std::shared_ptr<const SessionConfig> config,
                                std::shared_ptr<ConnectionSet> conns) {
  auto* s = dynamic_cast<ServerSession*>(conn->App());
  if (s == nullptr) {
    conn->Close(h3::kInternalError);
    co_return;
  }
  SessionGauge gauge(SessionKind::HTTP3);
  auto ex = conn->Executor();
  std::weak_ptr<quic::Connection> w = conn;
  auto onLoop = [ex, w](void (*fn)(ServerSession&)) {
    return [ex, w, fn] {
      asio::post(ex, [w, fn] {
        if (auto c = w.lock()) fn(*static_cast<ServerSession*>(c->App()));
      });
    };
  };
  auto entry = conns->Add(onLoop([](ServerSession& s) { s.Close(h3::kNoError); }),
                          onLoop([](ServerSession& s) { s.Goaway(); }));
  if (conns->ShuttingDown()) {
    s->Close(h3::kNoError);
  } else {
    s->config = config;
    s->conns = conns;
    s->entry = entry;
    s->Start();
  }
  co_await conn->Wait();
  // The connection is gone: handlers still running fail at their next
  // read or write and end.
  co_await s->WaitHandlers();
  conns->Remove(entry);
}

// The endpoints of one address, one per loop, each with its own accept
// loop. The listener may run on another loop: it holds them weakly (an open
// endpoint keeps itself alive on its loop) and reaches them by posting.
class http3Listener final : public Listener {
 public:
  struct Member {
    std::weak_ptr<quic::Endpoint> ep;
    std::weak_ptr<ListenerState> state;
  };
  http3Listener(std::vector<Member> members, std::string address)
      : members_(std::move(members)), address_(std::move(address)) {}

  ~http3Listener() override {
    // Each endpoint is closed on its loop (its connections are told), or
    // goes with the loop if that has ended.
    for (auto& m : members_) {
      if (auto ep = m.ep.lock()) {
        auto ex = ep->Executor();
        asio::post(ex, [ep = std::move(ep)] { ep->Close(); });
      }
    }
  }

  std::string Address() const override { return address_; }

  asio::awaitable<void> Serve(base::ContextPtr ctx, std::shared_ptr<const SessionConfig> config,
                              std::shared_ptr<ConnectionSet> conns) override {
    // Shared with the accept loops, which may outlive this call's loop.
    auto running = std::make_shared<base::WaitGroup>();
    for (auto& m : members_) {
      auto ep = m.ep.lock();
      auto state = m.state.lock();
      if (!ep || !state) continue;
      running->Add(1);
      auto ex = ep->Executor();
      base::Spawn(ex, accept(std::move(ep), std::move(state), ctx, config, conns, running), config->log,
                  "http3 accept");
    }
    co_await running->Wait();
  }

  void Close() override {
    for (auto& m : members_) {
      if (auto state = m.state.lock()) {
        auto ex = state->stop.get_executor();
        asio::post(ex, [state = std::move(state)] {
          state->closed = true;
          state->stop.cancel();
        });
      }
    }
  }

 private:
  // Takes the connections of one endpoint, on its loop, and serves each
  // there.
  static asio::awaitable<void> accept(std::shared_ptr<quic::Endpoint> ep, std::shared_ptr<ListenerState> state,
                                      base::ContextPtr ctx, std::shared_ptr<const SessionConfig> config,
                                      std::shared_ptr<ConnectionSet> conns,
                                      std::shared_ptr<base::WaitGroup> running) {
    struct Ended {
      std::shared_ptr<base::WaitGroup> wg;
      ~Ended() { wg->Done(); }
    } ended{std::move(running)};
    state->config = config;
    while (!state->closed && !ctx->IsDone()) {
      auto r = co_await (ep->Accept() || ctx->Wait() || state->stop.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() != 0) break;
      auto conn = std::move(std::get<0>(r));
      if (!conn) {
        config->log.Debug().Msgf("http3 accept: %s", conn.error().Message().c_str());
        break;
      }
      base::Spawn(ep->Executor(), serveConn(std::move(*conn), config, conns), config->log, "http3 connection");
    }
    // Handshakes from now on are refused.
    state->closed = true;
  }

  std::vector<Member> members_;
  std::string address_;
};

}  // namespace

base::Result<std::unique_ptr<Listener>> ListenHTTP3(std::vector<asio::any_io_executor> loops,
                                                    const asio::ip::udp::endpoint& endpoint,
                                                    quic::Config config, std::string_view address) {
  config.ALPN = {std::string(quic::kHTTP3ALPN)};
  std::vector<http3Listener::Member> members;
  // Each endpoint's factory is set before it reads its first datagram.
  auto prepare = [&members](quic::Endpoint& ep) {
    auto state = std::make_shared<ListenerState>(ep.Executor());
    ep.SetApplicationFactory([state](quic::Connection& c) -> std::unique_ptr<quic::Application> {
      if (state->closed) throw std::runtime_error("the server is shutting down");
      uint64_t maxField = state->config ? state->config->limits.headerBlock : RequestLimits{}.headerBlock;
      return std::make_unique<ServerSession>(c, maxField);
    });
    members.push_back({ep.weak_from_this(), state});
  };
  auto eps = quic::Endpoint::ListenEach(loops, endpoint, std::move(config), prepare);
  if (!eps) {
    base::Error cause = eps.error().Unwrap() ? eps.error().Unwrap() : eps.error();
    return base::Errorf("listen udp %s: %s", std::string(address).c_str(), cause.Message().c_str());
  }
  std::string bound = network::AddrPortFromSockaddr(eps->front()->LocalAddr().data()).String();
  return std::unique_ptr<Listener>(std::make_unique<http3Listener>(std::move(members), std::move(bound)));
}

}  // namespace http
