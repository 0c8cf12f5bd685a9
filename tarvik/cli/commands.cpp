/*
 * Turns a list of arguments into jobs and batches on a job list. ParseCommands resolves each
 * leading word with IsCommand, checks that the command may follow the ones before it, and passes
 * the rest to ParseCommand; whatever that leaves unconsumed starts the next round. ParseCommand
 * prefers the parser in the command table and handles `then`, `from` and `bench` itself while
 * their entries are empty. The table is shared by the whole process and SetParser changes it
 * without a lock, so replace parsers before other threads parse.
 */
#include "tarvik/cli/commands.h"

#include <atomic>

#include "base/flags.h"
#include "tarvik/api/api.h"
#include "tarvik/cli/bench.h"
#include "tarvik/probe/ciphers.h"
#include "tarvik/cli/client_cmd.h"
#include "tarvik/cli/command_file.h"
#include "tarvik/cli/server_cmd.h"
#include "tarvik/ui/host.h"

namespace tarvik {

namespace {

std::atomic<bool> clientSelfDefault{false};

// Commands whose parsers are not part of the program yet.
ParseFunc notImplemented() {
  return [](const std::string& name, const Args&, JobList&, base::Writer*) -> base::Result<Args> {
    return base::Errorf("command %s is not implemented yet", name.c_str());
  };
}

base::Result<Args> parseThen(const Args& args, JobList& list) {
  base::flags::FlagSet fs("then");
  base::Duration pre{}, post{};
  std::string name;
  fs.DurationVar(&pre, "pre", {}, "duration to wait before starting commands");
  fs.DurationVar(&post, "post", {}, "duration to wait after commands ended");
  fs.StringVar(&name, "n", "", "name of this batch");
  fs.SetSynopsis({});
  // Options are parsed before the batch is built, so a bad option leaves the list as it was.
  if (base::Error e = fs.Parse(args)) return e;
  auto batch = std::make_shared<Batch>(Batch{name, pre, post});
  if (base::Error e = list.AddBatch(batch)) return e;
  return fs.Args();
}

}  // namespace

namespace {

// Built on first use. A null parser sends the command to the name checks in ParseCommand; `from`
// and `bench` need fromAPI there, which a ParseFunc has no parameter for.
std::vector<Command>& table() {
  static std::vector<Command> table = {
      {"get", 1, true, CmdClientParseGet,
       "perform a transfer to measure download speed (default HTTP GET)"},
      {"put", 1, true, CmdClientParsePutPost,
       "perform a transfer to measure upload speed (default HTTP PUT)"},
      {"post", 1, true, CmdClientParsePutPost,
       "perform an HTTP POST command to measure upload speed"},
      {"rpm", 1, true, CmdRPMParse,
       "measure responsiveness under working conditions (round trips per minute)"},
      {"server", 1, true, CmdServerParse, "launch a tarvik server (default HTTP server)"},
      {"ciphers", 0, false, CmdCiphersParse,
       "list cipher suites supported by the target server(s)"},
      {"api", 1, false, CmdAPIParse, "enable an API endpoint"},
      {"ui", 0, false, CmdUIParse, "open a web user interface"},
      {"bench", 1, true, nullptr, "perform preselected commands"},
      {"from", 1, true, nullptr, "read command from file (use - for stdin)"},
      {"then", 1, true, nullptr, "executes all previous commands then continue"},
  };
  return table;
}

}  // namespace

const std::vector<Command>& Commands() { return table(); }

ParseFunc SetParser(const std::string& name, ParseFunc parse) {
  for (auto& c : table()) {
    // The swap leaves the previous parser in the variable returned below, so passing it to a
    // second call restores the entry. For an unknown name the caller gets its own parser back.
    if (c.Name == name) std::swap(c.Parse, parse);
  }
  return parse;
}

base::Result<Command> IsCommand(const std::string& text) {
  const Command* found = nullptr;
  // Exact names are tried first, so a name that is also the start of another one can never be
  // ambiguous.
  for (const auto& c : Commands()) {
    if (c.Name == text) return c;
  }
  for (const auto& c : Commands()) {
    // "pu" finds put, while "p" fits both put and post and is refused. An empty text fits every
    // name, so it is ambiguous too.
    if (c.Name.compare(0, text.size(), text) == 0) {
      if (found) return base::NewError("ambiguous command name: " + text);
      found = &c;
    }
  }
  if (!found) return base::NewError("command not found: " + text);
  return *found;
}

namespace {
// A count rather than a flag, so that nested ParseCommands calls on one thread can each add and
// remove their own share.
thread_local int apiDepth = 0;
}  // namespace

bool ParsingForAPI() { return apiDepth > 0; }

base::Error ParseCommands(const Args& args, JobList& list, base::Writer* w, bool fromAPI) {
  struct APIScope {
    bool on;
    explicit APIScope(bool fromAPI) : on(fromAPI) { apiDepth += on; }
    // Runs on every return path, errors included; a leftover count would mark later local commands
    // on this thread as remote.
    ~APIScope() { apiDepth -= on; }
  } scope(fromAPI);
  bool seen = false;
  int group = 0;
  Args rest = args;
  while (!rest.empty()) {
    if (!rest.front().empty() && rest.front()[0] == '#') break;  // a comment ends the list
    auto cmd = IsCommand(rest.front());
    if (!cmd) return cmd.error();
    if (cmd->Set == 0 && seen) return base::NewError("only one command of this type is allowed");
    if (!seen) {
      group = cmd->Set;
      seen = true;
    }
    // Catches a stand-alone command that came first: in `ciphers get`, group is 0 and get has 1.
    // The opposite order, `get ciphers`, is stopped by the check on Set above.
    if (cmd->Set != group) {
      return base::Errorf("cannot mix this command (%s) with the previous one(s)",
                          cmd->Name.c_str());
    }
    if (fromAPI && !cmd->FromAPI) {
      return base::Errorf("this command (%s) can not be called from the API", cmd->Name.c_str());
    }
    // Passes the full name, not the typed prefix: `pos` must reach its parser as "post" to give
    // POST requests.
    auto left = ParseCommand(cmd->Name, Args(rest.begin() + 1, rest.end()), list, w, fromAPI);
    if (!left) return left.error();
    rest = std::move(*left);
  }
  return base::Error();
}

base::Result<Args> ParseCommand(const std::string& name, const Args& args, JobList& list, base::Writer* w,
                                bool fromAPI) {
  for (const auto& c : Commands()) {
    if (c.Name == name && c.Parse) return c.Parse(name, args, list, w);
  }
  if (name == "then") return parseThen(args, list);
  if (name == "from") return ParseFrom(args, list, w, fromAPI);
  if (name == "bench") return ParseBench(args, list, w, fromAPI);
  return base::NewError("unknown command");
}

void SetClientSelfDefault(bool self) { clientSelfDefault = self; }
bool ClientSelfDefault() { return clientSelfDefault; }

}  // namespace tarvik
