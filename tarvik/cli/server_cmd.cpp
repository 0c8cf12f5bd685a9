#include "tarvik/cli/server_cmd.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>
#include <memory>

#include "base/flags.h"
#include "base/text.h"
#include "http/server/site_guard.h"
#include "humanize/humanize.h"
#include "tarvik/api/api.h"
#include "tarvik/jobs/host_parameters.h"
#include "tarvik/speedtest/http_server.h"
#include "tarvik/l4/server.h"
#include "tarvik/speedtest/speedtest.h"

namespace tarvik {

namespace {

bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool knownProtocol(const std::string& word) {
  for (const char* p : {"HTTP", "UDP", "TCP", "QUIC", "QUIC2"}) {
    if (word == p) return true;
  }
  return false;
}

// The option values as given, before they become HostParameters.
struct serverOptions {
  std::string protocol;
  std::string host;
  bool ipv4 = false;
  bool ipv6 = false;
  int port = 0;
  std::string maxSize;
  unsigned maxSeconds = 0;
  base::Duration runDuration{};
  int maxRequests = 0;
  std::string certFile;
  std::string keyFile;
  bool self = false;
  std::string dir;
  bool h2c = false;
  unsigned mtu = 0;
  bool http11 = false;
  bool http2 = false;
  bool http3 = false;
  bool api = false;
  std::string allowHosts;
  std::string id;
};

void defineOptions(base::flags::FlagSet& fs, serverOptions& o, const HostParameters& defaults) {
  auto [number, prefix] = humanize::byteCount(defaults.MaxBodySize, 1000, "kmgtpe");
  unsigned maxSeconds = static_cast<unsigned>(
      std::chrono::duration_cast<std::chrono::seconds>(defaults.MaxDuration).count());

  fs.StringVar(&o.protocol, "P", "http", "communication protocol");
  fs.StringVar(&o.host, "a", defaults.Host,
               "Hostname or ip address to listen (use \"\" for all interfaces/all addresses)");
  fs.BoolVar(&o.ipv4, "4", false, "use IPv4 only");
  fs.BoolVar(&o.ipv6, "6", false, "use IPv6 only");
  fs.IntVar(&o.port, "p", defaults.Port, "Port number to listen on");
  fs.StringVar(&o.maxSize, "s", number + prefix,
               "Maximum size of response, in bytes or units of bytes");
  fs.UintVar(&o.maxSeconds, "m", maxSeconds, "Maximum duration in seconds a response may take (0 = no limit; a layer-4 request must "
             "still arrive within 10s)");
  fs.DurationVar(&o.runDuration, "d", {},
                 "duration after which the server shutdown (can use duration units: s,m,h)");
  fs.IntVar(&o.maxRequests, "n", 0,
            "number of requests after which  the server shutdown (0 = run forever)");
  fs.StringVar(&o.certFile, "cert", "", "TLS certificate file");
  fs.StringVar(&o.keyFile, "key", "", "TLS Key file");
  fs.BoolVar(&o.self, "self", false, "listen in HTTPS using a self-signed TLS certificate");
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
  fs.StringVar(&o.allowHosts, "allowhost", "", kAllowHostHelp);
  fs.StringVar(&o.id, "id", "", "unique ID/name of this server");
}

}  // namespace

base::Result<Args> CmdServerParse(const std::string& name, const Args& args, JobList& list,
                                  base::Writer* w) {
  HostParameters p;
  serverOptions o;
  base::flags::FlagSet fs(name, w);
  defineOptions(fs, o, p);
  fs.SetUsage([&fs] {
    (void)fs.Output().Write("Usage of server:   server [options]\n\nAvailable options:\n");
    fs.PrintDefaults();
    (void)fs.Output().Write(base::Sprintf(
        "\nQuery parameters a client may give:\n"
        "  chunk_size\tbytes of one write of a download, from %lld to %lld\n"
        "  rate\tsampling period of a transfer, at least %s (at most %zu samples are kept)\n\n",
        static_cast<long long>(kMinChunkSize), static_cast<long long>(kMaxChunkSize),
        base::FormatDuration(kMinRate).c_str(), kMaxSamples));
  });
  if (base::Error e = fs.Parse(args)) return e;

  p.Protocol = base::ToUpper(o.protocol);
  if (!knownProtocol(p.Protocol)) return base::Errorf("unknown protocol: %s", o.protocol.c_str());

  p.MaxDuration = std::chrono::seconds(o.maxSeconds);

  if (o.ipv4 && o.ipv6) {
    fs.Usage();
    return base::NewError("specify IPv4 or IPv6 but not both");
  }
  if (o.ipv4) p.IPVersion = 4;
  if (o.ipv6) p.IPVersion = 6;

  auto size = humanize::ParseByteUnits(o.maxSize);
  if (!size) {
    fs.Usage();
    return size.error();
  }
  // Sizes past the largest signed count would turn negative.
  if (*size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    fs.Usage();
    return base::Errorf("parsing %s: value out of range", base::Quote(o.maxSize).c_str());
  }
  p.MaxBodySize = static_cast<int64_t>(*size);

  // A remote caller never names files of this machine (nor learns whether
  // they exist).
  if (ParsingForAPI()) {
    for (auto [option, value] : {std::pair{"-dir", &o.dir}, {"-cert", &o.certFile}, {"-key", &o.keyFile}}) {
      if (!value->empty()) return base::Errorf("this option (%s) can not be used from the API", option);
    }
  }
  p.ServeTLS = o.self;
  p.UseTLSSelfConfig = o.self;
  p.TLSCertFile = o.certFile;
  p.TLSKeyFile = o.keyFile;
  if (!o.certFile.empty() || !o.keyFile.empty()) {
    if (!fileExists(o.certFile)) {
      return base::NewError("bad or missing TLS certificate file: " + o.certFile);
    }
    if (!fileExists(o.keyFile)) return base::NewError("bad or missing TLS key file: " + o.keyFile);
    p.ServeTLS = true;
  }

  bool httpVersion = o.http11 || o.http2 || o.http3;
  if (httpVersion && p.Protocol != "HTTP") {
    return base::NewError("specify a http version requires http protocol");
  }

  // These variants only exist over TLS: without certificate files they use
  // the built-in one.
  auto l4 = L4ProtocolOf(p.Protocol, true);
  bool needTLS = httpVersion || (l4 && IsQUIC(*l4));
  if (needTLS && !p.ServeTLS) {
    p.UseTLSSelfConfig = true;
    p.ServeTLS = true;
  }

  if (o.http11 && o.http2) return base::NewError("can't use both -http1.1 and -http2");
  if (p.ServeTLS && o.h2c) {
    return base::NewError("h2c not compatible with self/http1.1/http2/http3");
  }
  if (o.mtu > 0 && o.mtu < 1200 && o.ipv6) {
    return base::NewError("minimum MTU for IPv6 is 1200(+80)");
  }
  // A packet size must fit the 16-bit field; larger values keep the largest.
  p.MTU = static_cast<uint16_t>(std::min<unsigned>(o.mtu, std::numeric_limits<uint16_t>::max()));

  p.Host = o.host;
  p.Port = o.port;
  p.RunDuration = o.runDuration;
  p.MaxRequests = o.maxRequests;
  p.Directory = o.dir;
  p.H2C = o.h2c;
  p.HTTP11 = o.http11;
  p.HTTP2 = o.http2;
  p.HTTP3 = o.http3;
  p.API = o.api;
  p.AllowedHosts = http::SplitHostList(o.allowHosts);

  std::shared_ptr<Job> job;
  if (p.Protocol == "HTTP") {
    job = std::make_shared<JobHTTPServer>(std::move(p), &list);
  } else {
    job = std::make_shared<L4Server>(std::move(p), &list);
  }
  job->SetID(o.id);
  if (base::Error e = list.AddJobs({job})) return e;
  return fs.Args();
}

}  // namespace tarvik
