/*
 * Writes whole buffers to file descriptors.
 */
#include "base/writer.h"

#include <cerrno>
#include <unistd.h>

namespace base {

Result<std::size_t> FdWriter::Write(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // If 4 of 10 bytes are accepted, the next call starts at offset 4 with 6 left. After an error
    // the partial count is not reported.
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Writer& Stdout() {
  static FdWriter w(STDOUT_FILENO);
  return w;
}

Writer& Stderr() {
  static FdWriter w(STDERR_FILENO);
  return w;
}

}  // namespace base
