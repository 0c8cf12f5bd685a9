// The transfer loop of an HTTP client job: sends the prepared request
// Repeat times, counts every byte through the job's record, and decides how
// each loop ended.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <vector>

#include "tls/tls.h"
#include "h2/errors.h"
#include "h3/errors.h"
#include "http/client/dialer.h"
#include "humanize/humanize.h"
#include "iobuffer/iobuffer.h"
#include "metrics/metric.h"
#include "network/network.h"
#include "pacing/pacing.h"
#include "quic/errors.h"
#include "tarvik/client/job.h"
#include "tarvik/client/latency_probe.h"
#include "tarvik/host/memstats.h"
#include "tarvik/jobs/outcome.h"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace tarvik {

namespace {

// The read size of a download when no -buffer size is in effect: large
// enough that the loop costs nothing next to the kernel's copy.
constexpr size_t kDownloadBuffer = 256 * 1024;
// The period of latency probes without -rate.
constexpr base::Duration kLatencyPeriod = std::chrono::milliseconds(100);

// The upload body: the record hands out how much each send may carry (and
// counts it), the bytes are the shared payload's; with a schedule every
// piece first asks the pacer.
class uploadBody final : public iobuffer::AsyncReader {
 public:
  uploadBody(metrics::MetricPtr m, std::optional<pacing::Pacer> pacer)
      : m_(std::move(m)), source_(*m_, static_cast<int64_t>(iobuffer::Payload().size())) {
    if (pacer) paced_.emplace(source_, std::move(*pacer));
  }
  asio::awaitable<base::Result<std::span<const char>>> Read(std::span<char> buf) override {
    if (paced_) co_return co_await paced_->Read(buf);
    co_return co_await source_.Read(buf);
  }

 private:
  metrics::MetricPtr m_;
  metrics::RecordSource source_;
  std::optional<pacing::AsyncPacedReader> paced_;
};

// The words of the log for a loop's end, by what ended it.
const char* causeWords(EndCause cause) {
  switch (cause) {
    case EndCause::Deadline: return "timer expired client side";
    case EndCause::PeerCut: return "something expired server side";
    case EndCause::Cancel: return "parent got cancelled";
    default: return "completed normally";
  }
}

}  // namespace

asio::awaitable<RunResult> JobClient::HTTPRun(base::ContextPtr ctx, Options) {
  if (!req_ || !client_) co_return RunResult{wm_, base::NewError("no request")};
  auto ex = co_await asio::this_coro::executor;
  auto logger = Logger();
  auto& wm = *wm_;
  runStart_ = base::Time::Now();
  http::HTTPClientTrace trace = makeTrace();

  if (Delay > base::Duration::zero()) {
    logger.Debug().Dur("delay", Delay).Msg("waiting");
    asio::steady_timer t(ex, Delay);
    co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx->Wait());
    // A run that ended meanwhile starts nothing.
    if (ctx->IsDone()) co_return RunResult{wm_, ctx->Err()};
    logger.Debug().Msg("waking up");
  }

  // The download buffer is made when the first answer arrives (a stream
  // that waits to connect holds none), then kept for the later loops.
  std::vector<char> buffer;

  base::ContextPtr reqCtx = Timeout > base::Duration::zero() ? base::Context::WithTimeout(ctx, ex, Timeout)
                                                               : base::Context::WithCancel(ctx);
  struct release {
    base::ContextPtr c;
    ~release() { c->Cancel(); }
  } releaseCtx{reqCtx};

  // The idle latency is taken before the transfer, off its clock.
  std::unique_ptr<LatencyProbe> probe;
  if (Latency && Instance <= 1) {
    std::function<base::Error()> close;
    auto transport = NewTransport(close);
    if (transport.ok()) {
      probe = std::make_unique<LatencyProbe>(*transport, std::move(close), req_->url,
                                             std::vector<std::pair<std::string, std::string>>{{"User-Agent", UserAgent}},
                                             logger);
      co_await probe->Idle(reqCtx);
    } else {
      logger.Warn().Err(transport.error()).Msg("no latency probe");
    }
  }

  runStart_ = base::Time::Now();
  wm.InitNew();
  wm.StartLoops(Repeat);
  if (Repeat == 0) logger.Warn().Msg("zero repeat!");

  int64_t sentSum = 0;
  gotConn_ = false;
  if (probe) {
    auto tick = wm.Snapshot().Tick;
    probe->Start(ex, reqCtx, tick > base::Duration::zero() ? tick : kLatencyPeriod);
  }
  for (uint32_t i = 0; i < Repeat; i++) {
    auto [err, res] = co_await sendLoop(reqCtx, i, trace);
    recordConnection();
    metrics::Ending ending = requestEnding(err);
    bool invalid = false;
    if (res) {
      logLoopFacts(i);
      ending = co_await takeResponse(reqCtx, *res, buffer);
      invalid = ending.outcome == metrics::Outcome::Failed;
      // The transport's view while the connection is still open.
      wm.KeepTransport();
      res->Close();
    }
    if (closeLoop(ending, invalid, sentSum)) break;
  }
  if (probe) {
    co_await probe->Stop();
    wm.SetLatencyProbes(probe->IdleRTT(), probe->LoadedRTT());
  }
  co_return finishRun(sentSum);
}

asio::awaitable<std::pair<base::Error, std::unique_ptr<http::HTTPResponse>>> JobClient::sendLoop(
    base::ContextPtr reqCtx, uint32_t i, const http::HTTPClientTrace& trace) {
  auto logger = Logger();
  auto& wm = *wm_;
  wm.NextLoop();
  LogMemUsage(&logger, "before Loop #%u", i);

  std::shared_ptr<metrics::Ticker> ticker;
  if (upload_) ticker = wm.StartTicker(co_await asio::this_coro::executor);

  http::HTTPRequest req = *req_;
  if (upload_) {
    auto m = wm_;
    auto schedule = Schedule;
    req.body = [m, schedule, reqCtx]() -> std::unique_ptr<iobuffer::AsyncReader> {
      std::optional<pacing::Pacer> pacer;
      if (schedule) pacer.emplace(reqCtx, *schedule);
      return std::make_unique<uploadBody>(m, std::move(pacer));
    };
  }

  auto sent = co_await client_->Do(reqCtx, req, &trace);
  if (ticker) ticker->Stop();
  LogMemUsage(&logger, "after Do loop #%u", i);
  tr_.end = base::Time::Now();

  base::Error err = sent.ok() ? base::Error() : sent.error();
  std::unique_ptr<http::HTTPResponse> res = sent.ok() ? std::move(*sent) : nullptr;
  logger.Info().AnErr("err", err).AnErr("wm.Error", wm.Err()).Msgf("Do loop #%u", i);
  co_return std::pair{err, std::move(res)};
}

metrics::Ending JobClient::requestEnding(const base::Error& err) {
  if (!err) return metrics::Ending::Complete();
  // An upload on its way was answered enough: a limit that cuts its body
  // is its normal end. Anything else without an answer's head failed, and
  // a time limit says how long it waited once connected.
  bool sending = upload_ && wm_->Snapshot().TotalWrite > 0;
  auto ending = Classify(err, {.answered = sending, .limit = gotConn_ ? Timeout : base::Duration::zero()});
  auto logger = Logger();
  if (auto cause = CauseOf(err); cause == EndCause::Other) {
    logger.Info().Err(err).Send();
  } else {
    logger.Info().Msg(causeWords(cause));
  }
  return ending;
}

void JobClient::recordConnection() {
  if (!gotConn_) return;
  // The protocol as the connection agreed it, for a loop that ends before
  // its answer (a cut upload); the answer's own words replace it.
  std::string proto = HTTPVersion == 3                                                ? "HTTP/3.0"
                      : H2C || (tr_.TLSDone && tr_.TLS.negotiatedProtocol == "h2") ? "HTTP/2.0"
                                                                                     : "HTTP/1.1";
  wm_->SetProtocol(proto, tr_.TLSDone ? crypto::CipherSuiteName(tr_.TLS.cipherSuite) : std::string(),
                   tr_.TLSDone ? crypto::TLSVersionFriendlyName(tr_.TLS.version) : std::string());
  auto remote = network::AddrPortFromSockaddr(tr_.ConnInfo.remote.data());
  if (HTTPVersion == 3) {
    // The connect of HTTP/3's pre-dial sends nothing: the latency is the
    // QUIC connection's smoothed round trip, which its tracer keeps.
    wm_->SetRemote(remote);
    return;
  }
  wm_->SetConnection(remote, tr_.connectDone.Sub(tr_.connectStart));
}

void JobClient::logLoopFacts(uint32_t i) {
  auto logger = Logger();
  if (logger.Enabled(base::log::Level::Debug)) {
    if (gotConn_) {
      logger.Debug().Str("LocalAddr", http::EndpointText(tr_.ConnInfo.local)).Send();
      logger.Debug().Str("RemoteAddr", http::EndpointText(tr_.ConnInfo.remote)).Send();
    }
    logger.Debug().Dur("DNSInfoTime", tr_.dnsDone.Sub(runStart_)).Send();
    logger.Debug().Dur("ConnInfoTime", tr_.gotConn.Sub(runStart_)).Send();
    logger.Debug().Dur("FirstResponseByte", wm_->Snapshot().FirstResponseByte.Sub(runStart_)).Send();
    for (const auto& a : tr_.DNSInfo.addrs) logger.Debug().Str("dnsinfo", a.String()).Send();
  }
  if (gotConn_ && !tr_.ConnInfo.reused && i >= 2) logger.Warn().Msg("Repeat not reusing the connection");
  if (tr_.TLSDone) {
    logger.Debug()
        .Str("crypto", crypto::TLSVersionName(tr_.TLS.version))
        .Str("cipher", crypto::CipherSuiteName(tr_.TLS.cipherSuite))
        .Dur("TLSDuration", tr_.tlsDone.Sub(runStart_))
        .Send();
  }
}

asio::awaitable<metrics::Ending> JobClient::takeResponse(base::ContextPtr reqCtx, http::HTTPResponse& res,
                                              std::vector<char>& buffer) {
  auto logger = Logger();
  auto& wm = *wm_;
  wm.SetProtocol(res.proto, res.tls ? crypto::CipherSuiteName(res.tls->cipherSuite) : std::string(),
                 res.tls ? crypto::TLSVersionFriendlyName(res.tls->version) : std::string());
  logger.Debug().Str("protocol", res.proto).Send();
  logger.Debug()
      .Int("ContentLength", res.contentLength)
      .Str("ContentLength-Decimal", humanize::ByteCountDecimal(res.contentLength))
      .Str("ContentLength-Binary", humanize::ByteCountBinary(res.contentLength) + "B")
      .Send();
  if (logger.Enabled(base::log::Level::Trace) && base::log::GlobalLevel() <= base::log::Level::Trace) {
    logger.Trace().Msgf("Response:\n%s", res.headerText.c_str());
  }
  if (res.status != 200) {
    logger.Debug().Str("status", res.Status()).Send();
    co_return metrics::Ending::Failed(base::NewError("http status code: " + res.Status()));
  }
  if (upload_) co_return metrics::Ending::Complete();
  co_return co_await download(reqCtx, res, buffer);
}

bool JobClient::closeLoop(const metrics::Ending& ending, bool invalid, int64_t& sentSum) {
  auto& wm = *wm_;
  // Without an answer: what the connection knew when it was given up.
  wm.KeepTransport();
  wm.Finish(ending);
  wm.Close();
  if (invalid) wm.SetValid(false);
  sentSum += wm.TakeSent();
  auto r = wm.Snapshot();
  return r.Error || r.Expired || !r.Valid;
}

RunResult JobClient::finishRun(int64_t sentSum) {
  auto logger = Logger();
  auto& wm = *wm_;
  wm.SetSent(sentSum);
  if (Repeat == 0) wm.Finish(metrics::Ending::Complete());
  client_->CloseIdleConnections();
  wm.SetCommand(PrintString(false, false));
  LogMemUsage(&logger, "client ended");
  wm.LogFinal(logger);
  return RunResult{wm_, base::Error()};
}

asio::awaitable<metrics::Ending> JobClient::download(base::ContextPtr ctx, http::HTTPResponse& res, std::vector<char>& buffer) {
  auto logger = Logger();
  auto& wm = *wm_;
  auto ex = co_await asio::this_coro::executor;

  // The amount this loop expects: the declared length, capped by -size (a
  // capped download stops reading there and is complete). The record
  // expects what it counted so far plus that amount: a redirect restarts
  // the count of a later loop, so earlier loops' lengths cannot be summed.
  // Without a declared length there is nothing to expect.
  int64_t limit = ContentSize > 0 ? ContentSize : -1;  // bytes read at most, -1 for no cap
  if (limit >= 0 && res.contentLength >= 0) limit = std::min(limit, res.contentLength);
  wm.ExpectRead(res.contentLength >= 0 ? wm.Snapshot().TotalRead + (limit >= 0 ? limit : res.contentLength) : 0);

  if (buffer.empty()) {
    buffer.resize(iobuffer::CopyBufferInUse() && iobuffer::CopyBufferSize() > 0
                      ? static_cast<size_t>(iobuffer::CopyBufferSize())
                      : kDownloadBuffer);
  }
  auto ticker = wm.StartTicker(ex);
  // The body, paced by the schedule (the pacer follows the request's
  // context, so a hold ends at the time limit), capped by -size (outermost:
  // a download that reached its cap holds no more), counted by the record.
  http::ResponseBodyReader body(res);
  iobuffer::AsyncReader* src = &body;
  std::optional<pacing::AsyncPacedReader> paced;
  if (Schedule) src = &paced.emplace(*src, pacing::Pacer(ctx, *Schedule));
  std::optional<iobuffer::LimitedReader> capped;
  if (limit >= 0) src = &capped.emplace(*src, limit);
  metrics::RecordSink sink(wm);
  auto result = co_await iobuffer::CopyAsync(sink, *src, buffer);
  int64_t copied = result.written;
  base::Error err = result.err;
  if (ticker) ticker->Stop();
  logger.Debug().AnErr("error", err).Msgf("copybuffer ended with %lld totalread", static_cast<long long>(copied));

  // A time limit, a stop or a server that stops early end the loop cut,
  // with what arrived; anything else fails it.
  auto ending = Classify(err, {.answered = true});
  if (ending.outcome == metrics::Outcome::Failed) {
    logger.Error().Err(err).Send();
  } else {
    logger.Info().Str("cause", causeWords(CauseOf(err))).Msg("ended");
  }
  co_return ending;
}

}  // namespace tarvik
