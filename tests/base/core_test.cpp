/*
 * Tests error wrapping, context cancellation and the wait group. The asynchronous cases spawn a
 * detached coroutine that waits and then sets a local flag, and run the io_context on the test's
 * thread. The five seconds given to run_for are only a ceiling, since it returns as soon as no
 * work is left.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/waitgroup.h"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// The cause's message replaces %w, and %% prints one percent sign. Sentinels match by identity,
// but two errors made separately from the same errno do match, and the code stays readable through
// the wrapping.
TEST(Error, WrapKeepsCauseDetectable) {
  base::Error sentinel = base::NewError("named job not running");
  base::Error e = base::Wrapf(sentinel, "ResolveSchemes error: %w (%d%%)", 42);
  EXPECT_EQ(e.Message(), "ResolveSchemes error: named job not running (42%)");
  EXPECT_TRUE(base::IsError(e, sentinel));
  EXPECT_FALSE(base::IsError(e, base::NewError("named job not running")));  // identity, not text
  EXPECT_TRUE(base::IsError(base::Wrapf(base::FromErrno(ECONNRESET), "read: %w"),
                            base::FromErrno(ECONNRESET)));
  EXPECT_EQ(base::Wrapf(base::FromErrno(ENOENT), "open: %w").Code(),
            std::error_code(ENOENT, std::generic_category()));
  EXPECT_FALSE(base::Error());
  EXPECT_EQ(base::Error().Message(), "");
}

// The callback sits two levels below the root, and cancelling the middle context must reach it
// exactly once.
TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto root = base::Context::WithCancel(base::Context::Background());
  auto child = base::Context::WithCancel(root);
  auto grandchild = base::Context::WithCancel(child);
  int calls = 0;
  grandchild->OnDone([&] { ++calls; });
  child->Cancel();
  EXPECT_FALSE(root->IsDone());
  EXPECT_TRUE(child->IsDone());
  EXPECT_TRUE(grandchild->IsDone());
  EXPECT_EQ(grandchild->Err(), base::ErrCanceled);
  EXPECT_EQ(calls, 1);
  child->Cancel();  // a second cancel changes nothing
  EXPECT_EQ(calls, 1);
  bool late = false;
  grandchild->OnDone([&] { late = true; });  // already ended: runs at once
  EXPECT_TRUE(late);
}

// The guard's scope closes before Cancel, so its destructor has already taken the callback off the
// context.
TEST(Context, RemovedCallbackDoesNotRun) {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  bool ran = false;
  { base::OnDoneGuard g(ctx, [&] { ran = true; }); }
  ctx->Cancel();
  EXPECT_FALSE(ran);
}

// The child has no deadline of its own: it ends through its parent and must report the parent's
// reason, not ErrCanceled.
TEST(Context, DeadlineEndsWaitWithDeadlineExceeded) {
  asio::io_context io;
  auto ctx = base::Context::WithTimeout(base::Context::Background(), io.get_executor(), 20ms);
  auto child = base::Context::WithCancel(ctx);
  bool woke = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await child->Wait();
    woke = true;
  }, asio::detached);
  io.run_for(5s);
  EXPECT_TRUE(woke);
  EXPECT_EQ(ctx->Err(), base::ErrDeadlineExceeded);
  EXPECT_EQ(child->Err(), base::ErrDeadlineExceeded);
}

TEST(Context, WaitLosesRaceCleanly) {
  // `op || ctx->Wait()` where op wins must leave no callback behind.
  asio::io_context io;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  int result = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    auto r = co_await (t.async_wait(asio::use_awaitable) || ctx->Wait());
    // The timer is the first operand, so its win is index 0 and gives 1. A result of 0 would mean
    // the coroutine never finished.
    result = static_cast<int>(r.index()) + 1;
  }, asio::detached);
  io.run_for(5s);
  EXPECT_EQ(result, 1);
  ctx->Cancel();  // must not touch the finished coroutine's timer
}

// The cancel arrives 20 ms after the thread starts, so the pending wait has to count as work for
// the io_context; otherwise run_for would return before the wake-up.
TEST(Context, CancelFromAnotherThreadWakesWaiter) {
  asio::io_context io;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  bool woke = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await ctx->Wait();
    woke = true;
  }, asio::detached);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  io.run_for(5s);
  t.join();
  EXPECT_TRUE(woke);
}

TEST(WaitGroup, WaitEndsWhenAllDone) {
  asio::io_context io;
  base::WaitGroup wg;
  // Counted before the waiter is spawned, because a wait on a zero counter ends at once.
  wg.Add(3);
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await wg.Wait();
    done = true;
  }, asio::detached);
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; i++) workers.emplace_back([&] { wg.Done(); });
  io.run_for(5s);
  for (auto& w : workers) w.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(wg.Count(), 0);

  // A zero counter does not wait at all, blocking or not.
  wg.WaitBlocking();
}

}  // namespace
