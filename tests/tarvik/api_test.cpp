// The `api` command's options and the API host's job texts; the command
// runner's replies that need no network.
#include "tarvik/api/api.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <boost/json/parse.hpp>

#include "base/log.h"

namespace {

using tarvik::Args;

// How the usage text begins that a rejected option prints to out.
const char* const kUsageHead = "Usage of api:   api [options]\n\nAvailable options:\n";

// Gives every test a job list with one batch in it and a writer for the usage text. parse runs the
// command's parser on that list, and host then fetches the job that the parser added, so a test
// checks the settings on the job itself and not on the parser's return value.
class APICmd : public ::testing::Test {
 protected:
  // AddBatch returns an error value, and false means that there was none.
  void SetUp() override { ASSERT_FALSE(list.AddBatch(std::make_shared<tarvik::Batch>())); }

  base::Result<Args> parse(const Args& args) { return tarvik::CmdAPIParse("api", args, list, &out); }
  // Null unless the list holds exactly one job and that job is an API host, so checking the
  // pointer also checks the number and the kind of jobs.
  std::shared_ptr<tarvik::APIHost> host() const {
    return list.Jobs.size() == 1 ? std::dynamic_pointer_cast<tarvik::APIHost>(list.Jobs.begin()->second) : nullptr;
  }

  tarvik::JobList list;
  base::StringWriter out;
};

// Parses one set of options per row and compares the resulting host with the expected fields.
TEST_F(APICmd, OptionsSetTheHost) {
  struct Case {
    Args args;
    std::string host;
    int port, ipVersion;
    bool tls, stats, statsOnly, statsDebug, browse;
    std::vector<std::string> interfaces;
  };
  // The rows also pin down side effects: -statsonly, -statsdebug, -browse and -statsinterfaces
  // each switch the statistics on, and -self switches TLS on. An address given as empty stays
  // empty instead of becoming localhost, and the empty piece in "eth0,,lo" is dropped.
  const std::vector<Case> cases = {
      {{}, "localhost", 0, 0, false, false, false, false, false, {}},
      {{"-a", "", "-p", "8080", "-6"}, "", 8080, 6, false, false, false, false, false, {}},
      {{"-4", "-self"}, "localhost", 0, 4, true, false, false, false, false, {}},
      {{"-stats"}, "localhost", 0, 0, false, true, false, false, false, {}},
      {{"-statsonly"}, "localhost", 0, 0, false, true, true, false, false, {}},
      {{"-statsdebug"}, "localhost", 0, 0, false, true, false, true, false, {}},
      {{"-browse"}, "localhost", 0, 0, false, true, false, false, true, {}},
      {{"-statsinterfaces", "eth0,,lo"}, "localhost", 0, 0, false, true, false, false, false, {"eth0", "lo"}},
  };
  for (const auto& c : cases) {
    // host() expects a single job, so each row needs a new list with its own batch.
    list = tarvik::JobList();
    ASSERT_FALSE(list.AddBatch(std::make_shared<tarvik::Batch>()));
    auto rest = parse(c.args);
    ASSERT_TRUE(rest.ok()) << rest.error().Message();
    auto h = host();
    ASSERT_TRUE(h);
    const auto& p = h->Parameters();
    EXPECT_EQ(p.Host, c.host);
    EXPECT_EQ(p.Port, c.port);
    EXPECT_EQ(p.IPVersion, c.ipVersion);
    EXPECT_EQ(p.ServeTLS, c.tls);
    // The protocol, body limit and duration are the same in every row, as none of these options
    // changes them.
    EXPECT_EQ(p.Protocol, "HTTP");
    EXPECT_EQ(p.MaxBodySize, 40000000000);
    EXPECT_EQ(p.MaxDuration, std::chrono::seconds(10));
    EXPECT_EQ(h->WebStats, c.stats);
    EXPECT_EQ(h->WebStatsOnly, c.statsOnly);
    EXPECT_EQ(h->WebStatsDebug, c.statsDebug);
    EXPECT_EQ(h->OpenBrowser, c.browse);
    EXPECT_EQ(h->WebStatsInterface, c.interfaces);
    EXPECT_TRUE(h->IsInfinite());
  }
}

// Parsing stops at the first word that is not an option, and returns the words from there on:
// after "-p 1" that is "get" and its address.
TEST_F(APICmd, RestAndErrors) {
  auto rest = parse({"-p", "1", "get", "http://x/"});
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, (Args{"get", "http://x/"}));

  // The successful parse above left a job behind; a new list makes the check for an empty one
  // below meaningful.
  list = tarvik::JobList();
  ASSERT_FALSE(list.AddBatch(std::make_shared<tarvik::Batch>()));
  auto both = parse({"-4", "-6"});
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().Message(), "specify IPv4 or IPv6 but not both");
  // rfind with position 0 matches only at the start, so this tests for a prefix and leaves the
  // option list after it open.
  EXPECT_EQ(out.str().rfind(kUsageHead, 0), 0u) << out.str();
  // A rejected command line must not leave a half-configured job in the list.
  EXPECT_TRUE(list.Jobs.empty());

  out.clear();
  auto unknown = parse({"-nope"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "flag provided but not defined: -nope");

  // Both files are missing, and the message names the certificate.
  auto cert = parse({"-cert", "/nonexistent/cert.pem", "-key", "/nonexistent/key.pem"});
  ASSERT_FALSE(cert.ok());
  EXPECT_EQ(cert.error().Message(), "bad or missing TLS certificate file: /nonexistent/cert.pem");
}

// The same address appears in two forms: plain in the target text, and in brackets in the printed
// one, where a port follows the IPv6 address.
TEST_F(APICmd, JobTexts) {
  ASSERT_TRUE(parse({"-a", "::1", "-p", "9000", "-6"}).ok());
  auto h = host();
  EXPECT_EQ(h->GetTarget(), "server ::1:9000 (IP version: 6)");
  EXPECT_EQ(h->PrintString(false, false), "API [::1]:9000");
  // The log level is global to the process, so it is put back at the end for the tests that run
  // after this one.
  auto saved = base::log::GlobalLevel();
  base::log::SetGlobalLevel(base::log::Level::Info);
  // GoString depends on the level: at Info it lists the settings, at Warn it gives only the port.
  EXPECT_EQ(h->GoString(), "API {Address: \"::1\", port: 9000, IPversion: 6, UseTLS: false}");
  base::log::SetGlobalLevel(base::log::Level::Warn);
  EXPECT_EQ(h->GoString(), "API server port: 9000");
  base::log::SetGlobalLevel(saved);
}

// Passes the result out through a reference, as a detached coroutine has nobody to return it to.
// The command and arguments are taken by value so that they live in the coroutine as long as it
// runs; out must outlive it.
boost::asio::awaitable<void> runInto(std::optional<base::Result<std::string>>& out, std::string cmd, Args args,
                                     bool indent) {
  out.emplace(co_await tarvik::APIRun(base::Context::Background(), tarvik::Options{}, cmd, args, nullptr,
                                      "127.0.0.1:1", indent));
}

// The runner's replies in both forms: compact for the API, indented with
// tabs for the web interface.
TEST(APIRun, RepliesAndIndent) {
  boost::asio::io_context io;
  auto run = [&](std::string cmd, Args args, bool indent) {
    std::optional<base::Result<std::string>> out;
    boost::asio::co_spawn(io, runInto(out, cmd, args, indent), boost::asio::detached);
    // Once io.run has finished its work the context counts as stopped, and a further run would
    // return at once without starting the coroutine.
    io.restart();
    // Returns only when the coroutine is done, so out holds a result afterwards.
    io.run();
    return *out;
  };
  auto compact = run("version", {}, false);
  ASSERT_TRUE(compact.ok());
  // Only the start is compared, up to the program's version, whose value is left open.
  EXPECT_EQ(compact->rfind("{\"APIVersion\":\"1.0\",\"TarvikVersion\":", 0), 0u) << *compact;
  auto indented = run("version", {}, true);
  ASSERT_TRUE(indented.ok());
  EXPECT_EQ(indented->rfind("{\n\t\"APIVersion\": \"1.0\",\n\t\"TarvikVersion\": ", 0), 0u) << *indented;

  // Naming numcpu after info makes it the first key of the reply.
  auto info = run("stats", {"info", "numcpu"}, true);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->rfind("{\n\t\"numcpu\": ", 0), 0u) << *info;

  struct Case {
    std::string cmd;
    Args args;
    std::string error;
  };
  // The unknown commands are reported with their path: "stats" without arguments keeps the slash,
  // "help" has none. The run rows show that errors of the parser get a prefix, and that the
  // certificate and key options are refused through the API.
  const std::vector<Case> errors = {
      {"stats", {}, "unknown API command: stats/"},
      {"stats", {"disk"}, "unknown API command: stats/disk"},
      {"help", {}, "unknown API command: help"},
      {"run", {}, "unknown run subcommand: []"},
      {"run", {"then", "x"}, "error parsing run command: command not found: x"},
      {"run", {"server", "-cert", "/etc/hostname", "-key", "/etc/hostname"}, "error parsing run command: this option (-cert) can not be used from the API"},
      // The same answer whether the file exists or not.
      {"run", {"server", "-cert", "/nonexistent", "-key", "/nonexistent"}, "error parsing run command: this option (-cert) can not be used from the API"},
      {"run", {"server", "-key", "/nonexistent"}, "error parsing run command: this option (-key) can not be used from the API"},
  };
  for (const auto& c : errors) {
    auto r = run(c.cmd, c.args, false);
    ASSERT_FALSE(r.ok()) << c.cmd;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Message(), c.error);
    }
    // Unknown commands must also be recognisable by their error value, not just by the text, so
    // that callers can tell them from other failures.
    if (c.cmd == "stats" || c.cmd == "help") {
      EXPECT_TRUE(base::IsError(r.error(), tarvik::ErrUnknownAPICommand));
    }
  }
}

}  // namespace
