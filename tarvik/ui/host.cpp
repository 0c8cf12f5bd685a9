#include "tarvik/ui/host.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>

#include "base/flags.h"
#include "base/json.h"
#include "base/log.h"
#include "base/loops.h"
#include "base/spawn.h"
#include "base/text.h"
#include "http/server/router.h"
#include "str/str.h"
#include "tarvik/api/api.h"
#include "tarvik/cli/flag_groups.h"
#include "tarvik/speedtest/http_server.h"
#include "tarvik/jobs/joblist.h"
#include "web/ui/files.h"
#include "web/ui/hub.h"
#include "web/ui/ws.h"
#include "tarvik/host/version.h"
#include "web/browser.h"
#include "web/inline.h"
#include "web/view/report.h"
#include "web/view/statics.h"

namespace asio = boost::asio;

namespace tarvik {

namespace {

// Log records of the job, one JSON object each, to every page.
class HubWriter final : public base::log::LevelWriter {
 public:
  explicit HubWriter(std::shared_ptr<ui::Hub> hub) : hub_(std::move(hub)) {}
  base::Result<std::size_t> Write(std::string_view data) override {
    std::string_view record = data;
    while (!record.empty() && (record.back() == '\n' || record.back() == '\r')) record.remove_suffix(1);
    // A record made only of line ends is not broadcast; "abc\r\n" goes out as "abc".
    if (!record.empty()) hub_->Broadcast(std::string(record));
    // The trimmed line ends count as written too, so the caller never sees a short write.
    return data.size();
  }

 private:
  std::shared_ptr<ui::Hub> hub_;
};

// Body is taken by value so that it lives in the coroutine frame: the span given to Write must
// stay valid while the write is suspended.
asio::awaitable<void> sendPage(http::ResponseWriter& w, std::string_view type, std::string body) {
  w.SetHeader("Content-Type", type);
  w.SetHeader("Content-Length", std::to_string(body.size()));
  w.SetHeader("Cache-Control", "no-cache");
  co_await w.Write(std::span<const char>(body.data(), body.size()));
}

asio::awaitable<void> runHub(std::shared_ptr<ui::Hub> hub, base::ContextPtr ctx) {
  // Named apart from the co_await: GCC 12 destroys a temporary of a
  // co_await expression twice, and this one holds the run's context (which
  // was then released once too often, and freed while still in use).
  std::function<void()> cancel = [ctx] { ctx->Cancel(); };
  auto run = hub->Run(ctx, std::move(cancel));
  co_await std::move(run);
}

}  // namespace

UIHost::UIHost(HostParameters params, JobList* list) : Host("UI", std::move(params), nullptr) { setJobList(list); }
UIHost::~UIHost() = default;

base::Error UIHost::Init(const Options& opts) {
  // Comes before the mounts, which register their routes through server_.
  if (base::Error e = initServer(opts)) return e;
  warnBeyondLoopback("its web page");
  if (Viewer) {
    mountViewer();
    return base::Error();
  }
  mountInteractive();
  return base::Error();
}

// Every route of this host goes through here, so none is reached without the guard's check. The
// closure keeps a plain pointer to the host, which must outlive the serving of requests.
void UIHost::handle(std::string pattern, http::Handler handler) {
  // Pages may be opened from another site's link (a navigation); what
  // acts, the socket, checks more (ServeWS).
  server_->Mux()->Handle(std::move(pattern), [this, handler = std::move(handler)](
                                                 http::ServerRequest& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    if (base::Error e = guard_.Check(req, true)) {
      Logger().Warn().Err(e).Msg("ui: request refused");
      co_await http::HTTPErrorReply(w, "Forbidden: " + e.Message(), 403);
      co_return;
    }
    co_await handler(req, w);
  });
}

void UIHost::mountInteractive() {
  handle("/ws", [this](http::ServerRequest& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    // Read on each request, not captured at mount time, when Run has not yet created the hub.
    // Until it has, a page gets 503.
    auto hub = hub_;
    if (!hub) {
      co_await http::HTTPErrorReply(w, "Service Unavailable", 503);
      co_return;
    }
    co_await ui::ServeWS(std::move(hub), Version(), Logger(), guard_, req, w);
  });
  if (!WebApp) {
    handle("/", [files = webview::FileHandler(ui::Files(), "/")](http::ServerRequest& req,
                                                                      http::ResponseWriter& w) -> asio::awaitable<void> {
      // The root is served as the file index.html; other paths go to the file handler unchanged.
      if (req.Path == "/") req.Path = "/index.html";
      co_await files(req, w);
    });
    return;
  }
  handle("/web/", webview::FileHandler(ui::WebFiles(), "/web/"));
  handle("/", [](http::ServerRequest& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    if (req.Path == "/") {
      std::fputs("HELLO APP UI I'm the server\n", stdout);
      // Stdout is usually fully buffered when it is not a terminal, so without the flush the line
      // could appear much later.
      std::fflush(stdout);
    }
    // Outside the test for "/", so other paths that land on this route get the application page
    // too.
    co_await sendPage(w, "text/html; charset=utf-8", ui::AppPage("app", Version()));
  });
}

void UIHost::mountViewer() {
  if (WebApp) {
    handle("/web/", webview::FileHandler(ui::WebFiles(), "/web/"));
    handle("/", [](http::ServerRequest&, http::ResponseWriter& w) -> asio::awaitable<void> {
      std::fputs("serving app.js\n", stdout);
      std::fflush(stdout);
      co_await sendPage(w, "text/html; charset=utf-8", ui::AppPage("viewer", Version()));
    });
    return;
  }
  handle("/", [this](http::ServerRequest&, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto page = webview::ReportPage("");
    // Inlining runs only if the report page was built, so the single test below covers a failure
    // of either step.
    if (page) page = web::InlineFromString(*page, webview::Statics(), false);
    if (!page) {
      Logger().Error().Err(page.error()).Msg("viewer page");
      co_await http::HTTPErrorReply(w, "Internal Server Error", 500);
      co_return;
    }
    // With "inline" the browser shows the page instead of downloading it, and the name is what it
    // offers on saving.
    w.SetHeader("Content-Disposition", "inline; filename=\"viewer.html\"");
    co_await sendPage(w, "text/html; charset=utf-8", std::move(*page));
  });
}

asio::awaitable<RunResult> UIHost::Run(base::ContextPtr ctx, base::WaitGroup& ready, Options opts) {
  if (!server_) co_return RunResult{nullptr, base::NewError("ui: no server")};
  if (Viewer) {
    auto result = co_await runServer(ctx, ready, opts);
    co_return result;
  }
  if (hub_) co_return RunResult{nullptr, base::NewError("ui hub already exists")};
  auto ex = co_await asio::this_coro::executor;
  auto hub = std::make_shared<ui::Hub>(ex);
  auto runCtx = base::Context::WithCancel(ctx);
  hub->Execute = [this, runCtx](std::string text) { return execute(runCtx, std::move(text)); };
  // The job's records go to every page as well.
  auto log = Logger();
  std::vector<std::shared_ptr<base::log::LevelWriter>> sinks{std::make_shared<HubWriter>(hub)};
  if (auto previous = log.Sink()) sinks.push_back(previous);
  logger_ = log.Output(std::make_shared<base::log::MultiLevelWriter>(std::move(sinks)));
  hub_ = hub;
  auto hubTask = runHub(hub, runCtx);
  base::Spawn(ex, std::move(hubTask), Logger(), "ui hub");
  auto result = co_await runServer(runCtx, ready, opts);
  runCtx->Cancel();
  // The hub goes with the run, the pages' log writer with it: its clients
  // hold channels of the event loops, which must not be destroyed after
  // them (at exit, through the job's logger), and its command runner holds
  // the run's context.
  logger_ = log;
  hub->Execute = nullptr;
  hub_.reset();
  co_return result;
}

base::Error UIHost::PostRun(base::ContextPtr) {
  // Without a server, or if it has no URL to give, the address is an empty string.
  std::string url = server_ ? server_->GetURL().value_or("") : "";
  auto log = Logger();
  if (!OpenBrowser) {
    log.Warn().Msgf("web interface at %s", url.c_str());
    return base::Error();
  }
  log.Warn().Msgf("opening browser at %s", url.c_str());
  // The opener waits for its program: on the blocking pool, never on an
  // event loop. A machine without one keeps the interface, whose address
  // was just printed.
  asio::post(base::BlockingPool(), [url, log] {
    // The lambda holds copies of url and log because PostRun returns without waiting; a failed
    // opening is therefore only logged and does not change the result.
    if (base::Error e = web::OpenBrowser(url)) log.Error().Err(e).Msg("open browser failed");
  });
  return base::Error();
}

// Wraps plain text as a JSON object, so that "done" reaches the pages as {"message":"done"}.
// Before there is a hub the text is dropped, yet its full size is still reported.
base::Result<std::size_t> UIHost::Write(std::string_view data) {
  base::JSONWriter json;
  json.BeginObject().Key("message").String(data).EndObject();
  if (hub_) hub_->Broadcast(json.take());
  return data.size();
}

asio::awaitable<void> UIHost::execute(base::ContextPtr ctx, std::string text) {
  // A failed command reaches the pages only as this record.
  // Named apart from the co_await: GCC 12 destroys the temporaries of a
  // co_await expression twice.
  auto fields = str::Fields(text);
  auto run = RunCmd(std::move(ctx), std::move(fields));
  if (base::Error e = co_await std::move(run)) Logger().Error().Err(e).Msg("Execute");
}

asio::awaitable<base::Error> UIHost::RunCmd(base::ContextPtr ctx, std::vector<std::string> fields) {
  if (fields.empty()) co_return base::NewError("RunCmd no args");
  // The first field names the command and the rest are its arguments: "a b c" runs a with b and c.
  // Taking begin() + 1 is valid only because an empty list was turned away above.
  Args args(fields.begin() + 1, fields.end());
  auto reply = co_await APIRun(ctx, opts_, fields.front(), args, this, "ui", true);
  if (!reply) co_return reply.error();
  // The reply goes to every connected page, not just to the one that sent the command.
  if (hub_) hub_->Broadcast(std::move(*reply));
  co_return base::Error();
}

base::Result<Args> CmdUIParse(const std::string& name, const Args& args, JobList& list, base::Writer* w) {
  HostParameters p;
  ListenFlags listen;
  bool nobrowse = false, viewer = false, webapp = true;
  base::flags::FlagSet fs(name, w);
  listen.Define(fs, p);
  fs.BoolVar(&nobrowse, "nobrowse", false, "do not open browser");
  fs.BoolVar(&viewer, "viewer", false, "viewer mode: a page for viewing json result files");
  fs.BoolVar(&webapp, "webapp", true, "use the web application page (a single-page app) instead of the plain page");
  fs.SetSynopsis({});
  if (base::Error e = fs.Parse(args)) return e;
  // Needs the parsed flag values and completes p, so it stands between Parse and the move of p
  // into the host.
  if (base::Error e = listen.Apply(fs, p)) return e;
  // The host keeps a plain pointer to list, which must therefore outlive it.
  auto job = std::make_shared<UIHost>(std::move(p), &list);
  job->OpenBrowser = !nobrowse;
  // Viewer and WebApp must be set before Init, which picks the routes from them.
  job->Viewer = viewer;
  job->WebApp = webapp;
  if (base::Error e = list.AddJobs({job})) return e;
  return fs.Args();
}

}  // namespace tarvik
