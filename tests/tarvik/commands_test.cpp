#include "tarvik/commands.h"

#include <gtest/gtest.h>

#include "base/flags.h"
#include "log_capture.h"
#include "tarvik/errors.h"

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
    co_return tarvik::RunResult{};
  }

 private:
  std::string target_;
};

// Stands in for a client parser: [-id X] [-n N] TARGET.
base::Result<Args> fakeParse(const std::string& name, const Args& args, JobList& list,
                             base::Writer*) {
  base::StringWriter sink;
  base::flags::FlagSet fs(name, &sink);
  std::string id;
  int n = 1;
  fs.StringVar(&id, "id", "", "identifier");
  fs.IntVar(&n, "n", 1, "instances");
  if (base::Error e = fs.Parse(args)) return e;
  Args rest = fs.Args();
  std::string target;
  if (name != "ui") {
    if (rest.empty()) return base::NewError("missing target");
    target = rest.front();
    rest.erase(rest.begin());
  }
  std::vector<std::shared_ptr<tarvik::Job>> jobs;
  for (int i = 0; i < n; i++) {
    auto j = std::make_shared<FakeJob>(target);
    j->SetID(id);
    jobs.push_back(j);
  }
  if (base::Error e = list.AddJobs(jobs)) return e;
  return rest;
}

class Grammar : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* c : {"get", "put", "post", "ui", "ciphers"}) saved_[c] = tarvik::SetParser(c, fakeParse);
    ASSERT_FALSE(list.AddBatch(std::make_shared<tarvik::Batch>()));
  }
  void TearDown() override {
    for (auto& [name, fn] : saved_) tarvik::SetParser(name, fn);
  }
  base::Error parse(const Args& args, bool fromAPI = false) {
    return tarvik::ParseCommands(args, list, nullptr, fromAPI);
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& [id, job] : list.Jobs) out.push_back(id + "@" + job->GroupID() + "/" +
                                                          std::to_string(job->Batch()));
    return out;
  }

  JobList list;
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
  ASSERT_EQ(tarvik::Commands().size(), 10u);
  for (const auto& c : tarvik::Commands()) {
    bool alone = c.Name == "ciphers" || c.Name == "ui";
    bool local = alone || c.Name == "api";
    EXPECT_EQ(c.Set, alone ? 0 : 1) << c.Name;
    EXPECT_EQ(c.FromAPI, !local) << c.Name;
    EXPECT_FALSE(c.Help.empty());
  }
}

TEST_F(Grammar, IdentifiersGroupsAndBatches) {
  ASSERT_FALSE(parse({"get", "u1", "put", "-n", "3", "u2", "then", "-n", "second", "post",
                      "-id", "web", "-n", "2", "u3", "g", "-id", "one", "u4"}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"#0@#0/0", "#1.1@#1/0", "#1.2@#1/0", "#1.3@#1/0",
                                             "one@one/1", "web.1@web/1", "web.2@web/1"}));
  EXPECT_EQ(list.BatcheNames(), (std::vector<std::string>{"#0", "second"}));
  EXPECT_EQ(list.Groups["#1"].size(), 3u);
  EXPECT_EQ(list.Groups["#1"][2]->ID(), "#1.3");  // creation order
}

TEST_F(Grammar, CommentEndsTheList) {
  ASSERT_FALSE(parse({"get", "u", "#", "put", "u"}));
  ASSERT_FALSE(parse({"#get", "put", "u"}));
  EXPECT_EQ(list.Jobs.size(), 1u);
}

TEST_F(Grammar, ThenReplacesAnEmptyBatch) {
  ASSERT_FALSE(parse({"then", "-n", "a", "then", "-n", "b", "get", "u", "then", "then", "put", "u"}));
  // "then" first replaced the first batch, and "then then" left one batch.
  EXPECT_EQ(list.BatcheNames(), (std::vector<std::string>{"b", "#2"}));
  EXPECT_EQ(list.Jobs.at("#1")->Batch(), 1);
}

TEST_F(Grammar, EmptyListAddsNothing) {
  ASSERT_FALSE(parse({}));
  EXPECT_TRUE(list.Jobs.empty());
}

TEST_F(Grammar, Errors) {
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
      {{"from", "file"}, false, "command from is not implemented yet"},
  };
  for (const auto& c : cases) {
    JobList l;
    ASSERT_FALSE(l.AddBatch(std::make_shared<tarvik::Batch>()));
    ::testing::internal::CaptureStderr();  // option errors print the usage
    base::Error e = tarvik::ParseCommands(c.args, l, nullptr, c.fromAPI);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(e) << c.err;
    EXPECT_EQ(e.Message(), c.err);
  }
}

TEST_F(Grammar, ThenUsage) {
  ::testing::internal::CaptureStderr();
  base::Error e = parse({"then", "-h"});
  std::string usage = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(base::IsError(e, base::flags::ErrHelp));
  EXPECT_EQ(usage,
            "Usage of then:   then [options]\n\nAvailable options:\n"
            "  -n string\n    \tname of this batch\n"
            "  -post duration\n    \tduration to wait after commands ended\n"
            "  -pre duration\n    \tduration to wait before starting commands\n\n");
}

TEST(JobList, BatchAndJobRules) {
  JobList l;
  EXPECT_EQ(l.AddJobs({std::make_shared<FakeJob>("u")}).Message(), "addjob but no batch yet");
  EXPECT_EQ(l.AddBatch(nullptr).Message(), "nil batch");
  ASSERT_FALSE(l.AddBatch(std::make_shared<tarvik::Batch>(tarvik::Batch{"x", {}, {}})));
  // The name of the batch about to be replaced still counts.
  EXPECT_EQ(l.AddBatch(std::make_shared<tarvik::Batch>(tarvik::Batch{"x", {}, {}})).Message(),
            "batch named 'x' already exists");
  EXPECT_EQ(l.AddJobs({nullptr}).Message(), "func Addjob: nil argument");
}

TEST(JobList, MakeID) {
  JobList l;
  EXPECT_EQ(l.MakeID("TCP", " "), "TCP");
  EXPECT_EQ(l.MakeID("TCP", " "), "TCP 1");
  EXPECT_EQ(l.MakeID("QUIC", "-"), "QUIC");
  EXPECT_EQ(l.MakeID("TCP", " "), "TCP 2");
  EXPECT_EQ(l.NextBatchID(), 1);
  EXPECT_EQ(l.NextBatchID(), 2);
}

TEST(TarvikError, MessageAndCause) {
  base::Error e = base::Wrapf(tarvik::MakeTarvikError("s1", tarvik::ErrNamedJobNotRunning),
                              "ResolveSchemes error: %w");
  EXPECT_EQ(e.Message(), "ResolveSchemes error: tarvik error: named job not running (s1)");
  EXPECT_TRUE(base::IsError(e, tarvik::ErrNamedJobNotRunning));
  const auto* te = base::AsError<tarvik::TarvikError>(e);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->Value, "s1");
}

TEST(JobData, SetLoggerAddsJobIDAndWarnsOnOverwrite) {
  auto first = std::make_shared<testsupport::LogCapture>();
  auto second = std::make_shared<testsupport::LogCapture>();
  FakeJob job("u");
  job.SetID("#3");
  job.SetLogger(base::log::Logger(first));
  job.Logger().Warn().Msg("hello");
  EXPECT_NE(first->text().find("\"jobid\":\"#3\""), std::string::npos) << first->text();
  job.SetLogger(base::log::Logger(second));
  EXPECT_NE(first->text().find("overwriting a logger"), std::string::npos);
  job.Logger().Warn().Msg("again");
  EXPECT_NE(second->text().find("again"), std::string::npos);
}

}  // namespace
