// The web user interface: the `ui` command and its job (UIHost, a Host), which
// serves a browser front end on an HTTP server job of its own. Each page
// talks to the job over a WebSocket ("/ws"): every text it sends runs as an
// API command line (APIRun, client address "ui") and the reply goes to
// every page, with the job's log records. The viewer mode serves a page
// that opens JSON result files instead.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/writer.h"
#include "tarvik/api/host.h"
#include "tarvik/cli/commands.h"
#include "tarvik/jobs/host_parameters.h"
#include "tarvik/jobs/job.h"
#include "tarvik/jobs/options.h"

namespace ui {
class Hub;
}

namespace tarvik {

class JobHTTPServer;

class UIHost : public Host, public base::Writer {
 public:
  UIHost(HostParameters params, JobList* list);
  ~UIHost() override;

  bool OpenBrowser = true;  // open a browser on the server's URL once it listens
  bool Viewer = false;      // serve the result-file viewer instead of the interactive page
  bool WebApp = true;       // the single-page app rather than the plain page

  // Creates the API-only server job and mounts the routes of the mode.
  base::Error Init(const Options& opts) override;
  // Starts the hub (interactive mode) and runs the server job until ctx
  // ends or the last page leaves.
  boost::asio::awaitable<RunResult> Run(base::ContextPtr ctx, base::WaitGroup& ready, Options opts) override;
  // Once the server listens: opens the browser on its URL.
  base::Error PostRun(base::ContextPtr ctx) override;

  // The job as an output writer: the bytes go to every page as
  // {"message": text}; the whole length counts as written.
  base::Result<std::size_t> Write(std::string_view data) override;
  // Runs one page's command line: fields[0] is the API command, the rest
  // its arguments; the reply goes to every page.
  boost::asio::awaitable<base::Error> RunCmd(base::ContextPtr ctx, std::vector<std::string> fields);

 private:
  // The hub's Execute: RunCmd on the fields of a page's text, its failure
  // logged as "Execute".
  boost::asio::awaitable<void> execute(base::ContextPtr ctx, std::string text);
  void mountInteractive();
  void mountViewer();
  // Registers handler behind the guard.
  void handle(std::string pattern, http::Handler handler);

  std::shared_ptr<ui::Hub> hub_;
};

// The `ui` command: the listen options of `api`, -nobrowse, -viewer and
// -webapp; one UIHost added to list.
base::Result<Args> CmdUIParse(const std::string& name, const Args& args, JobList& list, base::Writer* w);

}  // namespace tarvik
