// The entry point as a user meets it: the real binary, its output streams
// and its exit statuses.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <algorithm>
#include <fstream>
#include <unistd.h>

#include "run.h"

namespace {

using testsupport::RunOptions;
using testsupport::RunTarvik;

// An empty part is found at position 0, so a table row that leaves its expected text empty accepts
// whatever the stream holds.
bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Compared character for character with the start of the help output, so a command added,
// reordered or reworded in the program must change here too. The options that follow this head are
// checked by samples only.
std::string usageHead() {
  return "Usage of tarvik:\n\n"
         "  tarvik [global options] <command> ... <command>\n\n"
         "Available commands:\n"
         "  - get   : perform a transfer to measure download speed (default HTTP GET)\n"
         "  - put   : perform a transfer to measure upload speed (default HTTP PUT)\n"
         "  - post  : perform an HTTP POST command to measure upload speed\n"
         "  - rpm   : measure responsiveness under working conditions (round trips per minute)\n"
         "  - server: launch a tarvik server (default HTTP server)\n"
         "  - ciphers: list cipher suites supported by the target server(s)\n"
         "  - api   : enable an API endpoint\n"
         "  - ui    : open a web user interface\n"
         "  - bench : perform preselected commands\n"
         "  - from  : read command from file (use - for stdin)\n"
         "  - then  : executes all previous commands then continue\n"
         "\nuse: \"tarvik <command> -h\" to see each command specific arguments and options\n\n"
         "Available global options:\n\n";
}

TEST(CLI, HelpPrintsUsageWithEveryOption) {
  auto r = RunTarvik({"-h"});
  EXPECT_EQ(r.status, 0);
  // Help that was asked for goes to standard error although the status is 0; standard output stays
  // free for results.
  EXPECT_EQ(r.out, "");
  // substr cuts at the end of a shorter text instead of throwing, so truncated or empty help
  // simply compares unequal. ASSERT stops the test there, before each option below fails as well.
  ASSERT_EQ(r.err.substr(0, usageHead().size()), usageHead());
  // A few lines in full: kind, help on the next line, non-zero defaults.
  for (const char* line : {
           "  -4\tuse IPv4 only\n",
           "  -buffer int\n    \tsize of I/O buffer to use (default is 0 for system size, use -1 "
           "for max)\n",
           "  -formatV6 string\n    \tspecific anonymizer format for IPv6 addresses (default "
           "\"18\")\n",
           "  -maxtime duration\n    \tmaximum default duration of each commands (default 8s)\n",
           "  -text string\n    \toutput stats as text (use - for stdout) (default \"-\")\n",
           "  -timeout uint\n    \tdefault global timeout in seconds, 0 for no timeout\n",
           "  -version\n    \tdisplay version (add \"all\" for more build and runtime "
           "informations)\n",
       }) {
    EXPECT_TRUE(contains(r.err, line)) << line;
  }
  for (const char* opt : {"cpuprofile", "memprofile", "log", "verbose", "debug", "trace", "tick",
                          "rate", "cpurate", "cpu", "nocolor", "info", "test", "self", "html",
                          "json", "ungroup", "pre", "post", "n", "display-log-time",
                          "display-log-level", "dns-server", "6", "formatV4"}) {
    // The newline and two spaces tie the name to the start of an option's own line; a mention
    // inside another option's help text does not count.
    EXPECT_TRUE(contains(r.err, std::string("\n  -") + opt)) << opt;
  }
}

// Two conventions show in the rows. An unknown or malformed global option gives status 2, with the
// message on standard error; a bad command gives status 1, with the message on standard output.
// "p" is ambiguous because put and post both begin with it, while no command begins with "x". The
// buffer row asks for one byte more than 4 MiB: 4 * 1024 * 1024 = 4194304.
TEST(CLI, StatusesOfBadInput) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact standard output
    std::string err;  // part of standard error
  } cases[] = {
      {{"-x"}, 2, "", "flag provided but not defined: -x\nUsage of tarvik:"},
      {{"-timeout", "-1"}, 2, "", "invalid value \"-1\" for flag -timeout: parse error\nUsage"},
      {{"-tick", "1"}, 2, "", "invalid value \"1\" for flag -tick: parse error\n"},
      {{"-4", "-6"}, 1, "", "specify IPv4 or IPv6 but not both"},
      {{"-cpuprofile", "/nonexistent-dir/cpu.prof", "then"}, 1, "", "/nonexistent-dir/cpu.prof"},
      {{"-buffer", "4194305", "then"}, 1, "", "error setting buffer size"},
      {{"p"}, 1, "ambiguous command name: p\n", ""},
      {{"x", "get"}, 1, "command not found: x\n", ""},
      {{"-n", "a", "then", "-n", "a"}, 1, "batch named 'a' already exists\n", ""},
      {{"then", "-pre", "x"}, 1, "invalid value \"x\" for flag -pre: parse error\n",
       "Usage of then:"},
      // Both commands parse, set up (nothing is dialled yet) and are listed.
      {{"-test", "get", "http://x", "then", "-n", "b", "put", "http://y", "1k"}, 0, "",
       "HTTP PUT http://y"},
      {{"-test", "get", "ftp://x"}, 1, "", "invalid scheme: ftp"},
      {{"get", "http://x", "then", "put", "http://y"}, 1, "missing size argument\n",
       "Usage of put:   put [options] [-url] target [-size] size\n"},
      // A parser error, not a fatal stop.
      {{"bench", "h1cg,h9"}, 1, "unknown benchmark: 'h9'\n", ""},
  };
  for (const auto& c : cases) {
    auto r = RunTarvik(c.args);
    std::string name = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(r.status, c.status) << name << r.out << r.err;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_TRUE(contains(r.err, c.err)) << name << ": " << r.err;
  }
}

// A congestion controller the machine, the engine or the kernel's policy
// refuses stops the run with status 1 before any transfer: at parse time,
// or at set-up for a target whose transport only its server job tells.
TEST(CLI, RefusedCongestionControllerStopsTheRunFirst) {
  std::vector<std::string> available, allowed;
  // The pairs hold pointers, so each pass fills a vector declared outside the loop although the
  // binding itself is a copy. The kernel lists the names separated by spaces, which >> splits.
  for (auto [file, names] : {std::pair{"available", &available}, {"allowed", &allowed}}) {
    std::ifstream in(std::string("/proc/sys/net/ipv4/tcp_") + file + "_congestion_control");
    for (std::string n; in >> n;) names->push_back(n);
  }
  // A file that cannot be read leaves its vector empty. Without this check, an empty list of
  // available names would end in the skip further down and look like a machine that allows
  // everything.
  ASSERT_FALSE(available.empty());
  struct Case {
    std::vector<std::string> args;
    std::string err;  // part of the output
  } cases[] = {
      // The first batch would reach a closed port and fail: it never runs.
      {{"get", "http://127.0.0.1:1/", "then", "get", "-cc", "nosuch", "http://127.0.0.1:1/"},
       "unknown TCP congestion controller \"nosuch\" (this machine offers "},
      {{"server", "-id", "s1", "get", "-cc", "bbr2", "tarvik://s1/1k"}, "unknown TCP congestion controller \"bbr2\""},
      {{"bench", "-cc", "bbr2", "h1cg"}, "unknown TCP congestion controller \"bbr2\""},
      {{"rpm", "-http3", "-cc", "vegas", "127.0.0.1:1"}, "unknown QUIC congestion controller \"vegas\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-nocolor"};
    // -nocolor is a global option and so has to stand before the row's first command.
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunTarvik(args);
    // Reads the third argument, so every row needs at least three.
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Both streams are searched together: the rows are refused at different stages, and the test
    // does not fix which stream carries the message.
    EXPECT_TRUE(contains(r.out + r.err, c.err)) << r.out << r.err;
    EXPECT_FALSE(contains(r.out + r.err, "Read speed")) << r.out;  // no result table: nothing ran
  }

  // Without CAP_NET_ADMIN only the allowed names may be chosen.
  std::string refused;
  for (const auto& n : available) {
    // With "reno cubic bbr" available and "reno cubic" allowed, refused becomes "bbr". Of several
    // such names the last one is kept.
    if (std::find(allowed.begin(), allowed.end(), n) == allowed.end()) refused = n;
  }
  // The table above has already run by this point; only the permission check is skipped.
  if (refused.empty()) GTEST_SKIP() << "every available controller is allowed here";
  std::vector<std::string> get{"-nocolor", "get", "-cc", refused, "http://127.0.0.1:1/"};
  // A program started by root regains on exec the capabilities in its inheritable and bounding
  // sets, so CAP_NET_ADMIN has to leave both. setpriv takes its own options first, then the
  // program and that program's arguments.
  std::vector<std::string> dropped{"--bounding-set=-net_admin", "--inh-caps=-net_admin", testsupport::TarvikPath()};
  dropped.insert(dropped.end(), get.begin(), get.end());
  // Only root needs the detour through setpriv; another user is expected to lack the capability
  // already.
  auto r = ::geteuid() == 0 ? testsupport::RunProgram("setpriv", dropped) : RunTarvik(get);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out + r.err, "TCP congestion controller \"" + refused + "\" is not allowed here")) << r.out << r.err;
}

TEST(CLI, CommandHelpIsNoFailure) {
  auto r = RunTarvik({"then", "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // rfind from position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(r.err.rfind("Usage of then:   then [options]\n", 0), 0u) << r.err;
}

TEST(CLI, NoCommandOnTerminalPrintsUsage) {
  auto r = RunTarvik({}, RunOptions{.terminal = true});
  EXPECT_EQ(r.status, 0);
  // Here the usage text is expected in out, whereas -h puts it in err.
  EXPECT_TRUE(contains(r.out, "Usage of tarvik:")) << r.out;
}

TEST(CLI, CommandsWithoutJobsPrintUsage) {
  auto r = RunTarvik({"-nocolor", "-buffer", "-1", "then", "-n", "x", "#", "get"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // -1 asks for the largest size: 4.0M is 4194304 bytes, one less than the value refused in the
  // table of bad input.
  EXPECT_TRUE(contains(r.err, "Buffer size is 4.0M\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "Usage of tarvik:"));
}

TEST(CLI, Version) {
  auto r = RunTarvik({"-version", "get", "x"});
  EXPECT_EQ(r.status, 0);
  // Compares the whole output, so it also shows that the get after -version did nothing. A new
  // version number has to be entered here and in the prefix below.
  EXPECT_EQ(r.out, "Tarvik version: v0.0.16\n");

  r = RunTarvik({"-version", "all", "x"});  // commands after it are not run
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("Tarvik version: v0.0.16\nCompiler Version: ", 0), 0u) << r.out;
  EXPECT_TRUE(contains(r.out, "\nOS Version: linux\nArch Version: "));
  EXPECT_TRUE(contains(r.out, "\nBuildInfo:\n"));
  for (const char* dep : {"boost", "openssl", "nghttp2", "ngtcp2", "nghttp3", "gnutls", "c-ares"}) {
    // The tabs on both sides make the name match as a whole field.
    EXPECT_TRUE(contains(r.out, std::string("\ndep\t") + dep + "\t")) << dep;
  }
}

TEST(CLI, InfoPrintsHostRecord) {
  auto r = RunTarvik({"-info"});
  EXPECT_EQ(r.status, 0) << r.err;
  // back() below is undefined on an empty string, so the test must stop here.
  ASSERT_FALSE(r.out.empty());
  // The layout is checked on the raw text, since parsing drops white space: brace, newline, two
  // spaces, "arch" in quotes, colon and space make 12 characters.
  EXPECT_EQ(r.out.substr(0, 12), "{\n  \"arch\": ");
  EXPECT_EQ(r.out.back(), '\n');
  auto v = boost::json::parse(r.out).as_object();
  std::vector<std::string> keys;
  // A Boost.JSON object iterates in insertion order, so the comparison fixes the order of the
  // members as well as their names.
  for (const auto& kv : v) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "numcpu", "cpumodel", "hostname", "platform",
                                            "os", "totalmem", "time"}));
  EXPECT_GT(v.at("numcpu").as_int64(), 0);
  EXPECT_EQ(v.at("platform").as_string(), "linux");

  // -info with a command prints the record and goes on with the command.
  r = RunTarvik({"-info", "p"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "\"totalmem\"") && contains(r.out, "ambiguous command name: p\n"));
}

TEST(CLI, LogFileThatCannotBeCreated) {
  auto r = RunTarvik({"-log", "/nonexistent-dir/x.log", "then"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("error creating log file!", 0), 0u) << r.err;
}

TEST(CLI, SelfMaterialFromEnvironment) {
  // Even -version, which needs no key, fails when the variable names a file that does not exist.
  auto r = RunTarvik({"-version"}, RunOptions{.env = {{"TARVIK_SELF_KEY", "/nonexistent.pem"}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "TARVIK_SELF_KEY")) << r.out;
}

TEST(CLI, CPUProfileIsWritten) {
  std::string path = ::testing::TempDir() + "/tarvik-cpu.prof";
  // Removes what an earlier run left, so the file read below can only come from this one.
  std::remove(path.c_str());
  auto r = RunTarvik({"-cpuprofile", path, "then"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream in(path, std::ios::binary);
  std::string head(16, '\0');
  // read fails unless all 16 bytes arrive, so a missing file and one cut short both stop the test
  // here.
  ASSERT_TRUE(in.read(head.data(), 16)) << "no profile written";
  // The legacy pprof CPU header: two zero words, then the header size 3.
  EXPECT_EQ(head.substr(0, 12), std::string("\0\0\0\0\0\0\0\0\3\0\0\0", 12));
  std::remove(path.c_str());
}

TEST(CLI, TestModeEndsAfterParsing) {
  auto r = RunTarvik({"-test", "-json", "/tmp/never-written.json", "then"});
  EXPECT_EQ(r.status, 0);
  // Nothing removes this fixed path beforehand, so the test relies on no such file being there
  // already.
  EXPECT_FALSE(std::ifstream("/tmp/never-written.json").good());
}

}  // namespace
