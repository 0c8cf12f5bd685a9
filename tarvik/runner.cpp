/*
 * Runs a job list batch by batch and gathers the metrics records its jobs deliver. RunJobs is the
 * single consumer: it starts a batch's infinite jobs, waits until they are ready, starts the
 * finite ones, then takes events off the queue in RunState until the batch is over. Workers, batch
 * waiters, tickers and the cancel hook reach it only by posting to that queue. Two counters steer
 * the loop: rc, the results still expected in the whole run, and finiteLeft, those of the current
 * batch. A batch's end signal is held back until its finite results have been counted.
 */
#include "tarvik/runner.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <optional>

#include "base/loops.h"
#include "base/waitgroup.h"
#include "tarvik/errors.h"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace tarvik {

namespace {

// Process-wide, not per run. Atomic because workers lower it from whichever loop they were spawned
// on.
std::atomic<int> activeTasks{0};

// Everything the collection loop waits for arrives on one queue, so that
// no event is ever taken and then dropped by a race between sources.
struct JobResult {
  // Null when the job ended without a record; the result is posted all the same, because the loop
  // counts results, not records.
  metrics::MetricPtr metric;
  bool infinite;
  int batch;  // finite results: the batch whose queue they belong to
};
// Carries its batch because a loop can end before this signal is taken; the loop of a later batch
// must then not mistake it for its own.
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
  // Never blocks: try_send drops the event when the queue is full, and the outcome is ignored. The
  // capacity given by RunJobs must therefore cover everything that can wait at once; a new kind of
  // event needs its share there, since a lost JobResult would leave rc and finiteLeft too high.
  void post(LoopEvent ev) { q.try_send(boost::system::error_code(), std::move(ev)); }

  EventQueue q;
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

  // Call with a period above zero, as RunJobs does; with zero the timer would expire at once on
  // every turn.
  static std::shared_ptr<Ticker> Start(asio::any_io_executor ex, base::Duration period,
                                       std::shared_ptr<RunState> state, LoopEvent tick,
                                       std::atomic<bool>& pending) {
    auto t = std::make_shared<Ticker>(ex, period, std::move(state), std::move(tick), pending);
    asio::co_spawn(ex, t->run(t), asio::detached);
    return t;
  }
  // Call on the ticker's own loop: neither stopped_ nor timer_ is guarded against other threads.
  void Stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  // self keeps the ticker alive while its coroutine runs.
  asio::awaitable<void> run([[maybe_unused]] std::shared_ptr<Ticker> self) {
    auto next = std::chrono::steady_clock::now();
    while (!stopped_) {
      // Steps from the previous due time, not from now, so lateness does not add up: with a period
      // of 1s and a wake-up at 1.2s, the next tick is still due at 2s.
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period_);
      timer_.expires_at(next);
      auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      // Both tests are needed: cancel() cannot recall a wait that has already completed, and such
      // a wait resumes here without an error.
      if (ec || stopped_) break;
      // A slow receiver gets one tick, not a backlog.
      if (!pending_.exchange(true)) state_->post(tick_);
    }
  }

  asio::steady_timer timer_;
  base::Duration period_;
  std::shared_ptr<RunState> state_;
  LoopEvent tick_;
  // Refers to a flag inside *state_, which the shared pointer above keeps alive as long as the
  // ticker.
  std::atomic<bool>& pending_;
  bool stopped_ = false;
};

std::string batchName(const JobList& list, int i) { return list.Batches[static_cast<size_t>(i)]->Name; }

// One started job: runs it and delivers its result.
asio::awaitable<void> worker(std::shared_ptr<Job> job, base::ContextPtr ctx,
                             std::shared_ptr<base::WaitGroup> wg, Options opts,
                             std::shared_ptr<RunState> state, bool infinite, int batch) {
  // An exception from Run leaves this as it is, without a metric, so the failure takes the "fatal"
  // branch below and still yields a result.
  RunResult r;
  try {
    r = co_await job->Run(ctx, *wg, opts);
  } catch (const std::exception& e) {
    r.err = base::Errorf("job %s failed: %s", job->ID().c_str(), e.what());
  }
  auto global = base::log::Global();
  // A cancelled job that kept its record is no error worth logging: this is how running jobs end
  // when the run is stopped.
  if (r.err && !base::IsError(r.err, base::ErrCanceled) && r.metric) {
    global.Error().Msgf("error '%s' for '%s'", r.err.Message().c_str(), job->GetTarget().c_str());
  }
  if (!r.metric) {
    global.Error().Msgf("error '%s' for '%s' was fatal", r.err.Message().c_str(),
                        job->GetTarget().c_str());
  }
  job->Logger().Info().Msg("sending result");
  // Posted on success and failure alike, exactly once per worker; finiteLeft could not reach zero
  // otherwise.
  state->post(JobResult{r.metric, infinite, batch});
  // Lowered after the post, so the loop may already hold this result while ActiveTasks() still
  // counts the job.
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

// Initialises, then starts, the jobs of batch i that are of the requested kind, and returns how
// many there were. It does not wait for them to end. The list is used through a plain pointer and
// must outlive the call.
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
    if (job->Batch() != i) continue;
    global.Debug().Msgf(" %s, %s", id.c_str(), job->GoString().c_str());
    if (job->IsInfinite() != infinite) continue;
    job->Logger().Debug().Msgf("creating worker %s %s", id.c_str(), job->GetTarget().c_str());
    // All selected jobs are initialised before the first is spawned, so an error here returns with
    // none of them started.
    if (base::Error e = job->Init(opts)) {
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
  // Ends early when the run context does. The closure captures by reference, which holds only
  // because each sleep is awaited while this frame is alive.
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
  for (const auto& job : jobs) {
    // Skipped jobs still count in the returned number, but never touch wg, so a wait on it is not
    // held up by them.
    if (opts.Test) {
      global.Debug().Msgf("test mode: skipping workload %s %s", job->ID().c_str(),
                          job->GetTarget().c_str());
      continue;
    }
    global.Debug().Msgf("spawning workload %s %s (infinite=%s)", job->ID().c_str(),
                        job->GetTarget().c_str(), infinite ? "true" : "false");
    // Added before the spawn, so that a wait on the group cannot slip through before the job has
    // begun. The worker never calls Done itself; the share is handed to the job's Run with the
    // group.
    wg->Add(1);
    activeTasks++;
    asio::co_spawn(base::Loops().Next(), worker(job, ctx, wg, opts, state, infinite, i),
                   asio::detached);
  }
  // Counts from the start of the jobs, not their end. RunJobs is not collecting meanwhile, so
  // results that arrive during the delay stay in the queue.
  if (!infinite && batch.PostDelay > base::Duration::zero() && !ctx->IsDone()) {
    global.Warn().Msgf("post-delay of batch %d started - sleeping %s", i,
                       base::FormatDuration(batch.PostDelay).c_str());
    co_await sleep(batch.PostDelay);
    global.Warn().Msg("post-delay ended");
  }
  co_return static_cast<int>(jobs.size());
}

}  // namespace

int ActiveTasks() { return activeTasks.load(); }

// Returns the collected records, or an error when the list is missing, has no batches or a job
// fails to initialise. A cancelled run is not an error: it returns what was gathered.
asio::awaitable<base::Result<std::shared_ptr<metrics::Metrics>>> RunJobs(
    base::ContextPtr parent, JobList* list, Options opts, ProgressQueue* progress) {
  if (!list) co_return base::NewError("no joblist to run");
  if (list->Batches.empty()) co_return base::NewError("no batch found");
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

  // A child context, so that ending this run leaves the caller's context alone.
  auto ctx = base::Context::WithCancel(parent);
  if (opts.Timeout > base::Duration::zero()) {
    global.Debug().Dur("global_timeout", opts.Timeout)
        .Msgf("setting global  timeout to %s", base::FormatDuration(opts.Timeout).c_str());
    ctx = base::Context::WithTimeout(ctx, ex, opts.Timeout);
  }
  // Covers every way out, early returns and exceptions included, so that jobs still running are
  // told to end.
  struct CancelOnReturn {
    base::ContextPtr c;
    ~CancelOnReturn() { c->Cancel(); }
  } cancelOnReturn{ctx};

  auto results = std::make_shared<metrics::Metrics>();
  // Room for every result, one end signal per batch, the ticks and the cancel.
  auto state = std::make_shared<RunState>(ex, list->Jobs.size() + list->Batches.size() + 8);

  std::vector<std::shared_ptr<Ticker>> tickers;
  // Declared after the vector it refers to, hence destroyed before it.
  struct StopTickers {
    std::vector<std::shared_ptr<Ticker>>& t;
    ~StopTickers() {
      for (auto& x : t) x->Stop();
    }
  } stopTickers{tickers};
  if (progress && opts.ProgressInterval > base::Duration::zero()) {
    global.Debug().Msgf("setting progress ticker to %s",
                        base::FormatDuration(opts.ProgressInterval).c_str());
    tickers.push_back(
        Ticker::Start(ex, opts.ProgressInterval, state, ProgressTick{}, state->progressPending));
  }
  if (progress && opts.CPU > base::Duration::zero()) {
    global.Debug().Msgf("setting CPU ticker to %s", base::FormatDuration(opts.CPU).c_str());
    tickers.push_back(Ticker::Start(ex, opts.CPU, state, CPUTick{}, state->cpuPending));
  }
  // Wakes the collection loop up; the loop itself checks the context.
  base::OnDoneGuard onCancel(ctx, [state] {
    if (!state->cancelSent.exchange(true)) state->post(Cancelled{});
  });

  // Falls by one for each result the loop counts, infinite or finite, in any batch. With one
  // infinite and two finite jobs in one batch it goes 3, 2, 1 as the finite ones finish; the batch
  // then ends through FiniteEnded, not through rc, and the infinite job is cancelled.
  int rc = static_cast<int>(list->Jobs.size());
  int finiteStarted = 0;
  int nbatches = static_cast<int>(list->Batches.size());
  // One group for the infinite jobs of all batches: they keep running while later batches are
  // processed.
  auto ready = std::make_shared<base::WaitGroup>();
  // Infinite results taken off the queue while draining a batch wait here
  // for the next collection loop.
  std::deque<LoopEvent> pending;

  for (int i = 0; i < nbatches; i++) {
    std::string name = batchName(*list, i);
    global.Info().Msgf("processing batch '%s' (%d)", name.c_str(), i);
    auto started = co_await runBatch(ctx, i, list, true, opts, ready, state);
    if (!started) {
      ctx->Cancel();
      co_return started.error();
    }
    global.Info().Msgf("waiting on %d infinite jobs to be ready", *started);
    co_await ready->Wait();
    global.Info().Msg("all infinite jobs are ready");

    auto finite = std::make_shared<base::WaitGroup>();
    // Without this share the group could empty as soon as the jobs release theirs, and FiniteEnded
    // could overtake results not yet taken. The loop gives it back when finiteLeft reaches zero.
    finite->Add(1);  // the batch's own share
    auto n = co_await runBatch(ctx, i, list, false, opts, finite, state);
    if (!n) {
      ctx->Cancel();
      co_return n.error();
    }
    finiteStarted += *n;
    // True only in the last batch, when no batch had a finite job. The run then lasts until its
    // infinite jobs end or it is cancelled.
    bool infiniteOnly = finiteStarted == 0 && i == nbatches - 1;
    asio::co_spawn(ex, waitFinite(finite, state, i, ctx), asio::detached);

    if (opts.Test) {
      global.Warn().Msg("test mode - nothing done");
      finite->Done();  // lets the batch's waiter end
      // Success with a null pointer: a caller has to check the pointer as well as the error.
      co_return std::shared_ptr<metrics::Metrics>();
    }
    if (infiniteOnly) {
      global.Warn().Msg("running - hit ctrl-C or send a kill signal to end");
    } else {
      global.Warn().Msgf("running jobs of '%s' (%d)...", name.c_str(), i);
    }
    int finiteLeft = *n;
    // Jobs started after a cancellation measured nothing: their records are
    // not waited for.
    bool startedLive = !ctx->IsDone();
    std::optional<asio::steady_timer> grace;
    bool graceOver = false;
    // No result will come to release the batch's share, so it is released here; otherwise
    // FiniteEnded would never be posted.
    if (*n == 0) {
      global.Debug().Msgf("no SL jobs for batch %d", i);
      finite->Done();
    }

    bool listenFiniteEnded = true;
    bool end = false;
    auto addFinite = [&](const metrics::MetricPtr& m) {
      m->Batch = i;
      m->BatchName = name;
      results->Append(m);
    };
    while (!end) {
      global.Trace().Msgf("active tasks %d, rc = %d", ActiveTasks(), rc);
      if (ctx->IsDone()) {  // a signal, the global timeout or the caller
        // Say two finite jobs run when the cancel comes. If both deliver, finiteLeft is 0 and the
        // loop ends at once; if only one does, GraceOver ends it after 3 seconds with that one
        // record. Infinite jobs get no grace.
        if (!startedLive || finiteLeft <= 0 || graceOver) {
          global.Debug().Msg("parent cancelled us");
          break;
        }
        if (!grace) {
          // The running transfers end as cancelled; what they measured so
          // far is collected and reported, within a short grace.
          global.Debug().Msgf("cancelled: waiting for %d running jobs", finiteLeft);
          grace.emplace(ex, kCancelGrace);
          // Holds the state by value because the handler may run after this batch, or RunJobs
          // itself, is over. A cancelled timer reports an error and posts nothing.
          grace->async_wait([state](const boost::system::error_code& ec) {
            if (!ec) state->post(GraceOver{});
          });
        }
      }
      LoopEvent ev;
      // Results carried over from an earlier drain come first; they have not been counted in rc
      // yet.
      if (!pending.empty()) {
        ev = std::move(pending.front());
        pending.pop_front();
      } else {
        auto [ec, got] = co_await state->q.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        ev = std::move(got);
      }
      if (auto* fe = std::get_if<FiniteEnded>(&ev)) {
        if (fe->batch != i) continue;
        if (!listenFiniteEnded) continue;
        global.Info().Msgf("all SL workers ended (tasks=%d, rc=%d)", ActiveTasks(), rc);
        if (infiniteOnly) {
          listenFiniteEnded = false;
          continue;
        }
        global.Info().Msg("no infinite, exiting");
        end = true;
      } else if (auto* r = std::get_if<JobResult>(&ev)) {
        // The batch is not compared here: an infinite job may well end during a later batch than
        // its own.
        if (r->infinite) {
          if (r->metric) {
            r->metric->Logger().Info().Msg("got result from a LL job");
            results->Append(r->metric);
          } else {
            global.Debug().Msgf("got a nil metric, rc = %d", rc);
          }
          rc--;
          if (rc <= 0) {
            if (r->metric) r->metric->Logger().Info().Msg("this is the last LL job, exiting");
            end = true;
          }
          continue;
        }
        if (r->batch != i) continue;  // a late result of an earlier batch
        if (r->metric) {
          auto& m = r->metric;
          m->Logger().Debug().Msgf("got a result for job %s batch %d (err=%s)", m->ID.c_str(), i,
                                   m->Error ? m->Error.Message().c_str() : "<nil>");
          addFinite(m);
          rc--;
          if (m->Done) {
            global.Info().Msgf("job %s ended (timeout=%s, tasks=%d, rc=%d)", m->ID.c_str(),
                               m->Expired ? "true" : "false", ActiveTasks(), rc);
          }
        } else {
          rc--;
          global.Debug().Msgf("got a nil metric, rc = %d", rc);
        }
        // Releasing the share lets waitFinite post FiniteEnded, which ends this loop on a later
        // turn, even while rc still counts infinite jobs or later batches.
        if (--finiteLeft == 0) {
          global.Info().Msgf("batch %s (%d) has no more SL to do", name.c_str(), i);
          finite->Done();
        }
        if (rc <= 0) {
          global.Info().Msg("no more jobs - exiting");
          end = true;
        }
      } else if (std::holds_alternative<ProgressTick>(ev)) {
        // Cleared before the send, which may wait for a slow receiver, so that the next tick can
        // queue up meanwhile.
        state->progressPending = false;
        if (progress) {
          co_await progress->async_send(boost::system::error_code(), RunnerEvent(results->Metrics),
                                        asio::as_tuple(asio::use_awaitable));
        }
      } else if (std::holds_alternative<CPUTick>(ev)) {
        state->cpuPending = false;
        metrics::CPUMetric cpu;
        auto load = metrics::GetCPULoad(base::Duration::zero(), true);
        if (!load) {
          global.Log().Err(load.error()).Msg("failed to get cpu load");
        } else {
          cpu.Pcts = std::move(*load);
        }
        // Results still expected, which includes jobs of batches not started yet; ActiveTasks()
        // would give the running workers.
        cpu.ActiveJobs = rc;
        if (progress) {
          co_await progress->async_send(boost::system::error_code(), RunnerEvent(std::move(cpu)),
                                        asio::as_tuple(asio::use_awaitable));
        }
      } else if (std::holds_alternative<GraceOver>(ev)) {
        graceOver = true;
      }
      // Cancelled only wakes the loop up: its top checks the context.
    }
    if (grace) grace->cancel();

    global.Info().Msgf("batch %d/%d ended", i, nbatches);
    // Drain what is already waiting without waiting for more.
    for (;;) {
      LoopEvent ev;
      bool got = state->q.try_receive([&ev](boost::system::error_code, LoopEvent e) { ev = std::move(e); });
      if (!got) break;
      if (auto* r = std::get_if<JobResult>(&ev)) {
        if (!r->infinite && r->batch == i) {
          if (r->metric) {
            r->metric->Logger().Warn().Msg("draining SL result");
            addFinite(r->metric);
          }
          continue;
        }
        // Kept for the next loop, which records them and lowers rc.
        if (r->infinite) pending.push_back(std::move(ev));
      }
    }

    if (i == nbatches - 1) {
      // Stops the infinite jobs still running. Nothing waits for them after this: only results
      // already queued, or arriving during the drain below, are added.
      ctx->Cancel();
      global.Info().Msgf("main loop ended: %zu results, %d tasks, rc = %d",
                         results->Metrics.size(), ActiveTasks(), rc);
      auto drainInfinite = [&](LoopEvent& ev) {
        if (auto* r = std::get_if<JobResult>(&ev); r && r->infinite && r->metric) {
          r->metric->Logger().Warn().Msg("draining LL result");
          results->Append(r->metric);
        }
      };
      for (auto& ev : pending) drainInfinite(ev);
      for (;;) {
        LoopEvent ev;
        if (!state->q.try_receive([&ev](boost::system::error_code, LoopEvent e) { ev = std::move(e); })) break;
        drainInfinite(ev);
      }
      co_return results;
    }
  }
  co_return results;
}

}  // namespace tarvik
