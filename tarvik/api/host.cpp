/*
 * Holds what hosts of an HTTP service have in common: finding or creating the server job,
 * describing it, and running it with a hook. initServer must succeed before runServer or
 * warnBeyondLoopback, which use server_ unchecked. Once a server is there, its parameters replace
 * the host's own.
 */
#include "tarvik/api/host.h"

#include "base/text.h"
#include "network/network.h"
#include "tarvik/speedtest/http_server.h"

namespace tarvik {

bool ListensBeyondLoopback(const std::string& listenAddr) {
  auto hostPort = network::SplitHostPort(listenAddr);
  // An address without a host part, such as ":8080", means all interfaces. One that cannot be
  // split counts as exposed too.
  if (!hostPort || hostPort->first.empty()) return true;
  auto ip = network::ParseAddr(hostPort->first);
  // A host that ParseAddr cannot read also counts as exposed, so doubt leads to a warning.
  return !ip || !ip->IsLoopback();
}

Host::Host(std::string kind, HostParameters params, JobHTTPServer* server)
    : server_(server), kind_(std::move(kind)), params_(std::move(params)) {}
Host::~Host() = default;

HostParameters& Host::Parameters() { return server_ ? server_->Parameters() : params_; }
const HostParameters& Host::Parameters() const { return server_ ? server_->Parameters() : params_; }

std::string Host::GetTarget() const {
  const auto& p = Parameters();
  return base::Sprintf("server %s:%d (IP version: %d)", p.Host.c_str(), p.Port, p.IPVersion);
}

std::string Host::GoString() const {
  const auto& p = Parameters();
  if (base::log::GlobalLevel() > base::log::Level::Info) {
    return base::Sprintf("%s server port: %d", kind_.c_str(), p.Port);
  }
  return base::Sprintf("%s {Address: %s, port: %d, IPversion: %d, UseTLS: %s}", kind_.c_str(),
                       base::Quote(p.Host).c_str(), p.Port, p.IPVersion, p.ServeTLS ? "true" : "false");
}

std::string Host::PrintString(bool, bool) const {
  const auto& p = Parameters();
  // A colon marks an IPv6 address, bracketed to keep the port apart: "::1" and 8080 give
  // "[::1]:8080".
  std::string host = p.Host.find(':') != std::string::npos ? "[" + p.Host + "]" : p.Host;
  return kind_ + " " + host + ":" + std::to_string(p.Port);
}

base::Error Host::initServer(const Options& opts) {
  opts_ = opts;
  if (!server_) {
    // The command's own IP version wins; 0 means unset and takes the global option.
    if (params_.IPVersion == 0) params_.IPVersion = opts.IPVersion;
    params_.APIOnly = true;
    auto server = std::make_shared<JobHTTPServer>(params_, jobList());
    server->SetID(ID());
    server->SetGroupID(GroupID());
    server->SetBatch(Batch());
    server->SetLogger(Logger());
    if (base::Error e = server->Init(opts)) return e;
    // Stored only after Init succeeded, so a failure leaves server_ null.
    ownServer_ = std::move(server);
    server_ = ownServer_.get();
  }
  if (!server_->Mux()) return base::Errorf("%s: no Mux in server", kind_.c_str());
  // Built last, when Parameters() already gives the server's values.
  guard_ = http::SiteGuard(Parameters().Host, Parameters().AllowedHosts);
  return base::Error();
}

boost::asio::awaitable<RunResult> Host::runServer(base::ContextPtr ctx, base::WaitGroup& ready, Options opts) {
  // Must be set before Run, which calls it. It captures this, so the host has to outlive the run.
  server_->RunHook = [this](base::ContextPtr c) { return PostRun(std::move(c)); };
  auto result = co_await server_->Run(std::move(ctx), ready, std::move(opts));
  co_return result;
}

void Host::warnBeyondLoopback(const char* what) const {
  std::string listenAddr = server_->ListenAddr();
  if (!ListensBeyondLoopback(listenAddr)) return;
  Logger().Warn().Msgf(
      "the %s listens on %s, which is not a loopback address: anyone who can reach it can run transfers and "
      "servers on this machine through %s",
      kind_.c_str(), listenAddr.c_str(), what);
}

}  // namespace tarvik
