/*
 * Answers a small set of commands over HTTP GET under /api/v1/ and defines the host and the
 * command line that serve them. Handle checks a request, answers headers, ip and help itself, and
 * turns the rest of the path and the args query into a command and arguments for APIRun. APIRun
 * answers from the clock, the host information or the memory statistics, or has runReply parse a
 * command line on a separate thread pool and await its jobs. CmdAPIParse puts a configured APIHost
 * into the job list; Init mounts its routes and Run then serves them.
 */
#include "tarvik/api/api.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <ctime>
#include <mutex>

#include <boost/asio/post.hpp>

#include "base/flags.h"
#include "base/loops.h"
#include "base/json.h"
#include "base/text.h"
#include "metrics/metrics.h"
#include "http/server/router.h"
#include "str/str.h"
#include "tarvik/cli/command_file.h"
#include "tarvik/cli/flag_groups.h"
#include "tarvik/host/hostinfo.h"
#include "tarvik/speedtest/http_server.h"
#include "tarvik/host/memstats.h"
#include "tarvik/cli/runner.h"
#include "tarvik/speedtest/speedtest.h"
#include "tarvik/host/version.h"
#include "web/browser.h"
#include "web/view/manager.h"

namespace asio = boost::asio;

namespace tarvik {

// APIRun wraps this for an unknown command or an unknown part of stats, so callers can tell those
// apart. An unknown info key or mem argument gives a plain error that does not wrap it.
const base::Error ErrUnknownAPICommand = base::NewError("unknown API command");

namespace {

constexpr std::string_view kPrefix = "/api/v1/";
// Usage text a parser may write before its error; more is cut.
constexpr std::size_t kMaxUsage = 64 * 1024;

// The host information, gathered once: its JSON text and its keys.
struct preparedInfo {
  std::string json;
  JSONMap fields;
};

const preparedInfo& hostInfo() {
  // A function's static is initialized once even when several threads arrive together: the others
  // wait for the first, then share the same read-only value.
  static const preparedInfo info = [] {
    preparedInfo p;
    auto text = StructToJSON(loadMachInfo(), p.fields);
    if (text) p.json = *text;
    return p;
  }();
  return info;
}

// A text from the network as a log may show it.
std::string shown(std::string_view s) { return base::Shown(s, 128); }

// Collects what the parsers write, up to kMaxUsage bytes.
class usageWriter final : public base::Writer {
 public:
  base::Result<std::size_t> Write(std::string_view data) override {
    // With 65000 bytes held, a write of 1000 keeps only the 536 that reach 65536. The inner min
    // keeps the unsigned subtraction from wrapping. The full size is returned even when text is
    // cut, so the parser sees no short write.
    text.append(data.substr(0, kMaxUsage - std::min(kMaxUsage, text.size())));
    return data.size();
  }
  std::string text;
};

// A compact JSON text, indented with one tab per level when asked.
std::string reindent(std::string json, bool indent) {
  if (!indent) return json;
  base::JSONWriter w("\t");
  w.Raw(json);
  return w.take();
}

std::string versionReply(bool indent) {
  base::JSONWriter w(indent ? "\t" : "");
  w.BeginObject();
  w.Key("APIVersion").String("1.0");
  w.Key("TarvikVersion").String(Version());
  w.Key("RuntimeVersion").String(CompilerVersion());
  w.EndObject();
  return w.take();
}

// The local time as RFC 1123 with the zone's abbreviation, a JSON string.
std::string timeReply() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own struct; localtime would share one buffer between requests
  // on different threads.
  localtime_r(&now, &local);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %Z", &local);
  return base::JSONString(std::string_view(buf, n));
}

base::Result<std::string> infoReply(const Args& names, bool indent) {
  const auto& info = hostInfo();
  if (names.empty()) {
    if (!indent) return info.json;
    // Parsed and serialized first, because reindent expects compact text.
    return reindent(boost::json::serialize(boost::json::parse(info.json)), true);
  }
  // The named fields, keys sorted (the map's order).
  JSONMap chosen;
  // One unknown name fails the whole reply, and a name given twice appears once, since chosen is
  // keyed by name.
  for (const auto& name : names) {
    auto it = info.fields.find(name);
    if (it == info.fields.end()) return base::Errorf("unknown sub info: %s", name.c_str());
    chosen[name] = it->second;
  }
  base::JSONWriter w(indent ? "\t" : "");
  w.BeginObject();
  for (const auto& [key, value] : chosen) w.Key(key).Raw(boost::json::serialize(value));
  w.EndObject();
  return w.take();
}

base::Result<std::string> memReply(const Args& sub, bool indent) {
  // Accepts no argument or the single argument gc; mem/gc/x is refused just as mem/x is.
  if (!sub.empty() && (sub.size() > 1 || sub.front() != "gc")) {
    return base::Errorf("unknown sub mem: %s", sub.front().c_str());
  }
  // Must come before LoadStats, so that the figures show the state after the release.
  if (!sub.empty()) ReleaseFreeMemory();
  auto& stats = GlobalMemStats();
  stats.LoadStats();
  return stats.JSON(indent ? "\t" : "");
}

// Threads that read the plans of `run` (which may fetch command files over
// HTTP): apart from the blocking pool, so that slow plans never hold up the
// file system calls of the servers. A plan ends when its caller leaves or
// after kPlanTime, so a full pool frees up quickly.
asio::thread_pool& planPool() {
  static auto* pool = new asio::thread_pool(8);  // never destroyed, as the blocking pool
  return *pool;
}

// The parameters are taken by value because the coroutine outlives the call expression and
// suspends while plans and jobs run. out is the exception: the caller must keep the writer alive
// until the reply is there, since the parser writes to it from a pool thread.
asio::awaitable<base::Result<std::string>> runReply(base::ContextPtr ctx, Options opts, Args args,
                                                    base::Writer* out, std::string clientAddr, bool indent) {
  if (args.empty()) co_return base::NewError("unknown run subcommand: []");
  // The job list is shared: the parser's thread, then the run and each of
  // its workers hold it, whoever ends last.
  auto list = std::make_shared<JobList>();
  if (base::Error e = list->AddBatch(std::make_shared<Batch>(Batch{"from " + clientAddr}))) {
    co_return base::Wrapf(e, "error adding batch: %w");
  }
  auto parse = [args, list, out, ctx] {
    PlanScope plan(ctx);
    return ParseCommands(args, *list, out, true);
  };
  base::Error err = co_await base::Blocking(parse, planPool());
  if (err) co_return base::Wrapf(err, "error parsing run command: %w");
  // opts is this run's own copy, so the host's options keep their CPU value.
  opts.CPU = base::Duration::zero();
  auto results = co_await RunJobs(ctx, list, opts, nullptr);
  if (!results) co_return base::Wrapf(results.error(), "error running command: %w");
  // results wraps a pointer: an error was answered above, and a null pointer becomes the JSON text
  // null before anything dereferences it.
  if (!*results) co_return std::string("null");  // test mode runs nothing
  auto json = (*results)->MarshalJSON();
  if (!json) co_return json.error();
  co_return reindent(std::move(*json), indent);
}

// The help document of /api/ (Markdown, served as text).
constexpr std::string_view kHelp = R"(# Tarvik API (draft)

A minimal REST-like API over HTTP. It is served by a dedicated server
(`tarvik api`) or added to a speed-test server (`tarvik server -api`).

All paths start with /api/v1/ and only the GET method is offered. Replies
are compact JSON, except this document and the headers and ip endpoints,
which are text. A failed command answers 400 with the error text.

Requests for another host name than localhost, an IP address, the name the
server listens on or one given with -allowhost, and requests a browser
marks as sent by another site (Sec-Fetch-Site, Origin), are refused with
403: a web page cannot drive the API.

This document is also at /api/ and /api/v1/help.

## Endpoints

- /api/v1/version: the API, program and compiler versions
- /api/v1/headers: the request's headers, one "name: value" line each
- /api/v1/ip: your address and port as the server sees them
- /api/v1/time: the server's local time (RFC 1123)
- /api/v1/time/unix: the server's time in seconds since 1970-01-01 UTC
- /api/v1/stats/info: the host information
- /api/v1/stats/info/<key>/<key>...: only the named keys of it
- /api/v1/stats/mem: the memory statistics
- /api/v1/stats/mem/gc: the same, after the allocator handed its free memory back
- /api/v1/run?args=<command line>: runs commands of the program and replies
  with the JSON array of their transfer records once all of them ended
  (closing the connection cancels them); the record of a transfer that
  failed has its "error". The command line goes in the
  "args" query parameter (several are joined), for example
  /api/v1/run?args=get%20-n%202%20http://host:8080/100M
  as `tarvik get -n 2 http://host:8080/100M` would. Only get, put, post,
  server (without -dir, -cert and -key), bench, from (http and https URLs
  only) and then are allowed.
)";

}  // namespace

// cmd, args, opts and clientAddr are references, so they must stay alive until the coroutine ends.
// Handle ensures this by keeping its locals in its own frame while it awaits the reply.
asio::awaitable<base::Result<std::string>> APIRun(base::ContextPtr ctx, const Options& opts, const std::string& cmd,
                                                  const Args& args, base::Writer* out, const std::string& clientAddr,
                                                  bool indent) {
  if (cmd == "version") co_return versionReply(indent);
  if (cmd == "time") {
    if (!args.empty() && args.front() == "unix") co_return std::to_string(std::time(nullptr));
    co_return timeReply();
  }
  if (cmd == "stats") {
    std::string sub = args.empty() ? std::string() : args.front();
    // For stats/info/A/B, args is info, A, B: sub becomes info and rest A, B. With no arguments
    // the offset stays 0, as begin() + 1 would step past the end; sub is then empty and falls
    // through to the unknown command error.
    Args rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    if (sub == "info") co_return infoReply(rest, indent);
    if (sub == "mem") co_return memReply(rest, indent);
    co_return base::Wrapf(ErrUnknownAPICommand, "%w: %s", ("stats/" + sub).c_str());
  }
  if (cmd == "run") {
    auto reply = co_await runReply(ctx, opts, args, out, clientAddr, indent);
    co_return reply;
  }
  co_return base::Wrapf(ErrUnknownAPICommand, "%w: %s", cmd.c_str());
}

// ---------------------------------------------------------------------------
// APIHost

APIHost::APIHost(HostParameters params, JobHTTPServer* server) : Host("API", std::move(params), server) {}
APIHost::~APIHost() = default;

base::Error APIHost::Init(const Options& opts) {
  // Goes first, because the routes below are mounted on the mux of server_.
  if (base::Error e = initServer(opts)) return e;
  http::Mux* mux = server_->Mux();
  hostInfo();  // prepared now, not on the first request
  // With WebStatsOnly neither the commands nor the help page are mounted. The pages under /rt
  // depend on WebStats alone, which CmdAPIParse turns on together with this flag.
  if (!WebStatsOnly) {
    mount(*mux);
    warnBeyondLoopback("/api/v1/run");
  }
  if (WebStats) {
    auto vm = webview::NewViewManager(opts.ProgressInterval, "rt", WebStatsInterface, WebStatsDebug);
    if (!vm) return vm.error();
    views_ = *vm;
    views_->RegisterRoutes(*mux);
  }
  return base::Error();
}

void APIHost::mount(http::Mux& mux) {
  // The handler holds a plain this, so the host must live as long as the mux can call it.
  mux.Handle(std::string(kPrefix), [this](http::ServerRequest& req, http::ResponseWriter& w) { return Handle(req, w); });
  mux.Handle("/api/", [](http::ServerRequest&, http::ResponseWriter& w) -> asio::awaitable<void> {
    w.SetHeader("Content-Type", "text/plain");
    co_await w.Write(kHelp);
  });
}

asio::awaitable<RunResult> APIHost::Run(base::ContextPtr ctx, base::WaitGroup& ready, Options opts) {
  if (!server_) co_return RunResult{nullptr, base::NewError("API: no server")};
  auto result = co_await runServer(ctx, ready, opts);
  co_return result;
}

base::Error APIHost::PostRun(base::ContextPtr) {
  auto log = Logger();
  std::string url = server_ ? server_->GetURL().value_or("") : "";
  std::string address = url + "/rt";
  if (WebStats) log.Warn().Msgf("real time web stats at %s", address.c_str());
  if (WebStatsDebug) {
    std::string debug = url + "/rt/rtstats";
    log.Warn().Msgf("runtime stats at %s", debug.c_str());
    // With WebStatsDebug alone the browser is sent to /rt/rtstats, as no /rt page was announced. A
    // host made by CmdAPIParse has WebStats set along with the debug flag, so there it opens /rt.
    if (!WebStats) address = debug;
  }
  if (OpenBrowser) {
    log.Warn().Msgf("opening browser at %s", address.c_str());
    // The opener may wait for the browser, which asks this very server for
    // the page: it runs apart from the event loops, and its failure is told.
    asio::post(base::BlockingPool(), [log, address] {
      // Works on copies of log and address, since it may run after PostRun has returned and its
      // locals are gone.
      if (base::Error e = web::OpenBrowser(address)) log.Error().Err(e).Msg("can't open browser");
    });
  }
  return base::Error();
}

asio::awaitable<void> APIHost::Handle(http::ServerRequest& req, http::ResponseWriter& w) {
  // compare clamps to the length of the path, so one shorter than the prefix is unequal and gets
  // the 404. The substr below therefore cannot start past the end.
  if (req.Path.compare(0, kPrefix.size(), kPrefix) != 0) {
    co_await http::NotFound(w);
    co_return;
  }
  std::string path = req.Path.substr(kPrefix.size());
  std::string client = req.Remote.String();
  auto log = Logger();
  log.Warn().Msgf("apiHandler: %s - %s from %s", shown(req.Method).c_str(), shown(path).c_str(), client.c_str());
  // Checked before the method and the command are looked at, so that headers, ip and help are
  // guarded like the rest. The request is logged before this, which leaves a trace of refused ones
  // too.
  if (base::Error e = guard_.Check(req)) {
    log.Warn().Err(e).Msg("apiHandler: refused");
    co_await http::HTTPErrorReply(w, "Forbidden: " + e.Message(), 403);
    co_return;
  }
  if (req.Method != "GET") {
    co_await http::HTTPErrorReply(w, "no such method", 501);
    co_return;
  }

  // The command, then the other segments of the path (empty ones dropped).
  Args args;
  std::string cmd;
  std::size_t slash = path.find('/');
  cmd = path.substr(0, slash);
  // For stats/info//A/ the command is stats. The slashes at 5 and 10 enclose info, those at 10 and
  // 11 an empty segment that is dropped, those at 11 and 13 enclose A; nothing follows the last
  // one, so args is info, A.
  while (slash != std::string::npos) {
    std::size_t next = path.find('/', slash + 1);
    std::string segment = path.substr(slash + 1, next == std::string::npos ? next : next - slash - 1);
    if (!segment.empty()) args.push_back(std::move(segment));
    slash = next;
  }

  if (cmd == "headers") {
    std::string text;
    for (const auto& [name, value] : req.Headers) text += name + ": " + value + "\n";
    text += "\n";
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    co_await w.Write(text);
    co_return;
  }
  if (cmd == "ip") {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    co_await w.Write(client + "\n");
    co_return;
  }
  if (cmd == "help") {
    w.SetHeader("Content-Type", "text/plain");
    co_await w.Write(kHelp);
    co_return;
  }
  auto query = QueryParams::FromQuery(req.Query);
  for (const auto& [key, value] : query.All()) {
    if (key != "args") continue;
    auto fields = str::Fields(value);
    // A quote out of place would drop the whole value, and with it options
    // the caller meant ("-p 80 -dir \"x" is not "server" alone).
    if (fields.empty() && !base::TrimSpace(value).empty()) {
      co_await http::HTTPErrorReply(w, "bad quoting in args: " + shown(value), 400);
      co_return;
    }
    // Query fields go after the path segments, whatever the command: run/get?args=X gives get, X,
    // and stats/info?args=A asks for the same key as stats/info/A.
    for (auto& field : fields) args.push_back(std::move(field));
  }

  // A run lasts as long as its commands: the response's time limit starts
  // when the reply is ready.
  if (cmd == "run") w.SetWriteDeadline(base::Clock::time_point::max());
  // Lives in this coroutine's frame, so the pointer given to APIRun stays valid until the reply is
  // there. The text is sent only with an error; after a success it is discarded.
  usageWriter usage;
  auto reply = co_await APIRun(req.Ctx, opts_, cmd, args, &usage, client, false);
  // Set before either reply is written, so the limit covers the error answer as well and a run's
  // unlimited deadline never reaches the writing.
  w.SetWriteDeadline(base::Clock::now() + Parameters().MaxDuration);
  if (!reply) {
    log.Error().Err(reply.error()).Msg("APIRun error");
    co_await http::HTTPErrorReply(w, usage.text + reply.error().Message(), 400);
    co_return;
  }
  w.SetHeader("Content-Type", "application/json");
  co_await w.Write(*reply);
}

// ---------------------------------------------------------------------------
// The `api` command

base::Result<Args> CmdAPIParse(const std::string& name, const Args& args, JobList& list, base::Writer* w) {
  HostParameters p;
  ListenFlags listen;
  bool stats = false, statsOnly = false, statsDebug = false, browse = false, metrics = false;
  std::string interfaces;
  base::flags::FlagSet fs(name, w);
  listen.Define(fs, p);
  fs.BoolVar(&stats, "stats", false, "enable web stats at /rt url");
  fs.BoolVar(&statsOnly, "statsonly", false, "enable web stats only (implies -stats)");
  fs.BoolVar(&statsDebug, "statsdebug", false, "enable runtime stats pages (implies -stats)");
  fs.BoolVar(&browse, "browse", false, "open browser (implies -stats) - work for localhost only for now (wip)");
  fs.StringVar(&interfaces, "statsinterfaces", "",
               "network interfaces to include (comma separated - default : all - implies -stats)");
  fs.BoolVar(&metrics, "metrics", false, "serve Prometheus metrics at /metrics on the same port");
  fs.SetSynopsis({});
  if (base::Error e = fs.Parse(args)) return e;
  if (base::Error e = listen.Apply(fs, p)) return e;
  // Must be set before p is moved into the host below; a later change to p would not reach it.
  p.Metrics = metrics;

  auto host = std::make_shared<APIHost>(std::move(p), nullptr);
  host->setJobList(&list);
  host->WebStatsOnly = statsOnly;
  host->WebStatsDebug = statsDebug;
  host->OpenBrowser = browse;
  // Splits at commas and skips empty names: in a,,b the first comma is at 1, the next at 2 gives
  // an empty piece, and the last search finds none, so min makes it the length 4 and b is taken.
  // start is then 5, past the length, which ends the loop. Spaces are kept as part of a name.
  for (std::size_t start = 0; start <= interfaces.size() && !interfaces.empty();) {
    std::size_t comma = std::min(interfaces.find(',', start), interfaces.size());
    if (comma > start) host->WebStatsInterface.push_back(interfaces.substr(start, comma - start));
    start = comma + 1;
  }
  // Every stats option turns the pages on by itself, so a list of interfaces is enough without
  // -stats. Init reads this flag to decide whether to create the views.
  host->WebStats = stats || statsOnly || statsDebug || browse || !interfaces.empty();
  if (base::Error e = list.AddJobs({host})) return e;
  // Hands back the arguments that the flags did not take, for the caller to deal with.
  return fs.Args();
}

}  // namespace tarvik
