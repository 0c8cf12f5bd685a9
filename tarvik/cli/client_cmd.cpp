#include "tarvik/cli/client_cmd.h"

#include <memory>
#include <string_view>

#include <boost/url/parse.hpp>

#include "base/flags.h"
#include "base/text.h"
#include "network/network.h"
#include "pacing/pacing.h"
#include "tarvik/cli/flag_groups.h"
#include "tarvik/client/job.h"
#include "tarvik/client/rpm.h"
#include "tarvik/client/rpm_config.h"
#include "tarvik/host/version.h"
#include "tarvik/jobs/congestion.h"

namespace tarvik {

namespace {

using base::flags::FlagSet;

// The most parallel streams (-n) one command may run: each holds a
// connection, a record and, while it downloads, a receive buffer.
constexpr int kMaxInstances = 1000;

// The option values as given, before they are checked and become a
// JobClient.
struct clientFlags {
  std::string Protocol;
  std::string Host;
  int Instances = 1;
  unsigned Timeout = 0;  // seconds
  base::Duration DialTimeout{};
  base::Duration Delay{};
  std::string Schedule;
  IPVersionFlags ip;
  std::string ID;
  bool SkipTLSCheck = false;
  bool UseTLSSelfConfig = false;
  std::string UserAgent;
  std::string URL;
  bool UseHTTP11 = false;
  bool UseHTTP2 = false;
  bool UseHTTP3 = false;
  bool H2C = false;
  unsigned Repeat = 1;
  unsigned MTU = 0;
  bool Latency = false;
  std::string Congestion;
  SizeFlag size;  // -size of every command
};

// True when the option was given on the command line, also with an empty
// value.
bool IsFlagPassed(const FlagSet& fs, std::string_view name) { return fs.IsSet(name); }

void clientCommonFlagSet(FlagSet& fs, clientFlags& f) {
  fs.StringVar(&f.Protocol, "P", "http", "communication protocol");
  fs.IntVar(&f.Instances, "n", 1,
            "number of times to process an item (parallel streams, at most " + std::to_string(kMaxInstances) + ")");
  fs.StringVar(&f.Host, "a", "",
               "specific local address or port to use (ip or ip:port or :port. ip can also be an "
               "interface name)");
  fs.BoolVar(&f.SkipTLSCheck, "k", false, "skip certificates validation");
  fs.BoolVar(&f.UseTLSSelfConfig, "self", ClientSelfDefault(), "use self-signed TLS certificate");
  fs.UintVar(&f.Timeout, "m", 0,
             "maximum duration in seconds this command is allowed to take (default timeout is "
             "used)");
  fs.DurationVar(&f.DialTimeout, "connect-timeout", std::chrono::seconds(2),
                 "maximum duration allowed for the initial connection");
  fs.DurationVar(&f.Delay, "w", {}, "delay to wait before starting the command");
  fs.StringVar(&f.Schedule, "schedule", "",
               "pacing of the command (list of 'hold' then 'work' duration separated by comma)");
  f.ip.Define(fs);
  fs.StringVar(&f.UserAgent, "u", "tarvik/" + Version(), "user-agent");
  fs.BoolVar(&f.UseHTTP11, "http1.1", false, "force using HTTP 1.1");
  fs.BoolVar(&f.UseHTTP2, "http2", false, "force using HTTP/2");
  fs.BoolVar(&f.H2C, "h2c", false, "force using HTTP/2 Cleartext (H2C) mode (implies -http2)");
  fs.BoolVar(&f.UseHTTP3, "http3", false, "use HTTP3");
  fs.StringVar(&f.URL, "url", "", "target url for the command");
  fs.StringVar(&f.ID, "id", "", "name/id of this command");
  fs.UintVar(&f.Repeat, "r", 1, "number of repeat loops");
  fs.UintVar(&f.MTU, "mtu", 0, "initial MTU to use");
  fs.BoolVar(&f.Latency, "latency", false,
             "measure latency under load: round trips of a HEAD request on a connection of its own, idle before the "
             "transfer and every -rate period (100ms without -rate) while it runs (HTTP only)");
  DefineCongestionFlag(fs, &f.Congestion);
}

// Parses the options and applies the rules shared by the three commands, in
// order; the first failure is returned.
base::Error clientParse(FlagSet& fs, clientFlags& f, const Args& args, JobClient& job) {
  if (base::Error e = fs.Parse(args)) return e;

  // Upper-cased so that the protocol can be typed in either case: "quic" becomes "QUIC".
  job.Protocol = base::ToUpper(f.Protocol);
  job.Host = f.Host;
  job.UseTLSSelfConfig = f.UseTLSSelfConfig;
  job.SkipTLSCheck = f.SkipTLSCheck;
  job.UserAgent = f.UserAgent;
  job.Delay = f.Delay;
  job.DialTimeout = f.DialTimeout;

  auto schedule = pacing::ParsePacingSchedule(f.Schedule);
  if (!schedule) {
    return base::Wrapf(schedule.error(), "invalid schedule %s: %w",
                       base::Quote(f.Schedule).c_str());
  }
  job.Schedule = *schedule;

  job.Timeout = std::chrono::seconds(f.Timeout);

  auto ipVersion = f.ip.Version();
  if (!ipVersion) return ipVersion.error();
  job.IPVersion = *ipVersion;

  // Each switch counts as 0 or 1, so -http1.1 together with -http2 gives 2 and is refused.
  if (int(f.UseHTTP11) + int(f.UseHTTP2) + int(f.UseHTTP3) > 1) {
    return base::NewError("specify only one HTTP version");
  }
  // Zero means that no version was forced.
  job.HTTPVersion = f.UseHTTP11 ? 1 : f.UseHTTP2 ? 2 : f.UseHTTP3 ? 3 : 0;

  // Must follow the choice of the version. Alone, -h2c raises version 0 to 2; with -http2 it
  // changes nothing more; with -http1.1 or -http3 it is an error.
  if (f.H2C) {
    if (job.HTTPVersion != 0 && job.HTTPVersion != 2) {
      return base::NewError("H2C only work with -http2");
    }
    job.H2C = true;
    job.HTTPVersion = 2;
  }

  job.Repeat = f.Repeat;
  // The default is 1, so zero can only come from an explicit -r 0.
  if (job.Repeat == 0) return base::NewError("repeat cannot be zero");
  if (job.Repeat > 1 && job.Schedule) {
    return base::NewError("repeat and schedule are not compatible");
  }

  job.SetID(f.ID);

  // Zero means that no MTU was given. The minimum applies only when IPv6 is asked for by option:
  // 1199 is refused with it and accepted without it.
  if (f.MTU > 0 && f.MTU < 1200 && f.ip.v6) {
    return base::NewError("minimum mtu for IPv6 is 1200(+80)");
  }
  job.MTU = static_cast<uint16_t>(f.MTU);
  job.Latency = f.Latency;
  return base::Error();
}

// The target from an explicit -url, else the first positional argument,
// which is consumed. An absent target is reported with missing.
base::Error takeTarget(FlagSet& fs, const clientFlags& f, Args& rest, JobClient& job,
                       const char* missing) {
  // Asks whether the option was given, not whether it has text, so an explicit empty -url is an
  // error instead of silently taking the next argument. With -url the positional arguments stay
  // untouched, and for put and post the first of them is then the size.
  if (IsFlagPassed(fs, "url")) {
    if (f.URL.empty()) return base::NewError("empty url argument");
    job.Target = f.URL;
    return base::Error();
  }
  if (rest.empty()) {
    fs.Usage();
    return base::NewError(missing);
  }
  job.Target = rest.front();
  rest.erase(rest.begin());
  return base::Error();
}

// -cc for the transport the target runs on, as far as the command line
// tells it: a tarvik:// target names a server job, whose transport set-up
// learns (and checks the name again for).
base::Error takeCongestion(const FlagSet& fs, const std::string& name, JobClient& job) {
  if (!fs.IsSet("cc")) return base::Error();
  std::string_view target = job.Target;
  auto end = target.find("://");
  std::string scheme = base::ToLower(end == std::string_view::npos ? "https" : target.substr(0, end));
  if (scheme == "udp") return base::NewError("-cc has no meaning for UDP");
  bool quic = job.HTTPVersion == 3 || scheme == "quic" || scheme == "quic2";
  bool known = scheme != "tarvik";
  if (base::Error e = CheckCongestion(name, known && !quic, known && quic)) return e;
  job.Congestion = name;
  return base::Error();
}

std::string redirectsNote() {
  return base::Sprintf("redirects are followed, at most %zu of them: one more fails the transfer\n", kMaxRedirects);
}

// One job, or n >= 2 copies numbered 1..n, added in one call; more than
// kMaxInstances are refused.
base::Error addInstances(JobList& list, const JobClient& job, int instances) {
  // Checked before any copy is made, so an excessive count costs no memory.
  if (instances > kMaxInstances) {
    return base::Errorf("too many parallel streams: -n %d (at most %d)", instances, kMaxInstances);
  }
  std::vector<std::shared_ptr<Job>> jobs;
  // Zero and negative counts also end here and give one job, whose Instance keeps its default.
  if (instances < 2) {
    jobs.push_back(std::make_shared<JobClient>(job));
  } else {
    // Each copy differs from the others only in its number: -n 3 gives instances 1, 2 and 3.
    for (int i = 1; i <= instances; ++i) {
      auto copy = std::make_shared<JobClient>(job);
      copy->Instance = i;
      jobs.push_back(std::move(copy));
    }
  }
  return list.AddJobs(jobs);
}

}  // namespace

namespace {

// A URI reference whose path, after an authority, starts with "/" (the
// parser lets "http://x:port/" pass with the path "port/").
bool isURL(std::string_view text) {
  auto u = boost::urls::parse_uri_reference(text);
  if (!u) return false;
  auto path = u->encoded_path();
  // Text without an authority passes whatever its path is, which is why ValidTarget has to look
  // again at targets that have no scheme.
  return !u->has_authority() || path.empty() || path.front() == '/';
}

}  // namespace

bool ValidTarget(std::string_view target) {
  if (!isURL(target)) return false;
  // Without a scheme the job reads an https URL.
  return target.find("://") != std::string_view::npos || isURL("https://" + std::string(target));
}

base::Result<Args> CmdClientParseGet(const std::string& name, const Args& args, JobList& list,
                                     base::Writer* w) {
  clientFlags f;
  FlagSet fs(name, w);
  clientCommonFlagSet(fs, f);
  f.size.Define(fs, "size", "", "max size to receive");
  fs.SetSynopsis({.args = {{.name = "url", .keyword = "url"}}, .notes = redirectsNote()});
  JobClient job("GET", &list);

  if (base::Error e = clientParse(fs, f, args, job)) return e;
  auto size = f.size.Bytes();
  if (!size) return size.error();
  job.ContentSize = *size;

  Args rest = fs.Args();
  if (base::Error e = takeTarget(fs, f, rest, job, "missing url argument")) return e;
  if (!ValidTarget(job.Target)) return base::NewError("bad url");
  if (base::Error e = takeCongestion(fs, f.Congestion, job)) return e;

  if (base::Error e = addInstances(list, job, f.Instances)) return e;
  return rest;
}

base::Result<Args> CmdClientParsePutPost(const std::string& name, const Args& args,
                                         JobList& list, base::Writer* w) {
  JobClient job(name == "post" ? "POST" : "PUT", &list);
  clientFlags f;
  FlagSet fs(name, w);
  clientCommonFlagSet(fs, f);
  fs.StringVar(&job.ContentType, "ct", "application/octet-stream", "content type");
  f.size.Define(fs, "size", "", "size to upload");
  fs.SetSynopsis({.args = {{.name = "target", .keyword = "url"},
                           {.name = "size",
                            .keyword = "size",
                            .help = "size is a number of bytes with an optionnal units like \"100k\" (100x1000 bytes) or "
                                    "\"100K\" (100x1024 bytes)\n"
                                    "supported units: kmgtpe (x1000 units) and KMGTPE (x1024 units)\n"}},
                  .notes = redirectsNote()});
  if (base::Error e = clientParse(fs, f, args, job)) return e;

  Args rest = fs.Args();
  if (base::Error e = takeTarget(fs, f, rest, job, "missing url")) return e;

  std::string sizeText;
  if (IsFlagPassed(fs, "size")) {
    if (f.size.text.empty()) return base::NewError("empty size argument");
    sizeText = f.size.text;
  } else if (!rest.empty()) {
    sizeText = rest.front();
    rest.erase(rest.begin());
  } else {
    fs.Usage();
    return base::NewError("missing size argument");
  }
  auto size = ParseSize(sizeText);
  if (!size) return size.error();
  job.ContentSize = *size;

  if (!ValidTarget(job.Target)) return base::NewError("bad url");
  if (base::Error e = takeCongestion(fs, f.Congestion, job)) return e;

  if (base::Error e = addInstances(list, job, f.Instances)) return e;
  return rest;
}

base::Result<Args> CmdRPMParse(const std::string& name, const Args& args, JobList& list, base::Writer* w) {
  JobRPM job(&list);
  FlagSet fs(name, w);
  IPVersionFlags ip;
  std::string id, host, userAgent;
  bool skipTLS = false, self = ClientSelfDefault(), http11 = false, http2 = false, http3 = false;
  unsigned timeout = 20, connections = 16;
  base::Duration interval = std::chrono::seconds(1), dialTimeout = std::chrono::seconds(2);
  fs.BoolVar(&http11, "http1.1", false,
             "load over HTTP/1.1 (a load connection carries no probe: the kernel's round trip stands in)");
  fs.BoolVar(&http2, "http2", false, "use HTTP/2 (the default)");
  fs.BoolVar(&http3, "http3", false, "use HTTP/3");
  fs.BoolVar(&job.Sequential, "sequential", false, "test download, then upload (two scores) instead of both at once");
  fs.UintVar(&timeout, "m", 20, "time limit of each test in seconds");
  fs.DurationVar(&interval, "interval", interval,
                 "interval at which goodput and responsiveness are checked for stability");
  fs.UintVar(&connections, "connections", 16, "most load connections in each direction");
  fs.StringVar(&id, "id", "", "name/id of this command");
  fs.StringVar(&host, "a", "", "specific local address to use (ip or interface name; the test opens many connections, "
                               "each from a port of the system's choice)");
  fs.BoolVar(&skipTLS, "k", false, "skip certificates validation");
  fs.BoolVar(&self, "self", ClientSelfDefault(), "use self-signed TLS certificate");
  fs.DurationVar(&dialTimeout, "connect-timeout", dialTimeout, "maximum duration allowed for each connection");
  fs.StringVar(&userAgent, "u", "tarvik/" + Version(), "user-agent");
  std::string congestion;
  DefineCongestionFlag(fs, &congestion);
  ip.Define(fs);
  fs.SetSynopsis({.args = {{.name = "url",
                            .help = "url is the server's configuration (https://host/.well-known/nq) or a host "
                                    "(host[:port])\n"}},
                  .notes = "measures responsiveness under working conditions in round trips per minute (RPM); a "
                           "load connection the server cuts ends the test, so the server's own time limit must "
                           "outlast -m\n"});
  if (base::Error e = fs.Parse(args)) return e;
  if (int(http11) + int(http2) + int(http3) > 1) return base::NewError("specify only one HTTP version");
  job.HTTPVersion = http11 ? 1 : http3 ? 3 : 2;
  if (timeout == 0) return base::NewError("the time limit (-m) cannot be zero");
  job.TestTime = std::chrono::seconds(timeout);
  if (interval < std::chrono::milliseconds(100) || interval > std::chrono::minutes(1)) {
    return base::NewError("the interval must be between 100ms and 1m");
  }
  job.Params.ID = interval;
  if (connections == 0 || connections > 64) return base::NewError("-connections must be between 1 and 64");
  job.Params.MNP = static_cast<int>(connections);
  auto version = ip.Version();
  if (!version) return version.error();
  job.IPVersion = *version;
  if (auto hp = network::ParseAddressWithOptionnalPort(host); hp.err || hp.port != 0) {
    return base::NewError("-a takes an address or interface without a port: the test opens many connections");
  }
  job.Host = host;
  job.SkipTLSCheck = skipTLS;
  job.UseTLSSelfConfig = self;
  job.DialTimeout = dialTimeout;
  job.UserAgent = userAgent;
  job.SetID(id);

  Args rest = fs.Args();
  if (rest.empty()) {
    fs.Usage();
    return base::NewError("missing url argument");
  }
  job.Target = RPMConfigURL(rest.front());
  rest.erase(rest.begin());
  if (!ValidTarget(job.Target)) return base::NewError("bad url");
  if (base::Error e = takeCongestion(fs, congestion, job)) return e;
  if (base::Error e = list.AddJobs({std::make_shared<JobRPM>(job)})) return e;
  return rest;
}

}  // namespace tarvik
