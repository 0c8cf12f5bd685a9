#include "pacing/pacing.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::Duration;
using pacing::Pacer;
using pacing::Phase;
using pacing::Schedule;

Phase H(Duration d) { return Phase{.hold = true, .duration = d}; }
Phase W(Duration d) { return Phase{.hold = false, .duration = d}; }

Schedule mustParse(std::string_view text) {
  auto s = pacing::ParsePacingSchedule(text);
  EXPECT_TRUE(s.ok()) << text << ": " << s.error().Message();
  EXPECT_TRUE(s.ok() && s->has_value()) << text;
  return s.ok() && s->has_value() ? **s : Schedule{};
}

// ---- Parsing and printing --------------------------------------------------

struct ParseCase {
  const char* text;
  std::optional<std::vector<Phase>> phases;  // none: no schedule
  const char* printed;
};

TEST(ParsePacingSchedule, Table) {
  const ParseCase cases[] = {
      {"", std::nullopt, ""},
      {"   ", std::nullopt, ""},
      {" , ,,\t,", std::nullopt, ""},
      {"2s,10s", std::vector{H(2s), W(10s)}, "2s,10s"},
      {"0,5s,3s,5s", std::vector{H(0s), W(5s), H(3s), W(5s)}, "0s,5s,3s,5s"},
      // An odd count ends with a work phase of 0, which is not printed.
      {"4s", std::vector{H(4s), W(0s)}, "4s"},
      {"4s,0", std::vector{H(4s), W(0s)}, "4s"},
      {"2s,0s,3s", std::vector{H(2s), W(0s), H(3s), W(0s)}, "2s,0s,3s"},
      {"0", std::vector{H(0s), W(0s)}, "0s"},
      // Pieces are trimmed, empty ones skipped.
      {" 2s , , 10s ,", std::vector{H(2s), W(10s)}, "2s,10s"},
      {"1h2m3.5s,500ms,1.5us,800ns",
       std::vector{H(1h + 2min + 3500ms), W(500ms), H(1500ns), W(800ns)},
       "1h2m3.5s,500ms,1.5µs,800ns"},
      {"90s,-1.5s", std::vector{H(90s), W(-1500ms)}, "1m30s,-1.5s"},
      {"+2s,1µs", std::vector{H(2s), W(1us)}, "2s,1µs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = pacing::ParsePacingSchedule(c.text);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    if (!c.phases) {
      EXPECT_FALSE(r->has_value());
      continue;
    }
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->phases, *c.phases);
    EXPECT_EQ((*r)->String(), c.printed);
    // The printed form reads back as the same schedule.
    EXPECT_EQ(mustParse((*r)->String()), **r);
  }
}

TEST(ParsePacingSchedule, BadPieceNamesItAndKeepsTheCause) {
  struct Case {
    const char* text;
    const char* piece;
    const char* message;
  };
  const Case cases[] = {
      {"1x", "1x", R"(invalid duration "1x": time: unknown unit "x" in duration "1x")"},
      {"2s, 10 ,3s", "10", R"(invalid duration "10": time: missing unit in duration "10")"},
      {"2s,abc", "abc", R"(invalid duration "abc": time: invalid duration "abc")"},
      {"2s;10s", "2s;10s", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = pacing::ParsePacingSchedule(c.text);
    ASSERT_FALSE(r.ok());
    auto cause = base::ParseDuration(c.piece).error();
    ASSERT_TRUE(cause);
    if (c.message) {
      EXPECT_EQ(r.error().Message(), c.message);
    }
    EXPECT_EQ(r.error().Message(),
              std::string("invalid duration \"") + c.piece + "\": " + cause.Message());
    ASSERT_TRUE(r.error().Unwrap());
    EXPECT_EQ(r.error().Unwrap().Message(), cause.Message());
  }
}

// ---- The pacer under a clock of the test's own ------------------------------

// Time moves only when the test advances it or a hold sleeps to its end; each
// sleep is recorded with its length.
class FakeClock : public pacing::PacerClock {
 public:
  base::Clock::time_point Now() override { return now; }
  asio::awaitable<base::Error> SleepUntil(const base::ContextPtr& ctx,
                                          base::Clock::time_point until) override {
    co_return sleep(ctx, until);
  }

  base::Clock::time_point now = base::Clock::time_point() + 1000h;
  std::vector<Duration> holds;
  std::function<void()> duringHold;  // e.g. cancels the context

 private:
  base::Error sleep(const base::ContextPtr& ctx, base::Clock::time_point until) {
    if (ctx->IsDone()) return ctx->Err();
    holds.push_back(until - now);
    if (duringHold) {
      duringHold();
      if (ctx->IsDone()) return ctx->Err();
    }
    if (until > now) now = until;
    return base::Error();
  }
};

// Runs a coroutine to its end on a loop of its own.
template <class T>
T runAsync(std::function<asio::awaitable<T>()> fn) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { result = co_await fn(); }, asio::detached);
  io.run_for(30s);
  EXPECT_TRUE(result.has_value()) << "the coroutine did not end";
  return result ? std::move(*result) : T(base::NewError("the coroutine did not end"));
}

base::Error wait(Pacer& p) {
  return runAsync<base::Error>([&] { return p.Wait(); });
}

struct Op {
  Duration advance;             // clock moves this much before the operation
  std::vector<Duration> holds;  // the holds the operation sits through
  size_t phaseAfter;            // phaseIdx after it
};

struct PacerCase {
  const char* schedule;
  std::vector<Op> ops;
};

TEST(Pacer, WalksTheScheduleAsTheStreamRuns) {
  const PacerCase cases[] = {
      // Hold 2 s, work 10 s from the end of the hold, then unpaced.
      {"2s,10s",
       {{0s, {2s}, 1}, {5s, {}, 1}, {5s, {}, 1} /* at the very end: still work */,
        {1ns, {}, 2}, {1h, {}, 2}}},
      // The clock of the first phase starts at the first operation.
      {"2s,10s", {{1h, {2s}, 1}, {10s, {}, 1}, {1ns, {}, 2}}},
      // Works at once for 5 s, holds 3 s, works 5 s, then unpaced.
      {"0,5s,3s,5s",
       {{0s, {}, 1}, {5s, {}, 1}, {1ns, {3s}, 3}, {5s, {}, 3}, {1ns, {}, 4}, {1h, {}, 4}}},
      // The final work phase of 0 never ends.
      {"4s", {{0s, {4s}, 1}, {1h, {}, 1}, {24h, {}, 1}}},
      // Nor does one in the middle: the later hold never comes.
      {"1s,0,2s,3s", {{0s, {1s}, 1}, {1h, {}, 1}}},
      {"0", {{0s, {}, 1}, {1h, {}, 1}}},
      // A hold of 0 is skipped wherever it is.
      {"1s,2s,0,3s", {{0s, {1s}, 1}, {2s + 1ns, {}, 3}, {3s, {}, 3}, {1ns, {}, 4}}},
      // A negative duration ends its phase at the first check.
      {"-1s,5s", {{0s, {}, 1}, {5s, {}, 1}, {1ns, {}, 2}}},
      {"1s,-1s,2s,1s", {{0s, {1s, 2s}, 3}, {1s, {}, 3}, {1ns, {}, 4}}},
      // A work phase ends at the first operation after its end, however
      // late; the next hold is then measured from that operation.
      {"1s,1s,1s,1s", {{0s, {1s}, 1}, {1h, {1s}, 3}, {1s, {}, 3}, {1ns, {}, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schedule);
    FakeClock clock;
    Pacer p(base::Context::Background(), mustParse(c.schedule), &clock);
    EXPECT_FALSE(p.started());
    for (size_t i = 0; i < c.ops.size(); i++) {
      SCOPED_TRACE("operation " + std::to_string(i));
      const Op& op = c.ops[i];
      clock.now += op.advance;
      clock.holds.clear();
      EXPECT_FALSE(wait(p));
      EXPECT_TRUE(p.started());
      EXPECT_EQ(clock.holds, op.holds);
      EXPECT_EQ(p.phaseIdx(), op.phaseAfter);
    }
  }
}

TEST(Pacer, EmptyScheduleNeverHolds) {
  FakeClock clock;
  Pacer p(base::Context::Background(), Schedule{}, &clock);
  EXPECT_FALSE(wait(p));
  EXPECT_FALSE(wait(p));
  EXPECT_TRUE(clock.holds.empty());
}

TEST(Pacer, CancellationEndsTheHoldAndEveryLaterWait) {
  FakeClock clock;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  clock.duringHold = [&] { ctx->Cancel(); };
  Pacer p(ctx, mustParse("2s,10s"), &clock);
  auto start = clock.now;

  EXPECT_EQ(wait(p), base::ErrCanceled);
  // The phase stays where it was; time did not move on to the hold's end.
  EXPECT_EQ(p.phaseIdx(), 0u);
  EXPECT_EQ(clock.now, start);

  clock.holds.clear();
  clock.now += 1h;
  EXPECT_EQ(wait(p), base::ErrCanceled);
  EXPECT_TRUE(clock.holds.empty());
  EXPECT_EQ(p.phaseIdx(), 0u);
}

TEST(Pacer, CancelledContextFailsEvenInAWorkPhase) {
  FakeClock clock;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  Pacer p(ctx, mustParse("0,5s"), &clock);
  EXPECT_FALSE(wait(p));
  ctx->Cancel();
  EXPECT_EQ(wait(p), base::ErrCanceled);
  EXPECT_EQ(p.phaseIdx(), 1u);
}

// ---- The paced reader ----------------------------------------------------------

TEST(PacedStreams, ReaderHoldsBeforeTheCallAndKeepsItsSourceStable) {
  FakeClock clock;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  struct oneByte : iobuffer::AsyncReader {
    int reads = 0;
    bool stable = false;
    asio::awaitable<base::Result<std::span<const char>>> Read(std::span<char> buf) override {
      reads++;
      buf[0] = 'q';
      co_return buf.first(1);
    }
    bool Stable() const override { return stable; }
  } source;
  pacing::AsyncPacedReader r(source, Pacer(ctx, mustParse("3s,1s,4s"), &clock));

  char buf[8];
  auto read = [&] { return runAsync<base::Result<std::span<const char>>>([&] { return r.Read(buf); }); };
  auto n = read();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->size(), 1u);
  EXPECT_EQ(buf[0], 'q');
  EXPECT_EQ(clock.holds, std::vector<Duration>{3s});
  ASSERT_TRUE(read().ok());  // work phase: no hold
  clock.now += 2s;
  ASSERT_TRUE(read().ok());  // the 4 s hold first
  EXPECT_EQ(clock.holds, (std::vector<Duration>{3s, 4s}));
  EXPECT_EQ(source.reads, 3);

  // The copy may send straight from a stable source's bytes through it.
  EXPECT_FALSE(r.Stable());
  source.stable = true;
  EXPECT_TRUE(r.Stable());

  ctx->Cancel();
  auto rn = read();
  ASSERT_FALSE(rn.ok());
  EXPECT_EQ(rn.error(), base::ErrCanceled);
  EXPECT_EQ(source.reads, 3);
}

// ---- The system clock: real holds and real cancellation ----------------------

TEST(SystemClock, HoldLastsAtLeastItsDuration) {
  Pacer p(base::Context::Background(), mustParse("50ms,1h"));
  auto start = base::Clock::now();
  EXPECT_FALSE(wait(p));
  EXPECT_GE(base::Clock::now() - start, 50ms);
  EXPECT_EQ(p.phaseIdx(), 1u);
  EXPECT_FALSE(wait(p));  // the work phase
  EXPECT_EQ(p.phaseIdx(), 1u);
}

// A hold of an hour that only cancellation can end: the test would hang (or
// fail its loop's guard) if it did not.
TEST(SystemClock, CancellationOnTheLoopEndsAHoldAtOnce) {
  asio::io_context io;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  Pacer p(ctx, mustParse("1h,1s"));
  std::optional<base::Error> result;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { result = co_await p.Wait(); },
                 asio::detached);
  asio::steady_timer t(io, 10ms);
  t.async_wait([&](auto) { ctx->Cancel(); });
  io.run_for(30s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, base::ErrCanceled);
  EXPECT_EQ(p.phaseIdx(), 0u);
}

TEST(SystemClock, CancellationFromAnotherThreadEndsAHold) {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  Pacer p(ctx, mustParse("1h,1s"));
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  base::Error err = wait(p);
  canceller.join();
  EXPECT_EQ(err, base::ErrCanceled);
}

TEST(SystemClock, DeadlineEndsAHoldWithItsError) {
  asio::io_context io;
  auto ctx = base::Context::WithTimeout(base::Context::Background(), io.get_executor(), 20ms);
  Pacer p(ctx, mustParse("1h,1s"));
  std::optional<base::Error> result;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { result = co_await p.Wait(); },
                 asio::detached);
  io.run_for(30s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, base::ErrDeadlineExceeded);
}

// A Wait abandoned by its caller (the losing side of `a || b`) leaves the
// phase where it was: the next Wait holds until the same end.
TEST(SystemClock, AbandonedWaitKeepsThePhase) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  Pacer p(base::Context::Background(), mustParse("100ms,1h"));
  auto start = base::Clock::now();
  bool timerWon = false;
  std::optional<base::Error> second;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, 10ms);
        auto r = co_await (p.Wait() || t.async_wait(asio::use_awaitable));
        timerWon = r.index() == 1;
        second = co_await p.Wait();
      },
      asio::detached);
  io.run_for(30s);
  EXPECT_TRUE(timerWon);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  EXPECT_GE(base::Clock::now() - start, 100ms);
  EXPECT_EQ(p.phaseIdx(), 1u);
}

}  // namespace
