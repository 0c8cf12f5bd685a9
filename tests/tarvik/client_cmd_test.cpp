/*
 * Checks how get, put and post command lines become JobClient entries of a JobList, and how those
 * jobs then describe themselves. A command line goes through CmdClientParseGet or
 * CmdClientParsePutPost, which print usage to the writer they are given, add jobs to the list and
 * return the arguments they did not use. Tests of one command use the fixture's list and writer,
 * while table tests build a fresh list for each case so that one case's jobs cannot be taken for
 * another's. In each list a batch is added before parsing. The last tests take parsed jobs
 * further, through metrics, Init and Run.
 */
#include "tarvik/cli/client_cmd.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <fstream>
#include <functional>
#include <map>

#include "base/log.h"
#include "humanize/humanize.h"
#include "metrics/metric.h"
#include "tarvik/client/job.h"
#include "tarvik/jobs/errors.h"
#include "tarvik/speedtest/http_server.h"
#include "tarvik/jobs/joblist.h"
#include "tarvik/host/version.h"

namespace {

using namespace std::chrono_literals;
using tarvik::Args;
using tarvik::JobClient;

// Gives each test an empty job list with one batch and a writer that catches usage text. It also
// puts back the two process-wide settings the tests change, since a value left behind would alter
// the tests that run after it in the same process.
class ClientCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    // AddBatch returns an error object, which is true on failure, so ASSERT_FALSE here means
    // success. The parse results further down work the other way round: they are true when the
    // parse succeeded.
    ASSERT_FALSE(list.AddBatch(std::make_shared<tarvik::Batch>()));
    // The log level and the default of -self belong to the process, not to the list. CommandString
    // changes the first and SelfDefaultFollowsGlobalOption the second.
    savedLevel_ = base::log::GlobalLevel();
    savedSelf_ = tarvik::ClientSelfDefault();
  }
  void TearDown() override {
    base::log::SetGlobalLevel(savedLevel_);
    tarvik::SetClientSelfDefault(savedSelf_);
  }

  // name is the command word: get, put or post.
  base::Result<Args> parse(const std::string& name, const Args& args) {
    // Any word other than get goes to the shared upload parser, which takes the method from the
    // word itself.
    if (name == "get") return tarvik::CmdClientParseGet(name, args, list, &out);
    return tarvik::CmdClientParsePutPost(name, args, list, &out);
  }
  // The jobs of the list in instance order.
  std::vector<std::shared_ptr<JobClient>> jobs() const {
    std::vector<std::shared_ptr<JobClient>> all;
    for (const auto& [group, members] : list.Groups) {
      // The cast gives null for a member that is not a client job, so this helper suits lists
      // filled by parse only.
      for (const auto& j : members) all.push_back(std::dynamic_pointer_cast<JobClient>(j));
    }
    return all;
  }
  // The only job after a successful parse.
  std::shared_ptr<JobClient> job() const {
    // Null for no job as well as for several, so a test that dereferences the result must have
    // parsed exactly one single-instance command into the list before.
    auto all = jobs();
    return all.size() == 1 ? all.front() : nullptr;
  }

  // The parsers add to this list and the jobs keep a pointer to it, as Defaults checks. It grows
  // with each successful parse of a test.
  tarvik::JobList list;
  // Shared by the parses of one test. A test that compares the whole text must therefore parse
  // once, or use a writer of its own as PutPostUsage does.
  base::StringWriter out;

 private:
  base::log::Level savedLevel_{};
  bool savedSelf_ = false;
};

// The option listing, one entry per option, by name.
std::map<std::string, std::string> commonEntries() {
  // The map sorts by byte value, so digits come first, then P, then the lower-case names. An entry
  // added later falls into its place: ct lands between connect-timeout and h2c, and size between
  // self and u. The options -4, -6 and -k have their text on the same line after a tab, the others
  // on a line of their own.
  return {
      {"4", "  -4\tuse IPv4 only\n"},
      {"6", "  -6\tuse IPv6 only\n"},
      {"P", "  -P string\n    \tcommunication protocol (default \"http\")\n"},
      {"a",
       "  -a string\n    \tspecific local address or port to use (ip or ip:port or :port. ip can "
       "also be an interface name)\n"},
      {"cc",
       "  -cc string\n    \tcongestion controller of this end's connections, which paces what this end sends (a "
       "download is paced by the server's): for TCP one of the machine's tcp_available_congestion_control, for QUIC "
       "reno, cubic, bbr or bbr2 (default: the machine's for TCP, the engine's for QUIC)\n"},
      {"connect-timeout",
       "  -connect-timeout duration\n    \tmaximum duration allowed for the initial connection "
       "(default 2s)\n"},
      {"h2c", "  -h2c\n    \tforce using HTTP/2 Cleartext (H2C) mode (implies -http2)\n"},
      {"http1.1", "  -http1.1\n    \tforce using HTTP 1.1\n"},
      {"http2", "  -http2\n    \tforce using HTTP/2\n"},
      {"http3", "  -http3\n    \tuse HTTP3\n"},
      {"id", "  -id string\n    \tname/id of this command\n"},
      {"k", "  -k\tskip certificates validation\n"},
      {"latency",
       "  -latency\n    \tmeasure latency under load: round trips of a HEAD request on a connection of its own, "
       "idle before the transfer and every -rate period (100ms without -rate) while it runs (HTTP only)\n"},
      {"m",
       "  -m uint\n    \tmaximum duration in seconds this command is allowed to take (default "
       "timeout is used)\n"},
      {"mtu", "  -mtu uint\n    \tinitial MTU to use\n"},
      {"n", "  -n int\n    \tnumber of times to process an item (parallel streams, at most 1000) (default 1)\n"},
      {"r", "  -r uint\n    \tnumber of repeat loops (default 1)\n"},
      {"schedule",
       "  -schedule string\n    \tpacing of the command (list of 'hold' then 'work' duration "
       "separated by comma)\n"},
      {"self", "  -self\n    \tuse self-signed TLS certificate\n"},
      {"u", "  -u string\n    \tuser-agent (default \"tarvik/" + tarvik::Version() + "\")\n"},
      {"url", "  -url string\n    \ttarget url for the command\n"},
      {"w", "  -w duration\n    \tdelay to wait before starting the command\n"},
  };
}

// Joins the entries in key order. The names serve for sorting only, as each text already holds its
// option's name.
std::string listing(const std::map<std::string, std::string>& entries) {
  std::string s;
  for (const auto& [name, text] : entries) s += text;
  return s;
}

// Asking for help counts as a failed parse: the result is false although the usage was printed as
// wanted, so a caller cannot go on to run a command.
TEST_F(ClientCmd, GetUsage) {
  auto entries = commonEntries();
  // Kept out of the common entries because get words it differently: a limit on what is received,
  // where put and post give the amount to upload.
  entries["size"] = "  -size string\n    \tmax size to receive\n";
  auto r = parse("get", {"-h"});
  ASSERT_FALSE(r);
  EXPECT_EQ(out.str(),
            "Usage of get:   get [options] [-url] url\n"
            "(keyword '-url' can be ommmited)\n"
            "redirects are followed, at most 30 of them: one more fails the transfer\n"
            "\nAvailable options:\n" +
                listing(entries) + "\n");
}

TEST_F(ClientCmd, PutPostUsage) {
  auto entries = commonEntries();
  entries["ct"] = "  -ct string\n    \tcontent type (default \"application/octet-stream\")\n";
  entries["size"] = "  -size string\n    \tsize to upload\n";
  for (std::string cmd : {"put", "post"}) {
    // A fresh writer for each word, since the comparison covers the whole text and a shared one
    // would hold the usage of put in front of that of post.
    base::StringWriter w;
    auto r = tarvik::CmdClientParsePutPost(cmd, {"-help"}, list, &w);
    ASSERT_FALSE(r);
    EXPECT_EQ(w.str(),
              "Usage of " + cmd + ":   " + cmd +
                  " [options] [-url] target [-size] size\n"
                  "size is a number of bytes with an optionnal units like \"100k\" (100x1000 "
                  "bytes) or \"100K\" (100x1024 bytes)\n"
                  "supported units: kmgtpe (x1000 units) and KMGTPE (x1024 units)\n"
                  "keywords '-url' and '-size' can be ommmited\n"
                  "redirects are followed, at most 30 of them: one more fails the transfer\n"
                  "\nAvailable options:\n" +
                  listing(entries) + "\n")
        << cmd;
  }
}

// The global -self option is the default of the command's own -self.
TEST_F(ClientCmd, SelfDefaultFollowsGlobalOption) {
  // Set before the parse, because the option takes its default from this value when the command
  // line is read. TearDown puts the former value back.
  tarvik::SetClientSelfDefault(true);
  ASSERT_TRUE(parse("get", {"u"}));
  EXPECT_TRUE(job()->UseTLSSelfConfig);
  // The help shows the changed default too. The text is searched for this entry only, as the exact
  // listing is covered by GetUsage.
  ASSERT_FALSE(parse("get", {"-h"}));
  EXPECT_NE(out.str().find("  -self\n    \tuse self-signed TLS certificate (default true)\n"),
            std::string::npos)
      << out.str();

  // A second list, so that its first job is surely the one parsed here. An explicit -self=false
  // must win over a global default of true.
  tarvik::JobList other;
  ASSERT_FALSE(other.AddBatch(std::make_shared<tarvik::Batch>()));
  ASSERT_TRUE(tarvik::CmdClientParseGet("get", {"-self=false", "u"}, other, &out));
  EXPECT_FALSE(std::dynamic_pointer_cast<JobClient>(other.Jobs.begin()->second)->UseTLSSelfConfig);
}

// Pins the value of each field when no option is given. The protocol is the listed default "http"
// in upper case, the 2s dial timeout matches the usage text, and zero stands for "not set" in the
// timeout, IP version, HTTP version and MTU.
TEST_F(ClientCmd, Defaults) {
  ASSERT_TRUE(parse("get", {"http://x/1M"}));
  auto j = job();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->Command, "GET");
  EXPECT_EQ(j->Protocol, "HTTP");
  EXPECT_EQ(j->Target, "http://x/1M");
  EXPECT_EQ(j->Instance, 0);
  EXPECT_EQ(j->Repeat, 1u);
  EXPECT_EQ(static_cast<int>(j->IPVersion), 0);
  EXPECT_EQ(j->Host, "");
  EXPECT_EQ(j->Timeout, 0s);
  EXPECT_EQ(j->DialTimeout, 2s);
  EXPECT_EQ(j->Delay, 0s);
  EXPECT_EQ(j->UserAgent, "tarvik/" + tarvik::Version());
  EXPECT_EQ(j->ContentType, "");
  EXPECT_EQ(j->ContentSize, 0);
  EXPECT_FALSE(j->SkipTLSCheck);
  EXPECT_FALSE(j->UseTLSSelfConfig);
  EXPECT_FALSE(j->Schedule);
  EXPECT_EQ(j->HTTPVersion, 0);
  EXPECT_FALSE(j->H2C);
  EXPECT_EQ(j->MTU, 0);
  EXPECT_FALSE(j->IsInfinite());
  EXPECT_EQ(j->GetTarget(), "http://x/1M");
  // The job must know the list it was parsed into, not a copy of it.
  EXPECT_EQ(j->jobList(), &list);
  // A successful parse prints nothing; the writer is for usage text.
  EXPECT_EQ(out.str(), "");

  // The content type is filled in for uploads only: the get above left it empty. This second
  // command joins the same list, and back() picks it because its group comes after that of the
  // get.
  ASSERT_TRUE(parse("put", {"http://x/", "1k"}));
  EXPECT_EQ(jobs().back()->ContentType, "application/octet-stream");
}

// One option or a small combination for each case, checked on the field it sets, so that a mix-up
// between two options shows up as a wrong field.
TEST_F(ClientCmd, OptionsReachTheJob) {
  struct Case {
    std::string cmd;
    Args args;
    std::function<void(const JobClient&)> check;
  };
  // Sizes with K count in 1024 and with k in 1000: 100K gives 102400, 100k gives 100000. An MTU
  // keeps its low 16 bits only, so 70000 becomes 70000 - 65536 = 4464. An MTU of 1000 passes
  // without -6, as the minimum of 1200 is tied to that option, and 1200 itself is allowed with it.
  // A controller is checked against the transport the options or the target's scheme select, so
  // bbr2 passes for QUIC.
  const std::vector<Case> cases = {
      {"get", {"-P", "quic2"}, [](auto& j) { EXPECT_EQ(j.Protocol, "QUIC2"); }},
      {"get", {"-P", "ftp"}, [](auto& j) { EXPECT_EQ(j.Protocol, "FTP"); }},
      {"get", {"-a", "eth0"}, [](auto& j) { EXPECT_EQ(j.Host, "eth0"); }},
      {"get", {"-k", "-self"}, [](auto& j) {
         EXPECT_TRUE(j.SkipTLSCheck);
         EXPECT_TRUE(j.UseTLSSelfConfig);
       }},
      {"get", {"-m", "90"}, [](auto& j) { EXPECT_EQ(j.Timeout, 90s); }},
      {"get", {"-connect-timeout", "250ms"}, [](auto& j) { EXPECT_EQ(j.DialTimeout, 250ms); }},
      {"get", {"-w=1m30s"}, [](auto& j) { EXPECT_EQ(j.Delay, 90s); }},
      {"get", {"-4"}, [](auto& j) { EXPECT_EQ(static_cast<int>(j.IPVersion), 4); }},
      {"get", {"-6"}, [](auto& j) { EXPECT_EQ(static_cast<int>(j.IPVersion), 6); }},
      {"get", {"-u", "curl/8"}, [](auto& j) { EXPECT_EQ(j.UserAgent, "curl/8"); }},
      {"get", {"-http1.1"}, [](auto& j) { EXPECT_EQ(j.HTTPVersion, 1); }},
      {"get", {"-http2"}, [](auto& j) { EXPECT_EQ(j.HTTPVersion, 2); }},
      {"get", {"-http3"}, [](auto& j) { EXPECT_EQ(j.HTTPVersion, 3); }},
      {"get", {"-h2c"}, [](auto& j) {
         // -h2c alone selects HTTP/2 as well.
         EXPECT_TRUE(j.H2C);
         EXPECT_EQ(j.HTTPVersion, 2);
       }},
      {"get", {"-h2c", "-http2"}, [](auto& j) {
         // Naming -http2 next to it is redundant but not a conflict.
         EXPECT_TRUE(j.H2C);
         EXPECT_EQ(j.HTTPVersion, 2);
       }},
      {"get", {"-r", "5"}, [](auto& j) { EXPECT_EQ(j.Repeat, 5u); }},
      {"get", {"-r", "1", "-schedule", "2s, 10s"}, [](auto& j) {
         // Stops this check when there is no schedule, before it is dereferenced. The blank after
         // the comma in "2s, 10s" is dropped when the schedule is printed. A repeat of 1 does not
         // clash with a schedule; ValidationErrors shows that 2 does.
         ASSERT_TRUE(j.Schedule);
         EXPECT_EQ(j.Schedule->String(), "2s,10s");
       }},
      // Only separators: no schedule, so repeating is fine.
      {"get", {"-r", "3", "-schedule", " , "}, [](auto& j) { EXPECT_FALSE(j.Schedule); }},
      {"get", {"-mtu", "1000"}, [](auto& j) { EXPECT_EQ(j.MTU, 1000); }},
      {"get", {"-mtu", "1200", "-6"}, [](auto& j) { EXPECT_EQ(j.MTU, 1200); }},
      {"get", {"-mtu", "70000"}, [](auto& j) { EXPECT_EQ(j.MTU, 70000 & 0xffff); }},
      {"get", {"-size", "100K"}, [](auto& j) { EXPECT_EQ(j.ContentSize, 102400); }},
      {"put", {"-ct", "text/plain"}, [](auto& j) { EXPECT_EQ(j.ContentType, "text/plain"); }},
      {"put", {"-size", "100k"}, [](auto& j) { EXPECT_EQ(j.ContentSize, 100000); }},
      {"put", {"-cc", "reno"}, [](auto& j) { EXPECT_EQ(j.Congestion, "reno"); }},
      {"get", {"-http3", "-cc", "bbr2"}, [](auto& j) { EXPECT_EQ(j.Congestion, "bbr2"); }},
      {"get", {"-cc", "bbr2", "quic2://x:1"}, [](auto& j) { EXPECT_EQ(j.Congestion, "bbr2"); }},
      // A server job's transport is known at set-up only.
      {"get", {"-cc", "bbr2", "tarvik://s1/1M"}, [](auto& j) { EXPECT_EQ(j.Congestion, "bbr2"); }},
  };
  for (const auto& c : cases) {
    tarvik::JobList l;
    ASSERT_FALSE(l.AddBatch(std::make_shared<tarvik::Batch>()));
    Args args = c.args;
    // Completes the cases that give options only. Where a case brings its own target, that one
    // comes first and is used, and this address is merely left over for a next command.
    args.push_back("http://x/");
    // An upload also needs a size after its target, unless -size has given it already.
    if (c.cmd == "put" && args.front() != "-size") args.push_back("1k");
    base::StringWriter w;
    auto r = c.cmd == "get" ? tarvik::CmdClientParseGet(c.cmd, args, l, &w)
                            : tarvik::CmdClientParsePutPost(c.cmd, args, l, &w);
    // The message is built only when the assertion fails, so error() is not asked of a good
    // result.
    ASSERT_TRUE(r) << ::testing::PrintToString(c.args) << ": " << r.error().Message();
    // One job in each case, with -r 5 too: repeating makes loops within a job, not copies of it.
    ASSERT_EQ(l.Jobs.size(), 1u);
    // The checks run in lambdas that do not know their case, so the trace adds its arguments to
    // their failures.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    c.check(*std::dynamic_pointer_cast<JobClient>(l.Jobs.begin()->second));
  }
}

// Each failure, with option lines that break several rules at once: the
// earliest check wins, nothing is added, and only option errors and
// missing arguments print the usage.
TEST_F(ClientCmd, ValidationErrors) {
  // Taken from the duration parser itself, so that the test pins how the message is wrapped and
  // not its inner wording. ParseByteUnits is used the same way for bad sizes below.
  const std::string badDuration = base::ParseDuration("2x").error().Message();
  std::string offered;
  {
    // The TCP controllers on offer depend on the running kernel, so the expected text is built
    // from the same list. The names are separated by blanks there and joined here with a comma and
    // a blank: "reno cubic" becomes "reno, cubic".
    std::ifstream in("/proc/sys/net/ipv4/tcp_available_congestion_control");
    for (std::string n; in >> n;) offered += (offered.empty() ? "" : ", ") + n;
  }
  auto unknownTCP = [&](std::string name) {
    return "unknown TCP congestion controller \"" + name + "\" (this machine offers " + offered + ")";
  };
  // The QUIC names are a fixed set that does not depend on the machine.
  auto unknownQUIC = [](std::string name) {
    return "unknown QUIC congestion controller \"" + name + "\" (QUIC offers reno, cubic, bbr, bbr2)";
  };
  // usage tells whether the usage text must have been printed in addition to the returned error.
  struct Case {
    std::string cmd;
    Args args;
    std::string err;
    bool usage;
  };
  const std::vector<Case> cases = {
      {"get", {"-bogus", "u"}, "flag provided but not defined: -bogus", true},
      {"get", {"-n", "x", "u"}, "invalid value \"x\" for flag -n: parse error", true},
      {"get", {"-r", "-1", "u"}, "invalid value \"-1\" for flag -r: parse error", true},
      {"get", {"-schedule", "1s,2x", "-4", "-6", "u"},
       "invalid schedule \"1s,2x\": invalid duration \"2x\": " + badDuration, false},
      {"get", {"-4", "-6", "-http2", "-http3", "u"}, "specify IPv4 or IPv6 but not both", false},
      {"get", {"-http2", "-http3", "-h2c", "u"}, "specify only one HTTP version", false},
      {"get", {"-http1.1", "-http2", "u"}, "specify only one HTTP version", false},
      {"get", {"-h2c", "-http1.1", "-r", "0", "u"}, "H2C only work with -http2", false},
      {"get", {"-h2c", "-http3", "u"}, "H2C only work with -http2", false},
      {"get", {"-r", "0", "-mtu", "1000", "-6", "u"}, "repeat cannot be zero", false},
      {"get", {"-r", "2", "-schedule", "1s", "u"}, "repeat and schedule are not compatible",
       false},
      {"get", {"-mtu", "1199", "-6", "-size", "12q"}, "minimum mtu for IPv6 is 1200(+80)", false},
      {"get", {"-mtu", "1", "-6", "u"}, "minimum mtu for IPv6 is 1200(+80)", false},
      {"get", {"-size", "12q"}, humanize::ParseByteUnits("12q").error().Message(), false},
      {"get", {}, "missing url argument", true},
      {"get", {"-url", "", "u"}, "empty url argument", false},
      {"get", {"-url=", "u"}, "empty url argument", false},
      {"get", {"http://x y/"}, "bad url", false},
      {"get", {"-url", "http://x/%zz"}, "bad url", false},
      {"put", {"-r", "0"}, "repeat cannot be zero", false},
      {"put", {}, "missing url", true},
      {"put", {"-size", "1k"}, "missing url", true},
      {"put", {"-url", "", "u", "1k"}, "empty url argument", false},
      {"post", {"http://x/"}, "missing size argument", true},
      {"put", {"-url", "http://x/"}, "missing size argument", true},
      {"put", {"-size", "", "http://x/"}, "empty size argument", false},
      {"put", {":x", "12q"}, humanize::ParseByteUnits("12q").error().Message(), false},
      {"put", {"-size", "-3", ":x"}, humanize::ParseByteUnits("-3").error().Message(), false},
      {"put", {"http://x/", "99999999999E"}, "parsing \"99999999999E\": value out of range",
       false},
      {"put", {":x", "1k"}, "bad url", false},
      {"put", {"http://[::1/", "1k"}, "bad url", false},
      {"put", {"http://x:port/", "1k"}, "bad url", false},
      {"put", {"http://x/%zz", "1k"}, "bad url", false},
      {"put", {"http://x y/", "1k"}, "bad url", false},
      {"post", {"127.0.0.1:8080/1M", "1k"}, "bad url", false},
      {"post", {"http://x/\n", "1k"}, "bad url", false},
      {"get", {"-n", "1001", "u"}, "too many parallel streams: -n 1001 (at most 1000)", false},
      {"put", {"-n", "200000", "http://x/", "1k"}, "too many parallel streams: -n 200000 (at most 1000)", false},
      {"get", {"-cc", "nosuch", "u"}, unknownTCP("nosuch"), false},
      {"get", {"-cc", "", "u"}, "no TCP congestion controller named (this machine offers " + offered + ")", false},
      {"put", {"-cc", "bbr2", "http://x/", "1k"}, unknownTCP("bbr2"), false},
      {"get", {"-http3", "-cc", "vegas", "u"}, unknownQUIC("vegas"), false},
      {"get", {"-cc", "vegas", "quic://x:1"}, unknownQUIC("vegas"), false},
      {"get", {"-cc", "nosuch", "tarvik://s1/"}, unknownTCP("nosuch") + "; " + unknownQUIC("nosuch"), false},
      {"get", {"-cc", "reno", "udp://x:1/"}, "-cc has no meaning for UDP", false},
  };
  for (const auto& c : cases) {
    tarvik::JobList l;
    ASSERT_FALSE(l.AddBatch(std::make_shared<tarvik::Batch>()));
    base::StringWriter w;
    auto r = c.cmd == "get" ? tarvik::CmdClientParseGet(c.cmd, c.args, l, &w)
                            : tarvik::CmdClientParsePutPost(c.cmd, c.args, l, &w);
    std::string name = c.cmd + " " + ::testing::PrintToString(c.args);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Message(), c.err) << name;
    // Compares two booleans, so a usage text that appears where none is wanted fails just like a
    // missing one.
    EXPECT_EQ(w.str().find("Usage of " + c.cmd + ": ") != std::string::npos, c.usage)
        << name << ": " << w.str();
    EXPECT_TRUE(l.Jobs.empty()) << name;
  }
}

// Targets a URL parser accepts, even odd-looking ones.
TEST_F(ClientCmd, AcceptedUploadTargets) {
  // Relative paths and bare words pass because a target without a scheme is read as the rest of an
  // https address.
  for (std::string u : {"http://x/", "https://[::1]:8443/up",
                        "localhost:8080/up", "tarvik://s1/up", "http://u:p@x/a%20b?q=%41#f",
                        "/relative/path", "//x/y", "x"}) {
    tarvik::JobList l;
    ASSERT_FALSE(l.AddBatch(std::make_shared<tarvik::Batch>()));
    auto r = tarvik::CmdClientParsePutPost("put", {u, "1k"}, l, &out);
    EXPECT_TRUE(r) << u << ": " << r.error().Message();
  }
}

// The target check of get, put and post: a verdict per target as typed.
TEST(ClientTarget, Verdicts) {
  struct Case {
    std::string target;
    bool ok;
  };
  const Case cases[] = {
      // Schemes: the program's own, the transfer families and unknown ones
      // (refused later, when the job is set up).
      {"http://x/", true},
      {"https://x:8443/a?b=c#d", true},
      {"tarvik://s1/up", true},
      {"tcp://x:1/", true},
      {"udp://x:1/", true},
      {"quic://x:1/", true},
      {"quic2://x:1/", true},
      {"ftp://x/", true},
      {"1http://x/", false},
      {":x", false},
      // Without a scheme the target reads as https://target.
      {"x", true},
      {"example.com/1M", true},
      {"localhost:8080/up", true},
      {"127.0.0.1:8080/1M", false},
      {"/relative/path", true},
      {"//x/y", true},
      {"*", true},
      {"", true},
      // Hosts, IPv6 literals and ports.
      {"http://[::1]/", true},
      {"https://[::1]:8443/up", true},
      // A zone the URL parser of the job refuses too.
      {"https://[fe80::1%25eth0]:80/", false},
      {"http://[::1/", false},
      {"http://[::1]x/", false},
      {"http://[::1]:80x/", false},
      {"http://x:/", true},
      {"http://x:99999/", true},
      {"http://x:port/", false},
      {"http://x y/", false},
      {"http://x%zz/", false},
      {"http://u:p@x/", true},
      {"http://a b@x/", false},
      // Percent-encoding and characters out of place.
      {"http://x/a%20b", true},
      {"http://x/%zz", false},
      {"http://x/%2", false},
      {"http://x/\n", false},
      {"http://x/\x7f", false},
      // What the job's URL parser refuses, or reads as a port that is none.
      {"http://x/a b", false},
      {"http://x/?q=%zz", false},
      {"http://x/#a b", false},
      {"http://x/a|b", false},
      {"http://x/\xc3\xa9", false},
      {"http://<x>/", false},
      {"x:y", false},
      {"http://x/?q=%41#f", true},
  };
  for (const auto& c : cases) {
    // PrintToString quotes the target and escapes its control characters, so that a failure of the
    // newline or 0x7f case can be read.
    EXPECT_EQ(tarvik::ValidTarget(c.target), c.ok) << ::testing::PrintToString(c.target);
  }
}

// Commands follow each other on one line, so a parser must stop after its own arguments and hand
// back the rest untouched and in order.
TEST_F(ClientCmd, ArgumentsLeftForTheNextCommand) {
  struct Case {
    std::string cmd;
    Args args;
    std::string target;
    int64_t size;
    Args rest;
  };
  const std::vector<Case> cases = {
      {"get", {"http://x/", "then", "put"}, "http://x/", 0, {"then", "put"}},
      {"get", {"-url", "http://x/", "http://y/"}, "http://x/", 0, {"http://y/"}},
      {"get", {"-size", "1M", "--", "-odd"}, "-odd", 1048576, {}},
      {"put", {"http://x/", "100K", "get", "u"}, "http://x/", 102400, {"get", "u"}},
      {"put", {"-size", "100k", "http://x/", "more"}, "http://x/", 100000, {"more"}},
      {"put", {"-url", "http://x/", "2k", "more"}, "http://x/", 2000, {"more"}},
      {"put", {"-url", "http://x/", "-size", "2k", "a", "b"}, "http://x/", 2000, {"a", "b"}},
  };
  for (const auto& c : cases) {
    tarvik::JobList l;
    ASSERT_FALSE(l.AddBatch(std::make_shared<tarvik::Batch>()));
    auto r = c.cmd == "get" ? tarvik::CmdClientParseGet(c.cmd, c.args, l, &out)
                            : tarvik::CmdClientParsePutPost(c.cmd, c.args, l, &out);
    std::string name = c.cmd + " " + ::testing::PrintToString(c.args);
    ASSERT_TRUE(r) << name << ": " << r.error().Message();
    // The value of a successful parse is the list of unused arguments, empty when the command took
    // everything.
    EXPECT_EQ(*r, c.rest) << name;
    auto j = std::dynamic_pointer_cast<JobClient>(l.Jobs.begin()->second);
    EXPECT_EQ(j->Target, c.target) << name;
    EXPECT_EQ(j->ContentSize, c.size) << name;
  }
}

TEST_F(ClientCmd, CommandWordChoosesMethod) {
  // Each command gets an id so that its job can be looked up by name, whatever the order in the
  // list.
  ASSERT_TRUE(parse("put", {"-id", "a", "u", "1"}));
  ASSERT_TRUE(parse("post", {"-id", "b", "u", "1"}));
  EXPECT_EQ(std::dynamic_pointer_cast<JobClient>(list.Jobs.at("a"))->Command, "PUT");
  EXPECT_EQ(std::dynamic_pointer_cast<JobClient>(list.Jobs.at("b"))->Command, "POST");
}

TEST_F(ClientCmd, InstancesAndIdentifiers) {
  struct Case {
    Args args;
    std::vector<std::string> ids;
    std::vector<int> instances;
    std::string group;
  };
  // A count of 1, 0 or below gives one job that bears the group's own id and instance 0. From 2
  // on, the instances count from 1 and their number is added to the id: "-n 2 -id dl" gives dl.1
  // and dl.2 in group dl.
  const std::vector<Case> cases = {
      {{"u"}, {"#0"}, {0}, "#0"},
      {{"-n", "1", "u"}, {"#0"}, {0}, "#0"},
      {{"-n", "0", "u"}, {"#0"}, {0}, "#0"},
      {{"-n", "-4", "u"}, {"#0"}, {0}, "#0"},
      {{"-id", "dl", "u"}, {"dl"}, {0}, "dl"},
      {{"-n", "3", "u"}, {"#0.1", "#0.2", "#0.3"}, {1, 2, 3}, "#0"},
      {{"-n", "2", "-id", "dl", "u"}, {"dl.1", "dl.2"}, {1, 2}, "dl"},
  };
  for (const auto& c : cases) {
    tarvik::JobList l;
    ASSERT_FALSE(l.AddBatch(std::make_shared<tarvik::Batch>()));
    std::string name = ::testing::PrintToString(c.args);
    ASSERT_TRUE(tarvik::CmdClientParseGet("get", c.args, l, &out)) << name;
    ASSERT_EQ(l.Groups.size(), 1u) << name;
    // at() throws when the group has another name, which fails the test here, before the members
    // are compared.
    const auto& members = l.Groups.at(c.group);
    ASSERT_EQ(members.size(), c.ids.size()) << name;
    for (size_t i = 0; i < members.size(); ++i) {
      auto j = std::dynamic_pointer_cast<JobClient>(members[i]);
      EXPECT_EQ(j->ID(), c.ids[i]) << name;
      EXPECT_EQ(j->GroupID(), c.group) << name;
      EXPECT_EQ(j->Instance, c.instances[i]) << name;
      EXPECT_EQ(j->Target, "u") << name;
      // Both indexes must lead to the same object; a copy in one of them would miss what is later
      // set on the other.
      EXPECT_EQ(l.Jobs.at(c.ids[i]), members[i]) << name;
    }
  }
}

// Copies of a command are separate jobs: set-up of one never reaches the
// others.
TEST_F(ClientCmd, InstancesShareNothing) {
  // The schedule matters here: it is held through a pointer-like member, so a careless copy of the
  // command could leave both jobs with the same phases.
  ASSERT_TRUE(parse("put", {"-n", "2", "-schedule", "1s,2s", "http://x/", "1k"}));
  auto all = jobs();
  ASSERT_EQ(all.size(), 2u);
  ASSERT_NE(all[0], all[1]);
  // Changes the metric, the schedule and the final target of the first job, then looks for traces
  // of each in the second.
  all[0]->SetMetric(std::make_shared<metrics::Metric>());
  all[0]->Schedule->phases.clear();
  all[0]->SetFinalTarget("http://y/");
  EXPECT_FALSE(all[1]->Metric());
  EXPECT_EQ(all[1]->Schedule->String(), "1s,2s");
  EXPECT_EQ(all[1]->PrintString(false, false), "put http://x/ 1.0 kB");
}

TEST_F(ClientCmd, CommandString) {
  // Four commands that between them show the wordings of the HTTP version: any, 2 (through -h2c),
  // 1.1 and 3.
  ASSERT_TRUE(parse("get", {"-id", "a", "http://x/1M"}));
  ASSERT_TRUE(parse("put", {"-id", "b", "-6", "-a", "eth0", "-m", "10", "-w", "250ms", "-h2c",
                            "-P", "tcp", "http://x/", "1500"}));
  ASSERT_TRUE(parse("post", {"-id", "c", "-http1.1", "http://x/", "0"}));
  ASSERT_TRUE(parse("get", {"-id", "d", "-http3", "http://x/%25d"}));
  auto get = [&](const char* id) { return std::dynamic_pointer_cast<JobClient>(list.Jobs.at(id)); };
  EXPECT_EQ(get("a")->CommandString(),
            "HTTP client {Method: GET, URL: http://x/1M, IPversion: 0, Address: , timeout: 0s, "
            "delay: 0s, h2c: false, http:any}");
  EXPECT_EQ(get("b")->CommandString(),
            "TCP client {Method: PUT, URL: http://x/, IPversion: 6, Address: eth0, timeout: 10s, "
            "delay: 250ms, h2c: true, http:2,size: 1500 (1.5 kB)}");
  // An upload of 0 bytes leaves the size out of the text, whereas job b shows its size both
  // exactly and rounded: 1500 (1.5 kB).
  EXPECT_EQ(get("c")->CommandString(),
            "HTTP client {Method: POST, URL: http://x/, IPversion: 0, Address: , timeout: 0s, "
            "delay: 0s, h2c: false, http:1.1}");
  // The target holds a percent sign followed by characters that would mean something in a format
  // string. It must come out as typed.
  EXPECT_EQ(get("d")->CommandString(),
            "HTTP client {Method: GET, URL: http://x/%25d, IPversion: 0, Address: , timeout: 0s, "
            "delay: 0s, h2c: false, http:3}");

  // The short form is meant for a quiet log and the full one for level Info, so the same job is
  // printed at both levels. The fixture restores the level.
  base::log::SetGlobalLevel(base::log::Level::Warn);
  EXPECT_EQ(get("b")->GoString(), "TCP PUT http://x/");
  base::log::SetGlobalLevel(base::log::Level::Info);
  EXPECT_EQ(get("b")->GoString(), get("b")->CommandString());
}

TEST_F(ClientCmd, PrintStringWithoutResult) {
  struct Case {
    std::string cmd;
    Args args;
    bool instance;
    std::string want;
  };
  // The -n part appears only when the instance is asked for. -h2c is printed together with the
  // -http2 it implies. Sizes are shown in units of 1000 however they were typed, so 100K reads
  // 102.4 kB, and 999 stays in bytes.
  const std::vector<Case> cases = {
      {"get", {"http://x/1M"}, false, "get http://x/1M"},
      {"get", {"-n", "2", "http://x/1M"}, true, "get -n 2 http://x/1M"},
      {"get", {"-n", "2", "http://x/1M"}, false, "get http://x/1M"},
      {"get", {"-http1.1", "http://x/"}, false, "get -http1.1 http://x/"},
      {"get", {"-h2c", "http://x/"}, false, "get -h2c -http2 http://x/"},
      {"get", {"-n", "3", "-http3", "http://x/%25s%25d"}, true, "get -n 3 -http3 http://x/%25s%25d"},
      {"put", {"http://x/", "100K"}, false, "put http://x/ 102.4 kB"},
      {"post", {"-http2", "-n", "2", "http://x/", "999"}, true, "post -n 2 -http2 http://x/ 999 B"},
  };
  for (const auto& c : cases) {
    tarvik::JobList l;
    ASSERT_FALSE(l.AddBatch(std::make_shared<tarvik::Batch>()));
    auto r = c.cmd == "get" ? tarvik::CmdClientParseGet(c.cmd, c.args, l, &out)
                            : tarvik::CmdClientParsePutPost(c.cmd, c.args, l, &out);
    ASSERT_TRUE(r) << r.error().Message();
    // The last instance of the group.
    auto j = std::dynamic_pointer_cast<JobClient>(l.Groups.begin()->second.back());
    // The first argument asks for the origin of a redirected transfer. It is true in each case
    // here, yet nothing is added because no transfer has taken place.
    EXPECT_EQ(j->PrintString(true, c.instance), c.want);
  }
  // A method the printer has no word for gives a fixed text. The job is built directly, with no
  // list, since no command word leads to HEAD.
  EXPECT_EQ(JobClient("HEAD", nullptr).PrintString(false, false), "unknown command");
}

TEST_F(ClientCmd, PrintStringResultSuffix) {
  ASSERT_TRUE(parse("get", {"http://x/1M"}));
  auto j = job();
  auto m = std::make_shared<metrics::Metric>();
  // Three loops planned and two begun give the 2/3 of the suffix.
  m->StartLoops(3);
  m->NextLoop();
  m->NextLoop();
  // The address supplies only the IP version in the text, and 12045 microseconds read as 12.045
  // ms.
  m->SetConnection({*network::IPAddr::Parse("10.0.0.1"), 443}, 12045us);
  m->SetProtocol("HTTP/2.0", "", "TLS 1.3");
  j->SetMetric(m);
  // The final target replaces the typed one in the text, here https for http. That difference
  // alone adds no "from" part, even when the origin is asked for; it takes a counted redirect.
  j->SetFinalTarget("https://x/1M");
  EXPECT_EQ(j->PrintString(true, false),
            "get https://x/1M - 2/3(IPv4 - 12.045 ms - HTTP/2.0 - TLS 1.3)");

  // A redirect shows where the transfer began, when asked.
  j->SetNumRedirect(1);
  j->SetFinalTarget("https://y/1M");
  EXPECT_EQ(j->PrintString(false, false),
            "get https://y/1M - 2/3(IPv4 - 12.045 ms - HTTP/2.0 - TLS 1.3)");
  EXPECT_EQ(j->PrintString(true, false),
            "get https://y/1M - 2/3(IPv4 - 12.045 ms - HTTP/2.0 - TLS 1.3) from http://x/1M");

  // No latency measured yet: the connect time of the latest request.
  m->SetConnection({*network::IPAddr::Parse("::1"), 443}, {});
  // Only the distance between the two times matters: connectDone - connectStart = 1500us, printed
  // as 1.500 ms.
  base::Time t0 = base::Time::Now();
  j->Trace().connectStart = t0;
  j->Trace().connectDone = t0.Add(1500us);
  EXPECT_EQ(j->PrintString(false, false),
            "get https://y/1M - 2/3(IPv6 - 1.500 ms - HTTP/2.0 - TLS 1.3)");
  // The fallback is more than text: after printing, the metric itself holds the connect time as
  // its latency.
  EXPECT_EQ(m->Snapshot().AvgLatency, 1500us);

  // Without an address or protocol names the separators stay, so the fields keep their places and
  // the latency is still printed, 7us as 0.007 ms.
  m->SetConnection({}, 7us);
  m->SetProtocol("", "", "");
  EXPECT_EQ(j->PrintString(false, false), "get https://y/1M - 2/3( - 0.007 ms -  - )");
}

// Set-up turns the target into the URL every loop requests, or fails with
// the message the user sees.
TEST_F(ClientCmd, InitResolvesTargets) {
  tarvik::HostParameters hp;
  auto server = std::make_shared<tarvik::JobHTTPServer>(hp, &list);
  server->SetID("s1");
  ASSERT_FALSE(list.AddJobs({server}));
  // Each of these targets passes the parser, so the failures come from Init. For the unusable
  // local address only the start of the message is compared, as the rest depends on how the name
  // lookup fails.
  struct Case {
    std::vector<std::string> args;
    std::string err;    // part of the set-up error, empty for success
    std::string final;  // the URL requested, on success
  } cases[] = {
      {{"example.com/1M"}, "", "https://example.com/1M"},
      {{"http://127.0.0.1:8080/1M?chunk_size=1k"}, "", "http://127.0.0.1:8080/1M?chunk_size=1k"},
      {{"tarvik://zz/1M"}, "ResolveSchemes error: named job 'zz' not found", ""},
      {{"tarvik://s1/1M"}, "ResolveSchemes error: tarvik error: named job not running (s1)", ""},
      {{"ftp://x/"}, "invalid scheme: ftp", ""},
      {{"udp://x:1/"}, "protocol UDP not supported", ""},
      {{"-http2", "https://x/"}, "", "https://x/"},
      {{"-h2c", "https://x/"}, "", "https://x/"},
      {{"-a", "not-an-interface-or-host.invalid", "http://x/"}, "InterfaceAddress error: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    // The list keeps growing from case to case, so the ids known before the parse are noted and
    // the new job is the one whose id is not among them.
    auto before = list.Jobs;
    ASSERT_TRUE(parse("get", c.args));
    std::shared_ptr<JobClient> j;
    for (const auto& [id, job] : list.Jobs) {
      if (!before.count(id)) j = std::dynamic_pointer_cast<JobClient>(job);
    }
    ASSERT_TRUE(j);
    // Init must have succeeded before the final target and the metric are read; on failure only
    // the message is examined.
    auto err = j->Init({});
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(j->FinalTarget(), c.final);
      // The record keeps the target as typed.
      EXPECT_EQ(j->Metric()->Snapshot().Target, c.args.back());
    } else {
      EXPECT_NE(err.Message().find(c.err), std::string::npos) << err.Message();
    }
    if (c.args.back() == "tarvik://s1/1M") {
      // The cause must stay recognisable through the added "ResolveSchemes error" prefix, so that
      // callers can test for it without comparing text.
      EXPECT_TRUE(base::IsError(err, tarvik::ErrNamedJobNotRunning));
    }
  }
}

TEST_F(ClientCmd, ResolveSchemesNamesServersOnly) {
  auto servers = std::map<std::string, std::shared_ptr<tarvik::Job>>{};
  ASSERT_TRUE(parse("get", {"http://x/"}));
  // The name exists but belongs to a client job, which has no address to put into the URL. This
  // must give an error other than the one for an unknown name.
  servers["c1"] = job();
  auto r = tarvik::ResolveSchemes(servers, "tarvik://c1/1G");
  EXPECT_EQ(r.error().Message(), "named job 'c1' is not a server");
  // An address with an ordinary scheme passes through unchanged, with its port, query and
  // fragment.
  auto plain = tarvik::ResolveSchemes(servers, "https://host:1/a?b#c");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->buffer(), "https://host:1/a?b#c");
}

// Without set-up there is no request: the run says so and still signals
// its end.
TEST_F(ClientCmd, RunWithoutRequest) {
  ASSERT_TRUE(parse("get", {"http://x/"}));
  auto j = job();
  boost::asio::io_context io;
  base::WaitGroup ready;
  // Stands for the one job that has yet to report. Run must call Done on this early way out too,
  // or whoever waits for the group would wait without end.
  ready.Add(1);
  tarvik::RunResult result;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // The lambda refers to locals of the test. They outlive it, because io.run() below returns
        // only once the coroutine has ended.
        result = co_await j->Run(base::Context::Background(), ready, {});
      },
      boost::asio::detached);
  // Runs the coroutine on this thread until no work is left, so the two checks after it see the
  // final state without any locking.
  io.run();
  EXPECT_EQ(ready.Count(), 0);
  EXPECT_EQ(result.err.Message(), "no request");
}

}  // namespace
