// The global options, their parser and the global usage text.
#pragma once

#include <memory>
#include <string>

#include "base/duration.h"
#include "base/flags.h"
#include "tarvik/cli/flag_groups.h"

namespace cli {

struct GlobalOptions {
  std::string cpuprofile;
  std::string memprofile;
  std::string log;
  bool verbose = false;
  bool debug = false;
  bool trace = false;
  base::Duration tick{};
  base::Duration rate{};
  base::Duration cpurate{};
  bool cpu = false;
  bool nocolor = false;
  bool version = false;
  bool info = false;
  unsigned timeout = 0;
  bool test = false;
  bool self = false;
  std::string html;
  std::string json;
  std::string jsonstream;
  std::string text;
  bool ungroup = false;
  base::Duration pre{};
  base::Duration post{};
  std::string n;
  bool displayLogTime = false;
  bool displayLogLevel = false;
  std::string dnsServer;
  tarvik::IPVersionFlags ip;
  std::string formatV4;
  std::string formatV6;
  base::Duration maxtime{};
  int64_t buffer = 0;
};

// Defines every global option on fs, storing into o, and the global usage:
// the commands with their help texts, then the options.
void DefineGlobalOptions(base::flags::FlagSet& fs, GlobalOptions& o);

}  // namespace cli
