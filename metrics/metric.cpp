/*
 * Keeps the live record of one transfer: its byte counts, timing, connection facts, ending and a
 * series of samples, all guarded by mu_. RecordSource and RecordSink move the data and count it
 * through ReadN and WriteN, while a ticker coroutine calls UpdateData at a fixed period to copy
 * the counters into the series and tell the listener. InitNew starts the clock, and Close or
 * Finish marks the end, after which no more samples are taken. Logger() takes mu_ itself, so
 * methods here call it outside their own locked blocks.
 */
#include "metrics/metric.h"

#include "iobuffer/iobuffer.h"

#include <algorithm>
#include <cmath>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include "base/spawn.h"
#include "tls/tls.h"
#include "humanize/humanize.h"

namespace asio = boost::asio;

namespace metrics {

namespace {

// The sampling loop behind a ticker. It holds the metric weakly, so a running ticker does not keep
// a finished transfer alive, and it ends on Stop, on a timer error or when the metric is gone.
class TickerImpl : public Ticker, public std::enable_shared_from_this<TickerImpl> {
 public:
  TickerImpl(asio::any_io_executor ex, base::Duration period)
      : timer_(ex), period_(period) {}
  ~TickerImpl() override = default;

  // Needs the object to be owned by a shared_ptr already, which is why the loop is not started in
  // the constructor.
  void Start(std::weak_ptr<Metric> metric) {
    base::Spawn(timer_.get_executor(), run(shared_from_this(), std::move(metric)), base::log::Global(), "sampler");
  }

  // Posts the work to the timer's executor, where the loop runs, because stopped_ and timer_ have
  // no lock. The posted handler holds its own reference, so the ticker outlives it. A second call
  // only repeats the same steps.
  void Stop() override {
    asio::post(timer_.get_executor(), [self = shared_from_this()] {
      self->stopped_ = true;
      self->timer_.cancel();
    });
  }

 private:
  // Static, with self as a parameter: the coroutine frame keeps that copy, so the ticker stays
  // alive while the loop is suspended.
  static asio::awaitable<void> run(std::shared_ptr<TickerImpl> self, std::weak_ptr<Metric> weak) {
    auto next = std::chrono::steady_clock::now();
    while (!self->stopped_) {
      // The deadline advances from the previous deadline, not from the present, so delays do not
      // add up: with a period of 1 s, a sample that ran late at 1.2 s is still followed by one due
      // at 2 s.
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(self->period_);
      self->timer_.expires_at(next);
      auto [ec] = co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      // Cancelling aborts a pending wait through ec; stopped_ covers a Stop that came when the
      // timer had already expired and there was no wait left to abort.
      if (ec || self->stopped_) break;
      // The strong reference lasts for this pass only and is gone before the next wait.
      auto m = weak.lock();
      if (!m) break;
      m->UpdateData();
    }
    if (auto m = weak.lock()) m->Logger().Debug().Msg("ticker ended");
  }

  asio::steady_timer timer_;
  base::Duration period_;
  bool stopped_ = false;
};

// The handle the caller holds: stopping on destruction.
class TickerHandle : public Ticker {
 public:
  explicit TickerHandle(std::shared_ptr<TickerImpl> impl) : impl_(std::move(impl)) {}
  // The running coroutine holds the TickerImpl too, so dropping the caller's reference alone would
  // not end the loop; the handle's destructor has to ask for it.
  ~TickerHandle() override { impl_->Stop(); }
  void Stop() override { impl_->Stop(); }

 private:
  std::shared_ptr<TickerImpl> impl_;
};

}  // namespace

Metric::Metric(Identity id) {
  ID = std::move(id.ID);
  // A metric without a group forms its own. ID must be set before this line, which reads the
  // member and not the argument moved from above.
  GroupID = id.GroupID.empty() ? ID : std::move(id.GroupID);
  Target = std::move(id.Target);
  Command = std::move(id.Command);
  Instance = id.Instance;
  Tick = id.Tick;
  listener_ = std::move(id.Listener);
}

// The counterpart of Snapshot: copies the record back and derives ending_ from its flags. An error
// wins over Expired, and with neither the default ending stays. A cut keeps only whether it was a
// cancel; other causes come back as OwnLimit.
std::shared_ptr<Metric> Metric::Restore(const Record& r, std::vector<MetricsData> samples) {
  auto m = std::make_shared<Metric>();
  static_cast<Record&>(*m) = r;
  m->series_ = std::move(samples);
  if (r.Error) {
    m->ending_ = Ending::Failed(r.Error);
  } else if (r.Expired) {
    m->ending_ = Ending::Cut(r.Cancelled ? CutCause::Cancel : CutCause::OwnLimit);
  }
  return m;
}

// Record and samples are copied under one lock, so they belong to the same moment. Pass null to
// spare the copy of the series.
Record Metric::Snapshot(std::vector<MetricsData>* samples) const {
  std::lock_guard lock(mu_);
  if (samples) *samples = series_;
  return static_cast<const Record&>(*this);
}

// Restarts the clock and clears the counts, the ending and the series. The planned sizes and step
// sizes are left as they are. The zero ElapsedTime matters later: Close and Finish read it as
// nothing measured yet.
void Metric::InitNew() {
  {
    std::lock_guard lock(mu_);
    Valid = false;
    ending_ = {};
    TransfertStartTime = base::Time::Now();
    ElapsedTime = {};
    TotalRead = TotalWrite = ReadCount = WriteCount = 0;
    series_.clear();
  }
  Logger().Debug().Msg("wm InitNew called");
}

base::Error Metric::Close() {
  base::Duration elapsed;
  {
    std::lock_guard lock(mu_);
    // Each counted piece has already set ElapsedTime, so the time normally ends with the last
    // byte; only a transfer that measured nothing is timed up to this call.
    if (ElapsedTime == base::Duration::zero()) ElapsedTime = TransfertStartTime.Since();
    elapsed = ElapsedTime;
    Done = true;
    // A plan that was not met counts as expired: 400 bytes of a planned 1000. A size of 0 means no
    // plan and is not checked.
    if ((ContentWriteSize > 0 && TotalWrite < ContentWriteSize) ||
        (ContentReadSize > 0 && TotalRead < ContentReadSize)) {
      Expired = true;
    }
    Valid = true;
  }
  auto log = Logger();
  if (log.Enabled(base::log::Level::Debug)) {
    log.Debug().Msgf("Close() called after %s", base::FormatDuration(elapsed).c_str());
  }
  return base::Error();
}

void Metric::Finish(const Ending& ending, std::optional<base::Time> at) {
  std::lock_guard lock(mu_);
  ending_ = ending;
  Done = true;
  // A complete transfer with no given end keeps the time of its last counted bytes. A given end, a
  // cut or a failure is timed to that end or to now, so a stall before a cut is included.
  if (at || ending.outcome != Outcome::Complete || ElapsedTime == base::Duration::zero()) {
    ElapsedTime = (at ? *at : base::Time::Now()).Sub(TransfertStartTime);
  }
  if (ending.outcome == Outcome::Cut) {
    Expired = true;
    if (ending.cause == CutCause::Cancel) Cancelled = true;
  }
  if (ending.outcome == Outcome::Failed) Error = ending.err;
}

bool Metric::IsDone() const {
  std::lock_guard lock(mu_);
  return Done;
}

Ending Metric::End() const {
  std::lock_guard lock(mu_);
  return ending_;
}

std::pair<int64_t, int64_t> Metric::Totals() const {
  std::lock_guard lock(mu_);
  return {TotalRead, TotalWrite};
}

// Ignores the caller's buffer and returns a view into the shared payload, so nothing is copied.
// ReadN decides the length and ends the stream with ErrEOF once the planned size is used up.
boost::asio::awaitable<base::Result<std::span<const char>>> RecordSource::Read(std::span<char>) {
  // Never more than the payload holds.
  auto [n, err] = m_.ReadN(std::min<int64_t>(step_, iobuffer::kPayloadSize));
  if (err) co_return err;
  auto payload = iobuffer::Payload();
  co_return std::span<const char>(reinterpret_cast<const char*>(payload.data()), static_cast<std::size_t>(n));
}

// The data is only counted and then dropped; the full size is reported as written.
boost::asio::awaitable<base::Result<std::size_t>> RecordSink::Write(std::string_view data) {
  m_.WriteN(static_cast<int64_t>(data.size()));
  co_return data.size();
}

void Metric::SetError(base::Error err) {
  std::lock_guard lock(mu_);
  // An empty error clears Error below but leaves the ending alone. This line comes first because
  // err is moved from afterwards.
  if (err) ending_ = Ending::Failed(err);
  Error = std::move(err);
}

base::Error Metric::Err() const {
  std::lock_guard lock(mu_);
  return Error;
}

void Metric::SetConnection(network::AddrPort remote, base::Duration latency) {
  std::lock_guard lock(mu_);
  Remote = std::move(remote);
  AvgLatency = latency;
}

void Metric::SetRemote(network::AddrPort remote) {
  std::lock_guard lock(mu_);
  Remote = std::move(remote);
}

void Metric::SetRoute(network::AddrPort source, const network::Route& route) {
  std::lock_guard lock(mu_);
  SourceAddr = std::move(source);
  // The source address is kept even when the route lookup failed; the route fields then hold their
  // earlier values.
  if (route.Err) return;
  Interface = route.Iface;
  Gateway = route.Gateway;
  RouteSourceAddr = route.PreferredSrc;
}

void Metric::SetFirstResponseByte(base::Time at) {
  std::lock_guard lock(mu_);
  FirstResponseByte = at;
}

void Metric::SetLatency(base::Duration latency) {
  std::lock_guard lock(mu_);
  AvgLatency = latency;
}

void Metric::SetLatencyIfNone(base::Duration latency) {
  std::lock_guard lock(mu_);
  // Zero stands for no latency measured.
  if (AvgLatency == base::Duration::zero()) AvgLatency = latency;
}

void Metric::SetLatencyProbes(std::vector<base::Duration> idle, std::vector<base::Duration> loaded) {
  std::lock_guard lock(mu_);
  IdleRTT = std::move(idle);
  LoadedRTT = std::move(loaded);
}

void Metric::SetResponsiveness(std::shared_ptr<const RPMResult> r) {
  std::lock_guard lock(mu_);
  Responsiveness = std::move(r);
}

void Metric::SetBatch(int batch, std::string name) {
  std::lock_guard lock(mu_);
  Batch = batch;
  BatchName = std::move(name);
}

void Metric::SetCommand(std::string command) {
  std::lock_guard lock(mu_);
  Command = std::move(command);
}

void Metric::SetTarget(std::string target) {
  std::lock_guard lock(mu_);
  Target = std::move(target);
}

// Clears the size of the other direction, so that the check in Close looks at the upload alone.
void Metric::PlanUpload(int64_t size, int64_t step) {
  std::lock_guard lock(mu_);
  ContentWriteSize = size;
  ContentReadSize = 0;
  WriteStepSize = step;
  TotalWrite = 0;
}

void Metric::PlanDownload(int64_t size) {
  std::lock_guard lock(mu_);
  ContentWriteSize = 0;
  ContentReadSize = size;
  TotalRead = 0;
}

// Unlike PlanDownload, this keeps TotalRead, so the size can be set after bytes have been counted.
void Metric::ExpectRead(int64_t bytes) {
  std::lock_guard lock(mu_);
  ContentReadSize = bytes;
}

void Metric::StartLoops(uint64_t max) {
  std::lock_guard lock(mu_);
  LoopMax = max;
  Loop = 0;
}

void Metric::NextLoop() {
  std::lock_guard lock(mu_);
  Loop++;
}

// Reads and clears in one locked step, so bytes counted by another thread in between are not lost.
int64_t Metric::TakeSent() {
  std::lock_guard lock(mu_);
  return std::exchange(TotalWrite, 0);
}

void Metric::SetSent(int64_t total) {
  std::lock_guard lock(mu_);
  TotalWrite = total;
}

// Lowers the sent total to what arrived and does not raise it: 1000 sent with 800 acknowledged
// becomes 800, with 1200 it stays 1000. The elapsed time is extended to now, the moment of that
// count.
void Metric::KeepAcknowledged(int64_t acked) {
  std::lock_guard lock(mu_);
  if (acked < TotalWrite) TotalWrite = acked;
  ElapsedTime = TransfertStartTime.Since();
}

void Metric::SetValid(bool valid) {
  std::lock_guard lock(mu_);
  Valid = valid;
}

void Metric::SetStepSizes(int64_t read, int64_t write) {
  std::lock_guard lock(mu_);
  ReadStepSize = read;
  WriteStepSize = write;
}

void Metric::SetProtocol(std::string protocol, std::string cipher, std::string tlsVersion) {
  std::lock_guard lock(mu_);
  Protocol = std::move(protocol);
  Cipher = std::move(cipher);
  TLSVersion = std::move(tlsVersion);
}

// Grants the next piece to send, which is why a read here counts as a write. With 1000 bytes
// planned and a step of 400, repeated calls for 500 give 400, 400 and 200, then ErrEOF. WriteCount
// rises on each call, the one that gets ErrEOF included.
std::pair<int64_t, base::Error> Metric::ReadN(int64_t n) {
  // Taken before the lock, so that waiting for it does not count as transfer time.
  auto now = base::Clock::now();
  std::lock_guard lock(mu_);
  ElapsedTime = std::chrono::duration_cast<base::Duration>(now - TransfertStartTime.mono);
  WriteCount++;
  // Tested before the plan, so a request for nothing succeeds even when nothing is left.
  if (n == 0) return {0, base::Error()};
  int64_t remaining = ContentWriteSize - TotalWrite;
  if (remaining <= 0) return {0, base::ErrEOF};
  int64_t amount = std::min({n, WriteStepSize, remaining});
  TotalWrite += amount;
  return {amount, base::Error()};
}

// Counts bytes sent by other means than ReadN, without holding them to the plan. With op false the
// bytes are added to the total but not counted as another write.
void Metric::CountSent(int64_t n, bool op) {
  auto now = base::Clock::now();
  std::lock_guard lock(mu_);
  TotalWrite += n;
  ElapsedTime = std::chrono::duration_cast<base::Duration>(now - TransfertStartTime.mono);
  if (op) ++WriteCount;
}

void Metric::StartAt(base::Time at) {
  std::lock_guard lock(mu_);
  TransfertStartTime = FirstResponseByte = at;
}

int64_t Metric::WriteN(int64_t n) {
  auto now = base::Clock::now();
  std::lock_guard lock(mu_);
  // Grows to the largest piece seen so far.
  ReadStepSize = std::max(ReadStepSize, n);
  ElapsedTime = std::chrono::duration_cast<base::Duration>(now - TransfertStartTime.mono);
  // Bytes beyond the plan are not added: with 900 of 1000 read, a piece of 200 brings TotalRead to
  // 1000. The return value is still 200, as the whole piece was consumed.
  if (ContentReadSize > 0) {
    TotalRead += std::min(n, ContentReadSize - TotalRead);
  } else {
    TotalRead += n;
  }
  ReadCount++;
  return n;
}

void Metric::SetSampling(base::Duration tick, std::size_t maxSamples) {
  std::lock_guard lock(mu_);
  Tick = tick;
  maxSamples_ = maxSamples;
}

// Returns null when the tick is zero or negative, which turns sampling off. Otherwise the caller
// must keep the handle, since dropping it stops the ticker. The metric itself must be owned by a
// shared_ptr, or the loop finds nothing to lock at its first tick and ends.
std::shared_ptr<Ticker> Metric::StartTicker(asio::any_io_executor ex) {
  base::Duration tick;
  {
    std::lock_guard lock(mu_);
    tick = Tick;
  }
  if (tick <= base::Duration::zero()) return nullptr;
  auto impl = std::make_shared<TickerImpl>(ex, tick);
  Logger().Debug().Msgf("starting ticker at rate %s", base::FormatDuration(tick).c_str());
  impl->Start(weak_from_this());
  return std::make_shared<TickerHandle>(impl);
}

void Metric::UpdateData() {
  std::lock_guard lock(mu_);
  // The sample joins the series even when nobody listens. For the first one, the listener gets an
  // empty MetricsData as Previous.
  if (!takeSample() || !listener_) return;
  // Told under the lock: a sample is never told after the transfer ended,
  // so it comes before anything told of the finished record.
  listener_->OnSample(SampleTaken{.ID = ID, .GroupID = GroupID, .Instance = Instance, .Start = TransfertStartTime,
                                  .Previous = series_.size() > 1 ? series_[series_.size() - 2] : MetricsData{},
                                  .Now = series_.back()});
}

// The caller must hold mu_. Returns false, adding nothing, once the transfer has ended or the
// series is full; a maxSamples_ of 0 sets no limit.
bool Metric::takeSample() {
  if (Valid || Done || Cancelled || Expired) return false;
  if (maxSamples_ > 0 && series_.size() >= maxSamples_) return false;
  // The counters only: the texts (a request's path among them) would be
  // copied into every sample for nothing.
  MetricsData now;
  now.Batch = Batch;
  now.Done = Done;
  now.Expired = Expired;
  now.Cancelled = Cancelled;
  now.ContentReadSize = ContentReadSize;
  now.ContentWriteSize = ContentWriteSize;
  now.ReadCount = ReadCount;
  now.WriteCount = WriteCount;
  now.TotalRead = TotalRead;
  now.TotalWrite = TotalWrite;
  now.ReadStepSize = ReadStepSize;
  now.WriteStepSize = WriteStepSize;
  now.Loop = Loop;
  now.LoopMax = LoopMax;
  now.TransfertStartTime = TransfertStartTime;
  // The time of the sample, not of the last byte: a stalled stream gives
  // samples of nothing over the seconds it stalled.
  now.ElapsedTime = TransfertStartTime.Since();
  now.FirstResponseByte = FirstResponseByte;
  now.AvgLatency = AvgLatency;
  now.Remote = Remote;
  // The record's own view when the probe cannot tell (or is gone: a
  // sample taken after the end of the transfer).
  now.Transport = Transport;
  if (transportProbe_) {
    if (auto t = transportProbe_()) now.Transport = std::move(*t);
  }
  if (ackedWrite_) {
    // The sent bytes that did not arrive yet are the next sample's.
    // A connection that just closed may not tell any more: its last count
    // stands.
    int64_t acked = ackedWrite_();
    // If 700 of 1000 sent bytes were acknowledged, the sample says 700; should the next call
    // answer -1, 700 is used again. Until a first answer comes, the sample keeps the sent total.
    // TotalWrite in the record itself is not changed.
    if (acked < 0) acked = lastAcked_;
    lastAcked_ = acked;
    if (acked >= 0 && acked < now.TotalWrite) now.TotalWrite = acked;
  }
  series_.push_back(now);
  return true;
}

void Metric::SetAckedWrite(std::function<int64_t()> acked) {
  std::lock_guard lock(mu_);
  // Cleared at the end of the send: the counts that follow are the
  // transport's final ones.
  if (acked) lastAcked_ = -1;
  ackedWrite_ = std::move(acked);
}

// The probe is called with mu_ held, from takeSample and KeepTransport.
void Metric::SetTransportProbe(std::function<std::optional<network::TransportStats>()> probe) {
  std::lock_guard lock(mu_);
  transportProbe_ = std::move(probe);
}

// Takes a last reading and drops the probe with whatever it captured, so call it while the
// connection can still answer. Without an answer the previous Transport stays, and a second call
// does nothing.
void Metric::KeepTransport() {
  std::lock_guard lock(mu_);
  if (!transportProbe_) return;
  if (auto t = transportProbe_()) Transport = std::move(*t);
  transportProbe_ = nullptr;
}

void Metric::SetTransport(network::TransportStats t) {
  std::lock_guard lock(mu_);
  Transport = std::move(t);
}

namespace {

// A round trip with three significant digits, halves rounded up: "41.2
// ms", "1.05 ms", "250 ms", "35 µs". The digits come from whole numbers of
// nanoseconds, so that the report page, which writes the same text, finds
// the same ones.
std::string roundTripText(base::Duration d) {
  auto in = [ns = static_cast<long long>(d.count())](long long unit) { return (ns + unit / 2) / unit; };
  // Each test uses the rounded value, so the unit changes cleanly: 999600 ns rounds to 1000 µs,
  // fails here and comes out as "1.00 ms".
  if (in(1000) < 1000) return base::Sprintf("%lld µs", in(1000));
  // h counts hundredths of a millisecond, and the padding keeps its zero: 105 gives "1.05 ms". The
  // next line works in tenths: 41234567 ns gives 412, so "41.2 ms".
  if (long long h = in(10000); h < 1000) return base::Sprintf("%lld.%02lld ms", h / 100, h % 100);
  if (long long t = in(100000); t < 1000) return base::Sprintf("%lld.%lld ms", t / 10, t % 10);
  return base::Sprintf("%lld ms", in(1000000));
}

}  // namespace

// Joins the known figures with commas and skips the rest, giving an empty text when there are
// none. Retransmits and losses are tested for presence, not value, so a known zero is shown as "0
// retransmits".
std::string TransportText(const network::TransportStats& t) {
  std::vector<std::string> parts;
  if (!t.congestion.empty()) parts.push_back(t.congestion);
  if (t.rtt > base::Duration::zero()) parts.push_back("rtt " + roundTripText(t.rtt));
  if (t.cwnd > 0) parts.push_back("cwnd " + humanize::ByteCountDecimal(static_cast<int64_t>(t.cwnd)));
  if (t.retransmits) {
    parts.push_back(std::to_string(*t.retransmits) + (*t.retransmits == 1 ? " retransmit" : " retransmits"));
  }
  if (t.lostPackets) parts.push_back(std::to_string(*t.lostPackets) + " lost");
  std::string text;
  for (const auto& p : parts) text += (text.empty() ? "" : ", ") + p;
  return text;
}

void Metric::SetTLSInfo(const SSL* ssl, std::string_view transport) {
  if (!ssl) return;
  auto facts = crypto::FactsOf(ssl);
  // Called before the lock below, because it takes mu_ itself.
  SetTLSConnectionState(facts.cipherSuite, facts.version);
  std::lock_guard lock(mu_);
  Protocol = transport;
}

void Metric::SetTLSConnectionState(uint16_t cipherSuite, uint16_t version) {
  std::lock_guard lock(mu_);
  Cipher = crypto::CipherSuiteName(cipherSuite);
  TLSVersion = crypto::TLSVersionFriendlyName(version);
}

void Metric::SetLogger(base::log::Logger logger) {
  std::lock_guard lock(mu_);
  logger_ = std::move(logger);
}

// Returns a copy, or a logger that discards everything if none was set, so callers need no check.
base::log::Logger Metric::Logger() const {
  std::lock_guard lock(mu_);
  return logger_ ? *logger_ : base::log::Logger::Nop();
}

void Metric::LogProgress(const base::log::Logger& logger) const {
  if (!logger.Enabled(base::log::Level::Trace)) return;
  MetricsData d = Snapshot();
  logger.Trace()
      .Float("Elapsed", base::Seconds(d.ElapsedTime))
      .Int("TotalRead", d.TotalRead)
      .Int("ContentReadSize", d.ContentReadSize)
      .Int("TotalWrite", d.TotalWrite)
      .Int("ContentWriteSize", d.ContentWriteSize)
      .Int("ReadStepsize", d.ReadStepSize)
      .Int("ReadCount", d.ReadCount)
      .Int("WriteStepsize", d.WriteStepSize)
      .Int("WriteCount", d.WriteCount)
      .Uint("Loop", d.Loop)
      .Uint("LoopMax", d.LoopMax)
      .Msg("");
}

// A record that is not Valid logs just its error, on its own logger and not on the one passed in;
// a valid one logs its totals on logger.
void Metric::LogFinal(const base::log::Logger& logger) const {
  bool valid;
  {
    std::lock_guard lock(mu_);
    valid = Valid;
  }
  if (!valid) {
    auto own = Logger();
    if (own.Enabled(base::log::Level::Info)) {
      std::lock_guard lock(mu_);
      own.Info().Err(Error).Msg("");
    }
    return;
  }
  // A server logs this for every request: nothing is copied below the level.
  if (!logger.Enabled(base::log::Level::Info)) return;
  MetricsData d;
  {
    std::lock_guard lock(mu_);
    // Copies only the MetricsData part, so the formatting below runs without the lock.
    d = *this;
  }
  auto e = logger.Info();
  // The average sizes are whole-number divisions, 1000 bytes in 3 reads giving 333, and are 0 when
  // there was no operation to divide by.
  e.Int("Read", d.TotalRead)
      .Int("RCount", d.ReadCount)
      .Int("RSize", d.ReadCount ? d.TotalRead / d.ReadCount : 0)
      .Int("Write", d.TotalWrite)
      .Int("WCount", d.WriteCount)
      .Int("WSize", d.WriteCount ? d.TotalWrite / d.WriteCount : 0)
      .Str("RBPS", humanize::FormatBitperSecond(d.TotalRead, d.ElapsedTime))
      .Str("WBPS", humanize::FormatBitperSecond(d.TotalWrite, d.ElapsedTime))
      .Float("Dur", base::Seconds(d.ElapsedTime))
      .Uint("Loop", d.Loop)
      .Uint("LoopMax", d.LoopMax)
      .Str("URL", d.Target);
  if (auto text = TransportText(d.Transport); !text.empty()) e.Str("Transport", text);
  e.Msg("");
}

}  // namespace metrics
