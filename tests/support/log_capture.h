// A log writer that keeps every event it receives, for tests.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"

namespace testsupport {

class LogCapture : public base::log::LevelWriter {
 public:
  using Event = std::pair<base::log::Level, std::string>;

  base::Result<std::size_t> Write(std::string_view d) override {
    return WriteLevel(base::log::Level::NoLevel, d);
  }
  base::Result<std::size_t> WriteLevel(base::log::Level level, std::string_view d) override {
    std::lock_guard l(mu_);
    text_ += d;
    events_.emplace_back(level, std::string(d));
    return d.size();
  }
  // Everything written, in order.
  std::string text() const {
    std::lock_guard l(mu_);
    return text_;
  }
  // Each write with the level it came with.
  std::vector<Event> events() const {
    std::lock_guard l(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  std::vector<Event> events_;
};

}  // namespace testsupport
