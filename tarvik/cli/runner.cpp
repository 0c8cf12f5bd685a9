#include "tarvik/cli/runner.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <optional>

#include "base/loops.h"
#include "base/spawn.h"
#include "base/waitgroup.h"
#include "metrics/stream.h"
#include "tarvik/jobs/errors.h"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace tarvik {

namespace {

std::atomic<int> activeTasks{0};

// Everything the collection loop waits for arrives on one queue, so that
// no event is ever taken and then dropped by a race between sources.
struct JobResult {
  metrics::MetricPtr metric;
  bool infinite;
  int batch;  // finite results: the batch whose queue they belong to
};
struct FiniteEnded {
  int batch;
};
struct ProgressTick {};
struct CPUTick {};
struct Cancelled {};
struct GraceOver {};
using LoopEvent = std::variant<JobResult, FiniteEnded, ProgressTick, CPUTick, Cancelled, GraceOver>;

// How long a cancelled run waits for the records of the transfers that were
// running: they end at once as cancelled, and their figures are reported.
constexpr auto kCancelGrace = std::chrono::seconds(3);
using EventQueue =
    asio::experimental::concurrent_channel<void(boost::system::error_code, LoopEvent)>;

// What the workers, the waiters and the tickers share with the runner; they
// may outlive RunJobs (a result that arrives after the run ended).
struct RunState {
  RunState(asio::any_io_executor ex, size_t room) : q(ex, room) {}
  void post(LoopEvent ev) { q.try_send(boost::system::error_code(), std::move(ev)); }

  EventQueue q;
  // The caller's job list when the run shares it: the workers keep it.
  std::shared_ptr<JobList> list;
  std::atomic<bool> progressPending{false};
  std::atomic<bool> cpuPending{false};
  std::atomic<bool> cancelSent{false};
};

// A periodic timer on the runner's loop that posts at most one pending tick.
class Ticker {
 public:
  Ticker(asio::any_io_executor ex, base::Duration period, std::shared_ptr<RunState> state,
         LoopEvent tick, std::atomic<bool>& pending)
      : timer_(ex), period_(period), state_(std::move(state)), tick_(std::move(tick)),
        pending_(pending) {}

  static std::shared_ptr<Ticker> Start(asio::any_io_executor ex, base::Duration period,
                                       std::shared_ptr<RunState> state, LoopEvent tick,
                                       std::atomic<bool>& pending) {
    auto t = std::make_shared<Ticker>(ex, period, std::move(state), std::move(tick), pending);
    base::SpawnOwned(t, ex, t->run(), base::log::Global(), "runner ticker");
    return t;
  }
  void Stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  asio::awaitable<void> run() {
    auto next = std::chrono::steady_clock::now();
    while (!stopped_) {
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period_);
      timer_.expires_at(next);
      auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec || stopped_) break;
      // A slow receiver gets one tick, not a backlog.
      if (!pending_.exchange(true)) state_->post(tick_);
    }
  }

  asio::steady_timer timer_;
  base::Duration period_;
  std::shared_ptr<RunState> state_;
  LoopEvent tick_;
  std::atomic<bool>& pending_;
  bool stopped_ = false;
};

std::string batchName(const JobList& list, int i) { return list.Batches[static_cast<size_t>(i)]->Name; }

// One started job: runs it and delivers its result.
asio::awaitable<void> worker(std::shared_ptr<Job> job, base::ContextPtr ctx,
                             std::shared_ptr<base::WaitGroup> wg, Options opts,
                             std::shared_ptr<RunState> state, bool infinite, int batch) {
  RunResult r;
  try {
    r = co_await job->Run(ctx, *wg, opts);
  } catch (const std::exception& e) {
    r.err = base::Errorf("job %s failed: %s", job->ID().c_str(), e.what());
  }
  auto global = base::log::Global();
  if (r.err && !base::IsError(r.err, base::ErrCanceled) && r.metric) {
    global.Error().Msgf("error '%s' for '%s'", r.err.Message().c_str(), job->GetTarget().c_str());
  }
  if (!r.metric) {
    global.Error().Msgf("error '%s' for '%s' was fatal", r.err.Message().c_str(),
                        job->GetTarget().c_str());
  }
  job->Logger().Info().Msg("sending result");
  state->post(JobResult{r.metric, infinite, batch});
  activeTasks--;
}

// Signals the collection loop once the batch's finite jobs have all ended.
asio::awaitable<void> waitFinite(std::shared_ptr<base::WaitGroup> finite,
                                 std::shared_ptr<RunState> state, int batch,
                                 base::ContextPtr ctx) {
  // The end of the run releases the waiter of a batch that ended early.
  auto r = co_await (finite->Wait() || ctx->Wait());
  if (r.index() != 0) co_return;
  base::log::Global().Debug().Msg("wait group SL ended");
  state->post(FiniteEnded{batch});
}

asio::awaitable<base::Result<int>> runBatch(base::ContextPtr ctx, int i, JobList* list,
                                            bool infinite, Options opts,
                                            std::shared_ptr<base::WaitGroup> wg,
                                            std::shared_ptr<RunState> state) {
  if (!list) co_return base::NewError("no job list");
  if (i < 0 || i >= static_cast<int>(list->Batches.size())) {
    co_return base::Errorf("bad batch index %d", i);
  }
  auto global = base::log::Global();
  std::vector<std::shared_ptr<Job>> jobs;
  for (const auto& [id, job] : list->Jobs) {
    // A run that ended (a signal, an API caller that left) sets up nothing more.
    if (ctx->IsDone()) break;
    if (job->Batch() != i) continue;
    global.Debug().Msgf(" %s, %s", id.c_str(), job->GoString().c_str());
    if (job->IsInfinite() != infinite) continue;
    job->Logger().Debug().Msgf("creating worker %s %s", id.c_str(), job->GetTarget().c_str());
    // Set-up may look names and interfaces up and read files: on the
    // blocking pool, never on the runner's loop.
    auto init = [&job, &opts] { return job->Init(opts); };
    if (base::Error e = co_await base::Blocking(init)) {
      if (opts.Test && base::IsError(e, ErrNamedJobNotRunning)) {
        global.Warn().Msgf("(ok in test mode): error %s for %s", e.Message().c_str(),
                           job->GetTarget().c_str());
      } else {
        global.Error().Msgf("error %s for %s", e.Message().c_str(), job->GetTarget().c_str());
        co_return e;
      }
    }
    jobs.push_back(job);
  }
  const Batch& batch = *list->Batches[static_cast<size_t>(i)];
  auto sleep = [&](base::Duration d) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor,
                         std::chrono::duration_cast<asio::steady_timer::duration>(d));
    co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx->Wait());
  };
  if (!infinite && batch.PreDelay > base::Duration::zero()) {
    global.Warn().Msgf("pre-delay of batch %d started - sleeping %s", i,
                       base::FormatDuration(batch.PreDelay).c_str());
    co_await sleep(batch.PreDelay);
    global.Warn().Msg("pre-delay ended");
  }
  int started = 0;
  for (const auto& job : jobs) {
    if (ctx->IsDone()) break;
    started++;
    if (opts.Test) {
      global.Debug().Msgf("test mode: skipping workload %s %s", job->ID().c_str(),
                          job->GetTarget().c_str());
      continue;
    }
    global.Debug().Msgf("spawning workload %s %s (infinite=%s)", job->ID().c_str(),
                        job->GetTarget().c_str(), infinite ? "true" : "false");
    wg->Add(1);
    activeTasks++;
    base::Spawn(base::Loops().Next(), worker(job, ctx, wg, opts, state, infinite, i), base::log::Global(),
                "job " + job->ID());
  }
  if (!infinite && batch.PostDelay > base::Duration::zero() && !ctx->IsDone()) {
    global.Warn().Msgf("post-delay of batch %d started - sleeping %s", i,
                       base::FormatDuration(batch.PostDelay).c_str());
    co_await sleep(batch.PostDelay);
    global.Warn().Msg("post-delay ended");
  }
  co_return started;
}

}  // namespace

int ActiveTasks() { return activeTasks.load(); }

namespace {

// One run of a job list: the results, the queue every source writes into,
// and what the collection loops of its batches share.
class runLoop {
 public:
  runLoop(base::ContextPtr ctx, JobList* list, Options opts, ProgressQueue* progress, asio::any_io_executor ex)
      : ctx_(std::move(ctx)),
        list_(list),
        opts_(opts),
        progress_(progress),
        ex_(ex),
        results_(std::make_shared<metrics::Metrics>()),
        // Room for every result, one end signal per batch, the ticks and the cancel.
        state_(std::make_shared<RunState>(ex, list->Jobs.size() + list->Batches.size() + 8)),
        rc_(static_cast<int>(list->Jobs.size())) {}
  ~runLoop() {
    for (auto& t : tickers_) t->Stop();
  }

  void StartTickers() {
    if (progress_ && opts_.ProgressInterval > base::Duration::zero()) {
      global().Debug().Msgf("setting progress ticker to %s", base::FormatDuration(opts_.ProgressInterval).c_str());
      tickers_.push_back(
          Ticker::Start(ex_, opts_.ProgressInterval, state_, ProgressTick{}, state_->progressPending));
    }
    if (progress_ && opts_.CPU > base::Duration::zero()) {
      global().Debug().Msgf("setting CPU ticker to %s", base::FormatDuration(opts_.CPU).c_str());
      tickers_.push_back(Ticker::Start(ex_, opts_.CPU, state_, CPUTick{}, state_->cpuPending));
    }
  }

  void Keep(std::shared_ptr<JobList> list) { state_->list = std::move(list); }

  // Wakes the collection loop up when the context ends; the loop itself
  // checks the context.
  base::OnDoneGuard WakeOnCancel() {
    return base::OnDoneGuard(ctx_, [state = state_] {
      if (!state->cancelSent.exchange(true)) state->post(Cancelled{});
    });
  }

  // Runs batch i: its infinite jobs until ready, then its finite jobs, then
  // collects its results. False when the run ends here (test mode).
  asio::awaitable<base::Result<bool>> RunBatch(int i);

  // After the last batch: cancels the context (which stops the servers) and
  // takes the infinite results already waiting.
  std::shared_ptr<metrics::Metrics> Finish();

 private:
  // What the collection loop of one batch keeps.
  struct batch {
    int i;
    std::string name;
    std::shared_ptr<base::WaitGroup> finite;
    int finiteLeft;
    bool infiniteOnly;
    // Jobs started after a cancellation measured nothing: their records
    // are not waited for.
    bool startedLive;
    bool listenFiniteEnded = true;
    std::optional<asio::steady_timer> grace;
    bool graceOver = false;
  };

  static base::log::Logger global() { return base::log::Global(); }
  asio::awaitable<void> collect(batch& b);
  // The next event: one put aside by an earlier drain first.
  asio::awaitable<std::optional<LoopEvent>> next();
  // True when the batch's collection ends with this event.
  bool onFiniteEnded(batch& b, const FiniteEnded& fe);
  bool onResult(batch& b, JobResult& r);
  asio::awaitable<void> sendProgress();
  asio::awaitable<void> sendCPU();
  // A cancelled run waits a short grace for the records of the transfers
  // that were running; false when the collection must end now.
  bool keepCollectingAfterCancel(batch& b);
  void drain(const batch& b);
  void addFinite(const batch& b, const metrics::MetricPtr& m) {
    m->SetBatch(b.i, b.name);
    keep(m);
  }
  // Every result the run collects goes through here: into the results,
  // and as a line of the JSON stream (the record's transfer ended).
  void keep(const metrics::MetricPtr& m) {
    results_->Append(m);
    if (opts_.Stream) opts_.Stream->Record(*m);
  }

  base::ContextPtr ctx_;
  JobList* list_;
  Options opts_;
  ProgressQueue* progress_;
  asio::any_io_executor ex_;
  std::shared_ptr<metrics::Metrics> results_;
  std::shared_ptr<RunState> state_;
  std::vector<std::shared_ptr<Ticker>> tickers_;
  int rc_;
  int finiteStarted_ = 0;
  std::shared_ptr<base::WaitGroup> ready_ = std::make_shared<base::WaitGroup>();
  // Infinite results taken off the queue while draining a batch wait here
  // for the next collection loop.
  std::deque<LoopEvent> pending_;
};

asio::awaitable<base::Result<bool>> runLoop::RunBatch(int i) {
  auto log = global();
  int nbatches = static_cast<int>(list_->Batches.size());
  std::string name = batchName(*list_, i);
  log.Info().Msgf("processing batch '%s' (%d)", name.c_str(), i);
  auto started = co_await runBatch(ctx_, i, list_, true, opts_, ready_, state_);
  if (!started) co_return started.error();
  log.Info().Msgf("waiting on %d infinite jobs to be ready", *started);
  co_await ready_->Wait();
  log.Info().Msg("all infinite jobs are ready");

  auto finite = std::make_shared<base::WaitGroup>();
  finite->Add(1);  // the batch's own share
  auto n = co_await runBatch(ctx_, i, list_, false, opts_, finite, state_);
  if (!n) co_return n.error();
  finiteStarted_ += *n;
  bool infiniteOnly = finiteStarted_ == 0 && i == nbatches - 1;
  base::Spawn(ex_, waitFinite(finite, state_, i, ctx_), base::log::Global(), "batch watcher");

  if (opts_.Test) {
    log.Warn().Msg("test mode - nothing done");
    finite->Done();  // lets the batch's waiter end
    co_return false;
  }
  if (infiniteOnly) {
    log.Warn().Msg("running - hit ctrl-C or send a kill signal to end");
  } else {
    log.Warn().Msgf("running jobs of '%s' (%d)...", name.c_str(), i);
  }
  batch b{i, name, finite, *n, infiniteOnly, !ctx_->IsDone()};
  if (*n == 0) {
    log.Debug().Msgf("no SL jobs for batch %d", i);
    finite->Done();
  }
  co_await collect(b);
  if (b.grace) b.grace->cancel();
  log.Info().Msgf("batch %d/%d ended", i, nbatches);
  drain(b);
  co_return true;
}

asio::awaitable<void> runLoop::collect(batch& b) {
  for (;;) {
    global().Trace().Msgf("active tasks %d, rc = %d", ActiveTasks(), rc_);
    if (ctx_->IsDone() && !keepCollectingAfterCancel(b)) {  // a signal, the global timeout or the caller
      global().Debug().Msg("parent cancelled us");
      co_return;
    }
    auto ev = co_await next();
    if (!ev) co_return;
    if (auto* fe = std::get_if<FiniteEnded>(&*ev)) {
      if (onFiniteEnded(b, *fe)) co_return;
    } else if (auto* r = std::get_if<JobResult>(&*ev)) {
      if (onResult(b, *r)) co_return;
    } else if (std::holds_alternative<ProgressTick>(*ev)) {
      co_await sendProgress();
    } else if (std::holds_alternative<CPUTick>(*ev)) {
      co_await sendCPU();
    } else if (std::holds_alternative<GraceOver>(*ev)) {
      b.graceOver = true;
    }
    // Cancelled only wakes the loop up: its top checks the context.
  }
}

bool runLoop::keepCollectingAfterCancel(batch& b) {
  if (!b.startedLive || b.finiteLeft <= 0 || b.graceOver) return false;
  if (!b.grace) {
    // The running transfers end as cancelled; what they measured so far is
    // collected and reported, within a short grace.
    global().Debug().Msgf("cancelled: waiting for %d running jobs", b.finiteLeft);
    b.grace.emplace(ex_, kCancelGrace);
    b.grace->async_wait([state = state_](const boost::system::error_code& ec) {
      if (!ec) state->post(GraceOver{});
    });
  }
  return true;
}

asio::awaitable<std::optional<LoopEvent>> runLoop::next() {
  if (!pending_.empty()) {
    LoopEvent ev = std::move(pending_.front());
    pending_.pop_front();
    co_return ev;
  }
  auto [ec, got] = co_await state_->q.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(got);
}

bool runLoop::onFiniteEnded(batch& b, const FiniteEnded& fe) {
  if (fe.batch != b.i || !b.listenFiniteEnded) return false;
  global().Info().Msgf("all SL workers ended (tasks=%d, rc=%d)", ActiveTasks(), rc_);
  if (b.infiniteOnly) {
    b.listenFiniteEnded = false;
    return false;
  }
  global().Info().Msg("no infinite, exiting");
  return true;
}

bool runLoop::onResult(batch& b, JobResult& r) {
  auto log = global();
  if (r.infinite) {
    if (r.metric) {
      r.metric->Logger().Info().Msg("got result from a LL job");
      keep(r.metric);
    } else {
      log.Debug().Msgf("got a nil metric, rc = %d", rc_);
    }
    if (--rc_ > 0) return false;
    if (r.metric) r.metric->Logger().Info().Msg("this is the last LL job, exiting");
    return true;
  }
  if (r.batch != b.i) return false;  // a late result of an earlier batch
  if (r.metric) {
    auto& m = r.metric;
    auto rec = m->Snapshot();
    m->Logger().Debug().Msgf("got a result for job %s batch %d (err=%s)", rec.ID.c_str(), b.i,
                             rec.Error ? rec.Error.Message().c_str() : "<nil>");
    addFinite(b, m);
    rc_--;
    if (rec.Done) {
      log.Info().Msgf("job %s ended (timeout=%s, tasks=%d, rc=%d)", rec.ID.c_str(), rec.Expired ? "true" : "false",
                      ActiveTasks(), rc_);
    }
  } else {
    rc_--;
    log.Debug().Msgf("got a nil metric, rc = %d", rc_);
  }
  if (--b.finiteLeft == 0) {
    log.Info().Msgf("batch %s (%d) has no more SL to do", b.name.c_str(), b.i);
    b.finite->Done();
  }
  if (rc_ > 0) return false;
  log.Info().Msg("no more jobs - exiting");
  return true;
}

asio::awaitable<void> runLoop::sendProgress() {
  state_->progressPending = false;
  if (progress_) {
    co_await progress_->async_send(boost::system::error_code(), RunnerEvent(results_->Metrics),
                                   asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> runLoop::sendCPU() {
  state_->cpuPending = false;
  metrics::CPUMetric cpu;
  auto load = metrics::GetCPULoad(base::Duration::zero(), true);
  if (!load) {
    global().Log().Err(load.error()).Msg("failed to get cpu load");
  } else {
    cpu.Pcts = std::move(*load);
  }
  cpu.ActiveJobs = rc_;
  if (progress_) {
    co_await progress_->async_send(boost::system::error_code(), RunnerEvent(std::move(cpu)),
                                   asio::as_tuple(asio::use_awaitable));
  }
}

void runLoop::drain(const batch& b) {
  // What is already waiting, without waiting for more.
  for (;;) {
    LoopEvent ev;
    bool got = state_->q.try_receive([&ev](boost::system::error_code, LoopEvent e) { ev = std::move(e); });
    if (!got) break;
    if (auto* r = std::get_if<JobResult>(&ev)) {
      if (!r->infinite && r->batch == b.i) {
        if (r->metric) {
          r->metric->Logger().Warn().Msg("draining SL result");
          addFinite(b, r->metric);
        }
        continue;
      }
      if (r->infinite) pending_.push_back(std::move(ev));
    }
  }
}

std::shared_ptr<metrics::Metrics> runLoop::Finish() {
  ctx_->Cancel();
  global().Info().Msgf("main loop ended: %zu results, %d tasks, rc = %d", results_->Metrics.size(), ActiveTasks(),
                       rc_);
  auto drainInfinite = [&](LoopEvent& ev) {
    if (auto* r = std::get_if<JobResult>(&ev); r && r->infinite && r->metric) {
      r->metric->Logger().Warn().Msg("draining LL result");
      keep(r->metric);
    }
  };
  for (auto& ev : pending_) drainInfinite(ev);
  for (;;) {
    LoopEvent ev;
    if (!state_->q.try_receive([&ev](boost::system::error_code, LoopEvent e) { ev = std::move(e); })) break;
    drainInfinite(ev);
  }
  return results_;
}

}  // namespace

namespace {

asio::awaitable<base::Result<std::shared_ptr<metrics::Metrics>>> runJobs(
    base::ContextPtr parent, JobList* list, std::shared_ptr<JobList> keep, Options opts, ProgressQueue* progress) {
  if (!list) co_return base::NewError("no joblist to run");
  if (list->Batches.empty()) co_return base::NewError("no batch found");
  // Nothing would ever end the run.
  if (list->Jobs.empty()) co_return base::NewError("no command to run");
  auto global = base::log::Global();
  auto ex = co_await asio::this_coro::executor;

  for (const auto& [id, job] : list->Jobs) {
    job->SetLogger(global.With("job", id));
    auto log = job->Logger();
    auto level = opts.Test ? base::log::Level::Warn : base::log::Level::Info;
    log.WithLevel(level).Msgf("id=%s,gid=%s,batch=%s(%d)", id.c_str(), job->GroupID().c_str(),
                              batchName(*list, job->Batch()).c_str(), job->Batch());
    log.WithLevel(level).Msg(job->GoString());
  }

  auto ctx = base::Context::WithCancel(parent);
  if (opts.Timeout > base::Duration::zero()) {
    global.Debug().Dur("global_timeout", opts.Timeout)
        .Msgf("setting global  timeout to %s", base::FormatDuration(opts.Timeout).c_str());
    ctx = base::Context::WithTimeout(ctx, ex, opts.Timeout);
  }
  struct CancelOnReturn {
    base::ContextPtr c;
    ~CancelOnReturn() { c->Cancel(); }
  } cancelOnReturn{ctx};

  runLoop run(ctx, list, opts, progress, ex);
  run.Keep(std::move(keep));
  run.StartTickers();
  auto wake = run.WakeOnCancel();
  for (int i = 0; i < static_cast<int>(list->Batches.size()); i++) {
    auto more = co_await run.RunBatch(i);
    if (!more) {
      ctx->Cancel();
      co_return more.error();
    }
    if (!*more) co_return std::shared_ptr<metrics::Metrics>();  // test mode
  }
  co_return run.Finish();
}

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<metrics::Metrics>>> RunJobs(
    base::ContextPtr ctx, JobList* list, Options opts, ProgressQueue* progress) {
  co_return co_await runJobs(std::move(ctx), list, nullptr, opts, progress);
}

asio::awaitable<base::Result<std::shared_ptr<metrics::Metrics>>> RunJobs(
    base::ContextPtr ctx, std::shared_ptr<JobList> list, Options opts, ProgressQueue* progress) {
  JobList* raw = list.get();
  co_return co_await runJobs(std::move(ctx), raw, std::move(list), opts, progress);
}

}  // namespace tarvik
