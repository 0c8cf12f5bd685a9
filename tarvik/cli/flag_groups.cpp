/*
 * Binds shared options to fields, then turns the parsed values into checked results or listener
 * settings. Each group has two steps: Define registers the options before the flag set is parsed,
 * and Version, Bytes or Apply reads the fields afterwards. The flag set is given pointers, so the
 * group and the HostParameters must stay in place until parsing is over.
 */
#include "tarvik/cli/flag_groups.h"

#include <filesystem>
#include <limits>

#include "base/text.h"
#include "http/server/site_guard.h"
#include "humanize/humanize.h"

namespace tarvik {

namespace {

bool fileExists(const std::string& path) {
  std::error_code ec;
  // With an error code, a path that cannot be examined counts as absent instead of throwing.
  return std::filesystem::exists(path, ec);
}

const char* const kAllowHostHelp =
    "host names (comma separated) the API and web interface answer to, besides localhost, IP addresses and the -a "
    "name; requests for any other Host are refused (DNS rebinding)";

}  // namespace

void IPVersionFlags::Define(base::flags::FlagSet& fs) {
  fs.BoolVar(&v4, "4", false, "use IPv4 only");
  fs.BoolVar(&v6, "6", false, "use IPv6 only");
}

base::Result<int> IPVersionFlags::Version() const {
  if (v4 && v6) return base::NewError("specify IPv4 or IPv6 but not both");
  return v4 ? 4 : v6 ? 6 : 0;
}

base::Result<int64_t> ParseSize(const std::string& text) {
  auto size = humanize::ParseByteUnits(text);
  if (!size) return size.error();
  // Compared while still unsigned: 2^63 cast first would be negative and pass as below the limit.
  if (*size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return base::Errorf("parsing %s: value out of range", base::Quote(text).c_str());
  }
  return static_cast<int64_t>(*size);
}

// The default is a text as well, so Bytes checks it just like a typed value.
void SizeFlag::Define(base::flags::FlagSet& fs, std::string name, std::string def, std::string usage) {
  fs.StringVar(&text, std::move(name), std::move(def), std::move(usage));
}

void DefineCongestionFlag(base::flags::FlagSet& fs, std::string* name) {
  fs.StringVar(name, "cc", "",
               "congestion controller of this end's connections, which paces what this end sends (a download is "
               "paced by the server's): for TCP one of the machine's tcp_available_congestion_control, for QUIC "
               "reno, cubic, bbr or bbr2 (default: the machine's for TCP, the engine's for QUIC)");
}

void TLSFileFlags::Define(base::flags::FlagSet& fs) {
  fs.StringVar(&cert, "cert", "", "TLS certificate file");
  fs.StringVar(&key, "key", "", "TLS Key file");
  fs.BoolVar(&self, "self", false, "listen in HTTPS using a self-signed TLS certificate");
}

base::Error TLSFileFlags::Apply(HostParameters& p) const {
  p.ServeTLS = p.UseTLSSelfConfig = self;
  p.TLSCertFile = cert;
  p.TLSKeyFile = key;
  // Without files, -self alone has already decided whether p serves TLS.
  if (cert.empty() && key.empty()) return base::Error();
  // At least one name is set here, and an empty one does not exist as a file, so -cert without
  // -key fails on the key, and the reverse on the certificate.
  if (!fileExists(cert)) return base::NewError("bad or missing TLS certificate file: " + cert);
  if (!fileExists(key)) return base::NewError("bad or missing TLS key file: " + key);
  p.ServeTLS = true;
  return base::Error();
}

void ListenFlags::Define(base::flags::FlagSet& fs, HostParameters& p) {
  // The current values of p serve as the defaults, so the caller fills in host and port before
  // calling Define.
  fs.StringVar(&p.Host, "a", p.Host, "Hostname or ip address to listen (use \"\" for all interfaces/all addresses)");
  ip.Define(fs);
  fs.IntVar(&p.Port, "p", p.Port, "Port number to listen on");
  tls.Define(fs);
  fs.StringVar(&allowHosts, "allowhost", "", kAllowHostHelp);
}

base::Error ListenFlags::Apply(base::flags::FlagSet& fs, HostParameters& p) const {
  auto version = ip.Version();
  if (!version) {
    fs.Usage();
    return version.error();
  }
  // Without -4 or -6 the version is 0 and p keeps the one it had.
  if (*version != 0) p.IPVersion = *version;
  p.AllowedHosts = http::SplitHostList(allowHosts);
  return tls.Apply(p);
}

}  // namespace tarvik
