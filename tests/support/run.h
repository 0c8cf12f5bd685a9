// Runs the real tarvik binary for end-to-end tests.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct RunOutput {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output
  std::string err;  // standard error (empty with a terminal: it shares out)
};

struct RunOptions {
  std::map<std::string, std::string> env;  // added to the environment
  bool terminal = false;                    // standard in/out/err on a pseudo-terminal
  int timeoutSeconds = 30;                  // killed after this
};

// The binary under test: $TARVIK_BIN, or the build tree's.
std::string TarvikPath();

RunOutput RunTarvik(const std::vector<std::string>& args, const RunOptions& options = {});

}  // namespace testsupport
