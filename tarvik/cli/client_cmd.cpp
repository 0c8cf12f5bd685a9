#include "tarvik/cli/client_cmd.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>
#include <string_view>

#include "base/flags.h"
#include "base/text.h"
#include "humanize/humanize.h"
#include "pacing/pacing.h"
#include "tarvik/client/job.h"
#include "tarvik/host/version.h"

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
  bool UseIPv4 = false;
  bool UseIPv6 = false;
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
  std::string Size;  // -size text of every command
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
  fs.BoolVar(&f.UseIPv4, "4", false, "use IPv4 only");
  fs.BoolVar(&f.UseIPv6, "6", false, "use IPv6 only");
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
}

// A size text as a byte count; counts past the largest signed one would
// turn negative.
base::Result<int64_t> parseSize(const std::string& text) {
  auto size = humanize::ParseByteUnits(text);
  if (!size) return size.error();
  if (*size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return base::Errorf("parsing %s: value out of range", base::Quote(text).c_str());
  }
  return static_cast<int64_t>(*size);
}

// ---------------------------------------------------------------------------
// URL syntax: what a generic URL parser accepts, as permissive as the usual
// HTTP client libraries (spaces in paths, opaque "host:port" forms).

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Every "%" starts two hexadecimal digits.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool hostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

bool userinfoChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// host, "host:port", "[v6]" or "[v6%zone]:port".
bool validHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !digits(rest.substr(1)))) return false;
    return validEscapes(host.substr(0, close));
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    if (!digits(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  return std::all_of(host.begin(), host.end(), hostChar) && validEscapes(host);
}

bool validURL(std::string_view u) {
  if (std::any_of(u.begin(), u.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
      })) {
    return false;
  }
  size_t hash = u.find('#');
  if (hash != std::string_view::npos) {
    if (!validEscapes(u.substr(hash + 1))) return false;
    u = u.substr(0, hash);
  }
  if (u == "*") return true;

  // The scheme: a letter, then letters, digits, "+", "-", "."; a text that
  // starts otherwise has none.
  std::string_view scheme, rest = u;
  for (size_t i = 0; i < u.size(); ++i) {
    char c = u[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;  // missing protocol scheme
      scheme = u.substr(0, i);
      rest = u.substr(i + 1);
    }
    break;
  }

  rest = rest.substr(0, rest.find('?'));
  if (rest.empty() || rest.front() != '/') {
    if (!scheme.empty()) return true;  // opaque form, "host:port/path" included
    // A relative path whose first segment holds a colon reads as a scheme.
    size_t colon = rest.find(':'), slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return false;
    }
  }
  if (rest.substr(0, 2) == "//" && rest.substr(0, 3) != "///") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!std::all_of(userinfo.begin(), userinfo.end(), userinfoChar)) return false;
      if (!validEscapes(userinfo)) return false;
      authority = authority.substr(at + 1);
    }
    if (!validHost(authority)) return false;
  }
  return validEscapes(rest);
}

// ---------------------------------------------------------------------------

// Parses the options and applies the rules shared by the three commands, in
// order; the first failure is returned.
base::Error clientParse(FlagSet& fs, clientFlags& f, const Args& args, JobClient& job) {
  if (base::Error e = fs.Parse(args)) return e;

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

  if (f.UseIPv4 && f.UseIPv6) return base::NewError("specify IPv4 or IPv6 but not both");
  job.IPVersion = f.UseIPv4 ? 4 : f.UseIPv6 ? 6 : 0;

  if (int(f.UseHTTP11) + int(f.UseHTTP2) + int(f.UseHTTP3) > 1) {
    return base::NewError("specify only one HTTP version");
  }
  job.HTTPVersion = f.UseHTTP11 ? 1 : f.UseHTTP2 ? 2 : f.UseHTTP3 ? 3 : 0;

  if (f.H2C) {
    if (job.HTTPVersion != 0 && job.HTTPVersion != 2) {
      return base::NewError("H2C only work with -http2");
    }
    job.H2C = true;
    job.HTTPVersion = 2;
  }

  job.Repeat = f.Repeat;
  if (job.Repeat == 0) return base::NewError("repeat cannot be zero");
  if (job.Repeat > 1 && job.Schedule) {
    return base::NewError("repeat and schedule are not compatible");
  }

  job.SetID(f.ID);

  if (f.MTU > 0 && f.MTU < 1200 && f.UseIPv6) {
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

// One job, or n >= 2 copies numbered 1..n, added in one call; more than
// kMaxInstances are refused.
base::Error addInstances(JobList& list, const JobClient& job, int instances) {
  if (instances > kMaxInstances) {
    return base::Errorf("too many parallel streams: -n %d (at most %d)", instances, kMaxInstances);
  }
  std::vector<std::shared_ptr<Job>> jobs;
  if (instances < 2) {
    jobs.push_back(std::make_shared<JobClient>(job));
  } else {
    for (int i = 1; i <= instances; ++i) {
      auto copy = std::make_shared<JobClient>(job);
      copy->Instance = i;
      jobs.push_back(std::move(copy));
    }
  }
  return list.AddJobs(jobs);
}

void writeListing(const FlagSet& fs) {
  (void)fs.Output().Write("\nAvailable options:\n");
  fs.PrintDefaults();
  (void)fs.Output().Write("\n");
}

}  // namespace

bool ValidTarget(std::string_view target) { return validURL(target); }

base::Result<Args> CmdClientParseGet(const std::string& name, const Args& args, JobList& list,
                                     base::Writer* w) {
  clientFlags f;
  FlagSet fs(name, w);
  clientCommonFlagSet(fs, f);
  fs.StringVar(&f.Size, "size", "", "max size to receive");
  fs.SetUsage([&fs] {
    (void)fs.Output().Write(base::Sprintf("Usage of %s: ", "get"));
    (void)fs.Output().Write(base::Sprintf("  %s [options] [-url] url\n", "get"));
    (void)fs.Output().Write("(keyword '-url' can be ommmited)\n");
    (void)fs.Output().Write(base::Sprintf("redirects are followed, at most %zu of them: one more fails the transfer\n", kMaxRedirects));
    writeListing(fs);
  });
  JobClient job("GET", &list);

  if (base::Error e = clientParse(fs, f, args, job)) return e;
  auto size = parseSize(f.Size);
  if (!size) return size.error();
  job.ContentSize = *size;

  Args rest = fs.Args();
  if (base::Error e = takeTarget(fs, f, rest, job, "missing url argument")) return e;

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
  fs.StringVar(&f.Size, "size", "", "size to upload");
  fs.SetUsage([&fs, name] {
    (void)fs.Output().Write(base::Sprintf("Usage of %s: ", name.c_str()));
    (void)fs.Output().Write(
        base::Sprintf("  %s [options] [-url] target [-size] size\n", name.c_str()));
    (void)fs.Output().Write(
        "size is a number of bytes with an optionnal units like \"100k\" (100x1000 bytes) or "
        "\"100K\" (100x1024 bytes)\n");
    (void)fs.Output().Write("supported units: kmgtpe (x1000 units) and KMGTPE (x1024 units)\n");
    (void)fs.Output().Write("keywords '-url' and '-size' can be ommmited\n");
    (void)fs.Output().Write(base::Sprintf("redirects are followed, at most %zu of them: one more fails the transfer\n", kMaxRedirects));
    writeListing(fs);
  });

  if (base::Error e = clientParse(fs, f, args, job)) return e;

  Args rest = fs.Args();
  if (base::Error e = takeTarget(fs, f, rest, job, "missing url")) return e;

  std::string sizeText;
  if (IsFlagPassed(fs, "size")) {
    if (f.Size.empty()) return base::NewError("empty size argument");
    sizeText = f.Size;
  } else if (!rest.empty()) {
    sizeText = rest.front();
    rest.erase(rest.begin());
  } else {
    fs.Usage();
    return base::NewError("missing size argument");
  }
  auto size = parseSize(sizeText);
  if (!size) return size.error();
  job.ContentSize = *size;

  if (!validURL(job.Target)) return base::NewError("bad url");

  if (base::Error e = addInstances(list, job, f.Instances)) return e;
  return rest;
}

}  // namespace tarvik
