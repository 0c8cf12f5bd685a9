/*
 * Turns the arguments of one server command into one job in a JobList. Most flags fill
 * serverOptions with raw values, while some listen flags write straight into the HostParameters
 * that also supplies the defaults. CmdServerParse then checks the raw values and copies them over,
 * and TLS has to be settled before the h2c check reads it. The finished parameters are moved into
 * an HTTP or a layer-4 server, which is added last, so an option that fails its check leaves the
 * list untouched.
 */
#include "tarvik/cli/server_cmd.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "base/flags.h"
#include "base/log.h"
#include "base/text.h"
#include "http/server/site_guard.h"
#include "humanize/humanize.h"
#include "network/transport_stats.h"
#include "tarvik/cli/flag_groups.h"
#include "tarvik/jobs/congestion.h"
#include "tarvik/jobs/host_parameters.h"
#include "tarvik/speedtest/http_server.h"
#include "tarvik/l4/server.h"
#include "tarvik/speedtest/speedtest.h"

namespace tarvik {

namespace {

// The match is case-sensitive, so the caller upper-cases the word first: "quic2" would be refused,
// "QUIC2" passes.
bool knownProtocol(const std::string& word) {
  for (const char* p : {"HTTP", "UDP", "TCP", "QUIC", "QUIC2"}) {
    if (word == p) return true;
  }
  return false;
}

// The option values as given, before they become HostParameters (-a and -p
// are written there at once).
struct serverOptions {
  std::string protocol;
  ListenFlags listen;
  SizeFlag maxSize;
  unsigned maxSeconds = 0;
  base::Duration runDuration{};
  int maxRequests = 0;
  std::string dir;
  bool h2c = false;
  unsigned mtu = 0;
  bool http11 = false;
  bool http2 = false;
  bool http3 = false;
  bool api = false;
  bool metrics = false;
  std::string id;
  std::string congestion;
};

// The flag set writes into o and defaults while it parses, so both have to stay alive until Parse
// has returned.
void defineOptions(base::flags::FlagSet& fs, serverOptions& o, HostParameters& defaults) {
  auto [number, prefix] = humanize::byteCount(defaults.MaxBodySize, 1000, "kmgtpe");
  // The flag counts whole seconds, so the default is cut down to them: 1500 ms would be offered as
  // 1.
  unsigned maxSeconds = static_cast<unsigned>(
      std::chrono::duration_cast<std::chrono::seconds>(defaults.MaxDuration).count());

  fs.StringVar(&o.protocol, "P", "http", "communication protocol");
  o.listen.Define(fs, defaults);
  o.maxSize.Define(fs, "s", number + prefix, "Maximum size of response, in bytes or units of bytes");
  fs.UintVar(&o.maxSeconds, "m", maxSeconds, "Maximum duration in seconds a response may take (0 = no limit; a layer-4 request must "
             "still arrive within 10s)");
  fs.DurationVar(&o.runDuration, "d", {},
                 "duration after which the server shutdown (can use duration units: s,m,h)");
  fs.IntVar(&o.maxRequests, "n", 0,
            "number of requests after which  the server shutdown (0 = run forever)");
  fs.StringVar(&o.dir, "dir", "", "directory to serve content from (url will be /dir)");
  fs.BoolVar(&o.h2c, "h2c", false, "listen in HTTP/2 Cleartext (H2C) mode");
  fs.UintVar(&o.mtu, "mtu", 0, "MTU to use (80 will be added)");
  fs.BoolVar(&o.http11, "http1.1", false,
             "listen only in HTTP/1.1 (this will disable HTTP/2) - implies -self is no cert/key");
  fs.BoolVar(&o.http2, "http2", false,
             "listen only in HTTP/2 (this will disable HTTP/1.1) - implies -self is no cert/key");
  fs.BoolVar(&o.http3, "http3", false,
             "also listen using HTTP/3 on QUIC (udp - same port) - EXPERIMENTAL");
  fs.BoolVar(&o.api, "api", false, "enable API endpoint (activate /api url)");
  fs.BoolVar(&o.metrics, "metrics", false,
             "serve Prometheus metrics at /metrics on the same port (HTTP server only)");
  fs.StringVar(&o.id, "id", "", "unique ID/name of this server");
  DefineCongestionFlag(fs, &o.congestion);
}

// -cc for the server's transports. HTTP/3 beside HTTP/1.1 and HTTP/2 takes
// a QUIC name (bbr2 too); its TCP side takes the name where the kernel
// offers it, and keeps the machine's controller otherwise.
base::Error takeCongestion(const std::string& name, std::optional<L4Protocol> l4, bool http3, HostParameters& p) {
  if (p.Protocol == "UDP") return base::NewError("-cc has no meaning for UDP");
  // Without a layer-4 protocol the server is an HTTP one, which has a TCP side in any case and a
  // QUIC side only with -http3. So HTTP with -http3 sets both flags, plain HTTP only tcp, and
  // QUIC2 only quic.
  bool quic = l4 ? IsQUIC(*l4) : http3;
  bool tcp = !l4 || !IsQUIC(*l4);
  // Only the mixed server can fall back this way. With TCP alone quic is false, and a name the
  // kernel does not offer goes on to CheckCongestion as a TCP name.
  bool tcpKeepsDefault = tcp && quic && !network::TCPOffers(name);
  if (base::Error e = CheckCongestion(name, tcp && !tcpKeepsDefault, quic)) return e;
  if (tcpKeepsDefault) {
    base::log::Global().Warn().Msgf("-cc %s: the server's TCP connections keep the machine's controller",
                                    name.c_str());
  } else if (tcp) {
    p.Congestion = name;
  }
  if (quic) p.QUICCongestion = name;
  return base::Error();
}

}  // namespace

base::Result<Args> CmdServerParse(const std::string& name, const Args& args, JobList& list,
                                  base::Writer* w) {
  HostParameters p;
  serverOptions o;
  base::flags::FlagSet fs(name, w);
  // p is still untouched here, so the defaults offered for the options are those of a new
  // HostParameters.
  defineOptions(fs, o, p);
  fs.SetSynopsis({.tail = base::Sprintf(
                      "\nQuery parameters a client may give:\n"
                      "  chunk_size\tbytes of one write of a download, from %lld to %lld\n"
                      "  rate\tsampling period of a transfer, at least %s (at most %zu samples are kept)\n\n",
                      static_cast<long long>(kMinChunkSize), static_cast<long long>(kMaxChunkSize),
                      base::FormatDuration(kMinRate).c_str(), kMaxSamples)});
  if (base::Error e = fs.Parse(args)) return e;

  p.Protocol = base::ToUpper(o.protocol);
  if (!knownProtocol(p.Protocol)) return base::Errorf("unknown protocol: %s", o.protocol.c_str());

  p.MaxDuration = std::chrono::seconds(o.maxSeconds);

  auto ipVersion = o.listen.ip.Version();
  if (!ipVersion) {
    fs.Usage();
    return ipVersion.error();
  }
  if (*ipVersion != 0) p.IPVersion = *ipVersion;

  auto size = o.maxSize.Bytes();
  if (!size) {
    fs.Usage();
    return size.error();
  }
  p.MaxBodySize = *size;

  // A remote caller never names files of this machine (nor learns whether
  // they exist).
  if (ParsingForAPI()) {
    // The test goes by value: an option given as an empty string passes, and the first non-empty
    // one in this order is named in the error.
    for (auto [option, value] : {std::pair{"-dir", &o.dir}, {"-cert", &o.listen.tls.cert}, {"-key", &o.listen.tls.key}}) {
      if (!value->empty()) return base::Errorf("this option (%s) can not be used from the API", option);
    }
  }
  // Goes before the needTLS step, which reads p.ServeTLS to see whether the built-in certificate
  // has to step in.
  if (base::Error e = o.listen.tls.Apply(p)) return e;

  bool httpVersion = o.http11 || o.http2 || o.http3;
  if (httpVersion && p.Protocol != "HTTP") {
    return base::NewError("specify a http version requires http protocol");
  }

  // These variants only exist over TLS: without certificate files they use
  // the built-in one.
  auto l4 = L4ProtocolOf(p.Protocol, true);
  // For example, -P quic and -http3 both make this true, while -P tcp leaves TLS to the
  // certificate options.
  bool needTLS = httpVersion || (l4 && IsQUIC(*l4));
  if (needTLS && !p.ServeTLS) {
    p.UseTLSSelfConfig = true;
    p.ServeTLS = true;
  }

  // Without -cc no check runs and no warning is logged; an empty name given explicitly still goes
  // through takeCongestion.
  if (fs.IsSet("cc")) {
    if (base::Error e = takeCongestion(o.congestion, l4, o.http3, p)) return e;
  }
  if (o.http11 && o.http2) return base::NewError("can't use both -http1.1 and -http2");
  // The version flags have turned ServeTLS on by now, so -h2c with -http2 is refused here even
  // when no certificate was named.
  if (p.ServeTLS && o.h2c) {
    return base::NewError("h2c not compatible with self/http1.1/http2/http3");
  }
  // Values from 1 to 1199 are refused together with the IPv6 flag; 0 passes, being the default
  // when no MTU is given.
  if (o.mtu > 0 && o.mtu < 1200 && o.listen.ip.v6) {
    return base::NewError("minimum MTU for IPv6 is 1200(+80)");
  }
  // A packet size must fit the 16-bit field; larger values keep the largest.
  p.MTU = static_cast<uint16_t>(std::min<unsigned>(o.mtu, std::numeric_limits<uint16_t>::max()));

  p.RunDuration = o.runDuration;
  p.MaxRequests = o.maxRequests;
  p.Directory = o.dir;
  p.H2C = o.h2c;
  p.HTTP11 = o.http11;
  p.HTTP2 = o.http2;
  p.HTTP3 = o.http3;
  p.API = o.api;
  if (o.metrics && p.Protocol != "HTTP") return base::NewError("-metrics needs the http protocol");
  p.Metrics = o.metrics;
  p.AllowedHosts = http::SplitHostList(o.listen.allowHosts);

  std::shared_ptr<Job> job;
  if (p.Protocol == "HTTP") {
    // The job gets a pointer to the list, not a share in it, so the list has to outlive the job.
    job = std::make_shared<JobHTTPServer>(std::move(p), &list);
  } else {
    job = std::make_shared<L4Server>(std::move(p), &list);
  }
  // Set before AddJobs, so that the list receives the job with its ID in place.
  job->SetID(o.id);
  if (base::Error e = list.AddJobs({job})) return e;
  return fs.Args();
}

}  // namespace tarvik
