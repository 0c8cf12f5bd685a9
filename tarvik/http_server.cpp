#include "tarvik/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/loops.h"
#include "base/text.h"
#include "humanize/humanize.h"
#include "metrics/metric.h"
#include "network/network.h"
#include "http/http1_server.h"
#include "tarvik/speedtest_handler.h"

#include <net/if.h>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

namespace tarvik {

std::string JobHTTPServer::GetTarget() const {
  return base::Sprintf("server %s:%d (IP version: %d)", params_.Host.c_str(), params_.Port,
                       params_.IPVersion);
}

std::string JobHTTPServer::GoString() const {
  if (base::log::GlobalLevel() >= base::log::Level::Warn) {
    return base::Sprintf("HTTP server %s:%d", params_.Host.c_str(), params_.Port);
  }
  return base::Sprintf(
      "HTTP server {Address: %s, port: %d, IPversion: %d, max_size: %s, max_request, "
      "max duration: %s, UseTLS: %s, H2C: %s, maxruns: %d, max life: %s}",
      base::Quote(params_.Host).c_str(), params_.Port, params_.IPVersion,
      humanize::ByteCountDecimal(params_.MaxBodySize).c_str(), base::FormatDuration(params_.MaxDuration).c_str(),
      params_.ServeTLS ? "true" : "false", params_.H2C ? "true" : "false", params_.MaxRequests,
      base::FormatDuration(params_.RunDuration).c_str());
}

std::string JobHTTPServer::PrintString(bool, bool) const { return "HTTP SERVER " + ID(); }

// The request handler and the state the handlers share with the job.
class JobHTTPServer::SpeedTest {
 public:
  SpeedTest(const HostParameters& p, base::log::Logger log, std::function<void()> cancel)
      : handler(p, std::move(log), std::move(cancel)) {}
  SpeedTestHandler handler;
};

base::Error JobHTTPServer::Init(const Options& opts) {
  auto log = Logger();
  setURL(std::nullopt);
  wm_ = std::make_shared<metrics::Metric>();
  wm_->Target = GetTarget();
  wm_->ID = ID();
  wm_->GroupID = GroupID();
  wm_->SetLogger(log);

  if (params_.H2C || params_.HTTP2) return base::NewError("HTTP/2 serving is not part of this build yet");
  if (params_.HTTP3) return base::NewError("HTTP/3 serving is not part of this build yet");
  if (params_.API) return base::NewError("the API endpoint is not part of this build yet");

  int version = params_.IPVersion != 0 ? params_.IPVersion : opts.IPVersion;
  log.Debug().Msgf("host parameter is:'%s'", params_.Host.c_str());
  std::string host = params_.Host;
  if (!host.empty()) {
    auto addrs = network::ResolveInterfaceHostAddress(host);
    if (!addrs) return addrs.error();
    auto kept = network::FilterAddresses(*addrs, network::IPVersion{version});
    if (kept.empty()) {
      log.Debug().Msgf("ResolveInterfaceHostAddress/FilterAddresses : %zu/%zu,%d", addrs->size(),
                       kept.size(), version);
      return base::NewError("no valid candidate address found");
    }
    host = kept.front().String();
  }
  std::string port = std::to_string(params_.Port);
  addr_ = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;

  auto config = params_.MakeTLSConfig();
  if (!config) {
    log.Error().Err(config.error()).Msg("MakeTLSConfig error");
    return base::Wrapf(config.error(), "MakeTLSConfig error: %w");
  }
  tls_.reset();
  if (*config) {
    // Only HTTP/1.1 is served over TLS so far: it is all ALPN offers.
    (*config)->NextProtos = {"http/1.1"};
    auto ctx = crypto::NewServerContext(**config);
    if (!ctx) {
      log.Error().Err(ctx.error()).Msg("MakeTLSConfig error");
      return base::Wrapf(ctx.error(), "MakeTLSConfig error: %w");
    }
    tls_ = *ctx;
  }
  handler_ = std::make_shared<SpeedTest>(params_, log, [this] {
    std::lock_guard l(mu_);
    if (runCtx_) runCtx_->Cancel();
  });
  return base::Error();
}

namespace {

// "host:port" (brackets around IPv6) into an endpoint; an empty host is every address.
base::Result<tcp::endpoint> listenEndpoint(const std::string& addr, int version) {
  auto colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto port = static_cast<uint16_t>(std::stoi(addr.substr(colon + 1)));
  if (host.empty()) return tcp::endpoint(version == 4 ? tcp::v4() : tcp::v6(), port);
  std::string zone;
  if (auto pct = host.find('%'); pct != std::string::npos) {
    zone = host.substr(pct + 1);
    host.resize(pct);
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return base::Errorf("listen tcp %s: %s", addr.c_str(), ec.message().c_str());
  if (ip.is_v6() && !zone.empty()) {
    auto v6 = ip.to_v6();
    v6.scope_id(if_nametoindex(zone.c_str()));
    ip = v6;
  }
  return tcp::endpoint(ip, port);
}

}  // namespace

boost::asio::awaitable<RunResult> JobHTTPServer::Run(base::ContextPtr parent, base::WaitGroup& ready,
                                                     Options) {
  auto log = Logger();
  auto ex = co_await asio::this_coro::executor;
  struct Ready {
    base::WaitGroup& wg;
    bool done = false;
    void signal() {
      if (!done) wg.Done();
      done = true;
    }
    ~Ready() { signal(); }
  } readiness{ready};

  auto ctx = base::Context::WithCancel(parent);
  {
    std::lock_guard l(mu_);
    runCtx_ = ctx;
  }
  if (params_.RunDuration > base::Duration::zero()) {
    log.Debug().Msgf("server will shutdown in: %s", base::FormatDuration(params_.RunDuration).c_str());
    ctx = base::Context::WithTimeout(ctx, ex, params_.RunDuration);
  }

  // Listen.
  auto endpoint = listenEndpoint(addr_, params_.IPVersion);
  tcp::acceptor acceptor(ex);
  base::Error listenErr = endpoint.error();
  if (!listenErr) {
    boost::system::error_code ec;
    acceptor.open(endpoint->protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && endpoint->address().is_v6() && endpoint->address().is_unspecified() &&
        params_.IPVersion != 6) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) acceptor.bind(*endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) listenErr = base::Errorf("listen tcp %s: %s", addr_.c_str(), ec.message().c_str());
  }
  if (listenErr) {
    log.Error().Msgf("failed to listen: %s", listenErr.Message().c_str());
    co_return RunResult{nullptr, base::Wrapf(listenErr, "Listen failed: %w")};
  }
  auto local = acceptor.local_endpoint();
  std::string hostport = local.address().is_v6() ? "[" + local.address().to_string() + "]:" + std::to_string(local.port())
                                                 : local.address().to_string() + ":" + std::to_string(local.port());
  std::string scheme = tls_ ? "https" : "http";
  std::string label = params_.HTTP11 ? "HTTP/1.1" : "HTTP/2";
  if (tls_) label += " TLS";
  else label = params_.H2C ? "HTTP/2" : "HTTP/1.1";
  setURL(scheme + "://" + hostport);
  log.Warn().Msgf("server %s listening on %s (%s)", ID().c_str(), GetURL()->c_str(), label.c_str());
  readiness.signal();

  // Serve until the context ends, then stop gracefully.
  auto config = std::make_shared<http::SessionConfig>();
  config->handler = handler_->handler.Chain();
  config->idleTimeout = params_.IdleTimeout;
  config->maxDuration = params_.MaxDuration;
  config->tls = tls_;
  auto conns = std::make_shared<http::ConnectionSet>();
  auto serve = [&](tcp::socket socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto sockEx = socket.get_executor();
    asio::co_spawn(sockEx, http::ServeHTTP1(std::move(socket), config, conns), [log](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        log.Warn().Msgf("connection dropped: %s", x.what());
      } catch (...) {
        log.Warn().Msg("connection dropped");
      }
    });
  };
  boost::system::error_code nbErr;
  acceptor.non_blocking(true, nbErr);
  for (;;) {
    auto r = co_await (acceptor.async_accept(base::Loops().Next(), asio::as_tuple(asio::use_awaitable)) ||
                       ctx->Wait());
    if (r.index() == 1) break;
    auto [ec, socket] = std::move(std::get<0>(r));
    if (ec) {
      if (ctx->IsDone()) break;
      log.Debug().Msgf("accept error: %s", ec.message().c_str());
      // Out of descriptors or memory: the error repeats at once, so wait a
      // little instead of spinning.
      asio::steady_timer pause(ex, std::chrono::milliseconds(50));
      co_await (pause.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx->Wait());
      continue;
    }
    serve(std::move(socket));
    // The rest of a burst is taken at once: one accept per turn of a busy
    // loop would leave new clients waiting in the backlog for seconds.
    for (int i = 0; i < 256 && !nbErr; i++) {
      tcp::socket more(base::Loops().Next());
      boost::system::error_code aerr;
      acceptor.accept(more, aerr);
      if (aerr) break;
      serve(std::move(more));
    }
  }
  log.Debug().Msgf("shutdown started by context : %s", ctx->Err().Message().c_str());
  boost::system::error_code ignored;
  acceptor.close(ignored);
  conns->BeginShutdown();
  asio::steady_timer grace(ex, std::chrono::duration_cast<asio::steady_timer::duration>(
                                   params_.MaxDuration + std::chrono::seconds(1)));
  auto waited = co_await (conns->Wait() || grace.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (waited.index() == 1) {
    conns->CloseAll();
    co_await conns->Wait();
  }
  log.Info().Msg("shutdown finished");
  {
    std::lock_guard l(mu_);
    runCtx_.reset();
  }
  co_return RunResult{wm_, base::Error()};
}

}  // namespace tarvik
