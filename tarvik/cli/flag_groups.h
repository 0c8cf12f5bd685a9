// Option groups several commands share: each is added to a flag set by one
// call and checked by one function, with the same texts wherever it is
// used.
#pragma once

#include <cstdint>
#include <string>

#include "base/flags.h"
#include "base/result.h"
#include "tarvik/jobs/host_parameters.h"

namespace tarvik {

// -4 and -6.
struct IPVersionFlags {
  bool v4 = false, v6 = false;
  void Define(base::flags::FlagSet& fs);
  // 4, 6, or 0 for either; both is "specify IPv4 or IPv6 but not both".
  base::Result<int> Version() const;
};

// A size text as a byte count ("100k", "2G"); counts past the largest
// signed one would turn negative and are refused.
base::Result<int64_t> ParseSize(const std::string& text);

// A size option: its text as given, and its byte count once checked.
struct SizeFlag {
  std::string text;
  void Define(base::flags::FlagSet& fs, std::string name, std::string def, std::string usage);
  base::Result<int64_t> Bytes() const { return ParseSize(text); }
};

// -cc: the congestion controller of a command's connections, for its
// variable name (checked with CheckCongestion once the transports are
// known).
void DefineCongestionFlag(base::flags::FlagSet& fs, std::string* name);

// -cert, -key and -self of a listener.
struct TLSFileFlags {
  std::string cert, key;
  bool self = false;
  void Define(base::flags::FlagSet& fs);
  // Gives p the TLS settings: the built-in certificate with -self, the
  // files with -cert or -key (both must exist, and then p serves TLS).
  base::Error Apply(HostParameters& p) const;
};

// What a listener is told: -a, -p and -allowhost over p, with the IP
// version and TLS groups (`server`, `api`, `ui`). The defaults of -a and
// -p are p's.
struct ListenFlags {
  IPVersionFlags ip;
  TLSFileFlags tls;
  std::string allowHosts;
  void Define(base::flags::FlagSet& fs, HostParameters& p);
  // The checks of `api` and `ui` in their order: the IP version (with the
  // usage printed first), then the TLS files; completes p.
  base::Error Apply(base::flags::FlagSet& fs, HostParameters& p) const;
};

}  // namespace tarvik
