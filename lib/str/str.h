// Text helpers: the console spacer, a file handle that may be standard
// output, and the two ways of splitting a command line into arguments.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/writer.h"

namespace str {

// Writes a separator (message(pause)) before a write that comes at least
// `delay` after the previous one; the first write after creation or Close
// never gets one. With discard set only the separators reach the writer.
class Spacer : public base::WriteCloser {
 public:
  using Message = std::function<std::string(base::Duration)>;
  Spacer(base::Writer* writer, bool discard, base::Duration delay, Message message);
  // The same, reading the time from now instead of the steady clock (tests).
  using Now = std::function<base::Clock::time_point()>;
  Spacer(base::Writer* writer, bool discard, base::Duration delay, Message message, Now now);

  base::Result<std::size_t> Write(std::string_view data) override;
  base::Error Close() override;

 private:
  base::Writer* writer_;
  bool discard_;
  base::Duration delay_;
  base::Clock::time_point last_{};
  bool notFirst_ = false;
  Message message_;
  std::mutex mu_;
  Now now_;
};

// The standard separator: a line end whatever the pause.
std::string SpacerNewLine(base::Duration pause);

// An open file, or standard output when isstd is set. Close leaves standard
// output open; a second Close of a real file fails with "invalid argument".
class SmartFile : public base::WriteCloser {
 public:
  SmartFile(int fd, bool isstd) : fd_(fd), isstd_(isstd) {}
  ~SmartFile() override;
  SmartFile(const SmartFile&) = delete;
  SmartFile& operator=(const SmartFile&) = delete;

  base::Result<std::size_t> Write(std::string_view data) override;
  base::Error Close() override;
  base::Error Sync();
  int Fd() const { return fd_; }
  bool IsStd() const { return isstd_; }
  bool IsTerminal() const;

 private:
  int fd_;
  bool isstd_;
};

// "-" is standard output; any other name is created or truncated (mode 0666
// before the umask). The open error is returned unchanged.
base::Result<std::unique_ptr<SmartFile>> FileCreate(const std::string& name);

// A system error number as an error, with the system's text in lower case
// ("no space left on device"), as the file operations above return it.
base::Error SysError(int errnum);

// "invalid argument": any operation on a SmartFile already closed.
extern const base::Error ErrInvalid;

// Splits a command-file line with shell-like quotes and backslash escapes.
// Errors: "escape character at end string", "starting quote has no ending quote".
base::Result<std::vector<std::string>> ToArgv(std::string_view line);

// Reads the first line of text as one space-separated CSV record with strict
// quotes; any format error gives an empty list.
std::vector<std::string> Fields(std::string_view text);

}  // namespace str
