// What the `api` and `ui` jobs share: the HTTP server job they answer on
// (one of their own in API-only mode, or for the API a `server -api`
// job's), the guard of who they answer, and their descriptions. Each job
// brings its routes and what it does once the server listens (PostRun).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/waitgroup.h"
#include "http/server/site_guard.h"
#include "tarvik/jobs/host_parameters.h"
#include "tarvik/jobs/job.h"
#include "tarvik/jobs/options.h"

namespace tarvik {

class JobHTTPServer;

// Is the listening address "host:port" of a server job reachable from
// elsewhere than this machine (an empty host, or not a loopback address)?
bool ListensBeyondLoopback(const std::string& listenAddr);

class Host : public JobData {
 public:
  ~Host() override;

  HostParameters& Parameters();
  const HostParameters& Parameters() const;
  JobHTTPServer* Server() const { return server_; }

  // "server <host>:<port> (IP version: <n>)".
  std::string GetTarget() const override;
  // "<kind> {Address: ..., port: ..., IPversion: ..., UseTLS: ...}", or
  // only the port below the info level.
  std::string GoString() const override;
  // "<kind> <host>:<port>" (an IPv6 host in brackets).
  std::string PrintString(bool a, bool b) const override;
  bool IsInfinite() const override { return true; }

  // Called by the server job once it listens.
  virtual base::Error PostRun(base::ContextPtr ctx) = 0;

 protected:
  // kind names the host in its texts ("API", "UI"); server is the job it
  // answers on, or null for one of its own (made by initServer on params).
  Host(std::string kind, HostParameters params, JobHTTPServer* server);

  // Keeps opts, creates the server job when there is none (in API-only
  // mode, the global IP version when params have none) and sets the guard;
  // a server without a router is an error.
  base::Error initServer(const Options& opts);
  // Runs the server job with PostRun as its run hook.
  boost::asio::awaitable<RunResult> runServer(base::ContextPtr ctx, base::WaitGroup& ready, Options opts);
  // Logs at warning level, when the server listens beyond loopback, that
  // anyone who reaches it can run transfers and servers on this machine
  // through what ("/api/v1/run", "its web page").
  void warnBeyondLoopback(const char* what) const;

  Options opts_;
  http::SiteGuard guard_;             // who the host answers
  JobHTTPServer* server_ = nullptr;  // set by initServer when the host brings its own

 private:
  std::string kind_;
  HostParameters params_;  // used when alone
  std::shared_ptr<JobHTTPServer> ownServer_;
};

}  // namespace tarvik
