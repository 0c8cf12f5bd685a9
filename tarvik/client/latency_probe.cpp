/*
 * Times HEAD requests over a round-tripper, first a few in sequence on an otherwise idle path,
 * then from a spawned loop that samples until its context ends. The coroutines share the state
 * through a shared pointer, so it outlives the probe object while one still runs. Read the loaded
 * samples after Stop, when the loop no longer appends to them.
 */
#include "tarvik/client/latency_probe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/spawn.h"

namespace tarvik {

namespace asio = boost::asio;

LatencyProbe::LatencyProbe(std::shared_ptr<http::RoundTripper> transport, std::function<base::Error()> close,
                           boost::urls::url target, std::vector<std::pair<std::string, std::string>> headers,
                           base::log::Logger log)
    : state_(std::make_shared<State>()), close_(std::move(close)) {
  state_->transport = std::move(transport);
  state_->head.method = "HEAD";
  state_->head.url = std::move(target);
  state_->head.headers = std::move(headers);
  state_->log = std::move(log);
}

LatencyProbe::~LatencyProbe() {
  if (state_->ctx) state_->ctx->Cancel();
  state_->transport->CloseIdleConnections();
  if (close_) close_();
}

// One round trip: from the request to the head of the answer.
asio::awaitable<base::Result<base::Duration>> LatencyProbe::once(std::shared_ptr<State> st, base::ContextPtr ctx) {
  auto start = base::Clock::now();
  auto res = co_await st->transport->RoundTrip(ctx, st->head, nullptr);
  if (!res.ok()) co_return res.error();
  auto rtt = std::chrono::duration_cast<base::Duration>(base::Clock::now() - start);
  (*res)->Close();
  co_return rtt;
}

asio::awaitable<void> LatencyProbe::Idle(base::ContextPtr ctx, int n) {
  auto st = state_;
  // Its time includes connection set-up, so it is dropped: n = 3 sends four requests and keeps at
  // most three samples.
  auto first = co_await once(st, ctx);  // opens the connection
  if (!first.ok()) {
    st->log.Debug().Err(first.error()).Msg("latency probe failed");
    co_return;
  }
  for (int i = 0; i < n && !ctx->IsDone(); i++) {
    auto rtt = co_await once(st, ctx);
    if (!rtt.ok()) break;
    st->idle.push_back(*rtt);
  }
}

void LatencyProbe::Start(asio::any_io_executor ex, base::ContextPtr ctx, base::Duration period) {
  state_->ctx = base::Context::WithCancel(ctx);
  // Counted before the spawn, so a Stop that follows at once still waits for a loop that has not
  // begun.
  state_->running.Add(1);
  auto task = loop(state_, period);
  base::Spawn(ex, std::move(task), state_->log, "latency probe");
}

asio::awaitable<void> LatencyProbe::loop(std::shared_ptr<State> st, base::Duration period) {
  struct done {
    base::WaitGroup& wg;
    ~done() { wg.Done(); }
  } signal{st->running};
  auto ex = co_await asio::this_coro::executor;
  auto wait = std::make_shared<asio::steady_timer>(ex);
  // The context may end on another thread.
  base::OnDoneGuard wake(st->ctx, [ex, w = std::weak_ptr<asio::steady_timer>(wait)] {
    // Timers are not thread-safe, so the cancel is posted to the timer's executor; a late post
    // finds the weak pointer empty.
    asio::post(ex, [w] {
      if (auto t = w.lock()) t->cancel();
    });
  });
  while (!st->ctx->IsDone()) {
    // Counted from the probe's start: with a 100 ms period, a 30 ms round trip leaves 70 ms to
    // wait, a 130 ms one none.
    auto due = base::Clock::now() + period;
    auto rtt = co_await once(st, st->ctx);
    // A probe cut short by the cancel is neither a sample nor a failure.
    if (st->ctx->IsDone()) break;
    if (rtt.ok()) {
      st->loaded.push_back(*rtt);
    } else {
      st->log.Debug().Err(rtt.error()).Msg("latency probe failed");
    }
    wait->expires_at(due);
    co_await wait->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> LatencyProbe::Stop() {
  if (!state_->ctx) co_return;
  state_->ctx->Cancel();
  co_await state_->running.Wait();
}

}  // namespace tarvik
