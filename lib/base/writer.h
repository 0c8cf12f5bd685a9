// Byte sinks shared by the logger, the reports and the helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or returns an error; the count is what was written.
  virtual Result<std::size_t> Write(std::string_view data) = 0;
};

// A writer that can also be closed.
class WriteCloser : public Writer {
 public:
  virtual Error Close() = 0;
};

// Writes to a file descriptor it does not own (standard output, standard
// error), retrying short writes and interrupted calls.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<std::size_t> Write(std::string_view data) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Collects everything written into a string (tests, reports built in memory).
class StringWriter : public Writer {
 public:
  Result<std::size_t> Write(std::string_view data) override {
    text_.append(data);
    return data.size();
  }
  const std::string& str() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

// Drops everything.
class DiscardWriter : public Writer {
 public:
  Result<std::size_t> Write(std::string_view data) override { return data.size(); }
};

Writer& Stdout();
Writer& Stderr();

}  // namespace base
