/*
 * Turns the arguments of one `from` command into jobs: the source is opened, read whole and
 * expanded as a template with the -var values, then each non-blank line is split into arguments
 * and passed to ParseCommands. A line may itself hold a `from`, which leads back here. The
 * thread's current PlanScope carries the depth, line and byte counts and the deadline through that
 * recursion, so nested sources share one allowance. The first error ends the parse.
 */
#include "tarvik/cli/command_file.h"

#include <iostream>
#include <iterator>
#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "str/str.h"
#include "str/template.h"
#include "web/uri.h"

namespace tarvik {

namespace {

// Longest line a command file may hold.
constexpr std::size_t kMaxLine = 65535;

// Innermost scope of this thread. Each scope remembers the one it replaced, which makes the scopes
// a stack without a container.
thread_local PlanScope* currentPlan = nullptr;

// Reads in at most the plan's bytes left (standard input or a path may name
// anything, /dev/zero included).
base::Result<std::string> readSource(std::istream& in, PlanScope& plan) {
  std::string text;
  char buf[64 * 1024];
  // A short last block makes read() fail although buf holds data, so gcount() decides whether
  // there is something left to append. With 100000 bytes the first pass takes 65536, and the
  // second fails but still delivers 34464.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    // Tested after each block, so text overshoots the limit by at most one buffer before the read
    // is given up.
    if (plan.bytes + text.size() > kMaxPlanBytes) {
      return base::Errorf("a plan reads at most %zu bytes in all", kMaxPlanBytes);
    }
  }
  // Reaching the end also sets the stream's fail state; bad() singles out a real I/O error.
  if (in.bad()) return base::NewError("read error");
  plan.bytes += text.size();
  return text;
}

}  // namespace

PlanScope::PlanScope(base::ContextPtr c)
    : ctx(std::move(c)), deadline(base::Clock::now() + kPlanTime), outer_(currentPlan) {
  currentPlan = this;
}

// Scopes must end in reverse order of creation, on the thread that created them, or currentPlan
// would point at a destroyed one.
PlanScope::~PlanScope() { currentPlan = outer_; }

PlanScope* PlanScope::Current() { return currentPlan; }

// Splits at every '=' and accepts exactly two parts: "a=b" and "a=" pass, while "a" (one part) and
// "a=b=c" (three) are refused. A value therefore cannot contain '='.
base::Error kvMap::Set(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto eq = text.find('=', start);
    parts.push_back(text.substr(start, eq == std::string_view::npos ? std::string_view::npos : eq - start));
    if (eq == std::string_view::npos) break;
    start = eq + 1;
  }
  if (parts.size() != 2) return base::Errorf("expected k=v entry for %s", std::string(text).c_str());
  std::string key(parts[0]);
  if (entries.count(key)) return base::Errorf("duplicate key %s", key.c_str());
  entries[key] = std::string(parts[1]);
  return base::Error();
}

std::string kvMap::String() const {
  std::string out;
  for (const auto& [k, v] : entries) out += k + " = " + v + "\n";
  return out;
}

base::Result<Args> ParseFrom(const Args& args, JobList& list, base::Writer* w, bool fromAPI) {
  auto& log = base::log::Global();
  base::flags::FlagSet fs("from", w);
  auto vars = std::make_unique<kvMap>();
  // The flag set takes ownership of the map below; this pointer stays usable because fs lives
  // until the function returns.
  kvMap* kv = vars.get();
  fs.Var(std::move(vars), "var", "define a template variable and its value (repeatable)");
  fs.SetSynopsis({.options = "", .args = {{.name = "filename"}}, .optionsTitle = ""});
  if (base::Error e = fs.Parse(args)) return e;
  Args rest = fs.Args();
  if (rest.empty()) {
    fs.Usage();
    return base::NewError("missing filename");
  }
  std::string file = rest.front();
  // What follows the filename goes back to the caller, where ParseCommands reads it as the next
  // command.
  rest.erase(rest.begin());
  log.Debug().Msgf("fromCommand, url/file to process = %s", file.c_str());

  // "-" has no http prefix, so this also keeps standard input out of reach of API callers.
  if (fromAPI && !(web::HasScheme(file) && (file.rfind("http://", 0) == 0 || file.rfind("https://", 0) == 0))) {
    return base::Errorf("can't open uri %s (only http and https URLs can be read through the API)", file.c_str());
  }
  // A file that names itself, or plans that name each other, end here
  // instead of exhausting the stack or the memory.
  std::optional<PlanScope> own;
  // Constructing the scope makes it current, so the dereference that follows never meets null. A
  // nested `from` finds the outer scope and leaves own empty.
  if (!PlanScope::Current()) own.emplace();
  PlanScope& plan = *PlanScope::Current();
  // Tested before the increment: the first file enters at depth 0, the eighth at 7, and a ninth is
  // refused.
  if (plan.depth >= kMaxPlanDepth) {
    return base::Errorf("can't open uri %s (command files nest at most %d deep)", file.c_str(), kMaxPlanDepth);
  }
  // Lowers the depth again on every return path. It is declared after own, so it is destroyed
  // first, while the scope still exists.
  struct Nested {
    PlanScope& plan;
    explicit Nested(PlanScope& p) : plan(p) { plan.depth++; }
    ~Nested() { plan.depth--; }
  } nested(plan);

  std::unique_ptr<std::istream> opened;
  std::istream* in = &std::cin;
  if (file != "-") {
    // The time allowed is what remains of the whole plan: a nested source opened 12 seconds in
    // gets 18 of the 30.
    auto left = std::chrono::duration_cast<base::Duration>(plan.deadline - base::Clock::now());
    if (base::Error e = plan.ctx->Err()) return base::Wrapf(e, "can't open uri %s (%w)", file.c_str());
    if (left <= base::Duration::zero()) {
      return base::Errorf("can't open uri %s (a plan is read within %s)", file.c_str(),
                          base::FormatDuration(kPlanTime).c_str());
    }
    auto o = web::OpenURI(file, left, plan.ctx);
    if (!o) return base::Wrapf(o.error(), "can't open uri %s (%w)", file.c_str());
    opened = std::move(*o);
    in = opened.get();
  }
  auto text = readSource(*in, plan);
  if (!text) return base::Wrapf(text.error(), "can't read uri %s (%w)", file.c_str());

  // The expansion counts against the plan's bytes as well.
  auto expanded = str::ExpandTemplate(*text, file, kv->entries, kMaxPlanBytes - plan.bytes);
  if (!expanded) return base::Wrapf(expanded.error(), "can't parse uri %s (%w)", file.c_str());
  // Source and expansion are both charged, so 1 MiB of text that expands to 1 MiB costs the plan 2
  // MiB.
  plan.bytes += expanded->size();
  log.Debug().Msgf("template result for %s:\n%s\n", file.c_str(), expanded->c_str());
  log.Warn().Msgf("reading commands from %s", file.c_str());

  // The lines below are views into expanded, which must stay alive and unchanged until the loop
  // ends.
  std::string_view all = *expanded;
  int number = 0;
  std::size_t pos = 0;
  while (pos < all.size()) {
    auto end = all.find('\n', pos);
    std::string_view line = all.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Stepping past the newline means a final one adds no extra line: "a\nb\n" yields two.
    pos = end == std::string_view::npos ? all.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    number++;
    // plan.lines runs across nested files and includes blank lines, while number restarts for each
    // file and serves the messages, where it refers to the expanded text.
    if (++plan.lines > kMaxPlanLines) {
      return base::Errorf("line %d of %s: a plan holds at most %d lines in all", number, file.c_str(), kMaxPlanLines);
    }
    // The rest of a plan is never dropped in silence.
    if (line.size() > kMaxLine) {
      return base::Errorf("line %d of %s is longer than %zu bytes", number, file.c_str(), kMaxLine);
    }
    if (base::TrimSpace(line).empty()) continue;
    auto argv = str::ToArgv(line);
    if (!argv) return argv.error();
    std::string name = "line " + std::to_string(number) + " of " + file;
    // An empty last batch is renamed and reused instead of being left behind, for instance the one
    // opened for a line that held only a '#' comment.
    if (list.LastBatchEmpty()) {
      list.Batches.back()->Name = name;
    } else if (base::Error e = list.AddBatch(std::make_shared<Batch>(Batch{name, {}, {}}))) {
      return e;
    }
    // A file fetched for the API is the API's input: its lines obey the
    // same rules.
    if (base::Error e = ParseCommands(*argv, list, w, fromAPI)) return e;
  }
  if (number == 0) return base::Errorf("no command found in file %s", file.c_str());
  return rest;
}

}  // namespace tarvik
