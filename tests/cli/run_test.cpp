// The entry point's run and finish driven in-process with test jobs: the
// console (CPU lines, colours), the reports and test mode.
#include "cli/run.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>
#include <unistd.h>
#include <sstream>

#include "tarvik/cli/logging.h"
#include "test_jobs.h"

namespace {

using testsupport::TestJob;
using testsupport::Timeline;
using namespace std::chrono_literals;

// A file that can't be opened gives an empty string, so a missing report shows up in the content
// checks of the caller.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets a fresh object: SetUp puts one batch in the list, client() adds jobs to it, the
// test adjusts g, and run() carries g over into Options and runs the list.
class EntryPoint : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(list.AddBatch(std::make_shared<tarvik::Batch>()));
    g.text = dir + "/text.txt";
    g.formatV4 = "1";
    g.formatV6 = "18";
    g.tick = 1s;
  }
  void TearDown() override {
    // remove() just fails for a report that was never written, as in test mode, and the result is
    // ignored.
    std::remove((dir + "/text.txt").c_str());
    std::remove((dir + "/report.json").c_str());
  }
  void client(const std::string& name, base::Duration work) {
    auto j = std::make_shared<TestJob>(name, false, work, tl);
    j->SetID(name);
    ASSERT_FALSE(list.AddJobs({j}));
  }
  // Runs with the console captured.
  int run() {
    tarvik::LoggingStreams streams;
    // The deleter does nothing because console is a member of the fixture and must not be freed by
    // the last owner of the pointer.
    streams.errOut = std::shared_ptr<base::Writer>(&console, [](base::Writer*) {});
    tarvik::ConfigureLogging({.noColor = g.nocolor}, streams);
    tarvik::Options opts;
    opts.ProgressInterval = g.tick;
    opts.CPU = g.cpurate;
    opts.Test = g.test;
    int status = cli::RunAndFinish(g, list, opts, "cmd line");
    // Logging is pointed away from console again, since the fixture and its buffer are gone once
    // the test ends.
    tarvik::ConfigureLogging({}, {});
    return status;
  }

  std::string dir = ::testing::TempDir();
  cli::GlobalOptions g;
  tarvik::JobList list;
  Timeline tl;
  base::StringWriter console;
};

TEST_F(EntryPoint, WritesTextAndJSONReports) {
  client("c1", 20ms);
  g.json = dir + "/report.json";
  EXPECT_EQ(run(), 0);
  std::string text = slurp(g.text);
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(text.rfind("batch #0:\n", 0), 0u) << text;
  EXPECT_NE(text.find("TEST test://c1"), std::string::npos) << text;
  std::string json = slurp(g.json);
  EXPECT_EQ(json.rfind("{\n\t\"version\": 1,\n\t\"samplerate\": 0,\n\t\"command\": \"cmd line\",", 0),
            0u)
      << json;
  EXPECT_NE(json.find("\"id\": \"c1\""), std::string::npos);
}

TEST_F(EntryPoint, CPULinesWithAndWithoutColour) {
  // The coloured pass has to come first: it takes the header, and the check below expects it
  // exactly when nocolor is false.
  for (bool nocolor : {false, true}) {
    // A new list keeps the job of the first pass out of the second, and needs its own batch as in
    // SetUp.
    tarvik::JobList fresh;
    ASSERT_FALSE(fresh.AddBatch(std::make_shared<tarvik::Batch>()));
    list = std::move(fresh);
    // 350 ms of work leaves room for about three CPU samples at 100 ms each.
    client("c1", 350ms);
    console.clear();
    g.cpu = true;
    g.cpurate = 100ms;
    g.nocolor = nocolor;
    EXPECT_EQ(run(), 0);
    std::string out = console.str();
    // The header is written once per process: by the first run only.
    EXPECT_EQ(out.find(" jobs | threads| gcpause | gctotal") != std::string::npos, !nocolor) << out;
    EXPECT_NE(out.find("| 0.0000 | 0.0000"), std::string::npos) << out;
    if (nocolor) {
      EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find("\x1b[3"), std::string::npos) << out;  // green, yellow or red cells
    }
  }
}

TEST_F(EntryPoint, SignalEndsAServerOnlyRun) {
  auto server = std::make_shared<TestJob>("s1", true, 0s, tl);
  server->SetID("s1");
  ASSERT_FALSE(list.AddJobs({server}));
  // The delay lets the run get under way. By default SIGINT ends the process, so a signal sent
  // before a handler is in place would kill the test binary.
  std::thread interrupt([] {
    std::this_thread::sleep_for(200ms);
    kill(getpid(), SIGINT);
  });
  EXPECT_EQ(run(), 0);
  // Destroying a thread that is still joinable calls std::terminate.
  interrupt.join();
  EXPECT_NE(console.str().find("global shutdown started by signal: interrupt"), std::string::npos)
      << console.str();
  EXPECT_TRUE(std::ifstream(g.text).good());  // the reports are still written
}

TEST_F(EntryPoint, TestModeWritesNoReport) {
  client("c1", 1ms);
  g.test = true;
  g.json = dir + "/report.json";
  EXPECT_EQ(run(), 0);
  EXPECT_FALSE(std::ifstream(g.text).good());
  EXPECT_FALSE(std::ifstream(g.json).good());
  // The status is 0 although the job did not run: its timeline has no such entry.
  EXPECT_FALSE(tl.at("c1 run"));
}

}  // namespace
