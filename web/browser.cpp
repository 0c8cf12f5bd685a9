/*
 * Finds a program that opens URLs, runs it as a child process and turns the way it ends into an
 * error value. OpenBrowser gets the path from findOpener, spawns the program with its standard
 * output and error on two pipes, has pump copy both until they end, and then collects the exit
 * status. The parent must close its own write ends before pump runs, since a pipe reports its end
 * only when no writer is left.
 */
#include "web/browser.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>

namespace web {

namespace {

// The full path of program on PATH, or empty.
std::string lookPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // An empty element of PATH means the current directory: "/bin::/usr/bin" tries "./program"
    // second, and an unset PATH tries only that.
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + program;
    if (access(full.c_str(), X_OK) == 0) return full;
    start = end + 1;
  }
  return "";
}

// The first browser opener found on PATH, or empty.
std::string findOpener() {
  for (const char* p : {"open", "xdg-open", "x-www-browser", "www-browser"}) {
    if (auto found = lookPath(p); !found.empty()) return found;
  }
  return {};
}

// Copies what arrives on the two pipes to their writers until both end.
void pump(int outFd, int errFd, base::Writer* out, base::Writer* err) {
  std::array<pollfd, 2> fds{pollfd{outFd, POLLIN, 0}, pollfd{errFd, POLLIN, 0}};
  std::array<base::Writer*, 2> to{out, err};
  char buf[4096];
  int open = 2;
  while (open > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so an ended pipe keeps its slot while the other is
        // still being read.
        fds[i].fd = -1;
        open--;
        continue;
      }
      // Bytes are read even without a writer, because a full pipe would block the child.
      if (to[i]) (void)to[i]->Write(std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }
}

}  // namespace

base::Error OpenBrowser(const std::string& url, base::Writer* out, base::Writer* err) {
  const std::string program = findOpener();
  if (program.empty()) return base::NewError("no web browser/method found");

  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return base::Errorf("pipe: %s", std::strerror(errno));
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return base::Errorf("pipe: %s", std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 leaves close-on-exec off on the copies, so the child keeps descriptors 1 and 2 while the
  // pipe ends themselves vanish at exec.
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::string arg0 = program.substr(program.rfind('/') + 1);
  char* argv[] = {arg0.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    // posix_spawn returns its error number, so the message is built from rc and not from errno.
    return base::Errorf("fork/exec %s: %s", program.c_str(), std::strerror(rc));
  }
  pump(outPipe[0], errPipe[0], out, err);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return base::Errorf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return base::Errorf("signal: %s", strsignal(WTERMSIG(status)));
  return base::Error();
}

}  // namespace web
