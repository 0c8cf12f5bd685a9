/*
 * Builds the global logger from the command-line options. Events go to the console through a
 * spacer and a formatter, and to a log file as well when one is named; each branch has its own
 * filter. The new logger is installed last, once its outputs exist. QlogDir later reads back the
 * global level set here.
 */
#include "tarvik/cli/logging.h"

#include <chrono>
#include <cstdlib>

#include "base/log.h"
#include "str/str.h"

namespace tarvik {

namespace log = base::log;

namespace {

// A spacer that keeps its target writer alive.
class SpacerWriter final : public log::LevelWriter {
 public:
  explicit SpacerWriter(std::shared_ptr<base::Writer> out)
      : out_(std::move(out)), spacer_(out_.get(), true, std::chrono::seconds(1), str::SpacerNewLine) {}
  base::Result<std::size_t> Write(std::string_view data) override { return spacer_.Write(data); }

 private:
  // Must stay declared before spacer_, which is built from out_.get() and has to be destroyed
  // while the writer still exists.
  std::shared_ptr<base::Writer> out_;
  str::Spacer spacer_;
};

// The most detailed option wins, so -trace together with -verbose gives trace.
log::Level globalLevel(const LoggingConfig& c) {
  if (c.trace) return log::Level::Trace;
  if (c.debug) return log::Level::Debug;
  if (c.verbose) return log::Level::Info;
  return log::Level::Warn;
}

}  // namespace

void ConfigureLogging(const LoggingConfig& config) { ConfigureLogging(config, LoggingStreams{}); }

void ConfigureLogging(const LoggingConfig& config, const LoggingStreams& streams) {
  const log::Level level = globalLevel(config);
  log::SetGlobalLevel(level);

  // This file sits two directories below the root of the source tree.
  std::shared_ptr<log::Hook> lineInfo;
  if (config.debug || config.trace) lineInfo = log::NewLineInfoHook("../..");

  std::shared_ptr<base::Writer> errOut = streams.errOut ? streams.errOut : log::Unowned(base::Stderr());
  log::ConsoleOptions console{
      .noColor = config.noColor,
      .showLevel = config.verbose || config.displayLevel || config.debug || config.trace,
      .showTime = config.displayTime,
  };
  // Spacer and formatter share errOut, and the spacer is listed first so that its separation comes
  // ahead of the event's text.
  auto consoleWriter = std::make_shared<log::FilteredWriter>(
      std::make_shared<log::MultiLevelWriter>(std::vector<std::shared_ptr<log::LevelWriter>>{
          std::make_shared<SpacerWriter>(errOut),
          std::make_shared<log::ConsoleWriter>(errOut, console),
      }),
      level, false);

  std::shared_ptr<log::LevelWriter> output = consoleWriter;
  if (!config.logFile.empty()) {
    std::shared_ptr<base::Writer> file;
    // Without a stdOut stream, "-" goes to str::FileCreate like any other name.
    if (config.logFile == "-" && streams.stdOut) {
      file = streams.stdOut;
    } else {
      auto created = str::FileCreate(config.logFile);
      if (!created.ok()) {
        (void)errOut->Write("error creating log file!" + created.error().Message() + "\n");
        if (streams.exit) streams.exit(2);
        else log::Exit(2);
        // Reached when a supplied exit function returns. The global level has changed by then, but
        // the previous logger stays installed.
        return;
      }
      file = std::shared_ptr<base::Writer>(std::move(*created));
    }
    auto fileWriter = std::make_shared<log::FilteredWriter>(log::AdaptWriter(std::move(file)), log::Level::Info, true);
    output = std::make_shared<log::MultiLevelWriter>(
        std::vector<std::shared_ptr<log::LevelWriter>>{fileWriter, consoleWriter});
  }

  // lineInfo is null unless -debug or -trace was given.
  log::SetGlobal(log::Logger(output).WithTimestamp().WithHook(lineInfo));
}

// Call it after ConfigureLogging, since the answer depends on the global level. An unset QLOGDIR
// gives the same empty result as a level other than trace.
std::string QlogDir() {
  if (log::GlobalLevel() != log::Level::Trace) return {};
  const char* dir = std::getenv("QLOGDIR");
  return dir != nullptr ? dir : "";
}

}  // namespace tarvik
