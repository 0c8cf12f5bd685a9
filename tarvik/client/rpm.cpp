#include "tarvik/client/rpm.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/loops.h"
#include "base/spawn.h"
#include "base/text.h"
#include "humanize/humanize.h"
#include "metrics/metric.h"
#include "network/addr.h"
#include "tarvik/client/rpm_config.h"
#include "tls/tls.h"

namespace tarvik {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The least a large download must carry (§7: at least 8 GB).
constexpr int64_t kLargeMin = 8'000'000'000;
// The declared length of an upload: more than any test sends.
constexpr int64_t kEndless = int64_t{1} << 50;
// The receive buffer of each load download.
constexpr std::size_t kLoadBuffer = 256 * 1024;
// The most probes of each kind on their way at once: on a full queue each
// takes seconds, and a server busy with handshakes answers slower than
// they come; new ones wait for room rather than pile up connections.
constexpr int kMaxProbesInFlight = 32;
// What a pair of probes costs on the wire (§5.3): about 5000 bytes for a
// foreign probe with its handshakes, 1000 for a self probe.
constexpr double kProbePairBytes = 6000;
// The longest a configuration fetch may take.
constexpr auto kConfigTimeout = std::chrono::seconds(10);

// An upload's body: the load's own record hands out the shared payload and
// counts it.
class loadBody final : public iobuffer::AsyncReader {
 public:
  explicit loadBody(std::shared_ptr<metrics::Metric> m) : m_(std::move(m)), source_(*m_, kUploadStep) {}
  asio::awaitable<base::Result<std::span<const char>>> Read(std::span<char> buf) override {
    co_return co_await source_.Read(buf);
  }
  bool Stable() const override { return true; }

 private:
  std::shared_ptr<metrics::Metric> m_;
  metrics::RecordSource source_;
};

// Reads a body to its end, at most limit bytes of it.
asio::awaitable<base::Result<std::string>> readAll(http::HTTPResponse& res, std::size_t limit) {
  auto body = co_await http::ReadBody(res, limit);
  if (!body && base::IsError(body.error(), http::ErrBodyTooLarge)) {
    co_return base::Errorf("answer larger than %zu bytes", limit);
  }
  co_return body;
}

// A GET of the small URL, its body read to the end. (GCC 12 miscompiles
// a co_await inside a conditional expression, and destroys the
// temporaries of a co_await expression twice: the steps stay apart, and
// what a coroutine is given is a named object.)
asio::awaitable<base::Result<std::string>> getSmall(http::RoundTripper& rt, base::ContextPtr ctx,
                                                    const http::HTTPRequest& req, const http::HTTPClientTrace* trace) {
  auto res = co_await rt.RoundTrip(ctx, req, trace);
  if (!res) co_return res.error();
  auto body = co_await readAll(**res, kMaxRPMConfig);
  (*res)->Close();
  co_return body;
}

// One load-generating connection: a transport of its own on a loop of its
// own, carrying one endless download or upload, and the self probes sent
// on it. Everything but `open` is touched on that loop only.
struct load {
  explicit load(bool up, asio::any_io_executor e) : upload(up), ex(std::move(e)) {}
  bool upload;
  asio::any_io_executor ex;
  std::shared_ptr<http::RoundTripper> rt;
  std::function<base::Error()> close;
  http::HTTPClientTrace trace;
  std::atomic<bool> open{false};  // its transfer runs: self probes may use it
  int64_t received = 0;
  // Uploads: the payload handed out, and what the peer acknowledged.
  std::shared_ptr<metrics::Metric> sent;
  std::function<int64_t()> acked;
  int64_t ackedLast = 0;
  int64_t counted = 0;  // what earlier intervals took
  std::function<std::optional<network::TransportStats>()> transport;

  // What the peer has received so far.
  int64_t moved() {
    if (!upload) return received;
    if (acked) {
      if (int64_t a = acked(); a >= 0) ackedLast = std::max(ackedLast, a);
    }
    return ackedLast;
  }
  // What arrived since the last call.
  int64_t take() {
    int64_t now = moved();
    int64_t d = std::max<int64_t>(0, now - counted);
    counted = std::max(counted, now);
    return d;
  }
  // Closes the transport (on the load's loop).
  void release() {
    if (!rt) return;
    rt->CloseIdleConnections();
    if (close) close();
    rt.reset();
  }
};

// The facts of the first load answer, for the record.
struct connFacts {
  bool known = false;
  std::string proto, cipher, tlsVersion;
  network::AddrPort remote;
};

// What the tasks of one test share. The test itself, the probe launcher
// and the list of loads live on the job's loop; each load and each foreign
// probe on a loop of its own, so that neither the load nor the probes wait
// for one thread.
struct testState {
  JobRPM* job = nullptr;
  const RPMConfig* cfg = nullptr;
  base::ContextPtr ctx;  // ends with the test, or when a load fails
  base::Clock::time_point start;
  base::log::Logger log;
  std::vector<std::shared_ptr<load>> loads;
  double goodputBps = 0;  // the latest moving average, both ways
  std::mt19937_64 rng{std::random_device{}()};
  base::WaitGroup running;
  std::atomic<int> foreignInFlight{0}, selfInFlight{0};
  std::atomic<int> probeFailures{0};

  std::mutex mu;  // guards what follows
  std::vector<metrics::RPMProbe> pending;  // probes that ended in this interval
  base::Error failure;
  connFacts facts;

  // The protocol and TLS facts of the first answer.
  void noteFacts(const http::HTTPResponse& r) {
    std::lock_guard lock(mu);
    if (facts.known) return;
    facts.known = true;
    facts.proto = r.proto;
    if (r.tls) {
      facts.cipher = crypto::CipherSuiteName(r.tls->cipherSuite);
      facts.tlsVersion = crypto::TLSVersionFriendlyName(r.tls->version);
    }
    facts.remote = network::AddrPortFromSockaddr(r.conn.remote.data());
  }
  void fail(base::Error err) {
    {
      std::lock_guard lock(mu);
      if (failure || ctx->IsDone()) return;
      failure = std::move(err);
    }
    ctx->Cancel();
  }
  base::Error Failure() {
    std::lock_guard lock(mu);
    return failure;
  }
  void add(const metrics::RPMProbe& p) {
    std::lock_guard lock(mu);
    pending.push_back(p);
  }
  std::vector<metrics::RPMProbe> takeProbes() {
    std::lock_guard lock(mu);
    return std::exchange(pending, {});
  }
  // Counts a task from its spawn to its end.
  template <class Task>
  void spawn(const asio::any_io_executor& ex, Task task, const char* what) {
    running.Add(1);
    base::Spawn(ex, std::move(task), log, what);
  }
  // A GET of url; the test asks for no compression (§7).
  http::HTTPRequest get(const boost::urls::url& url) const {
    http::HTTPRequest req;
    req.url = url;
    req.headers = {{"Accept-Encoding", "identity"}, {"User-Agent", job->UserAgent}};
    return req;
  }
  http::HTTPRequest smallRequest() const { return get(cfg->small); }
};

struct taskDone {
  base::WaitGroup& wg;
  ~taskDone() { wg.Done(); }
};
struct inFlight {
  std::atomic<int>& n;
  explicit inFlight(std::atomic<int>& c) : n(c) { n++; }
  ~inFlight() { n--; }
};

std::string loadName(const load& l) { return l.upload ? "upload" : "download"; }

// The request of a load: a GET of the large URL, or a POST of an endless
// body to the upload URL.
http::HTTPRequest loadRequest(const testState& t, const std::shared_ptr<load>& l) {
  if (!l->upload) return t.get(t.cfg->large);
  http::HTTPRequest req = t.get(t.cfg->upload);
  req.method = "POST";
  req.headers.emplace_back("Content-Type", "application/octet-stream");
  req.contentLength = kEndless;
  l->sent = std::make_shared<metrics::Metric>();
  l->sent->PlanUpload(kEndless, kUploadStep);
  req.body = [m = l->sent]() -> std::unique_ptr<iobuffer::AsyncReader> { return std::make_unique<loadBody>(m); };
  std::weak_ptr<load> weak = l;
  req.uploadAcked = [weak](std::function<int64_t()> acked) {
    auto ld = weak.lock();
    if (!ld) return;
    ld->moved();  // the last reading of the one that ends
    ld->acked = std::move(acked);
    ld->open = ld->acked != nullptr;
  };
  req.uploadCut = [weak](int64_t acked) {
    if (auto ld = weak.lock()) ld->ackedLast = std::max(ld->ackedLast, acked);
  };
  return req;
}

// The body of a large download until the test ends: true when the whole
// answer arrived (at least kLargeMin bytes), so that the connection may ask
// again; anything shorter fails the test.
asio::awaitable<bool> download(testState& t, load& l, http::HTTPResponse& r) {
  auto tooShort = [](int64_t n) {
    return base::Errorf("large download of %s, less than the %s a test needs", humanize::ByteCountDecimal(n).c_str(),
                        humanize::ByteCountDecimal(kLargeMin).c_str());
  };
  if (r.status != 200) {
    t.fail(base::Errorf("large download: http status code: %s", r.Status().c_str()));
    r.Reset();
    co_return false;
  }
  if (r.contentLength >= 0 && r.contentLength < kLargeMin) {
    t.fail(tooShort(r.contentLength));
    r.Reset();
    co_return false;
  }
  l.open = true;
  std::vector<char> buf(kLoadBuffer);
  int64_t got = 0;
  bool whole = false;
  for (;;) {
    auto n = co_await r.ReadSome(buf);
    if (t.ctx->IsDone()) break;
    if (!n) {
      t.fail(base::Wrapf(n.error(), "large download: %w"));
      break;
    }
    if (*n == 0) {
      whole = got >= kLargeMin;
      if (!whole) t.fail(tooShort(got));
      break;
    }
    got += static_cast<int64_t>(*n);
    l.received += static_cast<int64_t>(*n);
  }
  l.open = false;
  if (whole) {
    r.Close();
  } else {
    r.Reset();
  }
  co_return whole;
}

// One load connection: its request, then its body until the test ends.
asio::awaitable<void> runLoad(std::shared_ptr<testState> t, std::shared_ptr<load> l) {
  taskDone done{t->running};
  struct releaseAtEnd {
    load& l;
    ~releaseAtEnd() {
      l.open = false;
      l.release();
    }
  } releaseLoad{*l};
  auto rt = t->job->NewTransport(l->close);
  if (!rt) {
    t->fail(base::Wrapf(rt.error(), (loadName(*l) + " load connection: %w").c_str()));
    co_return;
  }
  l->rt = *rt;
  std::weak_ptr<load> weak = l;
  l->trace.GotConn = [weak](const http::HTTPConnInfo& info) {
    if (auto ld = weak.lock()) ld->transport = info.transport;
  };
  // A download that got its whole answer asks again on the same
  // connection; an upload never ends.
  for (bool more = true; more;) {
    auto req = loadRequest(*t, l);
    auto res = co_await l->rt->RoundTrip(t->ctx, req, &l->trace);
    l->open = false;
    if (t->ctx->IsDone()) co_return;  // the end of the test
    if (!res) {
      t->fail(base::Wrapf(res.error(), (loadName(*l) + " load connection: %w").c_str()));
      co_return;
    }
    auto& r = **res;
    t->noteFacts(r);
    if (l->upload) {
      // The upload URL answers once it has the whole body, which never comes.
      t->fail(r.status / 100 != 2 ? base::Errorf("upload refused: http status code: %s", r.Status().c_str())
                                  : base::Errorf("upload answered %s before the test ended", r.Status().c_str()));
      r.Reset();
      co_return;
    }
    more = co_await download(*t, *l, r);
  }
}

base::Duration between(base::Clock::time_point a, base::Clock::time_point b) {
  return std::chrono::duration_cast<base::Duration>(b - a);
}

// A probe on a new connection: its TCP handshake, its TLS handshake over
// its round trips (or the QUIC handshake), and a GET of the small URL.
asio::awaitable<void> foreignProbe(std::shared_ptr<testState> t) {
  taskDone done{t->running};
  inFlight counted(t->foreignInFlight);
  std::function<base::Error()> close;
  auto rt = t->job->NewTransport(close);
  if (!rt) {
    t->log.Debug().Err(rt.error()).Msg("foreign probe");
    co_return;
  }
  struct timing {
    base::Clock::time_point connectStart, connectDone, tlsStart, tlsDone, gotConn;
    uint16_t tlsVersion = 0;
  };
  auto tm = std::make_shared<timing>();
  http::HTTPClientTrace trace;
  trace.ConnectStart = [tm](std::string_view, std::string_view) { tm->connectStart = base::Clock::now(); };
  trace.ConnectDone = [tm](std::string_view, std::string_view, const base::Error&) {
    tm->connectDone = base::Clock::now();
  };
  trace.TLSHandshakeStart = [tm] { tm->tlsStart = base::Clock::now(); };
  trace.TLSHandshakeDone = [tm](const http::HTTPTLSState& st, const base::Error&) {
    tm->tlsDone = base::Clock::now();
    tm->tlsVersion = st.version;
  };
  trace.GotConn = [tm](const http::HTTPConnInfo&) { tm->gotConn = base::Clock::now(); };
  auto req = t->smallRequest();
  auto start = base::Clock::now();
  auto body = co_await getSmall(**rt, t->ctx, req, &trace);
  auto end = base::Clock::now();
  (*rt)->CloseIdleConnections();
  if (close) close();
  if (t->ctx->IsDone()) co_return;
  if (!body) {
    t->probeFailures++;
    t->log.Debug().Err(body.error()).Msg("foreign probe failed");
    co_return;
  }
  metrics::RPMProbe p{.kind = metrics::ProbeKind::Foreign, .at = between(t->start, start), .http = between(tm->gotConn, end)};
  if (t->job->HTTPVersion == 3) {
    p.quic = between(tm->tlsStart, tm->tlsDone);
  } else {
    p.tcp = between(tm->connectStart, tm->connectDone);
    // TLS 1.3 sets a connection up in one round trip, earlier versions in
    // two.
    if (tm->tlsVersion != 0) p.tls = between(tm->tlsStart, tm->tlsDone) / (tm->tlsVersion >= 0x0304 ? 1 : 2);
  }
  t->add(p);
}

// A probe on the load connection l: a GET of the small URL where the
// connection multiplexes, else the kernel's round trip of it. Runs on the
// load's loop.
asio::awaitable<void> selfProbe(std::shared_ptr<testState> t, std::shared_ptr<load> l) {
  taskDone done{t->running};
  inFlight counted(t->selfInFlight);
  auto start = base::Clock::now();
  metrics::RPMProbe p{.kind = metrics::ProbeKind::Self, .at = between(t->start, start)};
  if (!l->rt || t->ctx->IsDone()) co_return;
  if (t->job->HTTPVersion == 1) {
    auto stats = l->transport ? l->transport() : std::nullopt;
    if (!stats || stats->rtt.count() <= 0) co_return;
    p.kind = metrics::ProbeKind::TCPInfo;
    p.http = stats->rtt;
    t->add(p);
    co_return;
  }
  // A request that had to open a connection of its own is no self probe.
  auto dialed = std::make_shared<bool>(false);
  http::HTTPClientTrace trace;
  trace.ConnectStart = [dialed](std::string_view, std::string_view) { *dialed = true; };
  trace.TLSHandshakeStart = [dialed] { *dialed = true; };
  auto rt = l->rt;
  auto req = t->smallRequest();
  auto body = co_await getSmall(*rt, t->ctx, req, &trace);
  auto end = base::Clock::now();
  if (t->ctx->IsDone()) co_return;
  if (!body || *dialed) {
    t->probeFailures++;
    if (!body) t->log.Debug().Err(body.error()).Msg("self probe failed");
    co_return;
  }
  p.http = between(start, end);
  t->add(p);
}

// A load connection whose transfer runs, chosen at random; none when none
// runs.
std::shared_ptr<load> pickOpen(testState& t) {
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < t.loads.size(); i++) {
    if (t.loads[i]->open) open.push_back(i);
  }
  if (open.empty()) return nullptr;
  return t.loads[open[std::uniform_int_distribution<std::size_t>(0, open.size() - 1)(t.rng)]];
}

// Launches a pair of probes at a steady rate: at most MPS pairs a second,
// and no more than PTC of the goodput (§5.3), at least one a second.
asio::awaitable<void> launchProbes(std::shared_ptr<testState> t, metrics::RPMParameters p) {
  taskDone done{t->running};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = base::Clock::now();
  bool selfFirst = false;
  while (!t->ctx->IsDone()) {
    double rate = std::clamp(p.PTC * t->goodputBps / (8 * kProbePairBytes), 1.0, static_cast<double>(p.MPS));
    next += std::chrono::duration_cast<base::Clock::duration>(std::chrono::duration<double>(1 / rate));
    timer.expires_at(next);
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || t->ctx->Wait());
    if (t->ctx->IsDone()) break;
    // Self probes go to a load connection chosen at random; the two kinds
    // interleave.
    std::shared_ptr<load> chosen = t->selfInFlight < kMaxProbesInFlight ? pickOpen(*t) : nullptr;
    bool foreign = t->foreignInFlight < kMaxProbesInFlight;
    if (chosen && selfFirst) t->spawn(chosen->ex, selfProbe(t, chosen), "self probe");
    if (foreign) t->spawn(base::Loops().Next(), foreignProbe(t), "foreign probe");
    if (chosen && !selfFirst) t->spawn(chosen->ex, selfProbe(t, chosen), "self probe");
    selfFirst = !selfFirst;
  }
}

// The load connections of one direction.
int loadsOf(const testState& t, bool upload) {
  return static_cast<int>(
      std::count_if(t.loads.begin(), t.loads.end(), [upload](const auto& l) { return l->upload == upload; }));
}

void addLoad(const std::shared_ptr<testState>& t, bool upload) {
  auto l = std::make_shared<load>(upload, base::Loops().Next());
  t->loads.push_back(l);
  t->spawn(l->ex, runLoad(t, l), "load connection");
}

// What the load moved in the interval that ends: each load counts on its
// own loop.
asio::awaitable<int64_t> takeOf(std::shared_ptr<load> l) { co_return l->take(); }

asio::awaitable<std::pair<int64_t, int64_t>> takeMoved(std::vector<std::shared_ptr<load>> loads) {
  int64_t down = 0, up = 0;
  for (const auto& l : loads) {
    int64_t n = co_await asio::co_spawn(l->ex, takeOf(l), asio::use_awaitable);
    (l->upload ? up : down) += n;
  }
  co_return std::pair{down, up};
}

}  // namespace

std::string JobRPM::PrintString(bool, bool) const {
  std::string flags;
  if (HTTPVersion == 1) flags += "-http1.1 ";
  if (HTTPVersion == 3) flags += "-http3 ";
  if (Sequential) flags += "-sequential ";
  return "rpm " + flags + (FinalTarget().empty() ? Target : FinalTarget());
}

std::string JobRPM::GoString() const { return "RPM " + PrintString(false, false); }

namespace {

// Fetches and reads the test server's configuration.
asio::awaitable<base::Result<RPMConfig>> fetchConfig(JobRPM& job, base::ContextPtr ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto fetchCtx = base::Context::WithTimeout(ctx, ex, kConfigTimeout);
  struct release {
    base::ContextPtr c;
    ~release() { c->Cancel(); }
  } releaseCtx{fetchCtx};
  http::HTTPRequest req;
  req.url = boost::urls::url(job.FinalTarget());
  req.headers = {{"Accept", "application/json"}, {"User-Agent", job.UserAgent}};
  auto res = co_await job.Client()->Do(fetchCtx, req, nullptr);
  if (!res) co_return base::Wrapf(res.error(), "rpm config: %w");
  if ((*res)->status != 200) {
    (*res)->Reset();
    co_return base::Errorf("rpm config: http status code: %s", (*res)->Status().c_str());
  }
  auto body = co_await readAll(**res, kMaxRPMConfig);
  if (!body) co_return base::Wrapf(body.error(), "rpm config: %w");
  co_return ParseRPMConfig(*body);
}

}  // namespace

asio::awaitable<RunResult> JobRPM::Run(base::ContextPtr ctx, base::WaitGroup& ready, Options) {
  struct onExit {
    JobRPM* job;
    base::WaitGroup& ready;
    ~onExit() {
      ready.Done();
      job->Close();
    }
  } exit{this, ready};
  auto m = Metric();
  auto logger = Logger();
  auto result = std::make_shared<metrics::RPMResult>();
  result->config = FinalTarget();
  result->sequential = Sequential;
  result->params = Params;
  auto ex = co_await asio::this_coro::executor;

  m->InitNew();
  m->PlanDownload(0);
  auto finish = [&](metrics::Ending ending) {
    m->SetResponsiveness(result);
    m->SetCommand(PrintString(false, false));
    m->Finish(ending);
    m->Close();
    m->LogFinal(logger);
    return RunResult{m, base::Error()};
  };

  auto cfg = co_await fetchConfig(*this, ctx);
  if (!cfg) {
    logger.Error().Err(cfg.error()).Send();
    co_return finish(metrics::Ending::Failed(cfg.error()));
  }
  if (!cfg->testEndpoint.empty()) SetDialHost(cfg->testEndpoint);

  struct stage {
    const char* direction;
    bool download, upload;
  };
  std::vector<stage> stages = Sequential ? std::vector<stage>{{"download", true, false}, {"upload", false, true}}
                                         : std::vector<stage>{{"both", true, true}};
  connFacts facts;
  base::Error failure;
  int64_t rx = 0, tx = 0;
  for (const auto& s : stages) {
    if (ctx->IsDone()) break;
    auto t = std::make_shared<testState>();
    t->job = this;
    t->cfg = &*cfg;
    t->ctx = base::Context::WithCancel(ctx);
    t->start = base::Clock::now();
    t->log = logger;
    auto startTime = base::Time::Now();
    metrics::RPMTracker tracker(Params, s.download, s.upload);
    auto addLoads = [&](int n) {
      for (int k = 0; k < n; k++) {
        if (s.download && loadsOf(*t, false) < Params.MNP) addLoad(t, false);
        if (s.upload && loadsOf(*t, true) < Params.MNP) addLoad(t, true);
      }
    };
    addLoads(Params.INP);
    t->spawn(ex, launchProbes(t, Params), "probe launcher");
    asio::steady_timer timer(ex);
    for (int i = 0;; i++) {
      timer.expires_at(t->start + (i + 1) * std::chrono::duration_cast<base::Clock::duration>(Params.ID));
      co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || t->ctx->Wait());
      if (t->Failure() || ctx->IsDone()) break;
      auto [down, up] = co_await takeMoved(t->loads);
      int nDown = loadsOf(*t, false), nUp = loadsOf(*t, true);
      rx += down;
      tx += up;
      tracker.EndInterval(down, up, nDown, nUp, t->takeProbes());
      t->goodputBps = tracker.GoodputBps();
      logger.Debug().Msgf("rpm %s interval %d: %s down, %s up, %d+%d connections, %d probes failed", s.direction, i,
                          humanize::FormatBitperSecond(down, Params.ID).c_str(),
                          humanize::FormatBitperSecond(up, Params.ID).c_str(), nDown, nUp, t->probeFailures.load());
      if (tracker.Done() || (i + 1) * Params.ID >= TestTime) break;
      addLoads(Params.INC);
    }
    auto elapsed = std::chrono::duration_cast<base::Duration>(base::Clock::now() - t->start);
    t->ctx->Cancel();
    co_await t->running.Wait();
    result->tests.push_back(tracker.Result(s.direction, startTime, elapsed));
    if (!facts.known) facts = t->facts;
    if (auto err = t->Failure()) {
      failure = err;
      break;
    }
  }
  m->WriteN(rx);
  m->CountSent(tx, false);
  m->SetProtocol(facts.proto, facts.cipher, facts.tlsVersion);
  if (facts.known) m->SetRemote(facts.remote);
  result->protocol = facts.proto;
  result->tlsVersion = facts.tlsVersion;
  if (failure) {
    logger.Error().Err(failure).Send();
    co_return finish(metrics::Ending::Failed(failure));
  }
  if (ctx->IsDone()) co_return finish(metrics::Ending::Cut(metrics::CutCause::Cancel, ctx->Err()));
  co_return finish(metrics::Ending::Complete());
}

}  // namespace tarvik
