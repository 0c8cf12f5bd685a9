/*
 * Runs an HTTP server as a job, in two steps that must come in order. Init turns the host
 * parameters into a listening address, an optional TLS context and the request handler; Run opens
 * the listener, signals readiness, serves until its context ends and then shuts the server down.
 * An empty tls_ means cleartext to both listen and Run. The metric record made in Init is what a
 * successful Run returns.
 */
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
#include "http/server.h"
#include "tarvik/speedtest_handler.h"


namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

namespace tarvik {

std::string JobHTTPServer::GetTarget() const {
  return base::Sprintf("server %s:%d (IP version: %d)", params_.Host.c_str(), params_.Port,
                       params_.IPVersion);
}

std::string JobHTTPServer::GoString() const {
  // Levels grow with severity, so this branch is taken at warning and above.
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
  // Clears the URL of an earlier run; listen sets it again once the listener exists.
  setURL(std::nullopt);
  wm_ = std::make_shared<metrics::Metric>();
  wm_->Target = GetTarget();
  wm_->ID = ID();
  wm_->GroupID = GroupID();
  wm_->SetLogger(log);

  // Unsupported modes are refused before any address or TLS work is done.
  if (params_.HTTP3) return base::NewError("HTTP/3 serving is not part of this build yet");
  if (params_.API) return base::NewError("the API endpoint is not part of this build yet");

  // The job's own IP version wins; 0 falls back to the global option.
  int version = params_.IPVersion != 0 ? params_.IPVersion : opts.IPVersion;
  log.Debug().Msgf("host parameter is:'%s'", params_.Host.c_str());
  std::string host = params_.Host;
  // An empty host skips resolution and stays empty, which stands for all addresses.
  if (!host.empty()) {
    auto addrs = network::ResolveInterfaceHostAddress(host);
    if (!addrs) return addrs.error();
    auto kept = network::FilterAddresses(*addrs, network::IPVersion{version});
    if (kept.empty()) {
      log.Debug().Msgf("ResolveInterfaceHostAddress/FilterAddresses : %zu/%zu,%d", addrs->size(),
                       kept.size(), version);
      return base::NewError("no valid candidate address found");
    }
    // Only the first address that passes the filter is used, even when the host resolves to
    // several.
    host = kept.front().String();
  }
  std::string port = std::to_string(params_.Port);
  // A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart from
  // the port's: "::1" with port 8080 gives "[::1]:8080". An empty host gives ":8080".
  addr_ = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;

  auto config = params_.MakeTLSConfig();
  // Two separate tests: a failed result is an error, while a successful result holding no
  // configuration means plain HTTP.
  if (!config) {
    log.Error().Err(config.error()).Msg("MakeTLSConfig error");
    return base::Wrapf(config.error(), "MakeTLSConfig error: %w");
  }
  // Dropped first, so that a repeated Init without TLS does not keep the previous context.
  tls_.reset();
  if (*config) {
    (*config)->NextProtos = http::ServerALPN(params_.HTTP11, params_.HTTP2);
    if (params_.HTTP2) log.Debug().Msg("removing http/1.1 from server.TLSConfig");
    // The context is built from the configuration, so NextProtos has to be filled in before this
    // call.
    auto ctx = crypto::NewServerContext(**config);
    if (!ctx) {
      log.Error().Err(ctx.error()).Msg("MakeTLSConfig error");
      return base::Wrapf(ctx.error(), "MakeTLSConfig error: %w");
    }
    tls_ = *ctx;
  }
  // The callback captures a bare this, so the job must outlive every use of the handler.
  handler_ = std::make_shared<SpeedTest>(params_, log, [this] { Cancel(); });
  return base::Error();
}

// Needs addr_ and tls_ from Init. A parse or bind failure returns before the URL is set, so GetURL
// stays empty in that case.
base::Result<std::unique_ptr<http::Listener>> JobHTTPServer::listen(asio::any_io_executor ex) {
  auto address = ParseListenAddress("tcp", addr_, params_.IPVersion);
  if (!address) return address.error();
  auto listener = http::ListenTCP(ex, tcp::endpoint(address->ip, address->port), params_.IPVersion != 6, addr_);
  if (!listener) return listener.error();
  std::string scheme = tls_ ? "https" : "http";
  std::string label = params_.HTTP11 ? "HTTP/1.1" : "HTTP/2";
  // Without TLS the label depends on H2C alone and replaces the one chosen above.
  if (tls_) label += " TLS";
  else label = params_.H2C ? "HTTP/2" : "HTTP/1.1";
  // Port 0 leaves the choice to the system, so the address is asked of the listener instead of
  // being taken from addr_.
  setURL(scheme + "://" + (*listener)->Address());
  Logger().Warn().Msgf("server %s listening on %s (%s)", ID().c_str(), GetURL()->c_str(), label.c_str());
  return listener;
}

boost::asio::awaitable<RunResult> JobHTTPServer::Run(base::ContextPtr parent, base::WaitGroup& ready,
                                                     Options) {
  auto log = Logger();
  auto ex = co_await asio::this_coro::executor;
  Readiness readiness{ready};

  auto ctx = beginRun(parent, ex);
  auto listener = listen(ex);
  if (!listener) {
    log.Error().Msgf("failed to listen: %s", listener.error().Message().c_str());
    // beginRun is matched by endRun on both ways out; a new early return needs it too.
    endRun();
    co_return RunResult{nullptr, base::Wrapf(listener.error(), "Listen failed: %w")};
  }
  // Signalled after listen has succeeded, so that whoever waits on ready finds the port open.
  readiness.Signal();

  auto config = std::make_shared<http::SessionConfig>();
  config->handler = handler_->handler.Chain();
  config->idleTimeout = params_.IdleTimeout;
  config->maxDuration = params_.MaxDuration;
  config->tls = tls_;
  // Cleartext HTTP/2 applies without TLS only; with a TLS context the H2C setting is ignored.
  config->h2c = params_.H2C && !tls_;
  config->requireH2 = params_.HTTP2;
  config->log = log;
  http::Server server(config);
  // The listener is moved into the server and must not be used here afterwards.
  server.Add(std::move(*listener));
  co_await server.Serve(ctx);

  log.Debug().Msgf("shutdown started by context : %s", ctx->Err().Message().c_str());
  // The grace period is one second longer than the longest response, so 10 s allows 11 s for
  // responses under way to finish.
  co_await server.Shutdown(params_.MaxDuration + std::chrono::seconds(1));
  log.Info().Msg("shutdown finished");
  endRun();
  co_return RunResult{wm_, base::Error()};
}

}  // namespace tarvik
