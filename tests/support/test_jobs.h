// Small jobs for testing the runner and the entry point: a finite job that
// counts bytes for a while and an infinite job that serves until cancelled.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "metrics/metric.h"
#include "tarvik/jobs/job.h"

namespace testsupport {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

struct Timeline {
  std::mutex mu;
  std::vector<std::pair<std::string, base::Clock::time_point>> events;
  void mark(const std::string& what) {
    std::lock_guard l(mu);
    events.emplace_back(what, base::Clock::now());
  }
  std::optional<base::Clock::time_point> at(const std::string& what) {
    std::lock_guard l(mu);
    for (auto& [w, t] : events) {
      if (w == what) return t;
    }
    return std::nullopt;
  }
};

// Finite: 1000 bytes every millisecond for `work`; infinite: ready at once,
// then serves until cancelled.
class TestJob : public tarvik::JobData {
 public:
  TestJob(std::string name, bool infinite, base::Duration work, Timeline& tl)
      : name_(std::move(name)), infinite_(infinite), work_(work), tl_(tl) {}
  std::string GetTarget() const override { return "test://" + name_; }
  std::string GoString() const override { return "TestJob " + name_; }
  base::Error Init(const tarvik::Options&) override {
    tl_.mark(name_ + " init");
    return initErr;
  }
  bool IsInfinite() const override { return infinite_; }
  std::string PrintString(bool, bool) const override { return name_; }

  asio::awaitable<tarvik::RunResult> Run(base::ContextPtr ctx, base::WaitGroup& wg,
                                         tarvik::Options) override {
    tl_.mark(name_ + " run");
    auto m = std::make_shared<metrics::Metric>(
        metrics::Identity{.ID = ID(), .GroupID = GroupID(), .Command = "TEST " + GetTarget()});
    m->SetLogger(Logger());
    m->InitNew();
    asio::steady_timer t(co_await asio::this_coro::executor);
    if (infinite_) {
      wg.Done();  // ready to serve
      co_await ctx->Wait();
      tl_.mark(name_ + " stopped");
      m->Close();
      co_return tarvik::RunResult{m, {}};
    }
    // Count 1000 bytes every millisecond until the work time is over.
    auto end = base::Clock::now() + work_;
    while (base::Clock::now() < end && !ctx->IsDone()) {
      m->WriteN(1000);
      t.expires_after(1ms);
      co_await (t.async_wait(asio::use_awaitable) || ctx->Wait());
    }
    if (ctx->IsDone()) m->Finish(metrics::Ending::Cut(metrics::CutCause::Cancel));
    m->Close();
    tl_.mark(name_ + " ended");
    wg.Done();
    co_return tarvik::RunResult{m, {}};
  }

  base::Error initErr;

 private:
  std::string name_;
  bool infinite_;
  base::Duration work_;
  Timeline& tl_;
};

}  // namespace testsupport
