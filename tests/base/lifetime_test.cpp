// Lifetimes of the helpers that tie asynchronous work to its owner: a
// deadline whose action never outlives it, and a blocking call the caller
// can abandon.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <optional>

#include "base/context.h"
#include "base/deadline.h"
#include "base/loops.h"
#include "base/result.h"
#include "base/spawn.h"
#include "base/waitgroup.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The deadline's timer has fired and its handler waits in the loop's queue
// when another handler, queued before it, disarms, re-arms or destroys the
// deadline: the action must not run then (it would close the socket of the
// next request, or touch a connection that is gone).
TEST(Deadline, QueuedExpiryAfterClearSetOrDestroyDoesNothing) {
  enum class Step { None, Clear, SetLater, Destroy };
  struct Case {
    Step step;
    bool runs;
  } cases[] = {{Step::None, true}, {Step::Clear, false}, {Step::SetLater, false}, {Step::Destroy, false}};
  for (const auto& c : cases) {
    asio::io_context io(1);
    int ran = 0;
    std::optional<base::Deadline> d(std::in_place, io.get_executor(), [&ran] { ran++; });
    // Both timers have passed before the loop runs: one pass of the loop
    // queues both handlers, the earlier one first.
    asio::steady_timer first(io, base::Clock::now() - 2s);
    first.async_wait([&](const boost::system::error_code&) {
      switch (c.step) {
        case Step::None: break;
        case Step::Clear: d->Clear(); break;
        case Step::SetLater: d->Set(base::Clock::now() + 1h); break;
        case Step::Destroy: d.reset(); break;
      }
    });
    d->Set(base::Clock::now() - 1s);
    if (c.step == Step::SetLater) {
      io.run_one();  // the first handler
      io.poll();     // the stale expiry; the new deadline is an hour away
    } else {
      io.run();
    }
    EXPECT_EQ(ran, c.runs ? 1 : 0) << static_cast<int>(c.step);
    if (d) {
      EXPECT_EQ(d->Expired(), c.runs) << static_cast<int>(c.step);
    }
  }
}

// The object of a spawned coroutine lives until the coroutine has ended,
// whoever else drops it, and no longer: also when its loop goes away with
// the coroutine never finished.
TEST(SpawnOwned, HoldsItsObjectUntilTheCoroutineEnds) {
  struct Conn {
    asio::steady_timer timer;
    asio::awaitable<void> run() { co_await timer.async_wait(asio::use_awaitable); }
  };
  for (bool finish : {true, false}) {
    std::weak_ptr<Conn> weak;
    {
      asio::io_context io(1);
      auto conn = std::make_shared<Conn>(Conn{asio::steady_timer(io, base::Clock::now() + (finish ? 0h : 1h))});
      weak = conn;
      base::SpawnOwned(conn, io.get_executor(), conn->run(), base::log::Global(), "conn");
      conn.reset();
      io.poll();
      EXPECT_EQ(weak.expired(), finish) << finish;
    }
    EXPECT_TRUE(weak.expired()) << finish;
  }
}

// A call blocked on the pool and a call queued behind it, both abandoned:
// their callers resume at once with the context's error; the blocked call
// runs on to its end and its result is dropped, the queued one never runs.
TEST(BlockingUntilDone, AbandonedCallsResumeTheCallerAtOnce) {
  asio::io_context io(1);
  asio::thread_pool pool(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> started;
  std::atomic<int> calls{0};
  auto blocked = [&] {
    calls++;
    started.set_value();
    released.wait();
    return base::Result<int>(1);
  };
  auto queued = [&] {
    calls++;
    return base::Result<int>(2);
  };
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::optional<base::Result<int>> first, second;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    first = co_await base::BlockingUntilDone(ctx, blocked, pool);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    second = co_await base::BlockingUntilDone(ctx, queued, pool);
  }, asio::detached);
  io.poll();
  started.get_future().wait();  // the pool's only thread is held
  ctx->Cancel();
  io.run();  // both callers end while the blocked call still runs
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(base::IsError(first->error(), base::ErrCanceled));
  EXPECT_TRUE(base::IsError(second->error(), base::ErrCanceled));
  release.set_value();
  pool.join();
  io.restart();
  io.run();  // the dropped results come back to the loop they belong to
  EXPECT_EQ(calls.load(), 1);
}

TEST(BlockingUntilDone, ResultOfACallThatEndsFirst) {
  asio::io_context io(1);
  asio::thread_pool pool(1);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto call = [] { return base::Result<int>(base::NewError("no such host")); };
  std::optional<base::Result<int>> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await base::BlockingUntilDone(ctx, call, pool); },
                 asio::detached);
  io.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error().Message(), "no such host");
  EXPECT_FALSE(ctx->IsDone());
}

// A wait given up for a time limit leaves its waiter in the group, and the
// group outlives the event loop of that wait (a server's connections at the
// end of the process): neither the last Done nor the end of the group may
// touch that loop's timer. (Under AddressSanitizer, scripts/test.sh.)
TEST(WaitGroup, AWaitGivenUpOutlivesItsLoop) {
  using namespace asio::experimental::awaitable_operators;
  for (bool lastDone : {true, false}) {
    SCOPED_TRACE(lastDone ? "the last Done after the loop" : "the group ends after the loop");
    auto wg = std::make_unique<base::WaitGroup>();
    wg->Add(1);
    bool gaveUp = false;
    {
      asio::io_context io;
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer limit(io, 10ms);
        auto r = co_await (wg->Wait() || limit.async_wait(asio::use_awaitable));
        gaveUp = r.index() == 1;
      }, asio::detached);
      io.run_for(2s);
    }
    EXPECT_TRUE(gaveUp);
    if (lastDone) wg->Done();
    wg.reset();
  }
}

}  // namespace
