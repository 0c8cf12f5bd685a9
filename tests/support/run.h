// Runs the real tarvik binary for end-to-end tests.
#pragma once

#include <functional>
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

// Runs fn with PATH holding dir only (stand-in programs), then restores it.
void WithPath(const std::string& dir, const std::function<void()>& fn);

// The binary under test: $TARVIK_BIN, or the build tree's.
std::string TarvikPath();

RunOutput RunTarvik(const std::vector<std::string>& args, const RunOptions& options = {});
// Runs any program (found on PATH when path has no slash).
RunOutput RunProgram(const std::string& path, const std::vector<std::string>& args,
                     const RunOptions& options = {});

// A program started in the background and stopped by its process id when
// the object goes away. Its standard error is read line by line.
class Background {
 public:
  Background(const std::string& path, const std::vector<std::string>& args);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Waits for a line of standard error that holds text; returns that line,
  // or empty after the timeout or when the program ended.
  std::string WaitForLine(const std::string& text, int timeoutSeconds = 10);
  // Everything read from standard error so far.
  const std::string& Stderr() const { return err_; }
  // Sends the signal and waits for the end; returns the exit status.
  int Stop(int signal);
  // Sends the signal and returns at once.
  void Signal(int signal);
  int Pid() const { return pid_; }
  // Waits for the program to end by itself: its exit status, or -1 when it
  // still runs after the timeout.
  int WaitExit(int timeoutSeconds);

 private:
  int pid_ = -1;
  int errFd_ = -1;
  std::string err_;
  size_t scanned_ = 0;
  int status_ = -1;
};

}  // namespace testsupport
