/*
 * Runs the HTTP speed-test server as a job in two stages. Init turns the host parameters into a
 * listen address, TLS state and the request handler; Run opens the sockets, serves until the run's
 * context ends and then drains. Both stages share addr_, tls_, tlsConfig_, handler_ and wm_, so
 * Init has to succeed before Run, which dereferences handler_ without a test. Plain HTTP and HTTPS
 * go through listen, while HTTP/3 goes through listenHTTP3, which pairs a UDP socket with a TCP
 * one. Hosts that add routes do so through Mux between the two stages.
 */
#include "tarvik/speedtest/http_server.h"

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
#include "http/server/http3_server.h"
#include "http/server/server.h"
#include "quic/engines.h"
#include "tarvik/api/api.h"
#include "tarvik/cli/logging.h"
#include "tarvik/jobs/congestion.h"
#include "tarvik/speedtest/handler.h"


namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

namespace tarvik {

JobHTTPServer::JobHTTPServer(HostParameters params, JobList* list) : ServerJob(std::move(params), list) {}

// Defaulted here and not in the header, because destroying the unique_ptr to APIHost needs the
// complete type, which the header only declares.
JobHTTPServer::~JobHTTPServer() = default;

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
  // The cancel function is passed on to the handler, which gives it a way to end the job that owns
  // it.
  SpeedTest(const HostParameters& p, base::log::Logger log, std::function<void()> cancel)
      : handler(p, std::move(log), std::move(cancel)) {}
  SpeedTestHandler handler;
};

base::Error JobHTTPServer::Init(const Options& opts) {
  auto log = Logger();
  // No URL is known until a socket is bound; listen and listenHTTP3 set it from the bound address.
  setURL(std::nullopt);
  wm_ = std::make_shared<metrics::Metric>(metrics::Identity{.ID = ID(), .GroupID = GroupID(), .Target = GetTarget()});
  wm_->SetLogger(log);

  // The job's own IP version wins and 0 means unset: with 0 here and 6 in the options the
  // addresses are filtered for 6.
  int version = params_.IPVersion != 0 ? params_.IPVersion : opts.IPVersion;
  log.Debug().Msgf("host parameter is:'%s'", params_.Host.c_str());
  std::string host = params_.Host;
  // An empty host skips the lookup and stays empty, which makes addr_ ":port", the form for all
  // addresses.
  if (!host.empty()) {
    auto addrs = network::ResolveInterfaceHostAddress(host);
    if (!addrs) return addrs.error();
    auto kept = network::FilterAddresses(*addrs, network::IPVersion{version});
    if (kept.empty()) {
      log.Debug().Msgf("ResolveInterfaceHostAddress/FilterAddresses : %zu/%zu,%d", addrs->size(),
                       kept.size(), version);
      return base::NewError("no valid candidate address found");
    }
    // Only the first address that passes the filter is used, so a name with several addresses is
    // served on one of them.
    host = kept.front().String();
  }
  std::string port = std::to_string(params_.Port);
  addr_ = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;

  // There are three outcomes: an error ends Init, an empty value means clear text, and a filled
  // one is the TLS setup.
  auto config = params_.MakeTLSConfig();
  if (!config) {
    log.Error().Err(config.error()).Msg("MakeTLSConfig error");
    return base::Wrapf(config.error(), "MakeTLSConfig error: %w");
  }
  // Both are cleared first, so that a clear-text setup leaves tls_ null; listen and Run take that
  // as the sign to serve without TLS.
  tls_.reset();
  tlsConfig_.reset();
  if (*config) {
    // The copy for QUIC is taken before NextProtos is set on the next line, so the protocol list
    // made for the TCP side doesn't get into it.
    tlsConfig_ = **config;
    (*config)->NextProtos = http::ServerALPN(params_.HTTP11, params_.HTTP2);
    if (params_.HTTP2) log.Debug().Msg("removing http/1.1 from server.TLSConfig");
    auto ctx = crypto::NewServerContext(**config);
    if (!ctx) {
      log.Error().Err(ctx.error()).Msg("MakeTLSConfig error");
      return base::Wrapf(ctx.error(), "MakeTLSConfig error: %w");
    }
    tls_ = *ctx;
  }
  // The lambda holds a plain pointer to the job, so the handler must not call it after the job is
  // gone.
  handler_ = std::make_shared<SpeedTest>(params_, log, [this] { Cancel(); });
  // The API host comes after handler_, because Mux returns null until the handler exists. Its Init
  // result becomes the result of this Init.
  if (params_.API) {
    api_ = std::make_unique<APIHost>(params_, this);
    api_->SetID(ID());
    api_->SetLogger(log);
    return api_->Init(opts);
  }
  return base::Error();
}

http::Mux* JobHTTPServer::Mux() { return handler_ ? &handler_->handler.Router() : nullptr; }

base::Result<std::unique_ptr<http::Listener>> JobHTTPServer::listen(asio::any_io_executor ex) {
  auto address = ParseListenAddress("tcp", addr_, params_.IPVersion);
  if (!address) return address.error();
  auto listener = http::ListenTCP(ex, tcp::endpoint(address->ip, address->port), params_.IPVersion != 6, addr_,
                                  params_.Congestion);
  if (!listener) return listener.error();
  std::string scheme = tls_ ? "https" : "http";
  std::string label = params_.HTTP11 ? "HTTP/1.1" : "HTTP/2";
  // With TLS the label keeps the version picked above and gains a suffix; in clear text H2C alone
  // decides it.
  if (tls_) label += " TLS";
  else label = params_.H2C ? "HTTP/2" : "HTTP/1.1";
  // The listener's own address is used, not addr_, so with port 0 the URL shows the port the
  // system chose.
  setURL(scheme + "://" + (*listener)->Address());
  Logger().Warn().Msgf("server %s listening on %s (%s)", ID().c_str(), GetURL()->c_str(), label.c_str());
  return listener;
}

namespace {

// Tells the clients of the TCP side that HTTP/3 answers on the same port.
http::Handler withAltSvc(http::Handler next, uint16_t port) {
  // The text is built once per server and captured, not formatted for each request. The ma value
  // is a lifetime in seconds: 2592000 / 86400 is 30 days.
  std::string value = base::Sprintf("h3=\":%u\"; ma=2592000", port);
  return [next = std::move(next), value](http::ServerRequest& r, http::ResponseWriter& w) -> asio::awaitable<void> {
    // The header is set before the wrapped handler runs, since that handler produces the response.
    // Requests already on HTTP/3 don't need the hint.
    if (r.Proto != "HTTP/3.0") w.SetHeader("Alt-Svc", value);
    co_await next(r, w);
  };
}

}  // namespace

// The UDP socket comes first: with port 0 the system's choice for it is
// then taken on TCP too, which may be in use there; a few other choices are
// tried before giving up.
base::Result<std::vector<std::unique_ptr<http::Listener>>> JobHTTPServer::listenHTTP3(asio::any_io_executor ex) {
  auto log = Logger();
  auto endpoint = ParseListenAddress("udp", addr_, params_.IPVersion);
  if (!endpoint) return endpoint.error();
  quic::Config qc = quic::EngineConfig(quic::Engine::Second);
  qc.TLS = *tlsConfig_;
  if (params_.MTU != 0) qc.MaxUDPPayloadSize = params_.MTU;
  ChooseQUICCongestion(qc, params_.QUICCongestion);
  qc.QlogDir = QlogDir();
  base::Error lastErr;
  // A fixed port gets one try, since another would ask for the same port again; port 0 gets up to
  // eight, each with a new choice by the system.
  for (int attempt = 0; attempt < (endpoint->port == 0 ? 8 : 1); attempt++) {
    asio::ip::udp::endpoint uep(endpoint->ip, endpoint->port);
    auto udp = http::ListenHTTP3(base::Loops().All(), uep, qc, addr_);
    if (!udp) {
      lastErr = base::Wrapf(udp.error(), "couldn't udp listen %s (error=%w)", addr_.c_str());
      // A UDP failure ends the loop at once; only a TCP failure leads to another try.
      break;
    }
    auto hostPort = network::SplitHostPort((*udp)->Address());
    uint16_t port = hostPort ? static_cast<uint16_t>(std::stoi(hostPort->second)) : 0;
    // TCP is bound to the port the UDP socket really got, which is what lets one port number serve
    // both.
    tcp::endpoint tep(endpoint->ip, port);
    auto tcpl = http::ListenTCP(ex, tep, params_.IPVersion != 6, (*udp)->Address(), params_.Congestion);
    if (!tcpl) {
      // The UDP socket is closed before the next try, and the error is kept for the case that no
      // try succeeds.
      lastErr = tcpl.error();
      (*udp)->Close();
      continue;
    }
    setURL("https://" + (*udp)->Address());
    log.Warn().Msgf("server %s listening on %s (HTTP/3 on UDP)", ID().c_str(), GetURL()->c_str());
    log.Info().Msgf("tarvik serving https://%s (http3 on udp)", (*udp)->Address().c_str());
    log.Info().Msgf("server %s also serves HTTPS (HTTP/2, HTTP/1.1) on tcp %s", ID().c_str(),
                    (*tcpl)->Address().c_str());
    std::vector<std::unique_ptr<http::Listener>> out;
    // The UDP listener must stay first: Run reads the port for Alt-Svc from the front element.
    out.push_back(std::move(*udp));
    out.push_back(std::move(*tcpl));
    return out;
  }
  return lastErr;
}

boost::asio::awaitable<RunResult> JobHTTPServer::Run(base::ContextPtr parent, base::WaitGroup& ready,
                                                     Options) {
  auto log = Logger();
  auto ex = co_await asio::this_coro::executor;
  Readiness readiness{ready};

  // From here on each return has to go through endRun first, as the two failure paths and the
  // normal end do.
  auto ctx = beginRun(parent, ex);
  std::vector<std::unique_ptr<http::Listener>> listeners;
  base::Error listenErr;
  if (params_.HTTP3) {
    auto l = listenHTTP3(ex);
    if (l) listeners = std::move(*l);
    else listenErr = l.error();
  } else {
    auto l = listen(ex);
    if (l) listeners.push_back(std::move(*l));
    else listenErr = l.error();
  }
  if (listenErr) {
    log.Error().Msgf("failed to listen: %s", listenErr.Message().c_str());
    endRun();
    co_return RunResult{nullptr, base::Wrapf(listenErr, "Listen failed: %w")};
  }
  // Signalled once the sockets are open and before the hook runs, so those waiting on ready can
  // already connect.
  readiness.Signal();
  if (RunHook) {
    if (base::Error e = RunHook(ctx)) {
      log.Error().Msgf("RunHook failed: %s", e.Message().c_str());
      endRun();
      co_return RunResult{nullptr, base::Wrapf(e, "RunHook failed: %w")};
    }
  }

  auto config = std::make_shared<http::SessionConfig>();
  config->handler = handler_->handler.Chain();
  if (params_.HTTP3) {
    // The port has to be read here, because the loop below moves the listeners out and leaves null
    // pointers behind.
    auto hostPort = network::SplitHostPort(listeners.front()->Address());
    config->handler = withAltSvc(std::move(config->handler), hostPort ? std::stoi(hostPort->second) : 0);
  }
  config->idleTimeout = params_.IdleTimeout;
  config->maxDuration = params_.MaxDuration;
  config->tls = tls_;
  // Clear-text HTTP/2 applies only without TLS; with TLS the protocol is agreed through ALPN.
  config->h2c = params_.H2C && !tls_;
  config->requireH2 = params_.HTTP2;
  config->log = log;
  http::Server server(config);
  for (auto& l : listeners) server.Add(std::move(l));
  co_await server.Serve(ctx);

  log.Debug().Msgf("shutdown started by context : %s", ctx->Err().Message().c_str());
  if (params_.HTTP3) log.Debug().Msg("");
  // The limit is one second above the longest transfer, so with a maximum of 10 s the shutdown
  // waits at most 11 s and a transfer that has just begun can still finish.
  co_await server.Shutdown(params_.MaxDuration + std::chrono::seconds(1));
  log.Info().Msg("shutdown finished");
  endRun();
  co_return RunResult{wm_, base::Error()};
}

}  // namespace tarvik
