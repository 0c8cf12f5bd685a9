// The layer-4 client of `get`, `put` and `post` (tcp://, quic:// and
// quic2:// targets): one connection (or QUIC stream) per run, one request,
// then the payload, counted in the job's record.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "tls/tls.h"
#include "http/client/dialer.h"
#include "metrics/metric.h"
#include "metrics/stream.h"
#include "network/network.h"
#include "pacing/pacing.h"
#include "quic/endpoint.h"
#include "quic/engines.h"
#include "tarvik/client/job.h"
#include "tarvik/l4/conn.h"
#include "tarvik/l4/quic.h"
#include "tarvik/jobs/congestion.h"
#include "tarvik/jobs/outcome.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace tarvik {

namespace {

// Both directions move in steps of this size; a download reads into a
// buffer of its own of this size.
constexpr int64_t kL4Step = 1 << 20;
// A TLS handshake over TCP must end within this time.
constexpr auto kHandshakeLimit = std::chrono::seconds(5);

std::string withVersion(std::string network, int version) {
  if (version == 4 || version == 6) network += std::to_string(version);
  return network;
}

// The first address of host of the IP version asked for, looked up off the
// event loop.
asio::awaitable<base::Result<network::IPAddr>> resolveTarget(base::ContextPtr ctx, std::string host, int version) {
  auto looked = co_await http::LookupHostAsync(std::move(ctx), host);
  if (!looked) co_return looked.error();
  auto kept = network::FilterAddresses(*looked, version);
  if (kept.empty()) co_return base::Errorf("no %s address for %s", version == 6 ? "IPv6" : "IPv4", host.c_str());
  co_return kept.front();
}

// Reads until the peer ends its side (nothing more is expected from it;
// whatever comes is dropped): its end of the stream, or why it did not come.
asio::awaitable<base::Error> awaitPeerEnd(L4Conn& conn) {
  std::array<char, 4096> sink{};
  for (;;) {
    auto n = co_await conn.Read(sink);
    if (!n) co_return n.error();
  }
}

// After the last byte of an upload: our side ends, and the peer's end of
// the stream (it reads to ours, then closes) says that everything arrived.
asio::awaitable<base::Error> finishUpload(L4Conn& conn) {
  if (auto err = co_await conn.CloseWrite()) co_return err;
  co_return co_await awaitPeerEnd(conn);
}

}  // namespace

base::Error JobClient::L4Init() {
  auto protocol = L4ProtocolOf(Protocol, tlsConfig_.has_value());
  if (!protocol) return base::Errorf("protocol %s not supported", Protocol.c_str());
  l4Protocol_ = *protocol;
  return base::Error();
}

asio::awaitable<base::Result<std::shared_ptr<L4Conn>>> JobClient::l4Dial(base::ContextPtr ctx) {
  if (IsQUIC(l4Protocol_)) co_return co_await l4DialQUIC(std::move(ctx));
  auto logger = Logger();
  std::string network = withVersion(std::string(L4Info(l4Protocol_).network), IPVersion);
  std::string host(targetURL_.host_address());
  std::string address(targetURL_.encoded_host_and_port());
  std::shared_ptr<asio::ssl::context> tls;
  std::string serverName;
  if (l4Protocol_ == L4Protocol::TLS) {
    logger.Info().Msgf("L4 client dialing %s %s with TLS", network.c_str(), host.c_str());
    // The name checked is the target's unless the configuration names one.
    crypto::TLSConfig config = *tlsConfig_;
    if (config.ServerName.empty()) config.ServerName = host;
    serverName = config.ServerName;
    auto made = crypto::NewClientContext(config);
    if (!made) co_return base::Wrapf(made.error(), "dial error: %w");
    tls = *made;
  } else {
    logger.Info().Msgf("L4 client dialing %s %s", network.c_str(), host.c_str());
  }
  auto sock = co_await dialContext(ctx, "tcp", address, nullptr);
  if (!sock) co_return base::Wrapf(sock.error(), "dial error: %w");
  if (!tls) co_return NewTCPConn(std::move(*sock));
  auto conn = NewTLSConn(std::move(*sock), tls, false, serverName);
  base::OnDoneGuard cancel(ctx, [ex = conn->Executor(), weak = std::weak_ptr<L4Conn>(conn)] {
    asio::post(ex, [weak] {
      if (auto c = weak.lock()) c->Abort();
    });
  });
  conn->SetDeadline(L4Conn::Clock::now() + kHandshakeLimit);
  if (auto err = co_await conn->Handshake()) co_return base::Wrapf(err, "dial error: %w");
  co_return conn;
}

asio::awaitable<base::Result<std::shared_ptr<L4Conn>>> JobClient::l4DialQUIC(base::ContextPtr ctx) {
  auto logger = Logger();
  auto ex = co_await asio::this_coro::executor;
  const bool quic2 = l4Protocol_ == L4Protocol::QUIC2;
  std::string network = withVersion(std::string(L4Info(l4Protocol_).network), IPVersion);
  std::string host(targetURL_.host_address());
  // The second engine: its layer-4 identifier on the settings HTTP/3 uses
  // too (MTU, the record's tracer, qlog at trace level).
  quic::Config config = quic::EngineConfig(quic::Engine::First);
  if (quic2) {
    config = quic2Init();
    config.ALPN = {std::string(quic::kSecondEngineALPN)};
  }
  if (!tlsConfig_) {
    co_return base::NewError(quic2 ? "quic2 client error: no tls config" : "quic client error: no tls config");
  }
  config.TLS = *tlsConfig_;
  ChooseQUICCongestion(config, Congestion);
  if (!quic2 && config.TLS.MinVersion == 0) config.TLS.MinVersion = crypto::VersionTLS13;
  // The handshake ends at the job's time limit when that comes first.
  if (Timeout > base::Duration::zero()) {
    config.HandshakeTimeout =
        std::min(config.HandshakeTimeout, std::chrono::duration_cast<std::chrono::milliseconds>(Timeout));
  }
  std::string serverName = config.TLS.ServerName.empty() ? host : config.TLS.ServerName;

  auto ip = co_await resolveTarget(ctx, host, IPVersion);
  if (!ip) {
    if (quic2) {
      co_return base::Errorf("error %s resolving '%s' (%s)", ip.error().Message().c_str(), host.c_str(),
                             network.c_str());
    }
    co_return base::Wrapf(ip.error(), "quic dial error: %w");
  }
  asio::ip::address remoteIP = ip->Is4() ? asio::ip::address(asio::ip::address_v4(ip->As4()))
                                         : asio::ip::address(asio::ip::address_v6(ip->bytes));
  asio::ip::udp::endpoint remote(remoteIP, targetURL_.port_number());

  // One socket per job, made by the first dial and closed with the job.
  if (!quicEndpoint_) {
    asio::ip::udp::endpoint local(remoteIP.is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                   : asio::ip::address(asio::ip::address_v6::any()),
                                  0);
    // The first engine leaves from -a's address (the second, as HTTP/3,
    // from any).
    if (!quic2 && localAddr_ && localAddr_->Is4() == remoteIP.is_v4()) {
      local.address(localAddr_->Is4() ? asio::ip::address(asio::ip::address_v4(localAddr_->As4()))
                                      : asio::ip::address(asio::ip::address_v6(localAddr_->bytes)));
    }
    auto ep = quic::Endpoint::Client(ex, local, config);
    if (!ep) {
      if (quic2) co_return base::Errorf("error for local port: %s", ep.error().Message().c_str());
      co_return base::Wrapf(ep.error(), "L4 client quic listen error: %w");
    }
    quicEndpoint_ = *ep;
    closer_ = [ep = quicEndpoint_] {
      ep->Close();
      return base::Error();
    };
  }

  if (!quic2) logger.Info().Msgf("L4 QUIC client dialing %s %s", network.c_str(), host.c_str());
  // The end of the job's context ends a handshake under way: the job's
  // socket, which closes with the job anyway, closes now.
  base::OnDoneGuard cancelDial(ctx, [ex, weak = std::weak_ptr<quic::Endpoint>(quicEndpoint_)] {
    asio::post(ex, [weak] {
      if (auto ep = weak.lock()) ep->Close();
    });
  });
  auto conn = co_await quicEndpoint_->Dial(remote, serverName);
  // Cut by the job's end or time limit: that is the cause, not the socket
  // it closed.
  if (!conn && ctx->IsDone()) conn = base::Result<std::shared_ptr<quic::Connection>>(ctx->Err());
  if (!conn) {
    co_return quic2 ? base::Wrapf(conn.error(), "error quic dialing (%w)")
                    : base::Wrapf(conn.error(), "quic dial error: %w");
  }
  if (!quic2) logger.Info().Msgf("L4 QUIC client connected to %s %s", network.c_str(), host.c_str());
  auto stream = co_await (*conn)->OpenStream();
  if (!stream) {
    co_return quic2 ? base::Wrapf(stream.error(), "error quic dialing (%w)")
                    : base::Wrapf(stream.error(), "quic new stream error: %w");
  }
  if (quic2) co_return std::shared_ptr<L4Conn>(std::make_shared<quic2StreamAsConn>(std::move(*stream)));
  co_return std::shared_ptr<L4Conn>(std::make_shared<quicStreamAsConn>(std::move(*stream)));
}

asio::awaitable<RunResult> JobClient::L4Run(base::ContextPtr ctx, Options opts) {
  auto logger = Logger();
  auto ex = co_await asio::this_coro::executor;
  std::string target(targetURL_.buffer());

  auto dialStart = base::Time::Now();
  // The connection is made under the job's context and its time limit: a
  // peer that never completes a handshake fails the job at -m.
  base::ContextPtr dialCtx = Timeout > base::Duration::zero() ? base::Context::WithTimeout(ctx, ex, Timeout) : ctx;
  auto dialed = co_await l4Dial(dialCtx);
  if (dialCtx != ctx) dialCtx->Cancel();
  if (!dialed) co_return RunResult{nullptr, dialed.error()};
  auto latency = base::Time::Now().Sub(dialStart);
  std::shared_ptr<L4Conn> conn = *dialed;

  // The connection is closed on every way out: gracefully at the end of
  // the exchange, at once otherwise (and when the run is cancelled).
  struct closer {
    std::shared_ptr<L4Conn> conn;
    bool closed = false;
    ~closer() {
      if (!closed) conn->Abort();
    }
  } close{conn};
  base::OnDoneGuard cancel(ctx, [ex, weak = std::weak_ptr<L4Conn>(conn)] {
    asio::post(ex, [weak] {
      if (auto c = weak.lock()) c->Abort();
    });
  });

  auto deadline = Timeout > base::Duration::zero()
                      ? L4Conn::Clock::now() + std::chrono::duration_cast<L4Conn::Clock::duration>(Timeout)
                      : L4Conn::Clock::time_point::max();
  if (auto err = conn->SetDeadline(deadline)) co_return RunResult{nullptr, base::Wrapf(err, "SetDeadline error: %w")};
  if (ContentSize == 0) co_return RunResult{nullptr, base::NewError("no content to send")};

  auto m = std::make_shared<metrics::Metric>(metrics::Identity{.ID = ID(),
                                                                .GroupID = GroupID(),
                                                                .Target = Target,
                                                                .Command = GoString(),
                                                                .Instance = Instance,
                                                                .Tick = opts.Tick,
                                                                .Listener = opts.Stream});
  m->SetLogger(logger);
  m->StartLoops(1);
  m->NextLoop();
  if (upload_) {
    m->PlanUpload(ContentSize, kL4Step);
  } else {
    m->PlanDownload(ContentSize);
  }
  m->SetStepSizes(kL4Step, kL4Step);
  m->SetProtocol(std::string(L4Info(l4Protocol_).name), "", "");
  network::AddrPort remote = conn->RemoteAddr(), local = conn->LocalAddr();
  if (!remote.IsValid()) logger.Debug().Msgf("error parsing remote address: %s", remote.String().c_str());
  if (!local.IsValid()) logger.Debug().Msgf("error parsing remote address: %s", local.String().c_str());
  m->SetConnection(remote, latency);
  network::Route route;
  if (remote.IsValid()) {
    route = network::GetRouteFromAddrPort(remote.String());
  } else {
    route.Err = base::NewError("no remote address");
  }
  m->SetRoute(local, route);
  if (auto st = conn->ConnectionState()) m->SetTLSConnectionState(st->cipherSuite, st->version);
  // The samples, and the record at the end, take the transport's view.
  m->SetTransportProbe([weak = std::weak_ptr<L4Conn>(conn)]() -> std::optional<network::TransportStats> {
    if (auto c = weak.lock()) return c->TransportStats();
    return std::nullopt;
  });
  wm_ = m;

  L4Message request{std::string(kL4Cookie), ContentSize, Command == "POST" ? "PUT" : Command};
  if (auto err = co_await WriteL4Message(conn.get(), &request)) {
    m->SetError(err);
    co_return RunResult{nullptr, base::Wrapf(err, "write message failed: %w")};
  }
  if (!upload_ && Command != "GET") {
    m->SetError(base::NewError("no command"));
    co_return RunResult{m, m->Err()};
  }

  const char* name = upload_ ? "sending" : "receiving";
  m->InitNew();
  logger.Info().Msgf("L4 client %s %lld bytes remote %s", name, static_cast<long long>(ContentSize), target.c_str());
  auto ticker = m->StartTicker(ex);
  std::optional<pacing::Pacer> pacer;
  if (Schedule) pacer.emplace(ctx, *Schedule);
  StepHook step;
  if (logger.Enabled(base::log::Level::Trace)) {
    step = [&](int64_t n, const base::Error& err) {
      logger.Trace().Msgf("L4 client %s %lld bytes remote = %s (err=%s)", name, static_cast<long long>(n),
                          target.c_str(), std::string(EndCauseName(CauseOf(err))).c_str());
    };
  }

  base::Error end;
  if (upload_) {
    uint64_t mark = conn->SendMark();
    // The samples count what the peer acknowledged, as the total does.
    m->SetAckedWrite([conn, mark]() -> int64_t { return conn->AckedSince(mark).value_or(-1); });
    end = co_await SendPayload(*conn, *m, std::move(pacer), step);
    m->SetAckedWrite(nullptr);
    bool sentAll = end == base::ErrEOF;
    if (sentAll) {
      logger.Trace().Msgf("L4 client ReadN ending (err = %s)", end.Message().c_str());
      // Everything was handed out: the samples end here.
      if (ticker) ticker->Stop();
    }
    if (sentAll) end = co_await finishUpload(*conn);
    if (end && end != base::ErrEOF) {
      // Cut: what the peer acknowledged is what it got; all of it is a
      // complete upload whose peer merely left without a goodbye.
      KeepAcknowledged(*conn, mark, *m);
      auto acked = conn->AckedSince(mark);
      if (sentAll && acked && *acked >= ContentSize) end = base::ErrEOF;
    }
  } else {
    std::vector<char> buf(kL4Step);
    end = co_await ReceivePayload(*conn, *m, buf, buf.size(), std::move(pacer), true, step);
    int64_t got = m->Snapshot().TotalRead;
    if (got == 0 && !ctx->IsDone()) {
      // The server closed (or reset) the connection before it sent
      // anything: a failure, not a transfer it cut.
      if (auto cause = CauseOf(end); cause == EndCause::EndOfStream || cause == EndCause::PeerCut) {
        logger.Info().Err(end).Msg("L4 client: nothing received");
        end = ErrNothingReceived;
      }
    } else if (end == base::ErrEOF && got < ContentSize) {
      // The server closed before the size asked for: it cut the transfer
      // (its time limit).
      end = ErrServerEnded;
    }
  }
  // A cut transfer's clock runs to the cut, also over the seconds a peer
  // stalled; a complete upload's to the peer's word that all of it
  // arrived.
  auto endedAt = base::Time::Now();
  if (ticker) ticker->Stop();
  m->KeepTransport();
  // A complete download waits for the server's end too: a QUIC server
  // finishes its exchange once its last bytes are acknowledged, and a
  // connection closed under it would fail its record.
  if (!upload_ && end == base::ErrEOF) co_await awaitPeerEnd(*conn);

  // How the transfer ended: complete, cut (a time limit, the server's cut,
  // the run's end: a normal end), or failed. A download is answered by its
  // first byte, an upload by its start: one that was not answered within
  // the time limit failed.
  if (ctx->IsDone() && end != base::ErrEOF) end = ctx->Err();
  auto counted = m->Snapshot();
  int64_t total = upload_ ? counted.TotalWrite : counted.TotalRead;
  auto ending = Classify(end, {.answered = upload_ || total > 0, .limit = Timeout});
  if (ending.outcome == metrics::Outcome::Failed && ending.err == end && end != ErrNothingReceived) {
    ending.err = base::Wrapf(end, "conn io error: %w %s", std::string(EndCauseName(CauseOf(end))).c_str());
  }
  logger.Debug().AnErr("error", end).Msgf("L4 client transfer %s (%s)",
                                          std::string(metrics::OutcomeName(ending.outcome)).c_str(),
                                          std::string(EndCauseName(CauseOf(end))).c_str());
  // A complete download's clock stops at its last byte.
  bool lastByte = !upload_ && ending.outcome == metrics::Outcome::Complete;
  m->Finish(ending, lastByte ? std::nullopt : std::optional(endedAt));
  m->SetValid(ending.outcome != metrics::Outcome::Failed && total > 0);
  base::Error err = ending.outcome == metrics::Outcome::Failed ? ending.err : base::Error();
  if (upload_) {
    logger.Info().Msgf("L4 client sent %lld bytes to %s", static_cast<long long>(total), target.c_str());
  } else {
    logger.Info().Msgf("L4 client got %lld bytes from %s", static_cast<long long>(total), target.c_str());
  }
  if (err) logger.Info().Err(err).Msg("L4 client error");
  m->SetCommand(PrintString(false, false));
  close.closed = true;
  if (upload_ && ending.outcome != metrics::Outcome::Complete) {
    // What a cut upload still held in its buffers must not reach the link
    // after the cut, where the next transfer would meet it (and TLS's
    // closing alert would wait behind it): the connection is reset.
    conn->Reset();
  } else {
    co_await conn->Close();
  }
  co_return RunResult{m, err};
}

}  // namespace tarvik
