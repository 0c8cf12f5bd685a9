/*
 * Binds each global option to its GlobalOptions field with a default and a help text, then builds
 * the usage text around the list of commands. The defaults that count are the ones given here:
 * several differ from the struct's own initial values, such as "-" for text and 8 s for maxtime.
 */
#include "cli/globals.h"

#include "base/text.h"
#include "tarvik/cli/commands.h"

namespace cli {

using namespace std::chrono_literals;

// The set is given the addresses of o's fields, so o must stay in place until fs has parsed; Run
// keeps both in one frame.
void DefineGlobalOptions(base::flags::FlagSet& fs, GlobalOptions& o) {
  // For file options an empty name means off, which is what Run and RunAndFinish test before they
  // profile or report.
  fs.StringVar(&o.cpuprofile, "cpuprofile", "", "write cpu profile to file");
  fs.StringVar(&o.memprofile, "memprofile", "", "write memory profile to file");
  fs.StringVar(&o.log, "log", "",
               "structured logging output filename (use - for stdout), imply -verbose");
  fs.BoolVar(&o.verbose, "verbose", false, "show progress & details");
  fs.BoolVar(&o.debug, "debug", false, "show even more progress & details");
  fs.BoolVar(&o.trace, "trace", false, "maximum debug and tracing informations");
  fs.DurationVar(&o.tick, "tick", 1s,
                 "display progress rate in duration (used for -debug, -trace and webstats");
  fs.DurationVar(&o.rate, "rate", 0s,
                 "data sampling rate in duration (used for time series generation)");
  // The default must stay zero: makeOptions reads it as "no rate given" and picks one second under
  // -cpu.
  fs.DurationVar(&o.cpurate, "cpurate", 0s, "set cpu rate (implies -cpu)");
  fs.BoolVar(&o.cpu, "cpu", false,
             "display cpu usage (default is every second, use -cpurate to change). Also collect "
             "mem/gc stats");
  fs.BoolVar(&o.nocolor, "nocolor", false, "do not use colors in text output");
  fs.BoolVar(&o.version, "version", false,
             "display version (add \"all\" for more build and runtime informations)");
  fs.BoolVar(&o.info, "info", false, "display informations about the host");
  // A bare number, unlike the duration options: 90 becomes 90 s in makeOptions.
  fs.UintVar(&o.timeout, "timeout", 0, "default global timeout in seconds, 0 for no timeout");
  fs.BoolVar(&o.test, "test", false, "just test arguments, do nothing");
  fs.BoolVar(&o.self, "self", false, "use embed self-signed certificate");
  fs.StringVar(&o.html, "html", "", "output stats in a html file (use - for stdout)");
  fs.StringVar(&o.json, "json", "", "output stats in a json file (use - for stdout)");
  fs.StringVar(&o.jsonstream, "jsonstream", "",
               "stream samples, records and a summary as json lines while running (use - for "
               "stdout, which then carries no text report unless -text is given); implies -rate 1s "
               "unless set");
  // On by default; -text "" turns the text report off.
  fs.StringVar(&o.text, "text", "-", "output stats as text (use - for stdout)");
  fs.BoolVar(&o.ungroup, "ungroup", false, "show members of groups");
  // The two waits and the name below belong to the first batch only, which Run builds from them.
  fs.DurationVar(&o.pre, "pre", 0s, "duration to wait before starting commands");
  fs.DurationVar(&o.post, "post", 0s, "duration to wait after all commands ended");
  fs.StringVar(&o.n, "n", "", "name of the first batch");
  fs.BoolVar(&o.displayLogTime, "display-log-time", false, "display logging timestamps");
  fs.BoolVar(&o.displayLogLevel, "display-log-level", false,
             "display logging levels (always true if -verbose/-debug/-trace)");
  fs.StringVar(&o.dnsServer, "dns-server", "",
               "specify a dns server to use (literal ip or literal ip:port)");
  // The address family options are defined by their own type; Run asks it for the version after
  // parsing and reports the error if there is one.
  o.ip.Define(fs);
  fs.StringVar(&o.formatV4, "formatV4", "1", "specific anonymizer format for IPv4 addresses");
  fs.StringVar(&o.formatV6, "formatV6", "18", "specific anonymizer format for IPv6 addresses");
  // Becomes DefaultClientTimeout, a limit apart from -timeout, which is off by default.
  fs.DurationVar(&o.maxtime, "maxtime", 8s, "maximum default duration of each commands");
  // Signed, because -1 is a valid request; 0 makes Run leave the buffer alone.
  fs.Int64Var(&o.buffer, "buffer", 0,
              "size of I/O buffer to use (default is 0 for system size, use -1 for max)");
  std::string commands;
  for (const auto& c : tarvik::Commands()) {
    // Names are padded to six characters so that the colons line up: "ui" gets four spaces. A
    // longer name is not cut, it only shifts its own line.
    commands += base::Sprintf("  - %-6s: %s\n", c.Name.c_str(), c.Help.c_str());
  }
  commands += "\nuse: \"tarvik <command> -h\" to see each command specific arguments and options\n";
  // Run prints this usage on standard error when the arguments yield no job.
  fs.SetSynopsis({.options = "[global options]",
                  .args = {{.name = "<command> ... <command>"}},
                  .sections = {{"Available commands", commands}},
                  .optionsTitle = "Available global options:",
                  .tail = "",
                  .program = true});
}

}  // namespace cli
