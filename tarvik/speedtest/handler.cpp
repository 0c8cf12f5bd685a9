#include "tarvik/speedtest/handler.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <utility>

#include "base/duration.h"
#include "base/json.h"
#include "base/loops.h"
#include "tls/tls.h"
#include "iobuffer/async_copy.h"
#include "iobuffer/iobuffer.h"
#include "metrics/exposition.h"
#include "metrics/metrics.h"
#include "tarvik/jobs/outcome.h"
#include "tarvik/speedtest/server_metrics.h"
#include "tarvik/speedtest/speedtest.h"

namespace asio = boost::asio;

namespace tarvik {

ttlmap::TTLMap<std::shared_ptr<DownloadRecord>>& DownloadRecords() {
  static ttlmap::TTLMap<std::shared_ptr<DownloadRecord>> records(base::Loops().Next(), 10000, 20);
  return records;
}

DownloadRecord::DownloadRecord(std::string guid, Names names)
    : Metric(metrics::Identity{.ID = std::move(guid)}), names_(std::move(names)) {}

void DownloadRecord::Name() {
  std::call_once(named_, [this] {
    std::string remote = names_.remote.String();
    SetTarget(base::Sprintf("stream %s bytes to %s (chunk=%lld)", names_.size.c_str(), remote.c_str(),
                            static_cast<long long>(names_.chunk)));
    SetCommand(base::Sprintf("%s %s from %s (%lld bytes)", names_.method.c_str(), names_.path.c_str(),
                             remote.c_str(), static_cast<long long>(names_.bytes)));
  });
}

namespace {

// The log of one request: the server's, with the client (and the GUID of a
// download) as its context. The context is written only when a line of the
// level asked for goes out, not for every request of a quiet server.
class RequestLog {
 public:
  RequestLog(const base::log::Logger& server, const http::ServerRequest& req, std::string_view guid = {})
      : server_(server), req_(req), guid_(guid) {}

  using Loc = base::log::Logger::Loc;
  base::log::Event Info(Loc loc = Loc::current()) { return at(base::log::Level::Info).Info(loc); }
  base::log::Event Error(Loc loc = Loc::current()) { return at(base::log::Level::Error).Error(loc); }
  // The logger with its context (written now if it was not yet).
  const base::log::Logger& Logger() {
    if (!withContext_) {
      std::string remote = req_.Method + " from " + req_.Remote.String();
      withContext_ = guid_.empty() ? server_.With("remote", remote)
                                   : server_.With({{"remote", remote}, {"x-request-guid", guid_}});
    }
    return *withContext_;
  }

 private:
  const base::log::Logger& at(base::log::Level level) {
    return server_.Enabled(level) ? Logger() : server_;
  }

  const base::log::Logger& server_;
  const http::ServerRequest& req_;
  std::string_view guid_;
  std::optional<base::log::Logger> withContext_;
};

// The reply is taken by value: a coroutine's reference parameter would
// outlive a temporary argument.
asio::awaitable<void> replyError(http::ResponseWriter& w, ErrorReply reply) {
  CountRefusal(RefusalOfStatus(reply.status));
  co_await http::HTTPErrorReply(w, reply.message, reply.status);
}

std::string tlsCipher(const http::ServerRequest& req) {
  return req.TLSVersion != 0 ? crypto::CipherSuiteName(req.TLSCipher) : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------
// Transfer records and their replies

base::Result<std::shared_ptr<metrics::Ticker>> ParseRate(const http::ServerRequest& req, metrics::Metric& m,
                                                         const base::log::Logger& serverLog,
                                                         const asio::any_io_executor& ex) {
  std::string value = QueryParams::FromQuery(req.Query).First("rate");
  if (!value.empty()) {
    serverLog.Info().Msgf("Upload: %s from %s - set rate to %s", req.Method.c_str(),
                          req.Remote.String().c_str(), value.c_str());
    auto tick = ParseRateValue(value);
    if (!tick) return tick.error();
    m.SetSampling(*tick, kMaxSamples);
  }
  return m.StartTicker(ex);
}

asio::awaitable<base::Error> SendMetric(http::ResponseWriter& w, const metrics::Metric& m) {
  base::JSONWriter json("\t");
  // The client sees its own address whole.
  metrics::ToNetMetric(m, "1234", "12345678").WriteJSON(json);
  w.SetHeader("Content-Type", kJSONContentType);
  auto wrote = co_await w.Write(json.take());
  co_return wrote.error();
}

// ---------------------------------------------------------------------------
// SpeedTestHandler

int64_t EveryPeriod::Add(base::Clock::time_point now) {
  std::lock_guard lock(mu_);
  ++count_;
  if (last_ && now - *last_ < period_) return 0;
  last_ = now;
  return std::exchange(count_, 0);
}

SpeedTestHandler::SpeedTestHandler(const HostParameters& params, base::log::Logger serverLogger,
                                   std::function<void()> cancel)
    : params_(params), log_(std::move(serverLogger)), cancel_(std::move(cancel)) {
  iobuffer::InitPayload();
  if (!params_.Directory.empty()) {
    mux_.Handle("/dir/", http::FileServer(params_.Directory, "/dir/"));
    log_.Info().Msgf("serving directory '%s' at %s", params_.Directory.c_str(), "/dir/");
  }
  if (!params_.APIOnly) {
    mux_.Handle("/", [this](http::ServerRequest& req, http::ResponseWriter& w) { return rootHandler(w, req); });
  }
  if (params_.ServeTLS && !params_.APIOnly && !ServesConfiguration(true, params_.MaxBodySize)) {
    log_.Info().Msgf("%s not served: the size limit is below its large download (%s)", kConfigPath.data(),
                     kLargeDownloadPath.data());
  }
  mux_.Handle("/ip", [](http::ServerRequest&, http::ResponseWriter& w) { return replyError(w, NotImplementedReply()); });
}

http::Handler SpeedTestHandler::Chain() {
  return [this](http::ServerRequest& req, http::ResponseWriter& w) { return serveRequest(req, w); };
}

asio::awaitable<void> SpeedTestHandler::serveRequest(http::ServerRequest& req, http::ResponseWriter& w) {
  // A scrape is no request of the speed test: it counts towards no limit
  // and no figure.
  if (params_.Metrics && req.Path == kMetricsPath) {
    co_await serveMetrics(req, w);
    co_return;
  }
  auto start = base::Clock::now();
  if (OnRequestStart()) {
    req.LimitBody(params_.MaxBodySize);
    co_await mux_.Serve(req, w);
  } else {
    ErrorReply refusal = StatusReply(429);
    co_await replyError(w, refusal);
  }
  OnRequestEnd();
  CountRequest(WireProtocolOfHTTP(req.Proto), base::Clock::now() - start);
  if (log_.Enabled(base::log::Level::Info)) {
    log_.Info()
        .Str("method", req.Method)
        .Str("URL", req.Target)
        .Dur("duration", base::Clock::now() - start)
        .Msg("");
  }
}

// The same few kilobytes whoever asks: the counters summed and the
// process's figures read, nothing kept for the client.
asio::awaitable<void> SpeedTestHandler::serveMetrics(http::ServerRequest& req, http::ResponseWriter& w) {
  if (req.Method != "GET" && req.Method != "HEAD") {
    w.SetHeader("Allow", "GET, HEAD");
    co_await http::HTTPErrorReply(w, "method not allowed", 405);
    co_return;
  }
  std::string body = MetricsText();
  w.SetHeader("Content-Type", metrics::kExpositionContentType);
  w.SetHeader("Content-Length", std::to_string(body.size()));
  w.SetHeader("Cache-Control", "no-store");
  if (req.Method == "HEAD") {
    (void)co_await w.WriteHeader(200);
    co_return;
  }
  (void)co_await w.Write(body);
}

bool SpeedTestHandler::OnRequestStart() {
  int64_t total = totalRequests_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (params_.MaxRequests > 0 && total > params_.MaxRequests) {
    log_.Info().Msgf("%lld max total requests reached", static_cast<long long>(total));
    return false;
  }
  return true;
}

void SpeedTestHandler::OnRequestEnd() {
  int64_t total = totalRequests_.load(std::memory_order_relaxed);
  if (params_.MaxRequests <= 0 || total < params_.MaxRequests) return;
  log_.Info().Msgf("%lld max total requests reached", static_cast<long long>(total));
  // The shutdown may come back to this handler.
  if (cancel_) cancel_();
}

int64_t SpeedTestHandler::TotalRequests() const { return totalRequests_.load(std::memory_order_relaxed); }

asio::awaitable<void> SpeedTestHandler::rootHandler(http::ResponseWriter& w, http::ServerRequest& req) {
  std::string method = req.Method.empty() ? "GET" : req.Method;
  log_.Info().Msgf("rootHandler: %s - %s", method.c_str(), req.Path.c_str());
  auto guids = req.HeaderValues(kGUIDHeader);
  RootRoute route = RouteRoot(method, req.Path, guids.size(),
                              ServesConfiguration(req.TLSVersion != 0, params_.MaxBodySize));
  if (method == "GET" && guids.empty() && req.Path != "/" && log_.Enabled(base::log::Level::Debug)) {
    std::vector<std::string> match;
    if (route.action == RootAction::Download) {
      std::string_view whole = req.Path;
      if (whole.starts_with('/')) whole.remove_prefix(1);
      match = {std::string(whole), route.download.size, route.download.extension};
    }
    log_.Debug().Strs("match", match).Msg("");
  }
  switch (route.action) {
    case RootAction::FetchRecord:
      // The head of a fetch leaves the record for the GET.
      co_await SendCachedMetrics(w, guids.front(), method == "HEAD");
      break;
    case RootAction::LandingPage:
      co_await LandingPage(w, req);
      break;
    case RootAction::Download:
      co_await StreamBytes(w, req, route.download.size, route.download.extension);
      break;
    case RootAction::Upload:
      co_await Upload(w, req);
      break;
    case RootAction::Configuration:
      co_await Configuration(w, req);
      break;
    case RootAction::Refuse:
      if (route.refusal.status == 405) w.SetHeader("Allow", kRootMethods);
      co_await replyError(w, route.refusal);
      break;
    case RootAction::Nothing:
      break;
  }
}

asio::awaitable<void> SpeedTestHandler::LandingPage(http::ResponseWriter& w, http::ServerRequest& req) {
  RequestFacts facts{req.Method, req.Proto, req.Remote.String(), tlsCipher(req), req.Headers};
  std::string body = LandingPageJSON(facts);
  w.SetHeader("Content-Type", kJSONContentType);
  (void)co_await w.Write(body);
}

asio::awaitable<void> SpeedTestHandler::Configuration(http::ResponseWriter& w, http::ServerRequest& req) {
  // The URLs name the host the client asked for, so that it reaches this
  // server again by the same name; the value is the client's own text and
  // goes into the body only when it is a plain authority.
  auto hosts = req.HeaderValues("Host");
  if (hosts.size() != 1 || !ValidAuthority(hosts.front())) {
    // Named: GCC 12 destroys a braced temporary of a co_await's argument
    // twice.
    ErrorReply refusal{400, "invalid Host header"};
    co_await replyError(w, refusal);
    co_return;
  }
  std::string body = ConfigurationJSON(hosts.front());
  w.SetHeader("Content-Type", kJSONContentType);
  w.SetHeader("Content-Length", std::to_string(body.size()));
  (void)co_await w.Write(body);
}

namespace {

// The explicit write loop: size / chunk full chunks, then the remainder,
// each from the start of the payload; the error that stopped it.
asio::awaitable<base::Error> writeChunks(http::ResponseWriter& w, metrics::Metric& m, int64_t size, int64_t chunk) {
  auto payload = iobuffer::Payload();
  auto data = [&](int64_t n) {
    return std::span<const char>(reinterpret_cast<const char*>(payload.data()), static_cast<size_t>(n));
  };
  for (int64_t i = 0; i < size / chunk; ++i) {
    auto wrote = co_await w.Write(data(chunk));
    if (!wrote) co_return wrote.error();
    m.CountSent(static_cast<int64_t>(*wrote));
  }
  if (int64_t rest = size % chunk; rest > 0) {
    auto wrote = co_await w.Write(data(rest));
    if (!wrote) co_return wrote.error();
    m.CountSent(static_cast<int64_t>(*wrote), false);
  }
  co_return base::Error();
}

struct TickerStop {
  std::shared_ptr<metrics::Ticker> ticker;
  void Stop() {
    if (ticker) ticker->Stop();
    ticker.reset();
  }
  ~TickerStop() { Stop(); }
};

}  // namespace

asio::awaitable<void> SpeedTestHandler::StreamBytes(http::ResponseWriter& w, http::ServerRequest& req, std::string size,
                                                    std::string extension) {
  auto plan = PlanDownload({size, extension}, QueryParams::FromQuery(req.Query), params_.MaxBodySize, log_);
  if (!plan) {
    co_await replyError(w, ReplyFor(plan.error()));
    co_return;
  }
  // The connection's address is parsed already; only one that is not has
  // to go through the text.
  auto remote = req.Remote.IsValid() ? base::Result<network::AddrPort>(req.Remote)
                                     : ParseRemoteAddress(req.Remote.String());
  if (!remote) {
    co_await replyError(w, ReplyFor(remote.error()));
    co_return;
  }
  std::string guid = DownloadGUID(remote->addr);
  auto m = std::make_shared<DownloadRecord>(
      guid, DownloadRecord::Names{.size = std::move(size),
                                  .method = req.Method,
                                  .path = req.Path,
                                  .remote = *remote,
                                  .chunk = plan->chunkSize,
                                  .bytes = plan->size});
  m->PlanUpload(plan->size, plan->chunkSize);
  m->SetProtocol(req.Proto, tlsCipher(req), crypto::TLSVersionFriendlyName(req.TLSVersion));
  m->SetRemote(*remote);
  RequestLog rlog(log_, req, guid);
  // The record's own logger is for its final line, an Info line.
  if (log_.Enabled(base::log::Level::Info)) m->SetLogger(rlog.Logger());
  // The samples, and the record at the end, take the connection's view:
  // one more system call per sample and per download.
  m->SetTransportProbe([&req] { return req.TransportStats(); });

  // The rate is checked before any header is set, so that its refusal goes
  // out as a plain error reply.
  auto ex = co_await asio::this_coro::executor;
  auto ticker = ParseRate(req, *m, log_, ex);
  if (!ticker) {
    rlog.Error().Err(ticker.error()).Msg("Upload: bad rate value");
    co_await replyError(w, DownloadRateRefusal(ticker.error()));
    m->Close();
    co_return;
  }
  TickerStop sampling{*ticker};

  w.SetHeader("Content-Type", plan->contentType);
  w.SetHeader("Content-Length", std::to_string(plan->size));
  w.SetHeader(kGUIDHeader, guid);
  base::Error headerErr = co_await w.WriteHeader(200);
  if (req.Method == "HEAD") {
    // The head alone: nothing is sent, so there is no record to keep.
    m->Close();
    co_return;
  }

  m->StartAt(base::Time::Now());
  WireProtocol wire = WireProtocolOfHTTP(req.Proto);
  CountTransferStart(wire, Direction::Tx);

  // A client that leaves, or the time limit, cuts the download; any other
  // error fails it.
  base::Error err = headerErr;
  if (err) {
    // The head did not go out: nothing was sent.
  } else if (plan->oldMethod) {
    rlog.Info().Msg("using old method");
    err = co_await writeChunks(w, *m, plan->size, plan->chunkSize);
  } else {
    // -m 0: no time limit.
    if (params_.MaxDuration > base::Duration::zero()) {
      rlog.Info().Msgf("setting write deadline of %s\n", base::FormatDuration(params_.MaxDuration).c_str());
      if (auto err = w.SetWriteDeadline(base::Clock::now() + params_.MaxDuration)) {
        rlog.Info().Err(err).Msg("cant set deadline");
      }
    }
    // The copy loop: the record grants each chunk (and counts it), the
    // grant is written from the start of the payload through the
    // response's plain write.
    metrics::RecordSource source(*m, plan->chunkSize);
    http::ResponseBodyWriter body(w);
    auto copied = co_await iobuffer::CopyAsync(body, source, {});
    err = copied.err;
  }

  sampling.Stop();
  // A full map refuses the record: the connection's view (a system call)
  // is then taken only for the log.
  bool logged = log_.Enabled(base::log::Level::Info);
  bool full = DownloadRecords().Full();
  if (logged || !full) m->KeepTransport();
  m->Finish(Classify(err, {.answered = true}));
  m->Close();
  CountTransferEnd(wire, Direction::Tx, m->End().outcome, m->Totals().second);
  if (logged) {
    m->Name();
    m->LogFinal(log_);
  }

  if (auto err = full ? ttlmap::ErrNoCapacity : DownloadRecords().Set(guid, m, kRecordLifetime)) {
    // A full map refuses every download of a busy server: one record a
    // second says so, with the count refused since the last one.
    if (int64_t dropped = recordDrops_.Add(base::Clock::now())) {
      rlog.Error().Err(err).Int("dropped", dropped).Msg("cant set ttl guid cache");
    }
  }
}

asio::awaitable<void> SpeedTestHandler::Upload(http::ResponseWriter& w, http::ServerRequest& req) {
  std::string remoteText = req.Remote.String();
  log_.Info().Msgf("starting Upload (%s) from %s (%lld)", req.Method.c_str(), remoteText.c_str(),
                   static_cast<long long>(req.ContentLength));

  auto m = std::make_shared<metrics::Metric>(metrics::Identity{
      .Target = base::Sprintf("upload from %s, path = %s", remoteText.c_str(), req.Target.c_str()),
      .Command = base::Sprintf("%s %s from %s (%lld)", req.Method.c_str(), req.Path.c_str(), remoteText.c_str(),
                               static_cast<long long>(req.ContentLength))});
  m->StartAt(base::Time::Now());
  m->SetProtocol(req.Proto, tlsCipher(req), crypto::TLSVersionFriendlyName(req.TLSVersion));
  WireProtocol wire = WireProtocolOfHTTP(req.Proto);
  CountTransferStart(wire, Direction::Rx);
  RequestLog rlog(log_, req);
  if (log_.Enabled(base::log::Level::Info)) m->SetLogger(rlog.Logger());
  m->SetTransportProbe([&req] { return req.TransportStats(); });

  auto ex = co_await asio::this_coro::executor;
  auto ticker = ParseRate(req, *m, log_, ex);
  if (!ticker) {
    rlog.Error().Err(ticker.error()).Msg("Upload: bad rate value");
    CountTransferEnd(wire, Direction::Rx, metrics::Outcome::Failed, 0);
    co_await replyError(w, ReplyFor(ticker.error()));
    co_return;
  }
  TickerStop sampling{*ticker};

  if (params_.MaxDuration > base::Duration::zero()) {
    rlog.Info().Msgf("setting read deadline of %s\n", base::FormatDuration(params_.MaxDuration).c_str());
    if (auto err = req.SetReadDeadline(base::Clock::now() + params_.MaxDuration)) {
      rlog.Info().Err(err).Msg("cant set read deadline");
    }
  }

  size_t bufSize = iobuffer::CopyBufferInUse() ? static_cast<size_t>(iobuffer::CopyBufferSize())
                                                : iobuffer::kPlainCopySize;
  std::unique_ptr<char[]> buf(new char[std::max<size_t>(bufSize, 1)]);
  http::RequestBodyReader body(req);
  metrics::RecordSink sink(*m);
  auto copied = co_await iobuffer::CopyAsync(sink, body, std::span<char>(buf.get(), std::max<size_t>(bufSize, 1)));
  base::Error readErr = copied.err;

  sampling.Stop();
  m->KeepTransport();
  // Counted from the request's arrival: the clock runs to the body's end or
  // its cut.
  m->Finish(Classify(readErr, {.answered = true}));
  m->Close();
  CountTransferEnd(wire, Direction::Rx, m->End().outcome, m->Totals().first);
  // The reason a body ended early goes to the log as well as the record.
  if (readErr) rlog.Info().Err(readErr).Msg("");
  m->LogFinal(log_);

  if (auto err = co_await SendMetric(w, *m)) rlog.Error().Err(err).Msg("Upload: error writing result");
}

asio::awaitable<void> SpeedTestHandler::SendCachedMetrics(http::ResponseWriter& w, std::string guid, bool keep) {
  if (!keep) log_.Trace().Msgf("getting and deleting guid: %s", guid.c_str());
  auto record = DownloadRecords().Get(guid);
  if (!record || !*record) {
    CountRefusal(Refusal::BadInput);
    co_await http::HTTPErrorReply(w, "no such guid (" + guid + ")", 400);
    co_return;
  }
  // Taking the record out before sending it keeps two concurrent fetches
  // from both getting it.
  if (!keep && DownloadRecords().Delete(guid)) {
    co_await http::HTTPErrorReply(w, "no such guid (" + guid + ")", 400);
    co_return;
  }
  (*record)->Name();
  base::Error err = co_await SendMetric(w, **record);
  if (err) log_.Error().Str("x-request-guid", guid).Err(err).Msg("Upload: error writing result");
}

}  // namespace tarvik
