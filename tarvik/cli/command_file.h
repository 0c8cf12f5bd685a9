// `from`: command lines read from a file, a URL or standard input, expanded
// as a template, one batch per line.
#pragma once

#include <map>
#include <string>

#include "base/context.h"
#include "base/flags.h"
#include "tarvik/cli/commands.h"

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

// The bounds of one plan, whatever its sources and however they nest: a
// command file may name another at most kMaxPlanDepth deep, a plan expands
// to at most kMaxPlanLines lines read and kMaxPlanBytes bytes fetched in all,
// and its fetches end at kPlanTime after it started, or sooner when ctx ends
// (a caller who leaves). The scope holds on this thread until it is
// destroyed; a `from` parsed outside any scope opens one of its own.
inline constexpr int kMaxPlanDepth = 8;
inline constexpr int kMaxPlanLines = 10000;
inline constexpr std::size_t kMaxPlanBytes = 64 << 20;
inline constexpr base::Duration kPlanTime = std::chrono::seconds(30);

class PlanScope {
 public:
  explicit PlanScope(base::ContextPtr ctx = base::Context::Background());
  ~PlanScope();
  PlanScope(const PlanScope&) = delete;
  PlanScope& operator=(const PlanScope&) = delete;

  // The scope this thread parses under, or null.
  static PlanScope* Current();

  base::ContextPtr ctx;
  base::Clock::time_point deadline;
  int depth = 0;           // `from` files open now
  int lines = 0;           // lines read so far
  std::size_t bytes = 0;   // bytes read so far

 private:
  PlanScope* outer_;
};

// Commands received through the API may only name http and https sources:
// a remote caller never makes the process read its own files or its
// standard input.
base::Result<Args> ParseFrom(const Args& args, JobList& list, base::Writer* w, bool fromAPI);

}  // namespace tarvik
