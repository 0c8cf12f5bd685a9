/*
 * Turns a schedule text into alternating hold and work phases and walks them against a clock,
 * holding a stream's reads back where the schedule asks for it. A paced read first awaits the
 * pacer, which asks next() what the current phase demands, sleeps through a hold and then steps
 * on. The position is just phaseIdx_ and phaseEnd_, and it moves only when the pacer is consulted:
 * nothing runs in the background.
 */
#include "pacing/pacing.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "base/text.h"

namespace asio = boost::asio;

namespace pacing {

namespace {

class SystemClock : public PacerClock {
 public:
  base::Clock::time_point Now() override { return base::Clock::now(); }

  asio::awaitable<base::Error> SleepUntil(const base::ContextPtr& ctx,
                                          base::Clock::time_point until) override {
    if (ctx->IsDone()) co_return ctx->Err();
    auto ex = co_await asio::this_coro::executor;
    // Shared with the cancel callback, which may still run after this frame
    // is gone (a context calls its callbacks outside its lock).
    auto timer = std::make_shared<asio::steady_timer>(ex, until);
    // Posting brings the cancel onto the timer's executor, whichever thread ends the context; an
    // Asio timer must not be touched from two threads at once.
    base::OnDoneGuard guard(ctx, [timer, ex] {
      asio::post(ex, [timer] { timer->cancel(); });
    });
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // Asked before ec, because a context that ends also shows up as an aborted wait, and the
    // caller should get the context's own error.
    if (ctx->IsDone()) co_return ctx->Err();
    // Cancelled by the awaiting side (for example the other half of `a || b`).
    if (ec) co_return base::ErrCanceled;
    co_return base::Error();
  }
};

}  // namespace

std::string Schedule::String() const {
  std::vector<std::string> texts;
  texts.reserve(phases.size());
  for (const Phase& p : phases) texts.push_back(base::FormatDuration(p.duration));
  // Just one text is dropped: "0s" parses to a hold and a work phase of 0 and prints as "0s"
  // again.
  if (!texts.empty() && texts.back() == "0s") texts.pop_back();
  std::string out;
  for (size_t i = 0; i < texts.size(); i++) {
    if (i > 0) out += ',';
    out += texts[i];
  }
  return out;
}

base::Result<std::optional<Schedule>> ParsePacingSchedule(std::string_view text) {
  std::vector<base::Duration> durations;
  for (;;) {
    size_t comma = text.find(',');
    std::string_view piece = base::TrimSpace(text.substr(0, comma));
    if (!piece.empty()) {
      auto d = base::ParseDuration(piece);
      if (!d.ok()) {
        return base::Wrapf(d.error(), "invalid duration %s: %w", base::Quote(piece).c_str());
      }
      durations.push_back(*d);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (durations.empty()) return std::optional<Schedule>();
  if (durations.size() % 2 != 0) durations.push_back(base::Duration(0));
  Schedule s;
  s.phases.reserve(durations.size());
  for (size_t i = 0; i < durations.size(); i++) {
    s.phases.push_back(Phase{.hold = i % 2 == 0, .duration = durations[i]});
  }
  return std::optional<Schedule>(std::move(s));
}

PacerClock& SystemPacerClock() {
  static SystemClock clock;
  return clock;
}

Pacer::Pacer(base::ContextPtr ctx, Schedule schedule, PacerClock* clock)
    : ctx_(ctx ? std::move(ctx) : base::Context::Background()),
      schedule_(std::move(schedule)),
      clock_(clock) {}

base::Clock::time_point Pacer::now() const {
  return clock_ ? clock_->Now() : base::Clock::now();
}

bool Pacer::nextPhase() {
  phaseIdx_++;
  if (phaseIdx_ >= schedule_.phases.size()) return false;
  // Counted from now, not from the old phase's end: a work phase due to end at 12 s but noticed at
  // 15 s is followed by a hold of 5 s that lasts until 20 s.
  phaseEnd_ = now() + schedule_.phases[phaseIdx_].duration;
  return true;
}

Pacer::Step Pacer::next() {
  if (!started_) {
    started_ = true;
    if (!schedule_.phases.empty()) phaseEnd_ = now() + schedule_.phases[0].duration;
  }
  for (;;) {
    if (ctx_->IsDone()) return {.err = ctx_->Err()};
    if (phaseIdx_ >= schedule_.phases.size()) return {};
    const Phase& p = schedule_.phases[phaseIdx_];
    if (p.duration != base::Duration(0)) {
      if (now() > phaseEnd_) {
        if (!nextPhase()) return {};
        continue;
      }
      if (!p.hold) return {};
      return {.hold = true};
    }
    // A work phase of 0 stays current for good; a hold of 0 is skipped.
    if (!p.hold) return {};
    if (!nextPhase()) return {};
  }
}

asio::awaitable<base::Error> Pacer::Wait() {
  for (;;) {
    Step step = next();
    if (!step.hold) co_return step.err;
    PacerClock& clock = clock_ ? *clock_ : SystemPacerClock();
    if (base::Error err = co_await clock.SleepUntil(ctx_, phaseEnd_)) co_return err;
    // The step is taken here because next() compares with a strict >, and at exactly phaseEnd_ it
    // would report the same hold again.
    if (!nextPhase()) co_return base::Error();
  }
}

asio::awaitable<base::Result<std::span<const char>>> AsyncPacedReader::Read(std::span<char> buf) {
  if (base::Error err = co_await pacer_.Wait()) co_return err;
  co_return co_await r_.Read(buf);
}

}  // namespace pacing
