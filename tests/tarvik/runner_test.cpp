// The runner driven by small jobs of its own: a finite job that counts bytes
// for a while and an infinite job that serves until cancelled.
#include "tarvik/cli/runner.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <thread>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <mutex>

#include "tarvik/jobs/errors.h"
#include "log_capture.h"
#include "test_jobs.h"

namespace {

using testsupport::TestJob;
using testsupport::Timeline;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// A test fills the list with add and then, adjusts opts if needed, calls run once and looks at the
// log, the timeline and the counters afterwards. The log texts serve as the trace of what the
// runner did and in which order.
class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = std::make_shared<testsupport::LogCapture>();
    saved = base::log::Global();
    // Both the global level and the logger's own are opened to Trace, since either one could
    // filter out messages that the tests look for.
    base::log::SetGlobalLevel(base::log::Level::Trace);
    base::log::SetGlobal(base::log::Logger(capture).AtLevel(base::log::Level::Trace));
    // Jobs need a batch to go into, so the first one exists before any test body runs.
    ASSERT_FALSE(list.AddBatch(std::make_shared<tarvik::Batch>()));
  }
  void TearDown() override {
    base::log::SetGlobal(saved);
    base::log::SetGlobalLevel(base::log::Level::Debug);
  }

  std::shared_ptr<TestJob> add(const std::string& name, bool infinite, base::Duration work = 0s) {
    auto j = std::make_shared<TestJob>(name, infinite, work, tl);
    // Identifier and name are the same, so "c1" finds the job in the log, in the results and in
    // timeline keys such as "c1 run".
    j->SetID(name);
    EXPECT_FALSE(list.AddJobs({j}));
    // The list shares this object, so a test may still change the job, for example its initErr,
    // until the run starts.
    return j;
  }
  // Opens a new batch; jobs added from here on belong to it. The empty name makes the runner call
  // it by its index, such as "#1".
  void then(base::Duration pre = 0s) {
    ASSERT_FALSE(list.AddBatch(std::make_shared<tarvik::Batch>(tarvik::Batch{"", pre, 0s})));
  }

  // Runs the list; progress events are counted; cancelAfter cancels the
  // parent context (a signal) after that long.
  base::Result<std::shared_ptr<metrics::Metrics>> run(base::Duration cancelAfter = 0s) {
    // As in the program, the runner's loop and queue are never destroyed:
    // a job still ending on another loop may post to them after the run.
    auto& io = *new asio::io_context(1);
    auto ctx = base::Context::WithCancel(base::Context::Background());
    auto& progress = *new tarvik::ProgressQueue(io, 0);
    // Stays empty if the runner has not returned when the time limit of the loop is reached.
    std::optional<base::Result<std::shared_ptr<metrics::Metrics>>> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      out = co_await tarvik::RunJobs(ctx, &list, opts, &progress);
      // Ends the receiving loop below. Its pending receive would otherwise keep the loop busy for
      // the full 20s after the run is over.
      progress.close();
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (;;) {
        // As a tuple, the closing of the queue arrives as an error code that ends the loop, not as
        // an exception.
        auto [ec, ev] = co_await progress.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        // The queue carries two kinds of event; whatever is not a progress event is counted as a
        // CPU event.
        if (std::holds_alternative<tarvik::ProgressEvent>(ev)) progressEvents++;
        else cpuEvents++;
      }
    }, asio::detached);
    asio::steady_timer cancel(io);
    // Zero means that nobody cancels, so the run must end by itself or by its timeout.
    if (cancelAfter > 0s) {
      cancel.expires_after(cancelAfter);
      cancel.async_wait([&](auto ec) {
        // The code is set when the timer was cancelled instead of expiring, and then the context
        // is left alone.
        if (!ec) ctx->Cancel();
      });
    }
    started = base::Clock::now();
    // Returns as soon as no work is left; 20s is only the bound for a run that hangs. The finish
    // time is taken right after it, so the wait for leftover tasks below is not part of the
    // measured duration.
    io.run_for(20s);
    finished = base::Clock::now();
    cancel.cancel();
    // Jobs that were cancelled may still be ending on their own loops:
    // nothing of this test may go away under them.
    for (int i = 0; i < 500 && tarvik::ActiveTasks() > 0; i++) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(out.has_value()) << "runner did not return";
    // The fallback turns a hung run into an ordinary error, so callers can inspect the result in
    // every case.
    return out.value_or(base::Result<std::shared_ptr<metrics::Metrics>>(base::NewError("hung")));
  }

  // Positions of the texts in the log, in order; fails when one is missing.
  void expectInOrder(const std::vector<std::string>& texts) {
    std::string log = capture->text();
    // The next search begins at the start of the last match, not behind it, so texts from one log
    // line can be listed separately. A text listed twice can be met by a single occurrence.
    size_t pos = 0;
    for (const auto& t : texts) {
      size_t at = log.find(t, pos);
      ASSERT_NE(at, std::string::npos) << "missing or out of order: " << t << "\n" << log;
      pos = at;
    }
  }
  bool logged(const std::string& t) { return capture->text().find(t) != std::string::npos; }

  std::shared_ptr<testsupport::LogCapture> capture;
  base::log::Logger saved;
  tarvik::JobList list;
  tarvik::Options opts;
  Timeline tl;
  int progressEvents = 0;
  int cpuEvents = 0;
  base::Clock::time_point started, finished;
};

TEST_F(Runner, OneFiniteJobGivesOneResult) {
  add("c1", false, 30ms);
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ((*r)->Metrics.size(), 1u);
  auto m = (*r)->Metrics[0]->Snapshot();
  EXPECT_TRUE(m.Valid);
  EXPECT_GT(m.TotalRead, 0);
  EXPECT_EQ(m.Batch, 0);
  // The batch was given no name, so it carries "#" and its index.
  EXPECT_EQ(m.BatchName, "#0");
  // Log texts show a batch as its name followed by its index, and "0/1" is index over number of
  // batches. With no infinite job to wait for, the readiness step passes at once.
  expectInOrder({"id=c1,gid=c1,batch=#0(0)", "processing batch '#0' (0)",
                 "waiting on 0 infinite jobs to be ready", "all infinite jobs are ready",
                 "running jobs of '#0' (0)...", "sending result",
                 "got a result for job c1 batch 0 (err=", "no more jobs - exiting",
                 "batch 0/1 ended"});
  EXPECT_TRUE(logged("\"job\":\"c1\"")) << "jobs log with their identifier";
}

TEST_F(Runner, ServerBatchThenClientBatch) {
  auto server = add("s1", true);
  // The server stays in batch 0 and the client goes to batch 1. The first batch has nothing finite
  // to wait for, so the runner moves on while the server keeps running.
  then();
  add("c1", false, 20ms);
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The client's result first; the server's only when it was already
  // waiting when the run ended (it is stopped by that end).
  ASSERT_GE((*r)->Metrics.size(), 1u);
  ASSERT_LE((*r)->Metrics.size(), 2u);
  EXPECT_EQ((*r)->Metrics[0]->Snapshot().ID, "c1");
  EXPECT_EQ((*r)->Metrics[0]->Snapshot().Batch, 1);
  if ((*r)->Metrics.size() == 2) {
    EXPECT_EQ((*r)->Metrics[1]->Snapshot().ID, "s1");
    EXPECT_TRUE(logged("draining LL result"));
  }
  expectInOrder({"processing batch '#0' (0)", "waiting on 1 infinite jobs to be ready",
                 "all infinite jobs are ready", "no SL jobs for batch 0", "no infinite, exiting",
                 "batch 0/2 ended", "processing batch '#1' (1)", "running jobs of '#1' (1)...",
                 "batch #1 (1) has no more SL to do", "batch 1/2 ended"});
  // The server was started before the client and stopped at the end.
  ASSERT_TRUE(tl.at("s1 run") && tl.at("c1 run"));
  EXPECT_LT(*tl.at("s1 run"), *tl.at("c1 run"));
  // The server may stop on its own loop after the run has returned; this allows it up to 500 times
  // 2ms, one second.
  for (int i = 0; i < 500 && !tl.at("s1 stopped"); i++) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(tl.at("s1 stopped"));
}

TEST_F(Runner, InfiniteOnlyRunsUntilCancelled) {
  add("s1", true);
  add("s2", true);
  // Neither job ever finishes and no timeout is set, so the cancel after 100ms is what ends this
  // run.
  auto r = run(100ms);
  ASSERT_TRUE(r.ok());
  EXPECT_GE(finished - started, 100ms);
  expectInOrder({"all infinite jobs are ready", "running - hit ctrl-C or send a kill signal to end",
                 "parent cancelled us", "batch 0/1 ended"});
  // In the two-batch test this text marks the passage to the next batch. Here the only batch stays
  // until the cancel comes.
  EXPECT_FALSE(logged("no infinite, exiting"));
}

TEST_F(Runner, GlobalTimeoutEndsLongTransferAndKeepsItsFigures) {
  // At 60s the job outlasts even the 20s bound of the loop, so a finish below 10s can only come
  // from the 150ms timeout.
  add("c1", false, 60s);
  opts.Timeout = 150ms;
  auto r = run();
  ASSERT_TRUE(r.ok());
  EXPECT_LT(finished - started, 10s) << capture->text();
  // The texts are matched literally, including the double space in the first one.
  expectInOrder({"setting global  timeout to 150ms", "running jobs of '#0' (0)...",
                 "cancelled: waiting for 1 running jobs", "batch 0/1 ended"});
  EXPECT_TRUE(logged("\"global_timeout\":150"));
  // The transfer that was cut is reported with what it counted.
  ASSERT_EQ((*r)->Metrics.size(), 1u);
  const auto& m = (*r)->Metrics.front();
  // Cancelled and Valid hold together: a cut transfer is marked as such and still counts as a
  // measurement.
  EXPECT_TRUE(m->Snapshot().Cancelled);
  EXPECT_TRUE(m->Snapshot().Valid);
  EXPECT_GT(m->Snapshot().TotalRead, 0);
}

TEST_F(Runner, CancelledRunKeepsTheRunningRecordAndWaitsForNoLaterBatch) {
  add("c1", false, 60s);
  then();
  add("c2", false, 60s);
  auto r = run(150ms);
  ASSERT_TRUE(r.ok());
  // Well below the length of either job: the second batch is neither run to its end nor waited
  // for.
  EXPECT_LT(finished - started, 2s) << capture->text();  // no grace spent on c2
  ASSERT_FALSE((*r)->Metrics.empty()) << capture->text();
  EXPECT_EQ((*r)->Metrics.front()->Snapshot().ID, "c1");
  EXPECT_GT((*r)->Metrics.front()->Snapshot().TotalRead, 0);
}

TEST_F(Runner, PreDelayHoldsFiniteJobsOnly) {
  add("s1", true);
  add("c1", false, 1ms);
  // Set on the batch directly, since the first one was created by SetUp without a delay.
  list.Batches[0]->PreDelay = 300ms;
  auto r = run();
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(tl.at("s1 run") && tl.at("c1 run"));
  // Both times are measured from just before the loop started. The server must begin within the
  // 300ms and the client not before they are over.
  EXPECT_LT(*tl.at("s1 run") - started, 300ms);
  EXPECT_GE(*tl.at("c1 run") - started, 300ms);
  expectInOrder({"pre-delay of batch 0 started - sleeping 300ms", "pre-delay ended",
                 "spawning workload c1 test://c1 (infinite=false)"});
}

TEST_F(Runner, TestModeInitialisesFirstBatchOnly) {
  auto a = add("a", true);
  auto b = add("b", false);
  // In test mode a job that refers to one not running is no reason to fail: the log shows this
  // error as ok and the run still succeeds.
  b->initErr = tarvik::MakeTarvikError("s9", tarvik::ErrNamedJobNotRunning);
  then();
  add("c", false);
  opts.Test = true;
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The call succeeds with a null pointer, as nothing was run and there are no metrics. Callers
  // have to expect that in test mode.
  EXPECT_EQ(*r, nullptr);
  EXPECT_TRUE(tl.at("a init") && tl.at("b init"));
  EXPECT_FALSE(tl.at("c init"));
  EXPECT_FALSE(tl.at("a run") || tl.at("b run"));
  expectInOrder({"(ok in test mode): error tarvik error: named job not running (s9) for test://b",
                 "test mode: skipping workload b test://b", "test mode - nothing done"});
}

TEST_F(Runner, InitFailureEndsTheRun) {
  add("s1", true)->initErr = base::NewError("cannot listen");
  add("c1", false);
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "cannot listen");
  EXPECT_TRUE(logged("error cannot listen for test://s1"));
  // Jobs are initialised in the order they were added, and the first failure stops the run before
  // the next one gets its turn.
  EXPECT_FALSE(tl.at("c1 init"));
}

TEST_F(Runner, ProgressAndCPUEventsReachTheEntryPoint) {
  add("c1", false, 250ms);
  // In 250ms there is room for about twelve progress ticks and five CPU samples. The checks ask
  // for far fewer, so late timers do not fail them.
  opts.ProgressInterval = 20ms;
  opts.CPU = 50ms;
  auto r = run();
  ASSERT_TRUE(r.ok());
  EXPECT_GE(progressEvents, 2);
  EXPECT_GE(cpuEvents, 1);
}

TEST_F(Runner, ErrorsOfTheList) {
  // The run helper is not used, because these calls need other lists and a null queue. The
  // fixture's own list already has a batch and could not show the second error.
  asio::io_context io;
  std::optional<base::Result<std::shared_ptr<metrics::Metrics>>> none, empty, noJob;
  tarvik::JobList noBatch;
  // "then" or a comment alone: batches, but nothing that would end the run.
  tarvik::JobList batchesOnly;
  ASSERT_FALSE(batchesOnly.AddBatch(std::make_shared<tarvik::Batch>(tarvik::Batch{"a"})));
  ASSERT_FALSE(batchesOnly.AddBatch(std::make_shared<tarvik::Batch>(tarvik::Batch{"b"})));
  // The three calls follow one another on one loop. Each has to return with its error at once, or
  // io.run() would not come back.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    none = co_await tarvik::RunJobs(base::Context::Background(), nullptr, opts, nullptr);
    empty = co_await tarvik::RunJobs(base::Context::Background(), &noBatch, opts, nullptr);
    noJob = co_await tarvik::RunJobs(base::Context::Background(), &batchesOnly, opts, nullptr);
  }, asio::detached);
  io.run();
  EXPECT_EQ(none->error().Message(), "no joblist to run");
  EXPECT_EQ(empty->error().Message(), "no batch found");
  EXPECT_EQ(noJob->error().Message(), "no command to run");
}

}  // namespace
