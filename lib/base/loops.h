// The event loops the jobs run on: one io_context per thread, jobs and
// connections placed round robin, so that the coroutines of one job never
// run concurrently with each other.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/context.h"

namespace base {

class LoopPool {
 public:
  // n loops (at least 1), each run by a thread of its own.
  explicit LoopPool(int n);
  ~LoopPool();
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  // The next loop, round robin.
  boost::asio::any_io_executor Next();
  // Every loop, in a fixed order (for a server that listens on each).
  std::vector<boost::asio::any_io_executor> All() const;
  int Size() const { return static_cast<int>(loops_.size()); }
  // Stops every loop and joins the threads (also done by the destructor).
  void Stop();

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<unsigned> next_{0};
};

// The process-wide pool: one loop per CPU the process may run on (its
// affinity mask), at least 2.
LoopPool& Loops();
// The loop that drives a run from the entry point (the runner, the signal
// watcher, the progress events): one thread of its own, apart from the
// jobs' loops, so that a busy transfer never delays it. Jobs may still post
// to it after their run ended: it lives as long as the process.
LoopPool& ControlLoop();
// Stops and joins the process-wide pools that were ever started, the jobs'
// loops first (they post to the control loop), then the control loop: what
// still runs on them ends before the program's static objects are
// destroyed.
void StopLoops();

// A few threads for calls that may block (the file system): an event loop
// never makes such a call itself. The pool lives as long as the process.
boost::asio::thread_pool& BlockingPool();

// Runs f on pool (the blocking pool unless another is named); the calling
// coroutine resumes on its own executor with f's result. Pass a named
// function object (GCC 12 destroys the captures of a temporary lambda
// inside a co_await expression twice).
template <class F>
boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> Blocking(F&& f,
                                                                       boost::asio::thread_pool& pool = BlockingPool()) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  return boost::asio::co_spawn(
      pool, [f = std::forward<F>(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); },
      boost::asio::use_awaitable);
}

// Runs f (which returns a base::Result) on pool like Blocking, but gives
// up when ctx ends first: the caller then resumes at once with ctx's error,
// while f runs on to its end on its thread and its result is dropped. A
// call still queued when ctx ends is skipped, so the callers that left hold
// at most the pool's threads. For calls with no time limit of their own
// that the caller must be able to abandon (name lookups).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> BlockingUntilDone(ContextPtr ctx, F f,
                                                                  boost::asio::thread_pool& pool) {
  using R = std::invoke_result_t<F&>;
  auto ex = co_await boost::asio::this_coro::executor;
  // The waiter lives on the caller's loop: the pool thread only hands it
  // back there, with the result or without one.
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex) : wake(ex, boost::asio::steady_timer::time_point::max()) {}
    std::optional<R> result;
    boost::asio::steady_timer wake;
  };
  auto waiter = std::make_shared<Waiter>(ex);
  boost::asio::post(pool, [ctx, ex, f = std::move(f), waiter]() mutable {
    std::optional<R> r;
    if (!ctx->IsDone()) r = f();
    boost::asio::post(ex, [waiter = std::move(waiter), r = std::move(r)]() mutable {
      if (r) waiter->result = std::move(r);
      waiter->wake.cancel();
    });
  });
  OnDoneGuard guard(ctx, [weak = std::weak_ptr<Waiter>(waiter), ex] {
    boost::asio::post(ex, [weak] {
      if (auto w = weak.lock()) w->wake.cancel();
    });
  });
  while (!waiter->result && !ctx->IsDone()) {
    co_await waiter->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  if (waiter->result) co_return std::move(*waiter->result);
  co_return ctx->Err();
}

}  // namespace base
