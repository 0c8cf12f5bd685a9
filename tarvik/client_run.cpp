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

#include "crypto/tls.h"
#include "h2/errors.h"
#include "h3/errors.h"
#include "http/dialer.h"
#include "humanize/humanize.h"
#include "iobuffer/iobuffer.h"
#include "metrics/metric.h"
#include "network/network.h"
#include "pacing/pacing.h"
#include "quic/errors.h"
#include "tarvik/client_job.h"
#include "tarvik/latency_probe.h"
#include "tarvik/memstats.h"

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

// The peer dropped the connection: a reset, or, while we were still
// sending, a closed pipe (which of the two a sender sees depends on timing).
bool isConnReset(const base::Error& err) {
  auto code = err.Code();
  return code && (code == std::errc::connection_reset || code == std::errc::broken_pipe);
}

}  // namespace

base::Error fixH2H3Errors(const base::Error& err, std::string_view method, const base::log::Logger& log) {
  // HTTP/1.1 reports a server that stops early as a short body or a reset
  // connection, which the loop classifies as they are; HTTP/2 resets the
  // stream, which is turned into the same two errors here.
  if (!err) return err;
  // HTTP/3 cancels the request at the server's time limit: the client's
  // view of that is its own deadline.
  if (auto* qe = base::AsError<quic::StreamError>(err); qe != nullptr && qe->code == h3::kRequestCancelled) {
    log.Info().Msgf("quic stream error 0x%llx changed to deadline exceeded", static_cast<unsigned long long>(qe->code));
    return base::ErrDeadlineExceeded;
  }
  if (auto* he = base::AsError<h3::Error>(err); he != nullptr && he->code == h3::kRequestCancelled) {
    log.Info().Msgf("http3 error %s changed to deadline exceeded", h3::ErrorCodeName(he->code).c_str());
    return base::ErrDeadlineExceeded;
  }
  // Looked for along the chain: the client reports the failed send of an
  // upload wrapped in the request's method and URL.
  auto* se = base::AsError<h2::StreamError>(err);
  if (se == nullptr) return err;
  log.Debug().Msgf("h2 stream error %s", err.Message().c_str());
  if (se->code == h2::kInternalError && se->fromPeer) {
    if (method == "GET") {
      log.Info().Msg("h2 stream error changed to EOF");
      return http::ErrUnexpectedEOF;
    }
    return base::FromCode(std::make_error_code(std::errc::connection_reset));
  }
  if (se->code == h2::kStreamClosed && se->fromPeer) {
    log.Info().Msg("h2 stream closed changed to EOF");
    return http::ErrUnexpectedEOF;
  }
  return err;
}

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
    auto transport = newTransport(close);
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
  {
    auto lock = wm.Lock();
    wm.LoopMax = Repeat;
    wm.Loop = 0;
  }
  if (Repeat == 0) logger.Warn().Msg("zero repeat!");

  bool upload = Command == "PUT" || Command == "POST";
  int64_t sentSum = 0;
  gotConn_ = false;
  if (probe) probe->Start(ex, reqCtx, wm.Tick > base::Duration::zero() ? wm.Tick : kLatencyPeriod);
  for (uint32_t i = 0; i < Repeat; i++) {
    auto [err, res] = co_await sendLoop(reqCtx, i, upload, trace);
    classifyLoopError(err);
    recordConnection();
    bool ok = !wm.Err() && !cancelled();
    if (ok) logLoopFacts(i);
    bool invalid = false;
    if (!wm.Err() && res) invalid = !co_await takeResponse(reqCtx, *res, upload, buffer);
    if (res) res->Close();
    if (closeLoop(invalid, sentSum)) break;
  }
  if (probe) {
    co_await probe->Stop();
    auto lock = wm.Lock();
    wm.IdleRTT = probe->IdleRTT();
    wm.LoadedRTT = probe->LoadedRTT();
  }
  co_return finishRun(sentSum);
}

bool JobClient::cancelled() const {
  auto lock = wm_->Lock();
  return wm_->Cancelled;
}

asio::awaitable<std::pair<base::Error, std::unique_ptr<http::HTTPResponse>>> JobClient::sendLoop(
    base::ContextPtr reqCtx, uint32_t i, bool upload, const http::HTTPClientTrace& trace) {
  auto logger = Logger();
  auto& wm = *wm_;
  {
    auto lock = wm.Lock();
    wm.Loop++;
  }
  LogMemUsage(&logger, "before Loop #%u", i);

  std::shared_ptr<metrics::Ticker> ticker;
  if (upload) ticker = wm.StartTicker(co_await asio::this_coro::executor);

  http::HTTPRequest req = *req_;
  if (upload) {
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

  base::Error err = sent.ok() ? base::Error() : fixH2H3Errors(sent.error(), Command, logger);
  std::unique_ptr<http::HTTPResponse> res = sent.ok() ? std::move(*sent) : nullptr;
  logger.Info().AnErr("err", err).AnErr("wm.Error", wm.Err()).Msgf("Do loop #%u", i);
  co_return std::pair{err, std::move(res)};
}

void JobClient::classifyLoopError(const base::Error& err) {
  if (!err) return;
  auto logger = Logger();
  auto& wm = *wm_;
  if (base::IsError(err, base::ErrDeadlineExceeded)) {
    wm.MarkExpired();
    if (!gotConn_) wm.SetError(err);
    logger.Info().Msg("timer expired client side");
  } else if (isConnReset(err)) {
    wm.MarkExpired();
    logger.Info().Msg("something expired server side");
  } else if (base::IsError(err, base::ErrCanceled)) {
    wm.MarkExpired(true);
    logger.Info().Msg("parent got cancelled");
  } else {
    wm.SetError(err);
    logger.Info().Err(err).Send();
  }
}

void JobClient::recordConnection() {
  if (!gotConn_) return;
  auto remote = network::AddrPortFromSockaddr(tr_.ConnInfo.remote.data());
  if (HTTPVersion == 3) {
    // The connect of HTTP/3's pre-dial sends nothing: the latency is the
    // QUIC connection's smoothed round trip, which its tracer keeps.
    auto lock = wm_->Lock();
    wm_->Remote = remote;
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
    base::Time first;
    {
      auto lock = wm_->Lock();
      first = wm_->FirstResponseByte;
    }
    logger.Debug().Dur("FirstResponseByte", first.Sub(runStart_)).Send();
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

asio::awaitable<bool> JobClient::takeResponse(base::ContextPtr reqCtx, http::HTTPResponse& res, bool upload,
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
    wm.SetError(base::NewError("http status code: " + res.Status()));
    logger.Debug().Str("status", res.Status()).Send();
    co_return false;
  }
  if (upload) co_return true;
  co_return co_await download(reqCtx, res, buffer);
}

bool JobClient::closeLoop(bool invalid, int64_t& sentSum) {
  auto& wm = *wm_;
  wm.Close();
  auto lock = wm.Lock();
  if (invalid) wm.Valid = false;
  sentSum += wm.TotalWrite;
  wm.TotalWrite = 0;
  return wm.Error || wm.Expired || !wm.Valid;
}

RunResult JobClient::finishRun(int64_t sentSum) {
  auto logger = Logger();
  auto& wm = *wm_;
  {
    auto lock = wm.Lock();
    wm.TotalWrite = sentSum;
  }
  client_->CloseIdleConnections();
  {
    auto lock = wm.Lock();
    wm.Done = true;
  }
  std::string command = PrintString(false, false);
  {
    auto lock = wm.Lock();
    wm.Command = command;
  }
  LogMemUsage(&logger, "client ended");
  wm.LogFinal(logger);
  return RunResult{wm_, base::Error()};
}

asio::awaitable<bool> JobClient::download(base::ContextPtr ctx, http::HTTPResponse& res, std::vector<char>& buffer) {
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
  {
    auto lock = wm.Lock();
    wm.ContentReadSize = res.contentLength >= 0 ? wm.TotalRead + (limit >= 0 ? limit : res.contentLength) : 0;
  }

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

  err = fixH2H3Errors(err, Command, logger);
  if (!err) {
    logger.Info().Str("cause", "completed normally").Msg("ended");
    co_return true;
  }
  // Time limits and a server that stops early end the loop normally, cut.
  if (base::IsError(err, base::ErrDeadlineExceeded)) {
    wm.MarkExpired();
    logger.Info().Str("cause", "timer expired client side").Msg("ended");
    co_return true;
  }
  if (base::IsError(err, base::ErrCanceled)) {
    // The run was stopped (a signal): what arrived so far is the figure.
    wm.MarkExpired(true);
    logger.Info().Str("cause", "parent got cancelled").Msg("ended");
    co_return true;
  }
  if (err == http::ErrUnexpectedEOF) {
    wm.MarkExpired();
    logger.Info().Str("cause", "something expired server side").Msg("ended");
    co_return true;
  }
  wm.SetError(err);
  logger.Error().Err(err).Send();
  co_return false;
}

}  // namespace tarvik
