// The remote API as curl meets it: the real binary, `api` alone and
// `server -api`, over loopback.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <thread>

#include "peers.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// A tarvik process whose first "listening on" line names the URL of the
// API; stopped at the end.
struct APIProcess : Peer {
  explicit APIProcess(const std::vector<std::string>& args) : Peer(TarvikPath(), concat({"-nocolor"}, args)) {}
};

struct Reply {
  int status = 0;
  std::string body;
};

// curl's reply to one request; extra options go before the URL.
Reply get(const std::string& url, std::vector<std::string> options = {}) {
  auto args = concat({"-s", "-k", "--max-time", "20", "-w", "\n%{http_code}"}, options);
  args.push_back(url);
  auto r = RunProgram("curl", args);
  Reply reply;
  auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return reply;
  reply.status = std::atoi(r.out.c_str() + nl + 1);
  reply.body = r.out.substr(0, nl);
  return reply;
}

int portOf(const std::string& url) { return std::atoi(url.c_str() + url.rfind(':') + 1); }

TEST(API, CommandsAndErrors) {
  APIProcess api({"api", "-p", "0"});
  ASSERT_FALSE(api.url().empty()) << api.proc().Stderr();
  const std::string v1 = api.url() + "/api/v1/";

  struct Case {
    std::string path;
    int status;
    std::string body;  // exact, with curl's line end dropped
  };
  const std::vector<Case> cases = {
      {"stats/info/nope", 400, "unknown sub info: nope\n"},
      {"stats/mem/x", 400, "unknown sub mem: x\n"},
      {"stats/mem/gc/x", 400, "unknown sub mem: gc\n"},
      {"", 400, "unknown API command: \n"},
      {"nope", 400, "unknown API command: nope\n"},
      {"run", 400, "unknown run subcommand: []\n"},
      {"run?args=ui", 400, "error parsing run command: this command (ui) can not be called from the API\n"},
      {"run?args=api", 400, "error parsing run command: this command (api) can not be called from the API\n"},
      {"run?args=ciphers%20x", 400,
       "error parsing run command: this command (ciphers) can not be called from the API\n"},
      {"run?args=p", 400, "error parsing run command: ambiguous command name: p\n"},
      // No API input names a local file.
      {"run?args=from%20/etc/hostname", 400,
       "error parsing run command: can't open uri /etc/hostname (only http and https URLs can be read through "
       "the API)\n"},
      {"run?args=from%20-", 400,
       "error parsing run command: can't open uri - (only http and https URLs can be read through the API)\n"},
      {"run?args=server%20-dir%20/", 400, "error parsing run command: this option (-dir) can not be used from the API\n"},
      {"run?args=server%20-P%20tcp%20-dir%20/%20get%20x", 400,
       "error parsing run command: this option (-dir) can not be used from the API\n"},
      // Nothing to run answers at once, as the command line does.
      {"run?args=%23", 400, "error running command: no command to run\n"},
      {"run?args=then", 400, "error running command: no command to run\n"},
      {"run?args=then%20then", 400, "error running command: no command to run\n"},
      {"run?args=%23%20get%20x", 400, "error running command: no command to run\n"},
      // A stray quote drops none of the options in silence.
      {"run/server?args=-p%2018207%20-dir%20%22/etc", 400, "bad quoting in args: -p 18207 -dir \"/etc\n"},
      {"run?args=get%20a%22b", 400, "bad quoting in args: get a\"b\n"},
  };
  for (const auto& c : cases) {
    auto r = get(v1 + c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }

  // Usage text of a parser comes before the error.
  auto usage = get(v1 + "run?args=get%20-zz");
  EXPECT_EQ(usage.status, 400);
  EXPECT_EQ(usage.body.rfind("flag provided but not defined: -zz\nUsage of get:", 0), 0u) << usage.body;
  EXPECT_TRUE(contains(usage.body, "\nerror parsing run command: flag provided but not defined: -zz\n"));

  auto post = get(v1 + "version", {"-X", "POST"});
  EXPECT_EQ(post.status, 501);
  EXPECT_EQ(post.body, "no such method\n");

  auto version = boost::json::parse(get(v1 + "version").body).as_object();
  EXPECT_EQ(version.at("APIVersion").as_string(), "1.0");
  EXPECT_EQ(version.at("TarvikVersion").as_string(), "v0.0.16");
  EXPECT_TRUE(version.contains("RuntimeVersion"));
  EXPECT_EQ(get(v1 + "version").body.find('\n'), std::string::npos) << "compact JSON";

  // RFC 1123 with the zone: "Mon, 02 Jan 2006 15:04:05 UTC".
  auto when = boost::json::parse(get(v1 + "time").body);
  ASSERT_TRUE(when.is_string());
  EXPECT_EQ(when.as_string().size(), 29u) << when;
  for (const char* path : {"time/unix", "time?args=unix"}) {
    auto unix = boost::json::parse(get(v1 + path).body);
    ASSERT_TRUE(unix.is_int64()) << path;
    EXPECT_LE(std::abs(unix.as_int64() - static_cast<int64_t>(std::time(nullptr))), 5) << path;
  }

  auto info = boost::json::parse(get(v1 + "stats/info").body).as_object();
  for (const char* key : {"arch", "numcpu", "cpumodel", "hostname", "platform", "os", "totalmem", "time"}) {
    EXPECT_TRUE(info.contains(key)) << key;
  }
  // Only the named keys, sorted.
  auto some = get(v1 + "stats/info/numcpu/hostname").body;
  EXPECT_EQ(some.rfind("{\"hostname\":", 0), 0u) << some;
  EXPECT_EQ(boost::json::parse(some).as_object().size(), 2u);

  for (const char* path : {"stats/mem", "stats/mem/gc"}) {
    auto mem = boost::json::parse(get(v1 + path).body).as_object();
    for (const char* key : {"mempercent", "rtmem", "rtmemsys", "tasks", "Time"}) {
      EXPECT_TRUE(mem.contains(key)) << path << " " << key;
    }
    EXPECT_GE(mem.at("tasks").as_int64(), 1);
  }

  auto ip = get(v1 + "ip");
  EXPECT_EQ(ip.body.rfind("127.0.0.1:", 0), 0u) << ip.body;
  EXPECT_EQ(ip.body.back(), '\n');

  auto headers = get(v1 + "headers", {"-H", "X-Probe: one two"});
  EXPECT_TRUE(contains(headers.body, "X-Probe: one two\n")) << headers.body;
  EXPECT_EQ(headers.body.substr(headers.body.size() - 2), "\n\n");

  // The help document under /api/ and /api/v1/help; the speed test is not
  // served by the API's own server.
  for (const char* path : {"/api/", "/api/anything/else", "/api/v1/help"}) {
    auto help = get(api.url() + path, {"-D", "-"});
    EXPECT_EQ(help.status, 200) << path;
    EXPECT_TRUE(contains(help.body, "Content-Type: text/plain")) << path;
    EXPECT_TRUE(contains(help.body, "API (draft)")) << path;
    EXPECT_TRUE(contains(help.body, "/api/v1/run")) << path;
  }
  EXPECT_EQ(get(api.url() + "/10k").status, 404);

  // Nothing of a request reaches the log raw.
  get(v1 + "%1b%5b31mred%0aforged");
  std::string line = api.proc().WaitForLine("forged");
  EXPECT_TRUE(contains(line, "apiHandler: GET - \"\\x1b[31mred\\nforged\" from 127.0.0.1:")) << line;
  std::string log = api.proc().Stderr();
  EXPECT_FALSE(contains(log, "\x1b[31m")) << log;
  EXPECT_FALSE(contains(log, "\nforged")) << log;
  EXPECT_TRUE(contains(log, "apiHandler: GET - version from 127.0.0.1:"));
}

// run: a server and a download from it in one run, in a batch named after
// the client; beside them a download that nothing answers (port 1), listed
// with its error.
TEST(API, RunServerAndClientOfOneRun) {
  APIProcess api({"api", "-p", "0"});
  ASSERT_FALSE(api.url().empty());
  auto r = get(api.url() + "/api/v1/run?args=server%20-id%20s%20get%20tarvik://s/1M%20get%20http://127.0.0.1:1/x");
  ASSERT_EQ(r.status, 200) << r.body;
  auto results = boost::json::parse(r.body).as_array();
  const boost::json::object* download = nullptr;
  const boost::json::object* refused = nullptr;
  for (const auto& v : results) {
    if (str(v, "id") == "#1") download = &v.as_object();
    if (str(v, "id") == "#2") refused = &v.as_object();
  }
  ASSERT_NE(download, nullptr) << r.body;
  EXPECT_EQ(num(*download, "rxbytes"), kMiB);
  EXPECT_FALSE(download->contains("error")) << r.body;
  ASSERT_NE(refused, nullptr) << r.body;
  EXPECT_EQ(num(*refused, "rxbytes"), 0);
  EXPECT_TRUE(contains(str(*refused, "error"), "127.0.0.1:1: connect: connection refused")) << r.body;
  EXPECT_EQ(str(*download, "batchname").rfind("from 127.0.0.1:", 0), 0u) << r.body;
  EXPECT_EQ(str(*download, "command").rfind("get http://127.0.0.1:", 0), 0u) << r.body;
}

// server -api: the speed test and the API on one port; the API runs a
// download from the very server it is part of.
TEST(API, ServerServesSpeedTestAndAPI) {
  APIProcess server({"server", "-api", "-p", "0"});
  ASSERT_FALSE(server.url().empty());
  auto bytes = get(server.url() + "/10k");
  EXPECT_EQ(bytes.status, 200);
  EXPECT_EQ(bytes.body.size(), 10000u);
  EXPECT_EQ(get(server.url() + "/api/v1/time/unix").status, 200);
  EXPECT_TRUE(contains(get(server.url() + "/api/").body, "API (draft)"));

  auto r = get(server.url() + "/api/v1/run?args=get%20" + server.url() + "/1M");
  ASSERT_EQ(r.status, 200) << r.body;
  auto results = boost::json::parse(r.body).as_array();
  ASSERT_EQ(results.size(), 1u) << r.body;
  EXPECT_EQ(num(results[0], "rxbytes"), kMiB);
}

// from through the API: a command file fetched over HTTP, here from the
// API's own server (-dir), whose loops stay free while it is fetched.
TEST(API, RunFromURL) {
  std::string dir = tempPath("api-from");
  RunProgram("mkdir", {"-p", dir});
  APIProcess server({"server", "-api", "-p", "0", "-dir", dir});
  ASSERT_FALSE(server.url().empty());
  std::ofstream(dir + "/plan.txt") << "get " << server.url() << "/64k\nget " << server.url() << "/32k\n";
  auto r = get(server.url() + "/api/v1/run?args=from%20" + server.url() + "/dir/plan.txt");
  ASSERT_EQ(r.status, 200) << r.body;
  auto results = boost::json::parse(r.body).as_array();
  ASSERT_EQ(results.size(), 2u) << r.body;
  EXPECT_EQ(num(results[0], "rxbytes") + num(results[1], "rxbytes"), 96000);  // k: thousands
  RunProgram("rm", {"-rf", dir});
}

// A client that goes away in the middle of a run cancels its jobs: the
// server the run started stops listening. Over HTTP/1.1 and, with -self,
// HTTP/2 (curl's choice over TLS).
TEST(API, DisconnectCancelsRun) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    APIProcess api(tls ? std::vector<std::string>{"api", "-self", "-p", "0"}
                       : std::vector<std::string>{"api", "-p", "0"});
    ASSERT_FALSE(api.url().empty());
    // A run of a server only: it serves until its client leaves.
    auto r = RunProgram("curl", {"-s", "-k", "--max-time", "2", api.url() + "/api/v1/run?args=server%20-id%20held"});
    EXPECT_NE(r.status, 0) << "the run ended by itself: " << r.out;
    std::string line = api.proc().WaitForLine("server held listening on ", 1);
    ASSERT_FALSE(line.empty()) << api.proc().Stderr();
    std::string url = line.substr(line.find("http://"));
    int port = portOf(url.substr(0, url.find(' ')));
    bool stopped = false;
    for (int i = 0; i < 50 && !stopped; i++) {
      stopped = !Accepts(port);
      if (!stopped) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(stopped) << "the run's server still listens after its client left";
    // The API itself goes on.
    EXPECT_EQ(get(api.url() + "/api/v1/version").status, 200);
  }
}

// Only the API's own names, and nothing a browser marks as another site's:
// on the API alone and on a speed-test server's API, whose speed test
// answers everyone as before.
TEST(API, RefusesOtherSitesAndRebinding) {
  struct Case {
    std::vector<std::string> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {{}, 200},  // curl, scripts
      {{"Host: localhost"}, 200},
      {{"Host: speed.example"}, 200},  // -allowhost
      {{"Host: rebind.example"}, 403},
      {{"Origin: http://evil.example"}, 403},
      {{"Origin: null"}, 403},
      {{"Sec-Fetch-Site: cross-site"}, 403},
      {{"Sec-Fetch-Site: same-site"}, 403},
      {{"Sec-Fetch-Site: same-origin"}, 200},
  };
  for (const auto& command : {std::vector<std::string>{"api"}, std::vector<std::string>{"server", "-api"}}) {
    APIProcess api(concat(command, {"-p", "0", "-allowhost", "speed.example"}));
    ASSERT_FALSE(api.url().empty()) << api.proc().Stderr();
    SCOPED_TRACE(command.front());
    for (const auto& c : cases) {
      std::vector<std::string> options;
      for (const auto& h : c.headers) options.insert(options.end(), {"-H", h});
      EXPECT_EQ(get(api.url() + "/api/v1/version", options).status, c.status) << (c.headers.empty() ? "" : c.headers[0]);
    }
    // The page's own origin, scheme included.
    EXPECT_EQ(get(api.url() + "/api/v1/version", {"-H", "Origin: " + api.url()}).status, 200);
    auto https = api.url();
    https.replace(0, 4, "https");
    EXPECT_EQ(get(api.url() + "/api/v1/version", {"-H", "Origin: " + https}).status, 403);
    // What the refused run would have done, it did not.
    auto refused = get(api.url() + "/api/v1/run?args=server%20-id%20evil", {"-H", "Host: rebind.example"});
    EXPECT_EQ(refused.status, 403);
    EXPECT_TRUE(contains(refused.body, "host not allowed: rebind.example")) << refused.body;
    EXPECT_FALSE(contains(api.proc().Stderr(), "server evil listening")) << api.proc().Stderr();
  }
  APIProcess server({"server", "-api", "-p", "0"});
  ASSERT_FALSE(server.url().empty());
  EXPECT_EQ(get(server.url() + "/10k", {"-H", "Host: any.example", "-H", "Origin: http://evil.example"}).status, 200);
}

// A plan that names itself ends with an error, not a crash; plans whose
// sources never answer end when their callers leave and hold no other
// caller up.
TEST(API, HostilePlans) {
  Fixture plans("status");
  Fixture silent("blackhole");
  APIProcess api({"api", "-p", "0"});
  ASSERT_FALSE(api.url().empty()) << api.proc().Stderr();
  const std::string run = api.url() + "/api/v1/run?args=from%20";

  auto self = get(run + plans.url() + "/self");
  EXPECT_EQ(self.status, 400) << self.body;
  EXPECT_TRUE(contains(self.body, "(command files nest at most 8 deep)")) << self.body;

  // Sixteen callers that give up after a second, more than the threads
  // that read plans.
  std::vector<std::unique_ptr<Background>> leaving;
  for (int i = 0; i < 16; i++) {
    leaving.push_back(std::make_unique<Background>(
        "curl", std::vector<std::string>{"-s", "--max-time", "1", run + silent.url() + "/plan"}));
  }
  for (auto& caller : leaving) EXPECT_NE(caller->WaitExit(20), -1);
  // The next plan is read at once (without the callers' cancel it would
  // wait for their 30-second fetches in turn).
  auto start = std::chrono::steady_clock::now();
  auto next = get(run + plans.url() + "/echo?text=then");
  EXPECT_EQ(next.status, 400);
  EXPECT_EQ(next.body, "error running command: no command to run\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "a plan waited for the callers who had left";

  EXPECT_EQ(get(api.url() + "/api/v1/version").status, 200);
}

// The live statistics under /rt beside the API, or alone with -statsonly
// (the API's paths then fall to the server's other routes).
TEST(API, LiveStatisticsRoutes) {
  struct Case {
    std::vector<std::string> options;
    int api, rt, rtstats;
  };
  const std::vector<Case> cases = {
      {{}, 200, 404, 404},
      {{"-stats"}, 200, 200, 404},
      {{"-statsonly"}, 404, 200, 404},
      {{"-statsdebug"}, 200, 200, 200},
  };
  for (const auto& c : cases) {
    APIProcess api(concat({"api", "-p", "0"}, c.options));
    ASSERT_FALSE(api.url().empty()) << api.proc().Stderr();
    SCOPED_TRACE(c.options.empty() ? "api" : c.options.front());
    EXPECT_EQ(get(api.url() + "/api/v1/version").status, c.api);
    EXPECT_EQ(get(api.url() + "/rt").status, c.rt);
    EXPECT_EQ(get(api.url() + "/rt/rtstats").status, c.rtstats);
    if (c.rt == 200) EXPECT_FALSE(api.proc().WaitForLine("real time web stats at " + api.url() + "/rt").empty());
  }
}

// -browse with no opener on the machine: the API serves on and says why no
// browser came.
TEST(API, BrowseWithoutBrowser) {
  auto r = RunTarvik({"-nocolor", "-timeout", "2", "api", "-browse", "-p", "0"},
                     {.env = {{"PATH", "/nonexistent"}}, .timeoutSeconds = 20});
  EXPECT_TRUE(contains(r.err, "opening browser at http://127.0.0.1:")) << r.err;
  EXPECT_TRUE(contains(r.err, "no web browser/method found")) << r.err;
}

// Listening elsewhere than on loopback lets anyone run commands: start-up
// says so. Test mode prepares the jobs without listening.
TEST(API, WarnsWhenNotOnLoopback) {
  struct Case {
    std::vector<std::string> args;
    bool warned;
  };
  const std::vector<Case> cases = {
      {{"api", "-a", ""}, true},
      {{"api"}, false},
      {{"api", "-a", "127.0.0.1"}, false},
      {{"server", "-api", "-a", ""}, true},
  };
  for (const auto& c : cases) {
    auto r = RunTarvik(concat({"-nocolor", "-test"}, c.args));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(contains(r.err, "which is not a loopback address: anyone who can reach it can run"), c.warned)
        << c.args.size() << r.err;
  }
}

}  // namespace
