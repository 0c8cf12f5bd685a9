#include "tarvik/l4/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/loops.h"
#include "base/spawn.h"
#include "base/text.h"
#include "base/waitgroup.h"
#include "http/server/server.h"
#include "humanize/humanize.h"
#include "metrics/metric.h"
#include "network/network.h"
#include "quic/endpoint.h"
#include "quic/engines.h"
#include "tarvik/jobs/congestion.h"
#include "tarvik/l4/quic.h"
#include "tarvik/jobs/outcome.h"
#include "tarvik/speedtest/server_metrics.h"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

namespace tarvik {

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Step of the sending loop and size of an upload's receive buffer.
constexpr int64_t kL4Step = 1 << 20;
// The time a request has to arrive on a server without a time limit.
constexpr base::Duration kRequestLimit = std::chrono::seconds(10);

// The accept errors that pass: out of descriptors or memory, or a client
// that left before it was taken. A server that stopped on them could be
// stopped by anyone able to open connections.
bool passingAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec == asio::error::try_again ||
         ec == std::errc::too_many_files_open_in_system || ec == std::errc::protocol_error;
}

using Reports = asio::experimental::channel<void(boost::system::error_code, base::Error)>;

struct AcceptState {
  std::atomic<bool> running{true};
  bool reported = false;
};

// The accept task: the loop's error while the server runs, none once it
// was told to stop; reported once.
asio::awaitable<void> acceptTask(std::function<asio::awaitable<base::Error>(const std::atomic<bool>&)> accept,
                                 std::shared_ptr<AcceptState> state, std::shared_ptr<Reports> reports) {
  base::Error err = co_await accept(state->running);
  state->reported = true;
  reports->try_send(boost::system::error_code(), state->running ? err : base::Error());
}

}  // namespace

std::string L4Server::GetTarget() const {
  return base::Sprintf("%s server %s:%d (IP version: %d)", params_.Protocol.c_str(),
                       params_.Host.c_str(), params_.Port, params_.IPVersion);
}

std::string L4Server::GoString() const {
  if (base::log::GlobalLevel() >= base::log::Level::Warn) {
    return base::Sprintf("%s server %s:%d", params_.Protocol.c_str(), params_.Host.c_str(),
                         params_.Port);
  }
  return base::Sprintf(
      "%s server {Address: %s, port: %d, IPversion: %d, max_size: %s, max_request, "
      "max duration: %s, UseTLS: %s, maxruns: %d, max life: %s}",
      params_.Protocol.c_str(), base::Quote(params_.Host).c_str(), params_.Port,
      params_.IPVersion, humanize::ByteCountDecimal(params_.MaxBodySize).c_str(),
      base::FormatDuration(params_.MaxDuration).c_str(), params_.ServeTLS ? "true" : "false",
      params_.MaxRequests, base::FormatDuration(params_.RunDuration).c_str());
}

std::string L4Server::PrintString(bool, bool) const {
  return params_.Protocol + " server " + ID();
}

base::Error L4Server::Init(const Options& opts) {
  auto log = Logger();
  totalRequests_ = 0;
  setURL(std::nullopt);
  int version = params_.IPVersion == 4 || params_.IPVersion == 6 ? params_.IPVersion : opts.IPVersion;
  auto found = network::InterfaceAddress(params_.Host, version);
  if (!found) return base::Wrapf(found.error(), "InterfaceAddress error: %w");
  std::string host = found->IsValid() ? found->String() : params_.Host;
  std::string port = std::to_string(params_.Port);
  addr_ = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  log.Debug().Msgf("address parameters gave:'%s' (from %s)", addr_.c_str(), found->String().c_str());

  auto config = params_.MakeTLSConfig();
  if (!config) {
    log.Error().Err(config.error()).Msg("MakeTLSConfig error");
    return base::Wrapf(config.error(), "MakeTLSConfig error: %w");
  }
  tlsConfig_ = *config;
  protocol_ = L4ProtocolOf(params_.Protocol, tlsConfig_.has_value());

  auto x = std::make_shared<Exchange>();
  x->log = log;
  x->protocol = protocol_.value_or(L4Protocol::TCP);
  x->target = GetTarget();
  x->maxDuration = params_.MaxDuration;
  exchange_ = std::move(x);
  return base::Error();
}

asio::awaitable<RunResult> L4Server::Run(base::ContextPtr parent, base::WaitGroup& wg, Options) {
  auto log = Logger();
  auto ex = co_await asio::this_coro::executor;
  Readiness ready{wg};

  auto ctx = beginRun(parent, ex);
  if (!protocol_) {
    ready.Signal();
    endRun();
    co_return RunResult{nullptr, base::Errorf("protocol %s not implemented", params_.Protocol.c_str())};
  }
  std::string network(L4Info(*protocol_).network);
  if (params_.IPVersion == 4 || params_.IPVersion == 6) network += std::to_string(params_.IPVersion);

  base::Error err;
  if (IsQUIC(*protocol_)) {
    err = co_await ServeQUIC(ctx, network, ready);
  } else {
    err = co_await ServeTCP(ctx, network, ready);
  }
  endRun();
  co_return RunResult{std::make_shared<metrics::Metric>(), err};
}

asio::awaitable<base::Error> L4Server::acceptUntilDone(base::ContextPtr ctx, AcceptLoop accept,
                                                       std::function<void()> close, const std::string& name) {
  auto log = Logger();
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<AcceptState>();
  auto reports = std::make_shared<Reports>(ex, 1);
  auto task = acceptTask(std::move(accept), state, reports);
  base::Spawn(ex, std::move(task), log, "accept");

  log.Debug().Msg("entering wait loop");
  auto first = co_await (ctx->Wait() || reports->async_receive(kAwait));
  base::Error err;
  bool stopped = first.index() == 0;
  if (stopped) {
    state->running = false;
  } else {
    err = std::get<1>(std::get<1>(first));
  }
  log.Debug().Err(err).Msg(name + " ending");
  close();
  // The closed listener makes accepting fail, which the task reports (on
  // this loop: if it has not reported yet, it will).
  if (stopped && !state->reported) co_await reports->async_receive(kAwait);
  log.Debug().Err(err).Msg(name + " ended");
  co_return err;
}

asio::awaitable<base::Error> L4Server::ServeTCP(base::ContextPtr ctx, std::string network, Ready& ready) {
  auto log = Logger();
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<asio::ssl::context> tls;
  if (*protocol_ == L4Protocol::TLS) {
    auto made = crypto::NewServerContext(*tlsConfig_);
    if (!made) co_return base::Errorf("listen failed: %s (%s)", made.error().Message().c_str(), addr_.c_str());
    tls = *made;
  }
  auto address = ParseListenAddress(network, addr_, params_.IPVersion);
  base::Result<tcp::acceptor> opened = address ? http::OpenAcceptor(ex, tcp::endpoint(address->ip, address->port),
                                                                    params_.IPVersion != 6, addr_, params_.Congestion)
                                               : base::Result<tcp::acceptor>(address.error());
  if (!opened) co_return base::Errorf("listen failed: %s (%s)", opened.error().Message().c_str(), addr_.c_str());
  tcp::acceptor& acceptor = *opened;

  boost::system::error_code ec;
  std::string local = network::AddrPortFromSockaddr(acceptor.local_endpoint(ec).data()).String();
  setURL(std::string(L4Info(*protocol_).scheme) + "://" + local);
  log.Warn().Msgf("L4 %s server listening %s %s (URL = %s)", params_.Protocol.c_str(), local.c_str(),
                  tls ? "(tls)" : "", GetURL()->c_str());
  ready.Signal();

  auto x = exchange_;
  auto accept = [&acceptor, tls, x, log, this](const std::atomic<bool>& running) -> asio::awaitable<base::Error> {
    auto ex = acceptor.get_executor();
    for (;;) {
      auto [aerr, sock] = co_await acceptor.async_accept(base::Loops().Next(), kAwait);
      if (aerr) {
        log.Debug().Str("error", aerr.message()).Msg("accept failed with:");
        if (running && acceptor.is_open() && passingAcceptError(aerr)) {
          asio::steady_timer pause(ex, std::chrono::milliseconds(50));
          co_await pause.async_wait(kAwait);
          continue;
        }
        co_return base::Errorf("accept tcp %s: %s", addr_.c_str(), aerr.message().c_str());
      }
      totalRequests_++;
      auto sockEx = sock.get_executor();
      L4ConnPtr conn = tls ? NewTLSConn(std::move(sock), tls, true) : NewTCPConn(std::move(sock));
      base::Spawn(sockEx, handleConnection(x, std::move(conn)), log, "connection");
    }
  };
  co_return co_await acceptUntilDone(
      ctx, accept,
      [&acceptor] {
        boost::system::error_code ignored;
        acceptor.close(ignored);
      },
      "L4 server");
}

struct L4Server::AcceptsEnded {
  base::WaitGroup running;
  std::mutex mu;
  base::Error first;
};

asio::awaitable<base::Error> L4Server::ServeQUIC(base::ContextPtr ctx, std::string network, Ready& ready) {
  auto log = Logger();
  auto ex = co_await asio::this_coro::executor;
  const bool quic2 = *protocol_ == L4Protocol::QUIC2;
  if (!tlsConfig_) co_return base::NewError(quic2 ? "ServeQUIC2: no TLS config" : "ServeQUIC: no TLS config");
  quic::Config config = quic::EngineConfig(quic2 ? quic::Engine::Second : quic::Engine::First);
  config.TLS = *tlsConfig_;
  ChooseQUICCongestion(config, params_.QUICCongestion);
  if (!quic2 && config.TLS.MinVersion == 0) config.TLS.MinVersion = crypto::VersionTLS13;
  // The first engine serves one exchange per connection: its peer may open
  // one stream at a time.
  if (!quic2) config.MaxIncomingStreams = 1;
  log.Debug().Msgf(quic2 ? "ServerQUIC: listen %s - %s" : "ServeQUIC: listen %s - %s", network.c_str(),
                   addr_.c_str());
  const char* failed = quic2 ? "ServeQUIC2 listenUDP error: %w" : "ServeQUIC Listen failed: %w";
  auto address = ParseListenAddress(network, addr_, params_.IPVersion);
  if (!address) co_return base::Wrapf(address.error(), failed);
  // One endpoint per event loop on one address; this loop holds them
  // weakly (an open endpoint keeps itself alive on its own loop).
  auto eps = quic::Endpoint::ListenEach(base::Loops().All(), asio::ip::udp::endpoint(address->ip, address->port),
                                        std::move(config));
  if (!eps) co_return base::Wrapf(eps.error(), failed);
  std::vector<std::weak_ptr<quic::Endpoint>> endpoints(eps->begin(), eps->end());
  std::string local = network::AddrPortFromSockaddr(eps->front()->LocalAddr().data()).String();
  eps->clear();

  setURL(std::string(L4Info(*protocol_).scheme) + "://" + local);
  log.Warn().Msgf("L4 %s server listening %s (URL = %s)", params_.Protocol.c_str(), local.c_str(),
                  GetURL()->c_str());
  ready.Signal();

  auto x = exchange_;
  auto accept = [endpoints, x, ctx, quic2, this](const std::atomic<bool>&) -> asio::awaitable<base::Error> {
    auto ended = std::make_shared<AcceptsEnded>();
    for (const auto& weak : endpoints) {
      auto ep = weak.lock();
      if (!ep) continue;
      ended->running.Add(1);
      auto ex = ep->Executor();
      base::Spawn(ex, acceptQUIC(std::move(ep), x, ctx, quic2, ended), x->log, "quic accept");
    }
    co_await ended->running.Wait();
    std::lock_guard lock(ended->mu);
    co_return ended->first;
  };
  auto close = [endpoints] {
    for (const auto& weak : endpoints) {
      if (auto ep = weak.lock()) {
        auto ex = ep->Executor();
        asio::post(ex, [ep = std::move(ep)] { ep->Close(); });
      }
    }
  };
  co_return co_await acceptUntilDone(ctx, accept, close, quic2 ? "L4 QUIC2 server" : "L4 QUIC server");
}

asio::awaitable<void> L4Server::acceptQUIC(std::shared_ptr<quic::Endpoint> ep, std::shared_ptr<const Exchange> x,
                                           base::ContextPtr ctx, bool quic2, std::shared_ptr<AcceptsEnded> ended) {
  base::Error err;
  for (;;) {
    auto conn = co_await ep->Accept();
    if (!conn) {
      x->log.Debug().Err(conn.error()).Msg("accept failed with:");
      err = conn.error();
      break;
    }
    std::string remote = network::AddrPortFromSockaddr((*conn)->RemoteAddr().data()).String();
    x->log.Info().Msgf("L4 QUIC2 server : incoming new connection from %s", remote.c_str());
    totalRequests_++;
    if (quic2) {
      base::Spawn(ep->Executor(), handleQUIC2Streams(x, ctx, *conn), x->log, "quic2 connection");
    } else {
      base::Spawn(ep->Executor(), handleQUICStream(x, *conn), x->log, "quic connection");
    }
  }
  {
    std::lock_guard lock(ended->mu);
    if (!ended->first) ended->first = err;
  }
  ended->running.Done();
}

namespace {

// The time a request has to arrive: the exchange's limit, or, for a
// server without one (-m 0), the default limit.
base::Duration requestLimit(const L4Server::Exchange& x) {
  return x.maxDuration > base::Duration::zero() ? x.maxDuration : kRequestLimit;
}

// How long a first-engine connection stays open after its exchange for the
// client to close it.
constexpr auto kCloseGrace = std::chrono::seconds(1);
// The application error code of a stream the first engine refuses.
constexpr uint64_t kStreamRefused = 1;

// A first-engine exchange ends its whole connection. The client closes it
// first when it can: closed at once, the connection would lose our last
// acknowledgements and the end of our stream, and a client that waits for
// them (the end of an upload) would take a complete upload for a cut one.
asio::awaitable<void> exchangeThenClose(std::shared_ptr<const L4Server::Exchange> x, L4ConnPtr conn,
                                        std::shared_ptr<quic::Connection> qc) {
  co_await L4Server::handleConnection(std::move(x), std::move(conn));
  if (qc->Ended()) co_return;
  asio::steady_timer grace(co_await asio::this_coro::executor, kCloseGrace);
  grace.async_wait([weak = std::weak_ptr<quic::Connection>(qc)](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = weak.lock(); c && !c->Ended()) c->Close();
  });
  co_await qc->Wait();
}

}  // namespace

asio::awaitable<void> L4Server::handleQUICStream(std::shared_ptr<const Exchange> x,
                                                 std::shared_ptr<quic::Connection> conn) {
  // The connection carries one exchange: one that opens no stream within
  // the exchange's time limit is closed, so that idle connections cannot
  // pile up.
  auto ex = co_await asio::this_coro::executor;
  auto idle = std::make_shared<asio::steady_timer>(ex, requestLimit(*x));
  idle->async_wait([weak = std::weak_ptr<quic::Connection>(conn)](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = weak.lock(); c && !c->Ended()) c->Close();
  });
  bool served = false;
  for (;;) {
    auto st = co_await conn->AcceptStream();
    if (!st) {
      x->log.Info().Err(st.error()).Msg("L4 QUIC server quic.AcceptStream failed");
      break;
    }
    idle->cancel();
    if (served) {
      // A stream opened after the first (once the first ended, while the
      // connection waits for its close) is refused unread.
      x->log.Info().Msgf("L4 QUIC server refused stream %lld: one exchange per connection",
                         static_cast<long long>(st->ID()));
      st->StopSending(kStreamRefused);
      st->Reset(kStreamRefused);
      continue;
    }
    served = true;
    L4ConnPtr c = std::make_shared<quicStreamAsConn>(std::move(*st));
    base::Spawn(ex, exchangeThenClose(x, std::move(c), conn), x->log, "quic stream");
  }
  idle->cancel();
}

asio::awaitable<void> L4Server::handleQUIC2Streams(std::shared_ptr<const Exchange> x, base::ContextPtr ctx,
                                                   std::shared_ptr<quic::Connection> conn) {
  auto ex = co_await asio::this_coro::executor;
  base::Error err;
  for (;;) {
    if (ctx->IsDone()) {
      err = ctx->Err();
      break;
    }
    auto st = co_await conn->AcceptStream();
    if (!st) {
      err = st.error();
      break;
    }
    L4ConnPtr c = std::make_shared<quic2StreamAsConn>(std::move(*st));
    base::Spawn(ex, handleConnection(x, std::move(c)), x->log, "quic2 stream");
  }
  x->log.Info().Err(err).Msg("L4 QUIC2 server AcceptStream failed or ended");
}

asio::awaitable<void> L4Server::handleConnection(std::shared_ptr<const Exchange> x, L4ConnPtr conn) {
  const auto& log = x->log;
  network::AddrPort peer = conn->RemoteAddr();
  std::string peerText = peer.String();
  log.Warn().Msgf("incoming connection from %s", peerText.c_str());
  auto m = std::make_shared<metrics::Metric>(
      metrics::Identity{.Command = base::Sprintf("%s with %s", x->target.c_str(), peerText.c_str())});
  m->SetLogger(log);
  m->InitNew();
  // The exchanges open now, by protocol (for QUIC2, one per stream).
  static constexpr WireProtocol kWire[] = {WireProtocol::TCP, WireProtocol::TLS, WireProtocol::QUIC,
                                           WireProtocol::QUIC2};
  WireProtocol wire = kWire[static_cast<int>(x->protocol)];
  struct openCount {
    WireProtocol p;
    explicit openCount(WireProtocol w) : p(w) { CountL4Connection(p, 1); }
    ~openCount() { CountL4Connection(p, -1); }
  } counted{wire};

  struct closer {
    L4ConnPtr conn;
    bool closed = false;
    // A way out past the end closes at once.
    ~closer() {
      if (!closed) conn->Abort();
    }
  } close{conn};

  // The exchange's time limit covers the request and the payload. Without
  // one (-m 0) the payload runs until the client ends it, but the request
  // must still arrive within requestLimit: then the deadline passes at
  // once, as it would have.
  std::optional<asio::steady_timer> requestTimer;
  auto requestRead = std::make_shared<bool>(false);
  if (x->maxDuration > base::Duration::zero()) {
    if (auto err = conn->SetDeadline(L4Conn::Clock::now() + x->maxDuration)) {
      log.Error().Err(err).Msg("SetDeadline failed");
      co_return;
    }
  } else {
    requestTimer.emplace(co_await asio::this_coro::executor, requestLimit(*x));
    requestTimer->async_wait(
        [weak = std::weak_ptr<L4Conn>(conn), requestRead](boost::system::error_code ec) {
          if (ec || *requestRead) return;
          if (auto c = weak.lock()) c->SetDeadline(L4Conn::Clock::now());
        });
  }
  auto msg = co_await ReadL4Message(conn.get());
  *requestRead = true;
  if (requestTimer) requestTimer->cancel();
  log.Info().Msgf("SERVER GOT MESSAGE: %s (err=%s)", msg ? msg->String().c_str() : "<nil>",
                  msg ? "<nil>" : msg.error().Message().c_str());
  if (!msg) {
    log.Error().Err(msg.error()).Msg("read message failed");
    close.closed = true;
    co_await conn->Close();
    co_return;
  }

  if (peer.IsValid()) m->SetRemote(peer);
  m->SetProtocol(std::string(L4Info(x->protocol).name), "", "");
  if (!peer.IsValid()) log.Debug().Msgf("error parsing remote address: %s", peerText.c_str());
  if (auto st = conn->ConnectionState()) m->SetTLSConnectionState(st->cipherSuite, st->version);

  base::Error end;
  std::optional<Direction> direction;
  if (msg->Command == "PUT") direction = Direction::Rx;
  if (msg->Command == "GET") direction = Direction::Tx;
  if (direction) CountTransferStart(wire, *direction);
  if (msg->Command == "PUT") {
    log.Info().Msgf("L4 server started receiving loop for %lld bytes", static_cast<long long>(msg->Size));
    // The client closes its side at the end: Size is only what it said.
    // The buffer grows to kL4Step as data arrives, not before.
    std::vector<char> buf;
    end = co_await ReceivePayload(*conn, *m, buf, kL4Step, std::nullopt, false);
  } else if (msg->Command == "GET") {
    log.Info().Msgf("L4 server started sending loop for %lld bytes", static_cast<long long>(msg->Size));
    m->PlanUpload(msg->Size, kL4Step);
    uint64_t mark = conn->SendMark();
    StepHook step;
    if (log.Enabled(base::log::Level::Trace)) {
      step = [&log](int64_t n, const base::Error&) { log.Trace().Msgf("L4 server sending %lld bytes", static_cast<long long>(n)); };
    }
    end = co_await SendPayload(*conn, *m, std::nullopt, step);
    // What was counted but never reached the client is not sent.
    if (end != base::ErrEOF) KeepAcknowledged(*conn, mark, *m);
    if (end == base::ErrEOF && conn->CanFlush()) {
      log.Trace().Msg("L4 flushing");
      if (auto ferr = co_await conn->Flush()) log.Warn().Err(ferr).Msg("error flushing");
    }
  } else {
    end = base::NewError("no command");
  }
  if (auto t = conn->TransportStats()) m->SetTransport(std::move(*t));

  // An upload that arrived to the client's end of the stream is complete,
  // a download that went out in full too; our time limit, the client's
  // reset or the server's stop cut either; anything else failed it.
  auto ending = Classify(end, {.answered = true});
  m->Finish(ending);
  m->SetValid(ending.outcome != metrics::Outcome::Failed);
  if (direction) {
    auto [received, sent] = m->Totals();
    CountTransferEnd(wire, *direction, ending.outcome, *direction == Direction::Tx ? sent : received);
  }
  log.Debug().Msgf("L4 server ended loop (%s%s%s) (%s)", std::string(metrics::OutcomeName(ending.outcome)).c_str(),
                   ending.cause == metrics::CutCause::None ? "" : ", ",
                   std::string(metrics::CutCauseName(ending.cause)).c_str(),
                   end && end != base::ErrEOF ? end.Message().c_str() : "<nil>");
  m->LogFinal(log);
  log.Debug().Msg("L4 handleConnection ended");
  close.closed = true;
  // A transfer our time limit cut ends with a reset: closed gracefully, the
  // megabytes the kernel (or the QUIC stream) still holds would flow on to
  // the client past the limit.
  if (ending.outcome == metrics::Outcome::Cut && ending.cause == metrics::CutCause::OwnLimit) {
    conn->Reset();
    co_return;
  }
  co_await conn->Close();
}

}  // namespace tarvik
