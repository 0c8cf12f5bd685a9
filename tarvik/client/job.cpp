/*
 * Prepares and drives one client transfer, from the target as typed to the result line. Init goes
 * first: it creates the metrics record, resolves the target and local address, settles TLS and
 * picks the HTTP or layer-4 family by the scheme. For HTTP it also builds a transport, a client
 * and a request, and the transport dials through dialContext. While a request proceeds, the trace
 * callbacks leave times in tr_ and details in the record, and PrintString draws on both. Run hands
 * over to the chosen family and closes the transport on the way out, so it relies on what Init
 * stored.
 */
#include "tarvik/client/job.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/url/parse.hpp>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "humanize/humanize.h"
#include "metrics/metric.h"
#include "metrics/metrics.h"
#include "metrics/stream.h"
#include "network/network.h"
#include "http/client/dialer.h"
#include "http/client/http1_client.h"
#include "http/client/http2_client.h"
#include "tarvik/jobs/congestion.h"
#include "tarvik/jobs/errors.h"
#include "tarvik/jobs/joblist.h"
#include "tarvik/jobs/server_job.h"
#include "tarvik/l4/conn.h"

namespace tarvik {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string httpVersionText(int32_t v) {
  switch (v) {
    case 1:
      return "1.1";
    case 2:
      return "2";
    case 3:
      return "3";
    default:
      return "any";
  }
}

// "IPv4", "IPv6", or empty for an unset address.
std::string ipVersionName(const network::IPAddr& a) {
  if (!a.IsValid()) return "";
  return a.Is4() ? "IPv4" : "IPv6";
}

// Milliseconds with exactly three decimals: 12,045 µs is "12.045".
std::string millis3(base::Duration d) {
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // The sign is taken off first because the division would lose it below one millisecond: -500 µs
  // splits into 0 and 500 and prints as "-0.500". Anything finer than a microsecond is cut, not
  // rounded.
  const char* sign = us < 0 ? "-" : "";
  us = std::llabs(us);
  return base::Sprintf("%s%lld.%03lld", sign, static_cast<long long>(us / 1000),
                       static_cast<long long>(us % 1000));
}

}  // namespace

// Init stores this text in the record before it completes the target and the IP version, so the
// record shows those as given, but with the default timeout already filled in.
std::string JobClient::CommandString() const {
  std::string s = base::Sprintf(
      "%s client {Method: %s, URL: %s, IPversion: %d, Address: %s, timeout: %s, delay: %s, "
      "h2c: %s, http:%s",
      Protocol.c_str(), Command.c_str(), Target.c_str(), static_cast<int>(IPVersion),
      Host.c_str(), base::FormatDuration(Timeout).c_str(), base::FormatDuration(Delay).c_str(),
      H2C ? "true" : "false", httpVersionText(HTTPVersion).c_str());
  if (ContentSize != 0) {
    s += base::Sprintf(",size: %lld (%s)", static_cast<long long>(ContentSize),
                       humanize::ByteCountDecimal(ContentSize).c_str());
  }
  return s + "}";
}

std::string JobClient::GoString() const {
  if (base::log::GlobalLevel() > base::log::Level::Info) {
    return Protocol + " " + Command + " " + Target;
  }
  return CommandString();
}

// Usable before Init too: without a record only the command part is returned. With one, the call
// may also write to it by filling in a missing latency, so const holds for the job but not for the
// record.
std::string JobClient::PrintString(bool origin, bool instance) const {
  std::string prefix = instance ? "-n " + std::to_string(Instance) + " " : "";
  std::string flags;
  if (HTTPVersion != 0) {
    if (H2C) flags += "-h2c ";
    flags += "-http" + httpVersionText(HTTPVersion) + " ";
  }
  // Before set-up resolves it, the target is the one given.
  const std::string& url = finalTarget_.empty() ? Target : finalTarget_;
  std::string s;
  if (Command == "GET") {
    s = "get " + prefix + flags + url;
  } else if (Command == "PUT" || Command == "POST") {
    s = base::ToLower(Command) + " " + prefix + flags + url + " " + humanize::ByteCountDecimal(ContentSize);
  } else {
    s = "unknown command";
  }

  // The result suffix needs the record, which only exists after set-up.
  if (wm_) {
    // When the record has no latency, the time the connect took stands in. This goes before
    // Snapshot so that the copy printed below includes it.
    wm_->SetLatencyIfNone(tr_.connectDone.Sub(tr_.connectStart));
    auto r = wm_->Snapshot();
    s += " - " + std::to_string(r.Loop) + "/" + std::to_string(r.LoopMax) + "(" + ipVersionName(r.Remote.addr) +
         " - " + millis3(r.AvgLatency) + " ms - " + r.Protocol + " - " + r.TLSVersion + ")";
    if (!r.IdleRTT.empty() || !r.LoadedRTT.empty()) {
      s += " latency idle " + millis3(metrics::Percentile(r.IdleRTT, 0.5)) + " ms, loaded " +
           millis3(metrics::Percentile(r.LoadedRTT, 0.5)) + " ms (p90 " +
           millis3(metrics::Percentile(r.LoadedRTT, 0.9)) + " ms)";
    }
    // With -verbose, what the transport knew of the connection.
    if (base::log::GlobalLevel() <= base::log::Level::Info) {
      if (auto text = metrics::TransportText(r.Transport); !text.empty()) s += " " + text;
    }
  }
  if (origin && numRedirect_ > 0) s += " from " + Target;
  return s;
}

base::Result<boost::urls::url> ResolveSchemes(const std::map<std::string, std::shared_ptr<Job>>& jobs,
                                              std::string_view target) {
  auto parsed = boost::urls::parse_uri_reference(target);
  if (!parsed) {
    return base::Errorf("parse %s: %s", base::Quote(target).c_str(), parsed.error().message().c_str());
  }
  boost::urls::url u(*parsed);
  if (u.scheme() != "tarvik") return u;
  std::string name(u.host());
  auto it = jobs.find(name);
  if (it == jobs.end()) return base::Errorf("named job '%s' not found", name.c_str());
  auto* server = dynamic_cast<const ServerJob*>(it->second.get());
  if (!server) return base::Errorf("named job '%s' is not a server", name.c_str());
  // No URL means that the server can't be reached at this moment. The separate error kind lets a
  // caller tell this from a wrong name.
  std::optional<std::string> serverURL = server->GetURL();
  if (!serverURL) return base::Error(std::make_shared<TarvikError>(name, ErrNamedJobNotRunning));
  auto listening = boost::urls::parse_uri(*serverURL);
  if (!listening) {
    return base::Errorf("parse %s: %s", base::Quote(*serverURL).c_str(), listening.error().message().c_str());
  }
  u.set_scheme(listening->scheme());
  u.set_encoded_authority(listening->encoded_authority());
  return u;
}

// Each step builds on earlier ones: the IP version is settled before the interface lookup, the
// target before its scheme is read, and TLS, Repeat and the final target before HTTPInit uses
// them. The record is created ahead of the checks, so PrintString has one even if set-up fails
// later.
base::Error JobClient::Init(const Options& opts) {
  if (Timeout == base::Duration::zero()) Timeout = opts.DefaultClientTimeout;

  auto logger = Logger();
  wm_ = std::make_shared<metrics::Metric>(metrics::Identity{.ID = ID(),
                                                             .GroupID = GroupID(),
                                                             .Target = Target,
                                                             .Command = CommandString(),
                                                             .Instance = Instance,
                                                             .Tick = opts.Tick,
                                                             .Listener = opts.Stream});
  wm_->SetLogger(logger);

  if (Target.find("://") == std::string::npos) Target = "https://" + Target;

  if (!IPVersion.IsValid()) return base::NewError("invalid ip version requested");
  if (IPVersion == network::kIPAny) IPVersion = opts.IPVersion;

  auto hp = network::ParseAddressWithOptionnalPort(Host);
  if (hp.err) return base::Wrapf(hp.err, "InterfaceAddress ParseOtionnalPort error: %w");
  localPort_ = hp.port;
  if (!hp.host.empty()) {
    auto addr = network::InterfaceAddress(hp.host, IPVersion);
    if (!addr.ok()) return base::Wrapf(addr.error(), "InterfaceAddress error: %w");
    localAddr_ = *addr;
  }

  static const std::map<std::string, std::shared_ptr<Job>> kNoJobs;
  auto resolved = ResolveSchemes(jobList() ? jobList()->Jobs : kNoJobs, Target);
  if (!resolved.ok()) return base::Wrapf(resolved.error(), "ResolveSchemes error: %w");
  targetURL_ = *resolved;
  finalTarget_ = std::string(targetURL_.buffer());
  logger.Info().Msgf("real target is: %s", finalTarget_.c_str());

  if (UseTLSSelfConfig) {
    tlsConfig_ = crypto::SelfSignedConfig();
    logger.Info().Msg("using TLSSelfConfig");
  }
  if (SkipTLSCheck) {
    tlsConfig_ = crypto::TLSConfig{};
    tlsConfig_->InsecureSkipVerify = true;
    logger.Info().Msg("skipping TLS Check");
  }
  // One TLS context for every transport of the job, also with the
  // default settings, when the job makes many of them.
  if (!tlsConfig_ && shareTLS_ && HTTPVersion != 3) tlsConfig_ = crypto::TLSConfig{};
  if (tlsConfig_) logger.Debug().Msg("TLSConfig: defined");

  // Has to precede HTTPInit, which multiplies ContentSize by Repeat: a 0 left in place would plan
  // a download of 0 bytes.
  if (Repeat == 0) {
    Repeat = 1;
    logger.Debug().Msg("Repeat set to 1");
  }

  // The scheme chooses the family of the transfer once; the layer-4
  // family's transport follows from the scheme and the TLS settings.
  struct family {
    std::string_view scheme;
    bool http;
  };
  static constexpr family kFamilies[] = {{"http", true},  {"https", true}, {"tcp", false},
                                         {"udp", false},  {"quic", false}, {"quic2", false}};
  std::string scheme(targetURL_.scheme());
  upload_ = Command == "PUT" || Command == "POST";
  for (const auto& f : kFamilies) {
    if (f.scheme != scheme) continue;
    http_ = f.http;
    // http and https share one protocol name, while a layer-4 scheme names itself: quic2 gives
    // "QUIC2".
    Protocol = http_ ? "HTTP" : base::ToUpper(scheme);
    if (base::Error e = http_ ? HTTPInit() : L4Init()) return e;
    // Now the transport is known (a tarvik:// target names it only here).
    bool quic = http_ ? HTTPVersion == 3 : IsQUIC(l4Protocol_);
    return Congestion.empty() ? base::Error() : CheckCongestion(Congestion, !quic, quic);
  }
  return base::Errorf("invalid scheme: %s", scheme.c_str());
}

asio::awaitable<base::Result<tcp::socket>> JobClient::dialContext(base::ContextPtr ctx, std::string net,
                                                                  std::string address,
                                                                  const http::HTTPClientTrace* trace) {
  // With IPVersion 4, "tcp" becomes "tcp4", which limits the dial to that family. A name that
  // already has its digit is left alone.
  if ((net == "tcp" || net == "udp") && (IPVersion == 4 || IPVersion == 6)) net += std::to_string(IPVersion);
  address = dialAddress(address);
  Logger().Debug().Msgf("DialContext %s %s %d (%s)", net.c_str(), address.c_str(), static_cast<int>(IPVersion),
                        localAddr_ ? network::AddrPort{*localAddr_, localPort_}.String().c_str() : "<nil>");
  co_return co_await http::DialTCP(std::move(ctx), net, address, localAddr_, localPort_, DialTimeout, trace,
                                   Congestion);
}

// Puts dialHost_ in place of the host and keeps the port: with dialHost_ "other", "host:443"
// becomes "other:443". A dialHost_ with a colon is taken for an IPv6 address and put in brackets,
// because its colons would otherwise run into the port's.
std::string JobClient::dialAddress(const std::string& address) const {
  if (dialHost_.empty()) return address;
  auto hp = network::SplitHostPort(address);
  if (!hp) return address;
  bool v6 = dialHost_.find(':') != std::string::npos;
  return (v6 ? "[" + dialHost_ + "]" : dialHost_) + ":" + hp->second;
}

// The callbacks keep this, so the job has to outlive every request that uses the trace. They hold
// copies of the two helpers, which are locals of this method, and log each event as the time since
// runStart_.
http::HTTPClientTrace JobClient::makeTrace() {
  auto since = [this](const base::Time& t) { return base::FormatDuration(t.Sub(runStart_)); };
  auto trace = [this] { return wm_->Logger().Trace(); };
  http::HTTPClientTrace t;
  t.DNSStart = [this, trace, since](std::string_view host) {
    tr_.start = base::Time::Now();
    trace().Str("host", host).Msgf("DNS start after %s", since(tr_.start).c_str());
  };
  t.DNSDone = [this, trace, since](const http::HTTPDNSInfo& info) {
    tr_.dnsDone = base::Time::Now();
    tr_.DNSInfo = info;
    trace().AnErr("error", info.err).Msgf("DNS done after %s", since(tr_.dnsDone).c_str());
  };
  t.ConnectStart = [this, trace, since](std::string_view net, std::string_view addr) {
    tr_.connectStart = base::Time::Now();
    // A zero dnsDone means that no lookup came first, as with a literal address. Start and end of
    // the lookup are then both set to the connect start, so the lookup counts as zero long instead
    // of ending at an unset time. A further connect attempt finds dnsDone set and leaves both
    // alone.
    if (tr_.dnsDone.IsZero()) tr_.start = tr_.dnsDone = tr_.connectStart;
    trace().Str("network", net).Str("addr", addr).Msgf("connect start after %s", since(tr_.connectStart).c_str());
  };
  t.ConnectDone = [this, trace, since](std::string_view net, std::string_view addr, const base::Error& err) {
    tr_.connectDone = base::Time::Now();
    trace().Str("network", net).Str("addr", addr).AnErr("error", err).Msgf("connect done after %s",
                                                                             since(tr_.connectDone).c_str());
  };
  t.TLSHandshakeStart = [this, trace, since] {
    tr_.tlsStart = base::Time::Now();
    trace().Msgf("TLS handshake start after %s", since(tr_.tlsStart).c_str());
  };
  t.TLSHandshakeDone = [this, trace, since](const http::HTTPTLSState& st, const base::Error& err) {
    auto now = base::Time::Now();
    // After a failed handshake tlsDone and TLS keep their earlier values, so tls has to be read
    // before them.
    if (err) {
      tr_.tls = false;
    } else {
      tr_.tls = true;
      tr_.tlsDone = now;
      tr_.TLSDone = true;
      tr_.TLS = st;
    }
    trace().Str("proto", st.negotiatedProtocol).AnErr("error", err).Msgf("TLS handshake done after %s",
                                                                          since(now).c_str());
  };
  t.GotConn = [this, trace, since](const http::HTTPConnInfo& info) {
    gotConn_ = true;
    tr_.gotConn = base::Time::Now();
    tr_.ConnInfo = info;
    // The samples, and the record at the end of the loop, take the view of
    // the connection the request got.
    wm_->SetTransportProbe(info.transport);
    auto log = wm_->Logger();
    auto route = network::GetRouteFromAddrPort(http::EndpointText(info.remote));
    // Stored before the error is looked at: a failed route lookup is only logged, and the request
    // goes on without it.
    wm_->SetRoute(network::AddrPortFromSockaddr(info.local.data()), route);
    if (route.Err) {
      log.Error().Err(route.Err).Send();
    } else {
      log.Debug()
          .Str("interface", route.Iface ? route.Iface->Name : "")
          .Str("gateway", route.Gateway.String())
          .Str("source", route.PreferredSrc.String())
          .Msg("route");
    }
    trace().Bool("reused", info.reused).Bool("wasIdle", info.wasIdle).Dur("idleTime", info.idleTime)
        .Msgf("got connection after %s", since(tr_.gotConn).c_str());
  };
  t.GotFirstResponseByte = [this, trace, since] {
    tr_.responseStart = base::Time::Now();
    wm_->SetFirstResponseByte(tr_.responseStart);
    trace().Msgf("first response byte after %s", since(tr_.responseStart).c_str());
  };
  t.Got1xxResponse = [trace, since, this](int code, std::string_view header) {
    trace().Int("code", code).Str("header", header).Msgf("1xx response after %s", since(base::Time::Now()).c_str());
  };
  t.WroteHeaderField = [trace](std::string_view key, std::string_view value) {
    trace().Str("key", key).Str("value", value).Msg("wrote header field");
  };
  t.WroteHeaders = [trace, since, this] { trace().Msgf("wrote headers after %s", since(base::Time::Now()).c_str()); };
  t.Wait100Continue = [trace, since, this] {
    trace().Msgf("waiting for 100-continue after %s", since(base::Time::Now()).c_str());
  };
  t.WroteRequest = [trace, since, this](const base::Error& err) {
    trace().AnErr("error", err).Msgf("wrote request after %s", since(base::Time::Now()).c_str());
  };
  t.PutIdleConn = [trace, since, this](const base::Error& err) {
    trace().AnErr("error", err).Msgf("connection back to the idle pool after %s", since(base::Time::Now()).c_str());
  };
  return t;
}

// Version 3 gives the QUIC transport, 2 the HTTP/2 one, and other values the plain HTTP one. Only
// the HTTP/3 path fills closer; on the others it keeps the value it came with. The dial and
// resolve callbacks keep this, so the job has to outlive the transport.
base::Result<std::shared_ptr<http::RoundTripper>> JobClient::NewTransport(std::function<base::Error()>& closer) {
  if (HTTPVersion == 3) return newHTTP3Transport(closer);
  auto logger = Logger();
  http::HTTPTransportConfig cfg;
  cfg.dial = [this](base::ContextPtr ctx, std::string net, std::string address, const http::HTTPClientTrace* trace) {
    return dialContext(std::move(ctx), std::move(net), std::move(address), trace);
  };
  if (tlsConfig_) {
    // Taken from the job's own config and not from the copy below, which may receive the target's
    // host as its name. It therefore stays empty unless a name was set.
    cfg.tlsServerName = tlsConfig_->ServerName;
    // Made on the first call and reused by later ones, so its protocol list is fixed by the
    // HTTPVersion of that first call.
    if (!tlsContext_) {
      crypto::TLSConfig c = *tlsConfig_;
      // This test serves the log line alone; the assignment after it replaces the whole list.
      if (HTTPVersion == 2 && std::find(c.NextProtos.begin(), c.NextProtos.end(), "http/1.1") != c.NextProtos.end()) {
        logger.Debug().Msg("removing http/1.1 from TLSConfig.NextProtos");
      }
      c.NextProtos = http::ClientALPN(HTTPVersion);
      // Each connection checks the host of its own URL unless a name is set.
      if (c.ServerName.empty()) c.ServerName = std::string(targetURL_.host());
      auto made = crypto::NewClientContext(c);
      if (!made.ok()) return made.error();
      tlsContext_ = *made;
    }
    cfg.tls = tlsContext_;
  }
  if (HTTPVersion == 2) {
    // HTTP/2 over TLS beside HTTP/1.1 for http URLs, or h2c for every URL.
    http::H2TransportConfig h2;
    // These copies have to be taken before cfg is moved into the plain transport below.
    h2.dial = cfg.dial;
    h2.tls = cfg.tls;
    h2.tlsServerName = cfg.tlsServerName;
    h2.priorKnowledge = H2C;
    if (!H2C) h2.plain = std::make_shared<http::HTTPTransport>(std::move(cfg));
    return std::shared_ptr<http::RoundTripper>(std::make_shared<http::H2Transport>(std::move(h2)));
  }
  return std::shared_ptr<http::RoundTripper>(std::make_shared<http::HTTPTransport>(std::move(cfg)));
}

base::Error JobClient::HTTPInit() {
  auto logger = Logger();

  auto made = NewTransport(closer_);
  if (!made.ok()) return made.error();
  transport_ = *made;
  client_ = std::make_shared<http::HTTPClient>(
      transport_, [this](const http::HTTPRequest& next, const std::vector<boost::urls::url>& via) {
        // A loop of redirects is a failure, not a transfer of nothing.
        if (via.size() >= kMaxRedirects) return base::Errorf("stopped after %zu redirects", kMaxRedirects);
        auto log = Logger();
        std::string url(next.url.buffer());
        log.Info().Msgf("redirected to %s", url.c_str());
        wm_->InitNew();
        numRedirect_++;
        // Follows each hop, so PrintString names the last place the request was sent to.
        finalTarget_ = url;
        return base::Error();
      });

  if (upload_) {
    wm_->PlanUpload(ContentSize, kUploadStep);
  } else {
    // A download is planned over all repeats: ContentSize 1,000,000 with Repeat 3 plans 3,000,000
    // bytes.
    wm_->PlanDownload(ContentSize * static_cast<int64_t>(Repeat));
  }

  auto url = boost::urls::parse_uri(finalTarget_);
  if (!url) {
    // The closing in Run covers only a job that gets to run, so a set-up that fails here closes
    // its transport itself.
    Close();
    return base::Errorf("parse %s: %s", base::Quote(finalTarget_).c_str(), url.error().message().c_str());
  }
  http::HTTPRequest req;
  req.method = Command;
  req.url = boost::urls::url(*url);
  req.headers = {{"Accept-Encoding", "identity"}, {"User-Agent", UserAgent}, {"Content-Type", ContentType}};
  if (upload_) {
    // Lets the peer refuse the upload by its status before the body is sent.
    req.headers.emplace_back("Expect", "100-continue");
    req.contentLength = ContentSize;
    // A cut upload counts what the peer acknowledged by the cut, not what
    // the kernel still held in its buffers then; its time runs to the cut
    // too, not to the last piece handed to the kernel.
    // The samples of an upload count what the peer acknowledged too.
    req.uploadAcked = [m = wm_](std::function<int64_t()> acked) { m->SetAckedWrite(std::move(acked)); };
    // Both upload hooks hold the record through their own shared pointer and not through the job,
    // so they keep it alive for as long as they exist.
    req.uploadCut = [m = wm_](int64_t acked) { m->KeepAcknowledged(acked); };
  }
  req_ = std::move(req);
  return base::Error();
}

// May be called repeatedly: the first call takes closer_, and later ones return no error and do
// nothing, as does a call for a transport that set no closer.
base::Error JobClient::Close() {
  if (!closer_) return base::Error();
  auto c = std::move(closer_);
  // A moved-from std::function is not sure to be empty, so it is cleared explicitly, and before
  // the call.
  closer_ = nullptr;
  return c();
}

// Init has to have succeeded, since http_ and the transport come from it. ready is held by
// reference and has to outlive the coroutine.
boost::asio::awaitable<RunResult> JobClient::Run(base::ContextPtr ctx, base::WaitGroup& ready, Options opts) {
  struct onExit {
    JobClient* job;
    base::WaitGroup& ready;
    // Runs on each way out of the body: a normal end, an exception, or the coroutine being
    // destroyed while suspended. Done comes first, so that whoever waits on ready isn't held up by
    // the closing. An error from Close is dropped, as a destructor can't return it.
    ~onExit() {
      ready.Done();
      job->Close();
    }
  } exit{this, ready};
  if (http_) co_return co_await HTTPRun(std::move(ctx), opts);
  co_return co_await L4Run(std::move(ctx), opts);
}

}  // namespace tarvik
