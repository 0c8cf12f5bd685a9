// `from`: command lines read from a file, a URL or standard input, expanded
// as a template, one batch per line.
#pragma once

#include <map>
#include <string>

#include "base/flags.h"
#include "tarvik/commands.h"

namespace tarvik {

// The -var option: name=value pairs, each name once.
class kvMap : public base::flags::Value {
 public:
  std::map<std::string, std::string> entries;
  base::Error Set(std::string_view text) override;
  std::string String() const override;
  std::string Kind() const override { return "value"; }
  std::string ZeroText() const override { return ""; }
};

// Commands received through the API may only name http and https sources:
// a remote caller never makes the process read its own files or its
// standard input.
base::Result<Args> ParseFrom(const Args& args, JobList& list, base::Writer* w, bool fromAPI);

}  // namespace tarvik
