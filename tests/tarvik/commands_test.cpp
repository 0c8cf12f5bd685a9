#include "tarvik/cli/commands.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "base/flags.h"
#include "humanize/humanize.h"
#include "network/transport_stats.h"
#include "peers.h"
#include "log_capture.h"
#include "tarvik/cli/bench.h"
#include "tarvik/jobs/errors.h"

namespace {

using tarvik::Args;
using tarvik::JobList;

// A finite job that only carries identifiers.
class FakeJob : public tarvik::JobData {
 public:
  explicit FakeJob(std::string target) : target_(std::move(target)) {}
  std::string GetTarget() const override { return target_; }
  std::string GoString() const override { return "fake " + target_; }
  base::Error Init(const tarvik::Options&) override { return {}; }
  bool IsInfinite() const override { return false; }
  std::string PrintString(bool, bool) const override { return target_; }
  boost::asio::awaitable<tarvik::RunResult> Run(base::ContextPtr, base::WaitGroup&,
                                                tarvik::Options) override {
    // Finishes at once with a default result; the tests here build and list jobs without running
    // them.
    co_return tarvik::RunResult{};
  }

 private:
  std::string target_;
};

// Stands in for a client parser: [-id X] [-n N] TARGET.
base::Result<Args> fakeParse(const std::string& name, const Args& args, JobList& list,
                             base::Writer*) {
  // Flag errors and usage go into this sink rather than to stderr. It is declared before the flag
  // set that holds its address, so it is destroyed after it.
  base::StringWriter sink;
  base::flags::FlagSet fs(name, &sink);
  std::string id;
  int n = 1;
  fs.StringVar(&id, "id", "", "identifier");
  fs.IntVar(&n, "n", 1, "instances");
  // A bad option ends here, before a job exists, so a failed parse leaves the list as it was.
  if (base::Error e = fs.Parse(args)) return e;
  Args rest = fs.Args();
  std::string target;
  // "ui" takes no target, so its remaining words go back untouched. That is how {"ui", "get", "u"}
  // gets as far as "get" and is refused for mixing.
  if (name != "ui") {
    if (rest.empty()) return base::NewError("missing target");
    target = rest.front();
    // Only the target is consumed. What is left is returned, and ParseCommands carries on from
    // there with the next command name.
    rest.erase(rest.begin());
  }
  // All instances of one command go to AddJobs in a single call, which is what makes them one
  // group: with "-id web -n 2" both carry "web" here and end up as web.1 and web.2 in group web.
  std::vector<std::shared_ptr<tarvik::Job>> jobs;
  for (int i = 0; i < n; i++) {
    auto j = std::make_shared<FakeJob>(target);
    // Without -id this sets an empty identifier, and the list then hands out an automatic one such
    // as #0.
    j->SetID(id);
    jobs.push_back(j);
  }
  if (base::Error e = list.AddJobs(jobs)) return e;
  return rest;
}

// Base fixture: a list holding one empty batch, and fakeParse installed for five commands.
// Commands outside that set keep their real parsers, which is why "then", "from" and "bench" can
// be tested here for real.
class Grammar : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetParser returns the parser it replaces. Keeping that value is the only way TearDown can
    // restore the table for later tests.
    for (const char* c : {"get", "put", "post", "ui", "ciphers"}) saved_[c] = tarvik::SetParser(c, fakeParse);
    // AddJobs refuses to work on a list with no batch, so this must come before any parse.
    ASSERT_FALSE(list.AddBatch(std::make_shared<tarvik::Batch>()));
  }
  void TearDown() override {
    for (auto& [name, fn] : saved_) tarvik::SetParser(name, fn);
  }
  base::Error parse(const Args& args, bool fromAPI = false) {
    return tarvik::ParseCommands(args, list, nullptr, fromAPI);
  }
  // Renders each job as id@group/batch, in the key order of Jobs and not in creation order. A job
  // "one" made after "web.1" is therefore listed before it.
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& [id, job] : list.Jobs) out.push_back(id + "@" + job->GroupID() + "/" +
                                                          std::to_string(job->Batch()));
    return out;
  }

  JobList list;
  // Previous parsers by command name. A derived fixture may add entries, and the inherited
  // TearDown restores those too.
  std::map<std::string, tarvik::ParseFunc> saved_;
};

TEST(IsCommand, NamesAndPrefixes) {
  struct Case {
    std::string text;
    std::string want;  // the command, or the error
  } cases[] = {
      {"get", "get"},
      {"g", "get"},
      {"se", "server"},
      {"b", "bench"},
      {"f", "from"},
      {"t", "then"},
      {"u", "ui"},
      {"put", "put"},
      {"po", "post"},
      {"r", "rpm"},
      {"p", "ambiguous command name: p"},
      {"", "ambiguous command name: "},
      {"x", "command not found: x"},
      {"gets", "command not found: gets"},
  };
  for (const auto& c : cases) {
    auto got = tarvik::IsCommand(c.text);
    EXPECT_EQ(got ? got->Name : got.error().Message(), c.want) << c.text;
  }
}

TEST(IsCommand, TableRows) {
  ASSERT_EQ(tarvik::Commands().size(), 11u);
  for (const auto& c : tarvik::Commands()) {
    bool alone = c.Name == "ciphers" || c.Name == "ui";
    bool local = alone || c.Name == "api";
    EXPECT_EQ(c.Set, alone ? 0 : 1) << c.Name;
    EXPECT_EQ(c.FromAPI, !local) << c.Name;
    EXPECT_FALSE(c.Help.empty());
  }
}

TEST_F(Grammar, IdentifiersGroupsAndBatches) {
  // The first get has no -id and becomes #0. The put with -n 3 takes the next number for its
  // group, #1, and numbers its members from 1. "then" opens batch 1, where explicit identifiers
  // are used instead, and "g" is accepted as get in the middle of a list.
  ASSERT_FALSE(parse({"get", "u1", "put", "-n", "3", "u2", "then", "-n", "second", "post",
                      "-id", "web", "-n", "2", "u3", "g", "-id", "one", "u4"}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"#0@#0/0", "#1.1@#1/0", "#1.2@#1/0", "#1.3@#1/0",
                                             "one@one/1", "web.1@web/1", "web.2@web/1"}));
  // The first batch was given no name and is listed as #0.
  EXPECT_EQ(list.BatcheNames(), (std::vector<std::string>{"#0", "second"}));
  EXPECT_EQ(list.Groups["#1"].size(), 3u);
  EXPECT_EQ(list.Groups["#1"][2]->ID(), "#1.3");  // creation order
}

// A word that starts with # stops the parse without an error, whether it stands alone or is glued
// to other text. The first call keeps the get in front of it, the second adds nothing, which
// leaves one job.
TEST_F(Grammar, CommentEndsTheList) {
  ASSERT_FALSE(parse({"get", "u", "#", "put", "u"}));
  ASSERT_FALSE(parse({"#get", "put", "u"}));
  EXPECT_EQ(list.Jobs.size(), 1u);
}

TEST_F(Grammar, ThenReplacesAnEmptyBatch) {
  // The batch from SetUp is replaced by "a" and "a" by "b", since neither held a job. The get
  // fills "b", the next "then" opens index 1, and the one after it replaces that still empty
  // batch.
  ASSERT_FALSE(parse({"then", "-n", "a", "then", "-n", "b", "get", "u", "then", "then", "put", "u"}));
  // "then" first replaced the first batch, and "then then" left one batch.
  EXPECT_EQ(list.BatcheNames(), (std::vector<std::string>{"b", "#2"}));
  // An automatic batch name is no index: the put sits in batch 1, whose name is #2.
  EXPECT_EQ(list.Jobs.at("#1")->Batch(), 1);
}

TEST_F(Grammar, EmptyListAddsNothing) {
  ASSERT_FALSE(parse({}));
  EXPECT_TRUE(list.Jobs.empty());
}

TEST_F(Grammar, Errors) {
  // The two duplicate rows reach different checks. A second single job "a" collides with the job
  // itself, while "-n 2" would make a.1 and a.2, which clash with no job, so the group identifier
  // is what gets refused.
  struct Case {
    Args args;
    bool fromAPI;
    std::string err;
  } cases[] = {
      {{"p", "u"}, false, "ambiguous command name: p"},
      {{"x"}, false, "command not found: x"},
      {{"get", "u", "ui"}, false, "only one command of this type is allowed"},
      {{"ui", "get", "u"}, false, "cannot mix this command (get) with the previous one(s)"},
      {{"ciphers", "u", "then"}, false, "cannot mix this command (then) with the previous one(s)"},
      {{"ciphers", "u"}, true, "this command (ciphers) can not be called from the API"},
      {{"get", "-id", "a", "u", "put", "-id", "a", "u"}, false, "duplicate job id a"},
      {{"get", "-id", "a", "u", "put", "-id", "a", "-n", "2", "u"}, false, "duplicate group id a"},
      {{"then", "-n", "x", "get", "u", "then", "-n", "x"}, false, "batch named 'x' already exists"},
      {{"then", "-pre", "soon"}, false, "invalid value \"soon\" for flag -pre: parse error"},
      {{"then", "-z"}, false, "flag provided but not defined: -z"},
      {{"from", "/nonexistent/plan"}, false,
       "can't open uri /nonexistent/plan (open /nonexistent/plan: No such file or directory)"},
  };
  for (const auto& c : cases) {
    // Each row gets its own list, as a job or batch name left by one row would change the error of
    // the next.
    JobList l;
    ASSERT_FALSE(l.AddBatch(std::make_shared<tarvik::Batch>()));
    ::testing::internal::CaptureStderr();  // option errors print the usage
    base::Error e = tarvik::ParseCommands(c.args, l, nullptr, c.fromAPI);
    ::testing::internal::GetCapturedStderr();
    // Comes after the capture has been closed, because a failed ASSERT returns from the test and
    // would leave stderr captured.
    ASSERT_TRUE(e) << c.err;
    EXPECT_EQ(e.Message(), c.err);
  }
}

TEST_F(Grammar, ThenUsage) {
  ::testing::internal::CaptureStderr();
  // Asking for help counts as an error, so parsing stops; the usage text goes to stderr because
  // the writer passed by parse is null.
  base::Error e = parse({"then", "-h"});
  std::string usage = ::testing::internal::GetCapturedStderr();
  // Compares the cause and not the text, so callers can tell a help request from a bad option.
  EXPECT_TRUE(base::IsError(e, base::flags::ErrHelp));
  EXPECT_EQ(usage,
            "Usage of then:   then [options]\n\nAvailable options:\n"
            "  -n string\n    \tname of this batch\n"
            "  -post duration\n    \tduration to wait after commands ended\n"
            "  -pre duration\n    \tduration to wait before starting commands\n\n");
}

// The order of these calls matters: the first needs a list with no batch, and the last needs a
// batch in place, or it would fail for the missing batch before its null job is looked at.
TEST(JobList, BatchAndJobRules) {
  JobList l;
  EXPECT_EQ(l.AddJobs({std::make_shared<FakeJob>("u")}).Message(), "addjob but no batch yet");
  EXPECT_EQ(l.AddBatch(nullptr).Message(), "nil batch");
  // This batch stays empty, so a further AddBatch would replace it.
  ASSERT_FALSE(l.AddBatch(std::make_shared<tarvik::Batch>(tarvik::Batch{"x", {}, {}})));
  // The name of the batch about to be replaced still counts.
  EXPECT_EQ(l.AddBatch(std::make_shared<tarvik::Batch>(tarvik::Batch{"x", {}, {}})).Message(),
            "batch named 'x' already exists");
  EXPECT_EQ(l.AddJobs({nullptr}).Message(), "func Addjob: nil argument");
}

// The first request for a name returns it bare and later ones append the separator and a counter.
// Counters are kept per name: asking for QUIC in between does not move TCP on from 1 to 3.
TEST(JobList, MakeID) {
  JobList l;
  EXPECT_EQ(l.MakeID("TCP", " "), "TCP");
  EXPECT_EQ(l.MakeID("TCP", " "), "TCP 1");
  EXPECT_EQ(l.MakeID("QUIC", "-"), "QUIC");
  EXPECT_EQ(l.MakeID("TCP", " "), "TCP 2");
  // Batch numbers have a counter of their own, still at its start after four MakeID calls.
  EXPECT_EQ(l.NextBatchID(), 1);
  EXPECT_EQ(l.NextBatchID(), 2);
}

TEST(TarvikError, MessageAndCause) {
  // The wrapper adds text in front but keeps the inner error reachable, so the sentinel and the
  // typed error with its Value can both be recovered from the outer one.
  base::Error e = base::Wrapf(tarvik::MakeTarvikError("s1", tarvik::ErrNamedJobNotRunning),
                              "ResolveSchemes error: %w");
  EXPECT_EQ(e.Message(), "ResolveSchemes error: tarvik error: named job not running (s1)");
  EXPECT_TRUE(base::IsError(e, tarvik::ErrNamedJobNotRunning));
  const auto* te = base::AsError<tarvik::TarvikError>(e);
  // Must be an ASSERT, since the next line reads through the pointer.
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->Value, "s1");
}

TEST(JobData, SetLoggerAddsJobIDAndWarnsOnOverwrite) {
  auto first = std::make_shared<testsupport::LogCapture>();
  auto second = std::make_shared<testsupport::LogCapture>();
  FakeJob job("u");
  job.SetID("#3");
  job.SetLogger(base::log::Logger(first));
  // The job's logger adds the jobid field by itself; the caller passes only the message.
  job.Logger().Warn().Msg("hello");
  EXPECT_NE(first->text().find("\"jobid\":\"#3\""), std::string::npos) << first->text();
  // The warning about the replacement is written to the logger being replaced, so it shows up in
  // the first capture. Later records go to the second.
  job.SetLogger(base::log::Logger(second));
  EXPECT_NE(first->text().find("overwriting a logger"), std::string::npos);
  job.Logger().Warn().Msg("again");
  EXPECT_NE(second->text().find("again"), std::string::npos);
}

}  // namespace

namespace {

// Commands that bench and from produce: the server parser records its
// arguments (and everything after them) and adds one job.
class Generators : public Grammar {
 protected:
  // The base runs first because it creates the batch and installs the client fakes. Storing the
  // old server parser in saved_ is enough to have it restored.
  void SetUp() override {
    Grammar::SetUp();
    saved_["server"] = tarvik::SetParser("server", [this](const std::string& name, const Args& args,
                                                         JobList& l, base::Writer*) -> base::Result<Args> {
      // The name goes in front so that a record reads as the complete generated command line.
      Args rec{name};
      rec.insert(rec.end(), args.begin(), args.end());
      recorded.push_back(rec);
      if (base::Error e = l.AddJobs({std::make_shared<FakeJob>("server")})) return e;
      // Returning no words marks everything as consumed. The get or put behind the server is
      // therefore recorded but not parsed, and each generated command line adds exactly one job.
      return Args{};
    });
  }
  // Parses with stderr captured and thrown away, for calls that print usage along with their
  // error.
  base::Error quiet(const Args& args, bool fromAPI = false) {
    ::testing::internal::CaptureStderr();
    base::Error e = parse(args, fromAPI);
    ::testing::internal::GetCapturedStderr();
    return e;
  }
  // Tests hold several of these files at once, so they depend on tempPath giving a new path per
  // call. Binary mode keeps \r\n and zero bytes as written, and the temporary stream is closed,
  // hence flushed, before the path is returned.
  std::string file(const std::string& text) {
    std::string path = testsupport::tempPath("plan.txt");
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::vector<Args> recorded;
};

TEST_F(Generators, EveryPresetExpandsToItsCommandLine) {
  std::map<std::string, Args> want = {
      {"qp", {"server", "-id", "s2", "-P", "quic", "put", "-self", "-P", "quic", "-id", "QUIC", "-n", "1", "tarvik://s2/", "1g"}},
      {"qg", {"server", "-id", "s2", "-P", "quic", "get", "-size", "1g", "-self", "-P", "quic", "-id", "QUIC", "-n", "1", "tarvik://s2/"}},
      {"qgp", {"server", "-id", "s2", "-P", "quic2", "put", "-self", "-P", "quic2", "-id", "QUIC2", "-n", "1", "tarvik://s2/", "1g"}},
      {"qgg", {"server", "-id", "s2", "-P", "quic2", "get", "-self", "-size", "1g", "-P", "quic2", "-id", "QUIC2", "-n", "1", "tarvik://s2/"}},
      {"tp", {"server", "-id", "s2", "-P", "tcp", "put", "-P", "tcp", "-id", "TCP", "-n", "1", "tarvik://s2/", "1g"}},
      {"tsp", {"server", "-id", "s2", "-P", "tcp", "-self", "put", "-self", "-P", "tcp", "-id", "TCP", "-n", "1", "tarvik://s2/", "1g"}},
      {"tg", {"server", "-id", "s2", "-P", "tcp", "get", "-size", "1g", "-P", "tcp", "-id", "TCP", "-n", "1", "tarvik://s2/"}},
      {"tsg", {"server", "-id", "s2", "-P", "tcp", "-self", "get", "-self", "-size", "1g", "-P", "tcp", "-id", "TCP", "-n", "1", "tarvik://s2/"}},
      {"h1cg", {"server", "-id", "s2", "get", "-id", "HTTP/1.1", "-n", "1", "tarvik://s2/1g"}},
      {"h1cp", {"server", "-id", "s2", "put", "-id", "HTTP/1.1", "-n", "1", "tarvik://s2/", "1g"}},
      {"h2cg", {"server", "-h2c", "-id", "HTTP/2(H2C)", "-id", "s2", "get", "-id", "HTTP/2(H2C)", "-n", "1", "-h2c", "tarvik://s2/1g"}},
      {"h2cp", {"server", "-h2c", "-id", "HTTP/2(H2C)", "-id", "s2", "put", "-id", "HTTP/2(H2C)", "-n", "1", "-h2c", "tarvik://s2/", "1g"}},
      {"h1g", {"server", "-http1.1", "-id", "s2", "-self", "get", "-id", "HTTPS/1.1", "-n", "1", "-self", "-http1.1", "tarvik://s2/1g"}},
      {"h1p", {"server", "-http1.1", "-id", "s2", "-self", "put", "-id", "HTTPS/1.1", "-n", "1", "-self", "-http1.1", "tarvik://s2/", "1g"}},
      {"h2g", {"server", "-http2", "-id", "s2", "-self", "get", "-id", "HTTPS/2", "-n", "1", "-self", "-http2", "tarvik://s2/1g"}},
      {"h2p", {"server", "-http2", "-id", "s2", "-self", "put", "-id", "HTTPS/2", "-n", "1", "-self", "-http2", "tarvik://s2/", "1g"}},
      {"h3g", {"server", "-id", "s2", "-http3", "get", "-self", "-id", "HTTPS/3", "-n", "1", "-http3", "tarvik://s2/1g"}},
      {"h3p", {"server", "-id", "s2", "-http3", "put", "-self", "-id", "HTTPS/3", "-n", "1", "-http3", "tarvik://s2/", "1g"}},
      {"r1", {"server", "-m", "300", "-http1.1", "-id", "s2", "-self", "rpm", "-self", "-http1.1", "-id", "RPM HTTPS/1.1", "tarvik://s2"}},
      {"r2", {"server", "-m", "300", "-http2", "-id", "s2", "-self", "rpm", "-self", "-http2", "-id", "RPM HTTPS/2", "tarvik://s2"}},
      {"r3", {"server", "-m", "300", "-http3", "-id", "s2", "-self", "rpm", "-self", "-http3", "-id", "RPM HTTPS/3", "tarvik://s2"}},
  };
  for (const auto& [key, args] : want) {
    JobList fresh;
    ASSERT_FALSE(fresh.AddBatch(std::make_shared<tarvik::Batch>()));
    recorded.clear();
    ASSERT_FALSE(tarvik::ParseCommands({"bench", "-s", "1g", key}, fresh, nullptr, false)) << key;
    ASSERT_EQ(recorded.size(), 1u) << key;
    EXPECT_EQ(recorded[0], args) << key;
  }
  // The four comparisons name presets only, and every preset is above.
  EXPECT_EQ(tarvik::Benchmarks().size(), want.size() + 4);
}

TEST_F(Generators, OptionsIdentifiersAndNestedPresets) {
  // The example of the command's documentation, as the first bench of a run.
  ASSERT_FALSE(parse({"bench", "-n", "4", "-s", "1g", "h1cg"}));
  EXPECT_EQ(recorded.back(), (Args{"server", "-id", "s2", "get", "-id", "HTTP/1.1", "-n", "4", "tarvik://s2/1g"}));

  // Options reach server and client; the same preset twice gets a second
  // client identifier.
  recorded.clear();
  ASSERT_FALSE(parse({"then", "b", "-m", "5", "-6", "-s", "10m", "h1cg,h1cg"}));
  EXPECT_EQ(recorded, (std::vector<Args>{
                          {"server", "-m", "5", "-6", "-id", "s4", "get", "-m", "5", "-6", "-id", "HTTP/1.1 1", "-n",
                           "1", "tarvik://s4/10m"},
                          {"server", "-m", "5", "-6", "-id", "s5", "get", "-m", "5", "-6", "-id", "HTTP/1.1 2", "-n",
                           "1", "tarvik://s5/10m"},
                      }));

  // quic: two presets, then two more in a batch of their own.
  JobList fresh;
  ASSERT_FALSE(fresh.AddBatch(std::make_shared<tarvik::Batch>()));
  recorded.clear();
  ASSERT_FALSE(tarvik::ParseCommands({"bench", "-s", "1m", "quic"}, fresh, nullptr, false));
  std::vector<std::string> servers;
  for (const auto& r : recorded) servers.push_back(r[2] + " " + r[4] + " " + r[5]);
  EXPECT_EQ(servers, (std::vector<std::string>{"s4 quic get", "s5 quic2 get", "s7 quic put", "s8 quic2 put"}));
  ASSERT_EQ(fresh.Batches.size(), 2u);
  int inSecond = 0;
  for (const auto& [id, job] : fresh.Jobs) inSecond += job->Batch() == 1;
  EXPECT_EQ(inSecond, 2);

  // cc: five downloads one after the other, each end under the controller
  // the client's name ends with.
  JobList ccList;
  ASSERT_FALSE(ccList.AddBatch(std::make_shared<tarvik::Batch>()));
  recorded.clear();
  ASSERT_FALSE(tarvik::ParseCommands({"bench", "-s", "1m", "cc"}, ccList, nullptr, false));
  std::vector<std::string> runs;
  for (const auto& r : recorded) {
    std::string s, client;
    for (std::size_t i = 0; i + 1 < r.size(); ++i) {
      if (r[i] == "-cc") s += r[i + 1] + " ";
      if (r[i] == "-id") client = r[i + 1];
    }
    runs.push_back(s + client);
  }
  EXPECT_EQ(runs, (std::vector<std::string>{"reno reno HTTP/1.1 reno", "cubic cubic HTTP/1.1 cubic",
                                            "bbr bbr HTTP/1.1 bbr", "cubic cubic QUIC2 cubic", "bbr2 bbr2 QUIC2 bbr2"}));
  EXPECT_EQ(ccList.Batches.size(), 5u);
}

TEST_F(Generators, BenchRefusalsAddNothing) {
  auto sizeErr = humanize::ParseByteUnits("20x");
  ASSERT_FALSE(sizeErr.ok());
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"bench", "-4", "-6", "h1cg"}, "specify IPv4 or IPv6 but not both"},
      {{"bench", "-s", "1g"}, "missing benchmark parameters"},
      {{"bench", "-s", "20x", "h1cg"}, sizeErr.error().Message()},
      {{"bench", "h1cg,nope"}, "unknown benchmark: 'nope'"},
      {{"bench", "h1cg,"}, "unknown benchmark: ''"},
      // Checked before it reaches a template: one known word.
      {{"bench", "-cc", "reno h1cg", "h1cg"},
       network::CheckTCPCongestion("reno h1cg").Message() + "; " +
           "unknown QUIC congestion controller \"reno h1cg\" (QUIC offers reno, cubic, bbr, bbr2)"},
  };
  for (const auto& c : cases) {
    recorded.clear();
    base::Error e = quiet(c.args);
    EXPECT_EQ(e.Message(), c.err);
    EXPECT_TRUE(recorded.empty()) << c.err;
  }
  EXPECT_TRUE(list.Jobs.empty());
}

TEST_F(Generators, BenchUsageListsThePresetsInKeyOrder) {
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(base::IsError(parse({"bench", "-h"}), base::flags::ErrHelp));
  std::string usage = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(usage.rfind("Usage of bench:   bench [options] benchmark[,benchmark]\n\nAvailable benchmark:\n"
                        "  cc  : Compare congestion controllers: HTTP/1.1 GET under reno, cubic and bbr, QUIC2 GET "
                        "under cubic and bbr2, one after the other\n"
                        "  h1cg: HTTP/1.1 GET, localhost\n  h1cp: HTTP/1.1 PUT, localhost\n"
                        "  h1g : HTTPS/1.1 GET, localhost, TLS\n",
                        0),
            0u)
      << usage;
  EXPECT_NE(usage.find("  https: Compare encrypted HTTP versions\n  qg  : QUIC GET, localhost\n"), std::string::npos);
  EXPECT_NE(usage.find("  tsp : TCP PUT, localhost, tls\n\nAvailable options:\n  -4\tuse IPv4 only\n"), std::string::npos);
}

TEST_F(Generators, FromTurnsEachLineIntoABatch) {
  std::string plan = file("# a plan\nget -id a {{.url}}/1\n\n  \t\nput -id b {{.url}}/{{.size}}\r\nget -id c {{.none}}x\n");
  ASSERT_FALSE(parse({"from", "-var", "url=http://h", "-var", "size=1k", plan}));
  std::vector<std::string> targets;
  // Throws if an identifier is absent, so a lost line fails the test here.
  for (const auto& id : {"a", "b", "c"}) targets.push_back(list.Jobs.at(id)->GetTarget());
  EXPECT_EQ(targets, (std::vector<std::string>{"http://h/1", "http://h/1k", "x"}));
  // The comment's batch stayed empty and took the next line's name.
  EXPECT_EQ(list.BatcheNames(),
            (std::vector<std::string>{"line 2 of " + plan, "line 5 of " + plan, "line 6 of " + plan}));

  // Blank lines only: nothing, and no error.
  JobList blank;
  ASSERT_FALSE(blank.AddBatch(std::make_shared<tarvik::Batch>()));
  EXPECT_FALSE(tarvik::ParseCommands({"from", file("\n  \n\r\n")}, blank, nullptr, false));
  EXPECT_TRUE(blank.Jobs.empty());
}

TEST_F(Generators, FromRefusals) {
  std::string empty = file("");
  std::string open = file("get {{.url");
  // The second line has 70,004 bytes, over the limit of 65,535, and the valid lines around it do
  // not save the plan.
  std::string longLine = file("get -id a u\nget " + std::string(70000, 'x') + "\nget -id z u\n");
  // The length is given because the text contains zero bytes, which would otherwise end it early.
  // The literal is split after \x7f since the E that follows would be read as another hex digit.
  std::string binary = file(std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10));
  // The two -var rows name a file that would itself be refused as empty, which shows that options
  // are checked before the file is.
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"from"}, "missing filename"},
      {{"from", "-var", "a=b=c", empty}, "invalid value \"a=b=c\" for flag -var: expected k=v entry for a=b=c"},
      {{"from", "-var", "a=1", "-var", "a=2", empty}, "invalid value \"a=2\" for flag -var: duplicate key a"},
      {{"from", empty}, "no command found in file " + empty},
      {{"from", open}, "can't parse uri " + open + " (template: " + open + ":1: unclosed action)"},
      {{"from", longLine}, "line 2 of " + longLine + " is longer than 65535 bytes"},
      {{"from", binary}, "command not found: " + std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10)},
  };
  for (const auto& c : cases) {
    base::Error e = quiet(c.args);
    EXPECT_EQ(e.Message(), c.err);
  }
}

// Plans that name themselves or each other, or expand past what a plan may
// hold, end with an error instead of exhausting the stack or the memory.
TEST_F(Generators, FromNestingAndExpansionAreBounded) {
  // Fills a file whose path is already known, which plans that refer to themselves or to each
  // other need.
  auto write = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  };
  std::string self = file(""), a = file(""), b = file(""), wide = file(""), leaf = file("");
  write(self, "from " + self + "\n");
  write(a, "# a\nfrom " + b + "\n");
  write(b, "from " + a + "\n");
  // 1,001 lines that each bring ten: past the 10,000 lines of a plan.
  std::string many;
  for (int i = 0; i < 1001; i++) many += "from " + leaf + "\n";
  write(wide, many);
  // Ten blank lines: they hold no command but still count towards the limit.
  write(leaf, std::string(10, '\n'));
  struct Case {
    std::string plan;
    std::string err;
  } cases[] = {
      {self, "can't open uri " + self + " (command files nest at most 8 deep)"},
      {a, "can't open uri " + a + " (command files nest at most 8 deep)"},  // a, b, a... the ninth
      {wide, "line 1 of " + leaf + ": a plan holds at most 10000 lines in all"},
  };
  for (const auto& c : cases) EXPECT_EQ(quiet({"from", c.plan}).Message(), c.err);
  EXPECT_TRUE(list.Jobs.empty());
  // A short plan that names a long value many times (60 kB times 2,000).
  std::string bomb = file(""), fuse = file("");
  std::string names;
  // Six bytes times 2,000 make a line of 12,000 bytes, well within the line limit, so only the
  // expansion can be what is refused.
  for (int i = 0; i < 2000; i++) names += "{{.x}}";
  write(bomb, names);
  // The value has to travel on one line as well, so 60,000 characters keep it below 65,535 bytes.
  write(fuse, "from -var x=" + std::string(60000, 'a') + " " + bomb + "\n");
  EXPECT_NE(quiet({"from", fuse}).Message().find("(template: " + bomb + ":1: the expansion is longer than"), std::string::npos);
  // Within the bounds a nested plan is read whole, each time it is named.
  std::string inner = file("get -id {{.x}}1 u\n"), outer = file("");
  // The variable makes the two readings differ, giving a1 and b1; with equal identifiers the
  // second would be refused as a duplicate.
  write(outer, "from -var x=a " + inner + "\nfrom -var x=b " + inner + "\n");
  ASSERT_FALSE(quiet({"from", outer}));
  EXPECT_EQ(list.Jobs.size(), 2u);
}

TEST_F(Generators, FromThroughTheAPIReadsURLsOnly) {
  testsupport::Fixture peer("status");
  std::string plan = file("get -id a u\n");
  // A bare path, "-" and a file URL are all refused with the same text, even though the plan
  // exists and would be readable from the command line.
  for (const std::string& source : {plan, std::string("-"), std::string("file://") + plan}) {
    base::Error e = quiet({"from", source}, true);
    EXPECT_EQ(e.Message(), "can't open uri " + source + " (only http and https URLs can be read through the API)");
  }
  EXPECT_TRUE(list.Jobs.empty());

  // The peer's reply body is the plan: %20 decodes to a space, so the text is a complete get
  // command.
  ASSERT_FALSE(quiet({"from", peer.url() + "/echo?text=get%20-id%20r%20http://t/1"}, true));
  EXPECT_EQ(list.Jobs.at("r")->GetTarget(), "http://t/1");
  // A fetched file cannot name a local one either.
  base::Error e = quiet({"from", peer.url() + "/echo?text=from%20" + plan}, true);
  // The restriction is handed down to nested plans; if it applied to the outermost source only,
  // this fetched line would open the local file.
  EXPECT_EQ(e.Message(), "can't open uri " + plan + " (only http and https URLs can be read through the API)");
}

}  // namespace
