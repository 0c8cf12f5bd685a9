/*
 * Turns the command line into one run and its exit status. Global options are parsed first and
 * adjusted, requests that need no job are answered, and what is left over is parsed as commands
 * into a job list for RunAndFinish. Options flow from GlobalOptions through makeOptions into
 * tarvik::Options, so a change to g must come before that copy to reach the jobs. Bad global
 * options end with 2, later failures reported here with 1.
 */
#include "cli/cli.h"

#include <thread>
#include <unistd.h>

#include "base/log.h"
#include "cli/globals.h"
#include "cli/profile.h"
#include "cli/run.h"
#include "cli/version.h"
#include "tls/tls.h"
#include "humanize/humanize.h"
#include "iobuffer/iobuffer.h"
#include "metrics/stream.h"
#include "network/network.h"
#include "tarvik/cli/commands.h"
#include "tarvik/host/hostinfo.h"
#include "tarvik/cli/logging.h"

namespace cli {

namespace {

void printOut(const std::string& text) { (void)base::Stdout().Write(text); }

// Runs at every return from Run: stops what the start-up started.
struct Cleanup {
  // Set only once StartCPUProfile has succeeded, so the destructor does not stop a profiler that
  // never started.
  bool cpuProfile = false;
  ~Cleanup() {
    if (cpuProfile) StopCPUProfile();
  }
};

// Buffer and Stream are not filled here: Run sets them later, once the buffer size is accepted and
// the stream is open.
tarvik::Options makeOptions(const GlobalOptions& g) {
  tarvik::Options o;
  o.ProgressInterval = g.tick;
  o.Tick = g.rate;
  o.CPU = g.cpurate;
  // A zero rate stands for "not given": -cpu alone samples every second, while -cpu -cpurate 5s
  // keeps 5 s.
  if (g.cpu && g.cpurate == base::Duration::zero()) o.CPU = std::chrono::seconds(1);
  o.Timeout = std::chrono::seconds(g.timeout);
  o.DefaultClientTimeout = g.maxtime;
  o.Test = g.test;
  o.IPVersion = g.ip.Version().value_or(0);
  return o;
}

}  // namespace

int Run(int argc, char** argv) {
  // Shared values every command may use, prepared before any argument.
  if (base::Error e = crypto::InitSelfSignedConfig()) {
    printOut(e.Message() + "\n");
    return 1;
  }
  iobuffer::InitPayload();

  std::vector<std::string> args(argv + 1, argv + argc);
  GlobalOptions g;
  base::flags::FlagSet fs("tarvik");
  DefineGlobalOptions(fs, g);
  if (base::Error e = fs.Parse(args)) {
    return base::IsError(e, base::flags::ErrHelp) ? 0 : 2;
  }
  // The leftover arguments are the commands; they are parsed much later, after logging, DNS and
  // buffer are set up.
  tarvik::SetClientSelfDefault(g.self);
  std::vector<std::string> rest = fs.Args();
  // IsSet tells an explicit -rate 0s from the default, which holds the same value. With
  // "-jsonstream -" alone, rate becomes 1 s and text becomes empty, which makes writeReports skip
  // the text report.
  if (!g.jsonstream.empty()) {
    // A stream without samples would be silent until each transfer ends.
    if (!fs.IsSet("rate")) g.rate = std::chrono::seconds(1);
    // Standard output is the stream's alone, unless asked otherwise.
    if (g.jsonstream == "-" && !fs.IsSet("text")) g.text.clear();
  }

  if (g.version) {
    printOut("Tarvik version: " + Version() + "\n");
    if (!rest.empty() && rest.front() == "all") {
      printOut("Compiler Version: " + CompilerVersion() + "\n");
      printOut("OS Version: linux\n");
      printOut(std::string("Arch Version: ") + tarvik::BuildArch() + "\n");
      printOut("BuildInfo:\n" + BuildInfo() + "\n");
    }
    return 0;
  }

  // May execute the program again from its start, so it comes before the log file, the stream and
  // the jobs; the steps above then simply run twice.
  if (!g.cpuprofile.empty() || !g.memprofile.empty()) {
    if (base::Error e = PreloadProfilers(!g.cpuprofile.empty(), !g.memprofile.empty(), argv)) {
      base::log::Global().Fatal().Err(e).Msg("could not load the profiler");
    }
  }
  // Declared ahead of the profiler start, so each later return, including the one after the run,
  // stops the profile.
  Cleanup cleanup;
  if (!g.cpuprofile.empty()) {
    if (base::Error e = StartCPUProfile(g.cpuprofile)) {
      base::log::Global().Fatal().Err(e).Msg("could not create CPU profile");
    }
    cleanup.cpuProfile = true;
  }
  // Only recording begins here; RunAndFinish creates and writes the file after the reports.
  if (!g.memprofile.empty()) StartHeapProfile();

  tarvik::ConfigureLogging({.verbose = g.verbose,
                            .debug = g.debug,
                            .trace = g.trace,
                            .displayLevel = g.displayLogLevel,
                            .displayTime = g.displayLogTime,
                            .noColor = g.nocolor,
                            .logFile = g.log});
  auto log = base::log::Global();

  if (auto v = g.ip.Version(); !v) log.Fatal().Msg(v.error().Message());
  if (!g.dnsServer.empty()) {
    if (base::Error e = network::SetDNSServer(g.dnsServer)) {
      log.Fatal().Err(e).Msg("error setting dns server");
    }
  }
  tarvik::Options opts = makeOptions(g);

  // With commands on the line the host information is printed first and the run goes on; alone, it
  // is the whole answer.
  if (g.info) {
    tarvik::JSONMap m;
    auto text = tarvik::StructToJSON(tarvik::loadMachInfo(), m);
    if (text) printOut(*text + "\n");
    if (rest.empty()) return 0;
  }

  if (g.buffer != 0) {
    auto size = iobuffer::UseBuffer(g.buffer);
    if (!size) log.Fatal().Err(size.error()).Msg("error setting buffer size");
    // Takes the size UseBuffer returned, not the requested one, since a request such as -1 is no
    // size in itself.
    opts.Buffer = *size;
    auto [num, prefix] = humanize::byteCount(*size, 1024, "KMGTPE");
    log.Warn().Msgf("Buffer size is %s%s", num.c_str(), prefix.c_str());
  }

  // With no command and output going to a pipe or file, the ui command is started; on a terminal
  // the same call ends in the usage text below.
  if (rest.empty() && !isatty(STDOUT_FILENO)) {
    log.Debug().Msg("no args and terminal detected, launching ui");
    rest = {"ui"};
  } else {
    log.Debug().Msg("terminal detected");
  }

  tarvik::JobList list;
  // The first batch carries -n, -pre and -post and must be in the list before the commands are
  // parsed into it.
  auto first = std::make_shared<tarvik::Batch>(tarvik::Batch{g.n, g.pre, g.post});
  if (base::Error e = list.AddBatch(first)) {
    printOut(e.Message() + "\n");
    return 1;
  }
  if (base::Error e = tarvik::ParseCommands(rest, list, nullptr, false)) {
    // A command's -h printed its usage: that is an answer, not a failure.
    if (base::IsError(e, base::flags::ErrHelp)) return 0;
    printOut(e.Message() + "\n");
    return 1;
  }
  if (list.Jobs.empty()) {
    (void)base::Stderr().Write(fs.UsageText());
    return 0;
  }

  // An unwritable stream is known before anything runs, not found out
  // when the first line cannot be written.
  if (!g.jsonstream.empty() && !g.test) {
    // Not opened under -test, so testing arguments leaves the stream's file alone. RunAndFinish
    // closes the stream and turns an error from it into status 1.
    auto stream = metrics::JSONStream::Open(g.jsonstream, {.formatV4 = g.formatV4, .formatV6 = g.formatV6});
    if (!stream) {
      log.Error().Msgf("could not open json stream file (%s): %s", g.jsonstream.c_str(),
                       stream.error().Message().c_str());
      return 1;
    }
    opts.Stream = *stream;
  }

  std::string commandLine;
  // Joined with single spaces and without quoting, so -n "a b" reads -n a b: text for the reports,
  // not something to parse again.
  for (int i = 1; i < argc; i++) commandLine += (i > 1 ? " " : "") + std::string(argv[i]);
  return RunAndFinish(g, list, opts, commandLine);
}

}  // namespace cli
