/*
 * Turns server option lines into jobs with CmdServerParse and checks the outcome: the error and
 * usage text of a refused line, or the job type and HostParameters of an accepted one. A parse
 * adds its job to a JobList, which must already have a batch, and returns the arguments it did not
 * consume. Further tests compare the texts a job gives of itself, which depend on the global log
 * level, and run servers on an io_context until their context is cancelled. The fixture supplies
 * the list, the usage output and two files to name as certificate and key, and puts the log level
 * back afterwards.
 */
#include "tarvik/cli/server_cmd.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/flags.h"
#include "base/log.h"
#include "humanize/humanize.h"
#include "tarvik/speedtest/http_server.h"
#include "tarvik/l4/server.h"

namespace {

using namespace std::chrono_literals;
using tarvik::Args;

// Tests look for this text either anywhere in the output or at its very start, so it has to match
// the blank line and the final newline exactly.
const char* const kUsageHead = "Usage of server:   server [options]\n\nAvailable options:\n";

// The tail of the error for an unknown QUIC controller. This list is fixed, while the TCP one
// depends on the machine and is read at run time.
const std::string kQUICOffers = "(QUIC offers reno, cubic, bbr, bbr2)";

// The kernel's controllers as an error lists them: "reno, cubic".
std::string offeredTCPControllers() {
  // The file holds names separated by blanks. If it can't be opened, the loop body doesn't run and
  // the result is an empty string.
  std::ifstream in("/proc/sys/net/ipv4/tcp_available_congestion_control");
  std::string list;
  // The separator goes in front of a name, and not before the first, so no trailing comma has to
  // be removed.
  for (std::string n; in >> n;) list += (list.empty() ? "" : ", ") + n;
  return list;
}

// A new fixture object is made for each test, so jobs and output don't carry over between tests.
// They do add up within one test: loops over option lines have to replace the list, or use one of
// their own, before the next parse.
class ServerCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    // AddBatch returns an error that converts to false on success. Without a batch a valid option
    // line would fail with "addjob but no batch yet".
    ASSERT_FALSE(list.AddBatch(std::make_shared<tarvik::Batch>()));
    // The process ID keeps test processes that run at the same time from deleting each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("server_cmd_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    cert = (dir_ / "cert.pem").string();
    key = (dir_ / "key.pem").string();
    // The contents are no real certificate or key. That is enough because these tests parse option
    // lines naming the files and don't start a server with them.
    std::ofstream(cert) << "cert";
    std::ofstream(key) << "key";
    // The level is global to the process, and the description tests change it.
    savedLevel_ = base::log::GlobalLevel();
  }
  void TearDown() override {
    base::log::SetGlobalLevel(savedLevel_);
    std::filesystem::remove_all(dir_);
  }

  // Adds to the fixture's list, so after a second successful call job() and params() return null
  // until the list is replaced. Usage text is appended to out.
  base::Result<Args> parse(const Args& args) {
    return tarvik::CmdServerParse("server", args, list, &out);
  }
  // The only job of the list after a successful parse.
  std::shared_ptr<tarvik::Job> job() const {
    return list.Jobs.size() == 1 ? list.Jobs.begin()->second : nullptr;
  }
  // Both kinds of server keep their settings in a HostParameters but are reached through different
  // types, so the casts are tried in turn. A null job() fails both and gives null. The pointer is
  // good while the list still holds the job; replacing the list ends that.
  const tarvik::HostParameters* params() const {
    if (auto h = std::dynamic_pointer_cast<tarvik::JobHTTPServer>(job())) return &h->Parameters();
    if (auto l = std::dynamic_pointer_cast<tarvik::L4Server>(job())) return &l->Parameters();
    return nullptr;
  }

  tarvik::JobList list;
  base::StringWriter out;
  std::string cert, key;

 private:
  std::filesystem::path dir_;
  base::log::Level savedLevel_{};
};

// Each failure, with the step order shown by option lines that break
// several rules at once: the earliest check wins.
TEST_F(ServerCmd, ValidationErrors) {
  // A path that doesn't exist, for the rows where an option is given but its file is missing. Rows
  // that leave the option out expect the same message with nothing after the colon.
  const std::string missing = "/nonexistent/tarvik/file.pem";
  const std::string offered = offeredTCPControllers();
  struct Case {
    Args args;
    std::string err;
    // Whether the usage text is printed too. In these rows it comes with flag errors, the -4/-6
    // conflict and bad sizes, and not with the later checks or an unknown protocol.
    bool usage;
  };
  // Upper-case units are powers of 1024: "16E" is 16 * 2^60 = 2^64, one more than 64 unsigned bits
  // hold, and "9E" is above the signed limit of 8 * 2^60. For IPv6, -mtu 1000 plus 80 gives 1080,
  // below the protocol's minimum of 1280, which 1200 + 80 just meets. The "bbr2" row without a
  // QUIC option needs a kernel that doesn't offer a controller of that name.
  const std::vector<Case> cases = {
      {{"-bogus"}, "flag provided but not defined: -bogus", true},
      {{"-p", "x"}, "invalid value \"x\" for flag -p: parse error", true},
      {{"-P", "ftp"}, "unknown protocol: ftp", false},
      {{"-P", "Ftp", "-4", "-6"}, "unknown protocol: Ftp", false},
      {{"-4", "-6"}, "specify IPv4 or IPv6 but not both", true},
      {{"-4", "-6", "-s", "junk"}, "specify IPv4 or IPv6 but not both", true},
      {{"-s", "-3"}, humanize::ParseByteUnits("-3").error().Message(), true},
      {{"-s", "12q"}, humanize::ParseByteUnits("12q").error().Message(), true},
      {{"-s", "16E"}, "parsing \"16E\": value out of range", true},
      // Fits in 64 unsigned bits but not in a signed byte count.
      {{"-s", "9E"}, "parsing \"9E\": value out of range", true},
      {{"-cert", missing}, "bad or missing TLS certificate file: " + missing, false},
      {{"-key", key}, "bad or missing TLS certificate file: ", false},
      {{"-cert", cert}, "bad or missing TLS key file: ", false},
      {{"-cert", cert, "-key", missing}, "bad or missing TLS key file: " + missing, false},
      {{"-cert", missing, "-P", "tcp", "-http2"},
       "bad or missing TLS certificate file: " + missing, false},
      {{"-P", "tcp", "-http2"}, "specify a http version requires http protocol", false},
      {{"-P", "quic", "-http3"}, "specify a http version requires http protocol", false},
      {{"-P", "udp", "-http1.1", "-http2"}, "specify a http version requires http protocol", false},
      {{"-http1.1", "-http2"}, "can't use both -http1.1 and -http2", false},
      {{"-http1.1", "-http2", "-h2c"}, "can't use both -http1.1 and -http2", false},
      {{"-h2c", "-self"}, "h2c not compatible with self/http1.1/http2/http3", false},
      {{"-h2c", "-http3"}, "h2c not compatible with self/http1.1/http2/http3", false},
      {{"-h2c", "-cert", cert, "-key", key}, "h2c not compatible with self/http1.1/http2/http3",
       false},
      {{"-h2c", "-http2", "-6", "-mtu", "1000"},
       "h2c not compatible with self/http1.1/http2/http3", false},
      {{"-6", "-mtu", "1000"}, "minimum MTU for IPv6 is 1200(+80)", false},
      {{"-6", "-mtu", "1"}, "minimum MTU for IPv6 is 1200(+80)", false},
      {{"-cc", "bbr2"}, "unknown TCP congestion controller \"bbr2\" (this machine offers " + offered + ")", false},
      {{"-cc", ""}, "no TCP congestion controller named (this machine offers " + offered + ")", false},
      {{"-P", "quic", "-cc", "vegas"}, "unknown QUIC congestion controller \"vegas\" " + kQUICOffers, false},
      {{"-http3", "-cc", "vegas"}, "unknown QUIC congestion controller \"vegas\" " + kQUICOffers, false},
      {{"-P", "udp", "-cc", "reno"}, "-cc has no meaning for UDP", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Usage text left from an earlier row would otherwise satisfy the search below.
    out.clear();
    tarvik::JobList fresh;
    ASSERT_FALSE(fresh.AddBatch(std::make_shared<tarvik::Batch>()));
    auto r = tarvik::CmdServerParse("server", c.args, fresh, &out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_EQ(out.str().find(kUsageHead) != std::string::npos, c.usage) << out.str();
    // A refused line must leave no job behind, and the list of its own makes this a statement
    // about this row alone.
    EXPECT_TRUE(fresh.Jobs.empty());
  }
}

TEST_F(ServerCmd, UsageComesBeforeTheValidationError) {
  ASSERT_FALSE(parse({"-4", "-6"}));
  // rfind with position 0 can match at the start and nowhere else, so a result of 0 means "begins
  // with".
  EXPECT_EQ(out.str().rfind(kUsageHead, 0), 0u) << out.str();
}

// The near side of the limits in ValidationErrors: MTU 1000 is fine without -6, 1200 is the
// smallest accepted with it, and 0 means that none was set. Protocol names match in any case and
// are stored in upper case, so "uDp" becomes "UDP".
TEST_F(ServerCmd, AcceptedEdges) {
  struct Case {
    Args args;
    std::string protocol;
    bool http;
  };
  const std::vector<Case> cases = {
      {{"-mtu", "1000"}, "HTTP", true},
      {{"-6", "-mtu", "1200"}, "HTTP", true},
      {{"-6", "-mtu", "0"}, "HTTP", true},
      {{"-P", "Http"}, "HTTP", true},
      {{"--P=tcp"}, "TCP", false},
      {{"-P", "uDp"}, "UDP", false},
      {{"-P", "QUIC"}, "QUIC", false},
      {{"-P", "quic2"}, "QUIC2", false},
      {{"-h2c"}, "HTTP", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    tarvik::JobList fresh;
    ASSERT_FALSE(fresh.AddBatch(std::make_shared<tarvik::Batch>()));
    auto r = tarvik::CmdServerParse("server", c.args, fresh, &out);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(fresh.Jobs.size(), 1u);
    auto j = fresh.Jobs.begin()->second;
    auto h = std::dynamic_pointer_cast<tarvik::JobHTTPServer>(j);
    auto l = std::dynamic_pointer_cast<tarvik::L4Server>(j);
    // The two assertions together demand that exactly one cast succeeds, which makes the choice
    // between h and l below valid.
    ASSERT_EQ(h != nullptr, c.http);
    ASSERT_EQ(l != nullptr, !c.http);
    EXPECT_EQ((h ? h->Parameters() : l->Parameters()).Protocol, c.protocol);
    EXPECT_TRUE(j->IsInfinite());
  }
}

// A certificate and key turn TLS on with those files. Without them, -self, an HTTP version option
// or a QUIC protocol turns it on with a self-made configuration; plain HTTP, TCP and UDP stay
// without TLS. Given files win over the self-made configuration, as the row with -http2 shows.
TEST_F(ServerCmd, TLSFollowsTheOptions) {
  struct Case {
    Args args;
    bool serveTLS;
    bool self;
  };
  const std::vector<Case> cases = {
      {{}, false, false},
      {{"-P", "tcp"}, false, false},
      {{"-P", "udp"}, false, false},
      {{"-self"}, true, true},
      {{"-http2"}, true, true},
      {{"-http1.1"}, true, true},
      {{"-http3"}, true, true},
      {{"-P", "quic"}, true, true},
      {{"-P", "Quic2"}, true, true},
      {{"-cert", cert, "-key", key}, true, false},
      {{"-cert", cert, "-key", key, "-http2"}, true, false},
      {{"-P", "quic", "-cert", cert, "-key", key}, true, false},
      {{"-P", "tcp", "-cert", cert, "-key", key}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Starts over with an empty list, since params() finds a job just when it is the single one.
    list = tarvik::JobList();
    ASSERT_FALSE(list.AddBatch(std::make_shared<tarvik::Batch>()));
    auto r = parse(c.args);
    ASSERT_TRUE(r) << r.error().Message();
    const auto* p = params();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ServeTLS, c.serveTLS);
    EXPECT_EQ(p->UseTLSSelfConfig, c.self);
  }
}

TEST_F(ServerCmd, DefaultSettings) {
  ASSERT_TRUE(parse({}));
  const auto* p = params();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Protocol, "HTTP");
  EXPECT_EQ(p->Host, "localhost");
  EXPECT_EQ(p->Port, 0);
  EXPECT_EQ(p->IPVersion, 0);
  // The "40.0g" default reads back as the initial size.
  EXPECT_EQ(p->MaxBodySize, 40000000000);
  EXPECT_EQ(p->MaxDuration, 10s);
  EXPECT_EQ(p->IdleTimeout, 10s);
  EXPECT_EQ(p->RunDuration, 0s);
  EXPECT_EQ(p->MaxRequests, 0);
  EXPECT_EQ(p->MTU, 0);
  EXPECT_FALSE(p->H2C || p->HTTP11 || p->HTTP2 || p->HTTP3 || p->API || p->APIOnly);
  EXPECT_EQ(p->Directory, "");
  // No -id was given, so the ID is made from the job's number, starting at 0.
  EXPECT_EQ(job()->ID(), "#0");
  // A successful parse prints nothing.
  EXPECT_EQ(out.str(), "");
}

TEST_F(ServerCmd, FullOptionLine) {
  auto r = parse({"-P", "http", "-a", "", "-4", "-p", "8080", "-s", "1.5k", "-m", "30", "-d",
                  "1m30s", "-n", "3", "-self", "-dir", "/srv/files", "-mtu", "1400", "-http1.1",
                  "-api", "-id", "s1", "get", "-n", "2"});
  ASSERT_TRUE(r) << r.error().Message();
  // Parsing stops at "get", the first argument that is neither an option nor an option's value.
  // The second -n therefore stays in the rest, and MaxRequests below is 3, not 2.
  EXPECT_EQ(*r, (Args{"get", "-n", "2"}));
  const auto* p = params();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Protocol, "HTTP");
  EXPECT_EQ(p->Host, "");
  EXPECT_EQ(p->IPVersion, 4);
  EXPECT_EQ(p->Port, 8080);
  // Fractions are allowed, and a lower-case k is 1000: 1.5 * 1000 = 1500.
  EXPECT_EQ(p->MaxBodySize, 1500);
  EXPECT_EQ(p->MaxDuration, 30s);
  EXPECT_EQ(p->RunDuration, 90s);
  EXPECT_EQ(p->MaxRequests, 3);
  EXPECT_TRUE(p->ServeTLS);
  EXPECT_TRUE(p->UseTLSSelfConfig);
  EXPECT_EQ(p->Directory, "/srv/files");
  EXPECT_EQ(p->MTU, 1400);
  EXPECT_TRUE(p->HTTP11);
  EXPECT_FALSE(p->HTTP2 || p->HTTP3 || p->H2C);
  EXPECT_TRUE(p->API);
  EXPECT_FALSE(p->APIOnly);
  EXPECT_EQ(job()->ID(), "s1");
  // Without a group of its own, the job reports its ID as the group.
  EXPECT_EQ(job()->GroupID(), "s1");
  EXPECT_EQ(job()->Batch(), 0);
}

// An MTU of 70000 is held at 65535; cutting it to 16 bits would have given 70000 - 65536 = 4464.
// The two controllers are joined with "|" so that one comparison also shows which side stayed
// empty. The reno rows for TCP and HTTP/3 need a kernel offering reno, and the last row one
// without bbr2.
TEST_F(ServerCmd, SettingsFromSingleOptions) {
  struct Case {
    Args args;
    std::function<void(const tarvik::HostParameters&)> check;
  };
  const std::vector<Case> cases = {
      {{"-6"}, [](auto& p) { EXPECT_EQ(p.IPVersion, 6); }},
      {{"-s", "2K"}, [](auto& p) { EXPECT_EQ(p.MaxBodySize, 2048); }},
      {{"-s", "0"}, [](auto& p) { EXPECT_EQ(p.MaxBodySize, 0); }},
      {{"-m", "0"}, [](auto& p) { EXPECT_EQ(p.MaxDuration, 0s); }},
      {{"-h2c"}, [](auto& p) { EXPECT_TRUE(p.H2C); }},
      {{"-http2"}, [](auto& p) { EXPECT_TRUE(p.HTTP2 && !p.HTTP11); }},
      {{"-http3"}, [](auto& p) { EXPECT_TRUE(p.HTTP3); }},
      {{"-cert", cert, "-key", key},
       [&](auto& p) {
         EXPECT_EQ(p.TLSCertFile, cert);
         EXPECT_EQ(p.TLSKeyFile, key);
       }},
      // The packet size keeps to its 16-bit field.
      {{"-mtu", "70000"}, [](auto& p) { EXPECT_EQ(p.MTU, 65535); }},
      // Each transport its own controller; HTTP/3's TCP side takes a QUIC
      // name only where the kernel has it.
      {{"-cc", "reno"}, [](auto& p) { EXPECT_EQ(p.Congestion + "|" + p.QUICCongestion, "reno|"); }},
      {{"-P", "tcp", "-self", "-cc", "reno"}, [](auto& p) { EXPECT_EQ(p.Congestion + "|" + p.QUICCongestion, "reno|"); }},
      {{"-P", "quic2", "-cc", "bbr2"}, [](auto& p) { EXPECT_EQ(p.Congestion + "|" + p.QUICCongestion, "|bbr2"); }},
      {{"-http3", "-cc", "reno"}, [](auto& p) { EXPECT_EQ(p.Congestion + "|" + p.QUICCongestion, "reno|reno"); }},
      {{"-http3", "-cc", "bbr2"}, [](auto& p) { EXPECT_EQ(p.Congestion + "|" + p.QUICCongestion, "|bbr2"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    list = tarvik::JobList();
    ASSERT_FALSE(list.AddBatch(std::make_shared<tarvik::Batch>()));
    auto r = parse(c.args);
    ASSERT_TRUE(r) << r.error().Message();
    // Fatal, because the check below dereferences the pointer.
    ASSERT_NE(params(), nullptr);
    c.check(*params());
  }
}

TEST_F(ServerCmd, RemainingArguments) {
  struct Case {
    Args args;
    Args rest;
  };
  // "--" ends the options and is itself dropped, so "-x" after it is handed back and not refused
  // as unknown. In the last row the very first argument is no option: the whole line is returned,
  // and a server with default settings is still added.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"-p", "0", "get", "x"}, {"get", "x"}},
      {{"--p=0", "then", "-n", "b"}, {"then", "-n", "b"}},
      {{"-self", "--", "-x"}, {"-x"}},
      {{"server", "-p", "1"}, {"server", "-p", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    list = tarvik::JobList();
    ASSERT_FALSE(list.AddBatch(std::make_shared<tarvik::Batch>()));
    auto r = parse(c.args);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.rest);
  }
}

TEST_F(ServerCmd, JobListErrorsAreReturned) {
  ASSERT_TRUE(parse({"-id", "s1"}));
  // IDs are unique across kinds of server: the first s1 is an HTTP server, this one would be TCP.
  auto r = parse({"-id", "s1", "-P", "tcp"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "duplicate job id s1");

  // The option line is valid here, so the error comes from adding the job and not from parsing.
  tarvik::JobList noBatch;
  auto r2 = tarvik::CmdServerParse("server", {}, noBatch, &out);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(), "addjob but no batch yet");
}

// The first server consumes "-id a" and hands back the rest, from which the grammar starts the
// next command; "se" is accepted as short for "server". The second job gets "#1" although it is
// the first without a name, so the number counts the named job too.
TEST_F(ServerCmd, ThroughTheCommandGrammar) {
  ASSERT_FALSE(tarvik::ParseCommands({"server", "-id", "a", "se", "-P", "tcp", "-p", "9"}, list,
                                     &out, false));
  ASSERT_EQ(list.Jobs.size(), 2u);
  EXPECT_TRUE(std::dynamic_pointer_cast<tarvik::JobHTTPServer>(list.Jobs.at("a")));
  EXPECT_TRUE(std::dynamic_pointer_cast<tarvik::L4Server>(list.Jobs.at("#1")));
}

TEST_F(ServerCmd, UsageText) {
  auto r = parse({"-h"});
  ASSERT_FALSE(r);
  // A request for help comes back as an error, which lets a caller tell it from a bad option by
  // ErrHelp.
  EXPECT_TRUE(base::IsError(r.error(), base::flags::ErrHelp));
  const std::string& u = out.str();
  EXPECT_EQ(u.rfind(kUsageHead, 0), 0u) << u;
  EXPECT_EQ(u.substr(u.size() - 2), "\n\n");
  // The limits a client meets in its query.
  EXPECT_NE(u.find("  chunk_size\tbytes of one write of a download, from 1000 to 4194304\n"), std::string::npos) << u;
  EXPECT_NE(u.find("  rate\tsampling period of a transfer, at least 10ms (at most 3600 samples are kept)\n"),
            std::string::npos)
      << u;
  // The texts are matched with their layout. A one-letter option without a value, such as -4, has
  // its description after a tab on the same line; the others have it on the next line.
  for (const char* line : {
           "  -P string\n    \tcommunication protocol (default \"http\")\n",
           "  -a string\n    \tHostname or ip address to listen (use \"\" for all "
           "interfaces/all addresses) (default \"localhost\")\n",
           "  -4\tuse IPv4 only\n",
           "  -d duration\n    \tduration after which the server shutdown (can use duration "
           "units: s,m,h)\n",
           "  -m uint\n    \tMaximum duration in seconds a response may take (0 = no limit; a layer-4 request "
           "must still arrive within 10s) (default 10)\n",
           "  -n int\n    \tnumber of requests after which  the server shutdown (0 = run "
           "forever)\n",
           "  -s string\n    \tMaximum size of response, in bytes or units of bytes (default "
           "\"40.0g\")\n",
           "  -mtu uint\n    \tMTU to use (80 will be added)\n",
           "  -http1.1\n    \tlisten only in HTTP/1.1 (this will disable HTTP/2) - implies -self "
           "is no cert/key\n",
           "  -id string\n    \tunique ID/name of this server\n",
       }) {
    EXPECT_NE(u.find(line), std::string::npos) << line;
  }
}

// 40000000000 / 1000^3 is 40.0, and three divisions select the third letter of the units. The
// caller's string decides the case: the option default uses "g", the descriptions "GB".
TEST(ByteCount, DefaultSizeTexts) {
  EXPECT_EQ(humanize::byteCount(40000000000, 1000, "kmgtpe"),
            (std::pair<std::string, std::string>{"40.0", "g"}));
  EXPECT_EQ(humanize::byteCount(40000000000, 1000, "kMGTPE"),
            (std::pair<std::string, std::string>{"40.0", "G"}));
}

TEST_F(ServerCmd, HTTPServerDescriptions) {
  // Built directly, not by the parser, so it has the plain defaults and isn't added to the list;
  // its ID has to be set by hand.
  tarvik::JobHTTPServer def(tarvik::HostParameters{}, &list);
  def.SetID("s1");
  EXPECT_EQ(def.GetTarget(), "server localhost:0 (IP version: 0)");
  EXPECT_EQ(def.PrintString(true, false), "HTTP SERVER s1");
  EXPECT_FALSE(def.GetURL());
  EXPECT_TRUE(def.IsInfinite());

  // GoString looks at the level at the time of the call: the same object gives the long form at
  // Info and Debug and the short one from Warn upwards.
  base::log::SetGlobalLevel(base::log::Level::Info);
  EXPECT_EQ(def.GoString(),
            "HTTP server {Address: \"localhost\", port: 0, IPversion: 0, max_size: 40.0 GB, "
            "max_request, max duration: 10s, UseTLS: false, H2C: false, maxruns: 0, max life: "
            "0s}");
  for (auto level : {base::log::Level::Warn, base::log::Level::Error, base::log::Level::Disabled}) {
    base::log::SetGlobalLevel(level);
    EXPECT_EQ(def.GoString(), "HTTP server localhost:0");
  }

  ASSERT_TRUE(parse({"-a", "::1", "-6", "-p", "8080", "-s", "512", "-m", "90", "-n", "3", "-d",
                     "2h", "-self"}));
  // The shared pointer returned by job() is gone after this statement; the reference stays good
  // because the list still owns the job.
  const auto& j = *job();
  EXPECT_EQ(j.GetTarget(), "server ::1:8080 (IP version: 6)");
  base::log::SetGlobalLevel(base::log::Level::Debug);
  EXPECT_EQ(j.GoString(),
            "HTTP server {Address: \"::1\", port: 8080, IPversion: 6, max_size: 512 B, "
            "max_request, max duration: 1m30s, UseTLS: true, H2C: false, maxruns: 3, max life: "
            "2h0m0s}");
  base::log::SetGlobalLevel(base::log::Level::Warn);
  EXPECT_EQ(j.GoString(), "HTTP server ::1:8080");
}

// The layer-4 texts lead with the protocol name, and the long form has no H2C entry. UseTLS is
// true although no TLS option was given, because the protocol is QUIC.
TEST_F(ServerCmd, L4ServerDescriptions) {
  ASSERT_TRUE(parse({"-P", "quic", "-id", "q", "-p", "4443"}));
  const auto& j = *job();
  EXPECT_EQ(j.GetTarget(), "QUIC server localhost:4443 (IP version: 0)");
  EXPECT_EQ(j.PrintString(false, false), "QUIC server q");
  base::log::SetGlobalLevel(base::log::Level::Warn);
  EXPECT_EQ(j.GoString(), "QUIC server localhost:4443");
  base::log::SetGlobalLevel(base::log::Level::Info);
  EXPECT_EQ(j.GoString(),
            "QUIC server {Address: \"localhost\", port: 4443, IPversion: 0, max_size: 40.0 GB, "
            "max_request, max duration: 10s, UseTLS: true, maxruns: 0, max life: 0s}");
}

// Every server kind listens until the run ends: it tells the runner once
// that it is ready, publishes the URL clients name it by, and returns a
// record without an error. A layer-4 server of the protocol udp tells the
// runner too, and fails.
TEST_F(ServerCmd, ServersListenUntilCancelledAndUDPIsRefused) {
  struct Case {
    std::string protocol;
    std::string scheme;  // of the URL; empty: Run fails
  } cases[] = {
      {"HTTP", "http"}, {"TCP", "tcp"}, {"QUIC", "quic"}, {"QUIC2", "quic2"}, {"UDP", ""},
  };
  for (const auto& c : cases) {
    // The port stays 0, which lets the system choose a free one. That is why the URL check further
    // down ends at the colon before the port.
    tarvik::HostParameters p;
    p.Host = "127.0.0.1";
    p.Protocol = c.protocol;
    // The parser would set these for the QUIC protocols; jobs built by hand need them set here.
    p.UseTLSSelfConfig = p.ServeTLS = c.protocol == "QUIC" || c.protocol == "QUIC2";
    std::shared_ptr<tarvik::ServerJob> job;
    if (c.protocol == "HTTP") {
      job = std::make_shared<tarvik::JobHTTPServer>(p, &list);
    } else {
      job = std::make_shared<tarvik::L4Server>(p, &list);
    }
    ASSERT_FALSE(job->Init({})) << c.protocol;
    EXPECT_FALSE(job->GetURL());  // not before it listens

    base::WaitGroup ready;
    // One count for the one server. Run has to bring it down, or stop below would wait and never
    // cancel.
    ready.Add(1);
    boost::asio::io_context io;
    auto ctx = base::Context::WithCancel(base::Context::Background());
    tarvik::RunResult result;
    bool returned = false;
    // Both lambdas are kept in variables because a coroutine reaches its captures through the
    // lambda object, which must still exist when the coroutine resumes.
    auto run = [&]() -> boost::asio::awaitable<void> {
      result = co_await job->Run(ctx, ready, {});
      returned = true;
    };
    auto stop = [&]() -> boost::asio::awaitable<void> {
      co_await ready.Wait();
      ctx->Cancel();  // the run ends: the server stops
    };
    boost::asio::co_spawn(io, run(), boost::asio::detached);
    boost::asio::co_spawn(io, stop(), boost::asio::detached);
    // Returns as soon as both coroutines are done. The limit turns a server that ignores the
    // cancellation into a failed check of returned instead of a test that hangs.
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(returned) << c.protocol;
    EXPECT_EQ(ready.Count(), 0) << c.protocol;
    if (c.scheme.empty()) {
      EXPECT_EQ(result.err.Message(), "protocol UDP not implemented");
      // A run that failed never listened, so there is still no URL to publish.
      EXPECT_FALSE(job->GetURL());
      continue;
    }
    ASSERT_TRUE(job->GetURL()) << c.protocol;
    EXPECT_EQ(job->GetURL()->rfind(c.scheme + "://127.0.0.1:", 0), 0u) << *job->GetURL();
    EXPECT_FALSE(result.err) << c.protocol << ": " << result.err.Message();
    EXPECT_NE(result.metric, nullptr) << c.protocol;
  }
}

}  // namespace
