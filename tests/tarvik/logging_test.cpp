/*
 * Configures the global logger from sets of options, sends events through it and compares the text
 * that comes out on the console, on standard output or in a log file. The fixture replaces both
 * streams with memory writers and the program's exit with a callback that records the status, so
 * even a fatal setup can be observed in the test process. Logger and level are global state that
 * each configuration changes, so they are saved before a test and put back after it.
 */
#include "tarvik/cli/logging.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "base/log.h"

namespace tarvik {
namespace {

namespace log = base::log;

// A final newline adds no entry: "a\n\nb\n" gives "a", "" and "b", and an empty text gives no
// lines. Empty lines in the middle are kept.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedLogger_ = log::Global();
    savedLevel_ = log::GlobalLevel();
    exitStatus_ = -1;
  }
  void TearDown() override {
    // The configured logger writes to err_ and out_ without owning them. It has to leave the
    // global slot before those members are destroyed with the fixture.
    log::SetGlobal(savedLogger_);
    log::SetGlobalLevel(savedLevel_);
    if (!tmpFile_.empty()) ::unlink(tmpFile_.c_str());
  }

  void configure(const LoggingConfig& c) {
    // The callback stores the status and returns, unlike a real exit, so control comes back to the
    // test.
    ConfigureLogging(c, LoggingStreams{log::Unowned(err_), log::Unowned(out_), [this](int s) { exitStatus_ = s; }});
  }
  // One event per level, from trace to error.
  static void logEachLevel() {
    // Emits the same five events whatever the configuration, so what is absent from the output was
    // filtered by level.
    auto& g = log::Global();
    g.Trace().Msg("t");
    g.Debug().Msg("d");
    g.Info().Msg("i");
    g.Warn().Msg("w");
    g.Error().Msg("e");
  }
  // The process id keeps test processes running at the same time apart. The path is remembered so
  // that TearDown can delete the file.
  std::string tmpPath() {
    tmpFile_ = ::testing::TempDir() + "tarvik_logging_" + std::to_string(::getpid()) + ".json";
    return tmpFile_;
  }

  base::StringWriter err_, out_;
  // -1 means the exit callback was not called.
  int exitStatus_ = -1;
  std::string tmpFile_;

 private:
  log::Logger savedLogger_;
  log::Level savedLevel_;
};

TEST_F(LoggingTest, OptionsChooseLevelsLabelsAndColours) {
  struct Case {
    const char* name;
    LoggingConfig config;
    std::vector<std::string> want;
  };
  // The terminal codes for bold and for reset; a coloured piece is expected as code, text, reset.
  const std::string B = "\x1b[1m", Z = "\x1b[0m";
  // Members left out of a config keep their defaults, so colour is on unless noColor is given.
  // Without options only warnings and errors appear, without labels; displayLevel adds the labels
  // but no further events.
  const Case cases[] = {
      {"none", {.noColor = true}, {"w", "e"}},
      {"none, colour", {}, {B + "w" + Z, B + "e" + Z}},
      {"verbose", {.verbose = true, .noColor = true}, {"INF i", "WRN w", "ERR e"}},
      {"verbose, colour",
       {.verbose = true},
       {"\x1b[32mINF" + Z + " " + B + "i" + Z, "\x1b[33mWRN" + Z + " " + B + "w" + Z,
        "\x1b[31mERR" + Z + " " + B + "e" + Z}},
      {"display-log-level", {.displayLevel = true, .noColor = true}, {"WRN w", "ERR e"}},
      {"trace", {.trace = true, .noColor = true}, {"TRC t", "DBG d", "INF i", "WRN w", "ERR e"}},
  };
  for (const auto& c : cases) {
    err_.clear();
    configure(c.config);
    logEachLevel();
    std::string got = err_.str();
    if (c.config.trace) {
      // -trace marks every event with its position.
      std::regex line(R"( line=tests/tarvik/logging_test\.cpp:\d+ \|\n)");
      // The distance between the iterators is the number of matches, one for each of the five
      // events. The position is then cut, turning "TRC t line=... |" into "TRC t", so that the
      // same kind of wanted lines serves all cases.
      EXPECT_EQ(std::distance(std::sregex_iterator(got.begin(), got.end(), line), std::sregex_iterator()), 5);
      got = std::regex_replace(got, line, "\n");
    }
    EXPECT_EQ(splitLines(got), c.want) << c.name;
    EXPECT_EQ(exitStatus_, -1);
  }
  EXPECT_EQ(out_.str(), "");
}

TEST_F(LoggingTest, JobPrefixFieldsAndTime) {
  configure({.verbose = true, .displayTime = true, .noColor = true});
  // The job field becomes the prefix "#1.1 |" in front of the level. The other fields follow the
  // message, those of the logger before those of the event.
  log::Global().With("job", "#1.1").With("jobid", 2).Warn().Str("url", "http://x/1M").Msgf(
      "running jobs of '%s' (%d)...", "b", 3);
  auto lines = splitLines(err_.str());
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  EXPECT_TRUE(std::regex_match(
      lines[0], m, std::regex(R"(\d\d:\d\d:\d\d #1\.1 \| WRN running jobs of 'b' \(3\)\.\.\. jobid=2 \| url=http://x/1M \|)")))
      << lines[0];
}

TEST_F(LoggingTest, DebugAddsLineRelativeToSourceRoot) {
  configure({.debug = true, .noColor = true});
  // Names the line of the very next statement, so the two must stay adjacent.
  int line = __LINE__ + 1;
  log::Global().Debug().Msg("where");
  std::string want = "DBG where line=tests/tarvik/logging_test.cpp:" + std::to_string(line) + " |";
  EXPECT_EQ(splitLines(err_.str()), std::vector<std::string>{want});

  // Without -debug or -trace there is no position.
  err_.clear();
  configure({.verbose = true, .noColor = true});
  log::Global().Info().Msg("where");
  EXPECT_EQ(err_.str(), "INF where\n");
}

TEST_F(LoggingTest, LogFileGetsExactlyTheInfoEvents) {
  const std::string path = tmpPath();
  configure({.verbose = true, .noColor = true, .logFile = path});
  logEachLevel();
  log::Global().Log().Msg("no level");
  log::Global().Info().Int("bytes", 100).Msg("final");
  auto lines = splitLines(readFile(path));
  // Two of the seven events qualify, "i" and "final". Warnings and errors are left out as well:
  // the file takes one level, not everything from that level up.
  ASSERT_EQ(lines.size(), 2u) << readFile(path);
  std::regex info(R"(\{"level":"info",(.*,)?"time":"[^"]+","message":"[^"]+"\})");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, info)) << l;
  EXPECT_NE(lines[1].find("\"bytes\":100"), std::string::npos);
  // The console still shows everything from info up.
  EXPECT_EQ(splitLines(err_.str()), (std::vector<std::string>{"INF i", "WRN w", "ERR e", "??? no level", "INF final bytes=100 |"}));

  // Without -verbose the global level keeps info events from the file.
  configure({.noColor = true, .logFile = path});
  logEachLevel();
  // The file held two lines before it was configured again, so an empty file also shows that
  // opening it discards old content.
  EXPECT_EQ(readFile(path), "");
}

TEST_F(LoggingTest, FileWriterComesBeforeConsole) {
  // "-" is standard output; both land in one buffer here to show the order.
  LoggingStreams shared{log::Unowned(err_), log::Unowned(err_), [this](int s) { exitStatus_ = s; }};
  ConfigureLogging({.verbose = true, .noColor = true, .logFile = "-"}, shared);
  log::Global().Info().Msg("one");
  auto lines = splitLines(err_.str());
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 tests for a prefix: the JSON line comes first and the console line
  // second.
  EXPECT_EQ(lines[0].rfind("{\"level\":\"info\"", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "INF one");
}

TEST_F(LoggingTest, UncreatableLogFileEndsWithStatusTwo) {
  configure({.logFile = "/nonexistent-dir/x/log.json"});
  EXPECT_EQ(exitStatus_, 2);
  // Colour was not switched off, yet the text carries no escape codes: it is written plainly and
  // not in the console's format.
  EXPECT_EQ(err_.str(),
            "error creating log file!open /nonexistent-dir/x/log.json: no such file or directory\n");
}

TEST_F(LoggingTest, PauseOfASecondAddsOneEmptyLine) {
  configure({.noColor = true});
  log::Global().Warn().Msg("a");
  log::Global().Warn().Msg("b");
  // Slightly more than the one second that counts as a pause. "a" and "b" follow each other at
  // once and get no empty line; the gap shows up just before "c".
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  log::Global().Warn().Msg("c");
  EXPECT_EQ(err_.str(), "a\nb\n\nc\n");
}

}  // namespace
}  // namespace tarvik
