// Logging set-up of the entry point: the global level, the console on
// standard error and the optional JSON log file, from the global options.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/writer.h"

namespace tarvik {

struct LoggingConfig {
  bool verbose = false;       // -verbose
  bool debug = false;         // -debug
  bool trace = false;         // -trace
  bool displayLevel = false;  // -display-log-level
  bool displayTime = false;   // -display-log-time
  bool noColor = false;       // -nocolor
  std::string logFile;        // -log ("-" is standard output)
};

// Where the set-up writes; empty members stand for the process's own
// standard error and standard output and for base::log::Exit.
struct LoggingStreams {
  std::shared_ptr<base::Writer> errOut;
  std::shared_ptr<base::Writer> stdOut;  // the -log file when it is "-"
  std::function<void(int status)> exit;
};

// Sets the global level and the global logger's output:
//  - level trace with -trace, else debug with -debug, else info with
//    -verbose, else warn; events below it reach no writer;
//  - the console (a one-second spacer, then the console formatter, both on
//    standard error) behind a filter at the global level; labels with
//    -verbose, -display-log-level, -debug or -trace; times with
//    -display-log-time; no escape codes with -nocolor;
//  - with -log, first the file, receiving the info events only, one JSON
//    object per line; a file that cannot be created prints
//    "error creating log file!" and the error, then exits with status 2;
//  - with -debug or -trace every event carries "line", the statement's
//    file relative to the source tree's root and its line number.
void ConfigureLogging(const LoggingConfig& config);
void ConfigureLogging(const LoggingConfig& config, const LoggingStreams& streams);

// Where QUIC connections write their qlog files: the directory QLOGDIR
// names when the global level is trace, else empty (none).
std::string QlogDir();

}  // namespace tarvik
