// A read-only set of named files held in memory: the statics built into the
// program, or a few texts in a test.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace web {

class StaticFS {
 public:
  StaticFS() = default;
  // Files by name ("gen-echarts.js", "themes/macarons.js"); the bytes are
  // not copied and must outlive the set.
  explicit StaticFS(std::map<std::string, std::string_view, std::less<>> files) : files_(std::move(files)) {}

  void Add(std::string name, std::string_view bytes) { files_[std::move(name)] = bytes; }
  std::optional<std::string_view> Find(std::string_view name) const {
    auto it = files_.find(name);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  // The whole file, or "open <name>: file does not exist".
  base::Result<std::string> ReadFile(std::string_view name) const;
  const std::map<std::string, std::string_view, std::less<>>& Files() const { return files_; }

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

}  // namespace web
