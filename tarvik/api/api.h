// The remote API: the `api` command and its job (APIHost, a Host), which answers a
// small HTTP API under /api/v1/ (version, time, client address and headers,
// host and memory statistics) and runs commands of the program on request
// (`run`), replying with their records as JSON.
//
// The API host owns no listener: it creates an HTTP server job in API-only
// mode (the `api` command), or it is attached to the router of a `server`
// job started with -api.
//
// APIRun is the command runner, shared with the web user interface:
//   APIRun(ctx, opts, cmd, args, out, clientAddr, indent)
// runs the API command cmd ("version", "time", "stats", "run"...) with the
// arguments args (the path segments after the command, then the fields of
// the "args" query values) and gives the reply bytes of the command (JSON,
// compact, or indented with one tab when indent is true), or its error.
// `run` parses args as a command line of the program (only the commands
// allowed from the API; usage texts of the parsers go to out, which may be
// null for standard error), runs them in a fresh job list whose batch is
// named "from " + clientAddr, and waits for all of them: ending ctx (the
// client has gone) cancels them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/waitgroup.h"
#include "base/writer.h"
#include "http/common/types.h"
#include "tarvik/api/host.h"
#include "tarvik/cli/commands.h"
#include "tarvik/jobs/host_parameters.h"
#include "tarvik/jobs/job.h"
#include "tarvik/jobs/options.h"

namespace http {
class Mux;
}
namespace webview {
class ViewManager;
}

namespace tarvik {

class JobHTTPServer;

// The error of an unknown command: "unknown API command" (wrapped as
// "%w: %s" with the command).
extern const base::Error ErrUnknownAPICommand;

boost::asio::awaitable<base::Result<std::string>> APIRun(base::ContextPtr ctx, const Options& opts,
                                                         const std::string& cmd, const Args& args,
                                                         base::Writer* out, const std::string& clientAddr,
                                                         bool indent);

class APIHost : public Host {
 public:
  // Attached to server (which owns the host), or alone when server is null:
  // Init then creates an API-only server job on params.
  APIHost(HostParameters params, JobHTTPServer* server);
  ~APIHost() override;

  bool WebStats = false;       // serve the live statistics under /rt
  bool WebStatsOnly = false;   // and not the API routes
  bool WebStatsDebug = false;  // also the runtime statistics pages
  bool OpenBrowser = false;    // open a browser on the statistics once listening
  std::vector<std::string> WebStatsInterface;  // interfaces shown; empty: all

  // Creates the server job when there is none, and mounts the routes on its
  // router.
  base::Error Init(const Options& opts) override;
  // Runs the server job with PostRun as its run hook.
  boost::asio::awaitable<RunResult> Run(base::ContextPtr ctx, base::WaitGroup& ready, Options opts) override;
  // Called by the server job once it listens: tells the statistics
  // addresses and starts opening the browser (-browse) without waiting for
  // it (a failure is logged).
  base::Error PostRun(base::ContextPtr ctx) override;

  // The API's request handler (mounted under /api/v1/).
  boost::asio::awaitable<void> Handle(http::ServerRequest& req, http::ResponseWriter& w);

 private:
  void mount(http::Mux& mux);

  std::shared_ptr<webview::ViewManager> views_;  // -stats
};

// The `api` command: its options, one APIHost added to list, and the
// arguments after the options.
base::Result<Args> CmdAPIParse(const std::string& name, const Args& args, JobList& list, base::Writer* w);

}  // namespace tarvik
