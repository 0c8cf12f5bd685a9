/*
 * Starts programs as child processes and collects their output and exit status. RunProgram waits
 * for the end and captures output through two temporary files or a pseudo-terminal, while
 * Background leaves the program running and reads its standard error through a pipe. Both start it
 * with execProgram and share waitStatus, which kills a program that outlasts its time. Background
 * keeps the exit status once the child is collected, and from then on sends no more signals, as
 * the system may reuse the process id.
 */
#include "run.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs in the child after the fork, so the variables set here do not reach the test program
// itself.
[[noreturn]] void execProgram(std::string bin, const std::vector<std::string>& args,
                              const RunOptions& options) {
  for (const auto& [k, v] : options.env) setenv(k.c_str(), v.c_str(), 1);
  std::vector<char*> argv{bin.data()};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(bin.c_str(), argv.data());
  // Reached only when the program could not be started; 127 is what a shell reports for that.
  // _exit skips the exit handlers and buffered output copied from the parent.
  _exit(127);
}

// Polls every 2 ms, because waitpid has no timeout of its own. An exit with 3 gives 3, death by
// SIGKILL (9) gives 137, which is also what a program killed at the deadline normally yields.
int waitStatus(pid_t pid, int timeoutSeconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int st = 0;
  for (;;) {
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      break;
    }
    usleep(2000);
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

void WithPath(const std::string& dir, const std::function<void()>& fn) {
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  std::string old = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", dir.c_str(), 1);
  fn();
  setenv("PATH", old.c_str(), 1);
}

std::string TarvikPath() {
  // An empty TARVIK_BIN counts as unset.
  if (const char* p = std::getenv("TARVIK_BIN"); p && *p) return p;
  return std::string(TARVIK_BINARY_DIR) + "/cmd/tarvik/tarvik";
}

RunOutput RunTarvik(const std::vector<std::string>& args, const RunOptions& options) {
  return RunProgram(TarvikPath(), args, options);
}

RunOutput RunProgram(const std::string& path, const std::vector<std::string>& args,
                     const RunOptions& options) {
  RunOutput r;
  if (options.terminal) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) execProgram(path, args, options);
    // Read until the child closes the terminal, then collect its status.
    char buf[4096];
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, options.timeoutSeconds * 1000) <= 0) break;
      ssize_t n = read(master, buf, sizeof buf);
      // On Linux, reading a terminal whose other side is closed fails with an error instead of
      // giving 0, so both mean the end.
      if (n <= 0) break;
      r.out.append(buf, static_cast<size_t>(n));
    }
    close(master);
    r.status = waitStatus(pid, options.timeoutSeconds);
    return r;
  }
  char outPath[] = "/tmp/tarvik-test-out-XXXXXX";
  char errPath[] = "/tmp/tarvik-test-err-XXXXXX";
  // Files instead of pipes let the child write any amount while the parent only waits; a full pipe
  // would block it.
  int outFd = mkstemp(outPath);
  int errFd = mkstemp(errPath);
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    execProgram(path, args, options);
  }
  close(outFd);
  close(errFd);
  r.status = waitStatus(pid, options.timeoutSeconds);
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  unlink(outPath);
  unlink(errPath);
  return r;
}

Background::Background(const std::string& path, const std::vector<std::string>& args) {
  int fds[2];
  // Close-on-exec keeps these descriptors out of other programs started later. The copy that dup2
  // makes as descriptor 2 does not have the flag and survives the exec.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(fds[1], 2);
    execProgram(path, args, {});
  }
  // The parent must give up its write end, or reading would never reach the end of the stream
  // after the program ends.
  close(fds[1]);
  errFd_ = fds[0];
}

Background::~Background() {
  if (pid_ > 0 && status_ < 0) Stop(SIGKILL);
  if (errFd_ >= 0) close(errFd_);
}

// Each complete line is looked at once: scanned_ stays behind the last one checked, so a later
// call continues after the previous match. A partial line waits in err_ for its newline.
std::string Background::WaitForLine(const std::string& text, int timeoutSeconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    // Complete lines not looked at yet.
    for (size_t end; (end = err_.find('\n', scanned_)) != std::string::npos; scanned_ = end + 1) {
      std::string line = err_.substr(scanned_, end - scanned_);
      if (line.find(text) != std::string::npos) {
        // Returning skips the step of the loop, so the matched line is passed here.
        scanned_ = end + 1;
        return line;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || errFd_ < 0) return {};
    pollfd p{errFd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char buf[4096];
    ssize_t n = read(errFd_, buf, sizeof buf);
    if (n <= 0) return {};
    err_.append(buf, static_cast<size_t>(n));
  }
}

int Background::WaitExit(int timeoutSeconds) {
  if (status_ >= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      // Stored because the child is now collected and can't be waited for again.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    usleep(10000);
  }
  return -1;
}

void Background::Signal(int signal) {
  if (pid_ > 0 && status_ < 0) kill(pid_, signal);
}

int Background::Stop(int signal) {
  // The program was never started.
  if (pid_ <= 0) return -1;
  if (status_ >= 0) return status_;
  kill(pid_, signal);
  status_ = waitStatus(pid_, 30);
  // Keep what it wrote on its way out.
  char buf[4096];
  ssize_t n;
  while (errFd_ >= 0 && (n = read(errFd_, buf, sizeof buf)) > 0) err_.append(buf, static_cast<size_t>(n));
  return status_;
}

}  // namespace testsupport
