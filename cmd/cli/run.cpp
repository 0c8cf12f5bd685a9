#include "cli/run.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <future>
#include <optional>
#include <thread>
#include <unistd.h>

#include "base/log.h"
#include "base/loops.h"
#include "base/spawn.h"
#include "cli/profile.h"
#include "metrics/cpu.h"
#include "metrics/metrics.h"
#include "metrics/report.h"
#include "metrics/stream.h"
#include "str/str.h"
#include "tarvik/cli/runner.h"
#include "web/view/report.h"

namespace asio = boost::asio;

namespace cli {

namespace {

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return strsignal(sig);
  }
}

// The first signal cancels the run: the transfers end, and what they
// measured is still reported. A second one ends the process at once.
asio::awaitable<void> watchSignals(asio::signal_set& signals, base::ContextPtr ctx) {
  auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  base::log::Global().Warn().Msgf("global shutdown started by signal: %s", signalName(sig));
  ctx->Cancel();
  auto [ec2, again] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec2) co_return;
  std::signal(again, SIG_DFL);
  std::raise(again);
}

struct RunOutcome {
  std::shared_ptr<metrics::Metrics> results;
  bool done = false;
};

// The runner task: its end is one more event of the main loop's queue.
asio::awaitable<void> runner(base::ContextPtr ctx, tarvik::JobList* list, tarvik::Options opts,
                             tarvik::ProgressQueue& events, RunOutcome& out) {
  auto r = co_await tarvik::RunJobs(ctx, list, opts, &events);
  if (!r) {
    base::log::Global().Fatal().Msgf("error running jobs: %s", r.error().Message().c_str());
    co_return;
  }
  out.results = *r;
  out.done = true;
  events.close();  // the done queue: the main loop ends when it drains
}

asio::awaitable<void> mainLoop(const GlobalOptions& g, base::ContextPtr ctx,
                               tarvik::ProgressQueue& events,
                               std::optional<metrics::CPUOtel>& cpu) {
  auto log = base::log::Global();
  for (;;) {
    auto [ec, ev] = co_await events.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;  // the runner closed the queue: all jobs ended
    if (auto* reading = std::get_if<metrics::CPUMetric>(&ev)) {
      if (cpu) {
        cpu->RecordCPU(ctx, *reading);
        metrics::PrintCPU(ctx, *reading, log, !g.nocolor);
      }
      continue;
    }
    auto& list = std::get<tarvik::ProgressEvent>(ev);
    int active = 0;
    bool trace = log.Enabled(base::log::Level::Trace);
    for (const auto& m : list) {
      if (!m || m->IsDone()) continue;
      active++;
      if (trace) m->LogProgress(m->Logger());
    }
    log.Debug().Msgf("progress called %zu jobs (%d)", list.size(), active);
  }
  log.Info().Msg("all jobs ended");
}

void writeReports(const GlobalOptions& g, tarvik::JobList& list, metrics::Metrics& results,
                  const std::string& commandLine, metrics::JSONStream* stream) {
  auto log = base::log::Global();
  results.Batches = list.BatcheNames();
  for (const auto& m : results.Metrics) {
    if (auto err = m ? m->Err() : base::Error()) m->Logger().Warn().Err(err).Msg("error");
  }
  results.Cleanup();
  if (stream) stream->Summary(results, g.rate, commandLine);

  if (!g.text.empty()) {
    auto f = str::FileCreate(g.text);
    if (!f) {
      log.Fatal().Msgf("could not open text report file (%s): %s", g.text.c_str(),
                       f.error().Message().c_str());
    }
    auto& file = **f;
    if (file.IsTerminal()) {
      if (base::Error e = metrics::GenerateTableReport(file, &results, g.ungroup)) {
        log.Error().Err(e).Msg("error term report");
      }
    } else if (auto w = file.Write(metrics::GenerateTextReport(&results, g.ungroup)); !w) {
      log.Error().Err(w.error()).Msg("error writing text report");
    }
    if (base::Error e = file.Close()) log.Error().Err(e).Msg("error closing text report");
  }

  auto json = [&] {
    auto text = metrics::GenerateJSONReport(&results, g.rate, commandLine, g.formatV4, g.formatV6);
    if (!text) log.Fatal().Err(text.error()).Msg("could not generate json report");
    return *text;
  };
  if (!g.json.empty()) {
    auto f = str::FileCreate(g.json);
    if (!f) {
      log.Fatal().Msgf("could not open json report file (%s): %s", g.json.c_str(),
                       f.error().Message().c_str());
    }
    if (!(*f)->Write(json())) {
      log.Fatal().Msgf("could not write json report file (%s)", g.json.c_str());
    }
    (void)(*f)->Close();
  }
  if (!g.html.empty()) {
    webview::GenerateHTMLReport(base::Context::Background(), g.html, json());
  }
}

}  // namespace

int RunAndFinish(const GlobalOptions& g, tarvik::JobList& list, const tarvik::Options& opts,
                 const std::string& commandLine) {
  auto log = base::log::Global();
  log.Debug().Msgf("max cores = %d/%u", static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)),
                   std::thread::hardware_concurrency());

  // The run is driven from the control loop, which the process owns and
  // stops after the jobs' loops (a server still stopping when the run ends
  // may post its result to the runner's queue afterwards). This thread
  // waits until the three tasks below, which use this frame, have ended.
  auto ex = base::ControlLoop().Next();
  auto ctx = base::Context::WithCancel(base::Context::Background());
  struct CancelAtEnd {
    base::ContextPtr c;
    ~CancelAtEnd() { c->Cancel(); }
  } cancelAtEnd{ctx};

  asio::signal_set signals(ex, SIGINT, SIGTERM);
  std::optional<metrics::CPUOtel> cpu;
  if (g.cpu) cpu = metrics::NewMetricsCPU();
  tarvik::ProgressQueue events(ex, 0);
  RunOutcome outcome;
  if (opts.Stream) {
    // A stream that cannot be written any more (a full disk) ends the run:
    // what it measured is still reported, and the status tells the loss.
    opts.Stream->OnError([log, ex, ctx](const base::Error& e) {
      log.Error().Msg(e.Message());
      asio::post(ex, [ctx] { ctx->Cancel(); });
    });
  }

  std::promise<void> ended;
  int running = 0;  // counted on the control loop only
  auto spawn = [&](asio::awaitable<void> task, const char* what) {
    running++;
    asio::co_spawn(ex, std::move(task), [&, what](std::exception_ptr e) {
      if (e) base::LogFailure(log, what, e);
      if (--running == 0) ended.set_value();
    });
  };
  auto mainThenSignals = [&]() -> asio::awaitable<void> {
    co_await mainLoop(g, ctx, events, cpu);
    signals.cancel();  // back to the default handling of signals
    signals.clear();
  };
  // Spawned from the control loop, so that none of them can end before the
  // last one is counted.
  asio::post(ex, [&] {
    spawn(watchSignals(signals, ctx), "signal watcher");
    spawn(runner(ctx, &list, opts, events, outcome), "runner");
    spawn(mainThenSignals(), "main loop");
  });
  ended.get_future().wait();

  if (opts.Test) return 0;
  log.Debug().Msgf("%zu results, %d tasks still active",
                   outcome.results ? outcome.results->Metrics.size() : 0, tarvik::ActiveTasks());
  if (outcome.results) writeReports(g, list, *outcome.results, commandLine, opts.Stream.get());
  // The stream's handler told its error already.
  int status = opts.Stream && opts.Stream->Close() ? 1 : 0;

  if (!g.memprofile.empty()) {
    if (base::Error e = CreateHeapProfileFile(g.memprofile)) {
      log.Fatal().Msgf("could not create memory profile: %s", e.Message().c_str());
    }
    if (base::Error e = WriteHeapProfile(g.memprofile)) {
      log.Fatal().Msgf("could not write memory profile: %s", e.Message().c_str());
    }
  }
  return status;
}

}  // namespace cli
