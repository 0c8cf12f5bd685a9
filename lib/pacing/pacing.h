// Pacing of a transfer: a schedule of durations that alternately hold the
// stream still and let it work ("2s,10s": wait 2 s, then transfer for 10 s,
// then run unpaced), the pacer that the transfer consults before every read,
// and the reader wrapper of the counted copy (iobuffer::CopyAsync) that does
// the consulting:
//
//      pacing::AsyncPacedReader body(source, pacing::Pacer(ctx, *schedule));
//      co_await iobuffer::CopyAsync(sink, body, buf);  // holds before each read
//
// A loop may also call `co_await pacer.Wait()` itself before each
// operation; the wrapper does exactly that.
//
// A pacer belongs to one stream and is used by one task at a time; it has no
// lock. Wait needs an executor that does not run handlers concurrently (one
// io_context thread or a strand), as base::Context::Wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/result.h"
#include "iobuffer/async_copy.h"

namespace pacing {

// One phase of a schedule: a pause (hold) or a time of transfer (work).
struct Phase {
  bool hold = false;
  base::Duration duration{0};
  bool operator==(const Phase&) const = default;
};

// The phases alternate hold, work, hold, work, ..., beginning with a hold;
// their number is even.
struct Schedule {
  std::vector<Phase> phases;

  // The durations in their compact text ("2s,10s", "0s,5s,3s,5s"), without a
  // final "0s" ("4s" for a hold of 4 s followed by a work phase of 0).
  std::string String() const;
  bool operator==(const Schedule&) const = default;
};

// Parses a comma-separated list of durations ("2s,10s"): pieces are trimmed
// and empty ones skipped; the odd ones become hold phases, the even ones work
// phases, and an odd count gets a final work phase of 0. A text without any
// duration gives no schedule and no error (the transfer is not paced). A bad
// piece fails with `invalid duration "<piece>": <parser error>`.
base::Result<std::optional<Schedule>> ParsePacingSchedule(std::string_view text);

// The time source and the sleep of a pacer; tests put in a clock of their
// own. The sleep ends early when ctx ends and then returns its error.
class PacerClock {
 public:
  virtual ~PacerClock() = default;
  virtual base::Clock::time_point Now() = 0;
  virtual boost::asio::awaitable<base::Error> SleepUntil(const base::ContextPtr& ctx,
                                                         base::Clock::time_point until) = 0;
};

// The steady clock with an Asio timer.
PacerClock& SystemPacerClock();

// Walks a schedule as the stream it paces runs. The clock of the first phase
// starts at the first Wait, not at creation. A phase's end is noticed by the
// first Wait after it, so a work phase lasts until the first stream
// operation after its end; a work phase of 0 never ends (the stream then runs
// unpaced), a hold of 0 is skipped, a negative duration ends its phase at the
// first check. Once the last phase has ended every Wait succeeds at once.
class Pacer {
 public:
  // clock: null for the system clock; otherwise it must outlive the pacer.
  Pacer(base::ContextPtr ctx, Schedule schedule, PacerClock* clock = nullptr);

  // Called before every read or write of the stream: returns at once in a
  // work phase, holds until the end of a hold phase, and returns the
  // context's error when the context ends (at once during a hold). An error
  // leaves the current phase as it was.
  boost::asio::awaitable<base::Error> Wait();

  // The index of the current phase; the number of phases once the schedule
  // is over.
  std::size_t phaseIdx() const { return phaseIdx_; }
  bool started() const { return started_; }

 private:
  // What Wait has to do next: return err (success when empty), or hold
  // until phaseEnd_ when hold is set.
  struct Step {
    bool hold = false;
    base::Error err;
  };
  Step next();
  // Moves to the next phase and starts it; false when there is none.
  bool nextPhase();
  base::Clock::time_point now() const;

  base::ContextPtr ctx_;
  Schedule schedule_;
  std::size_t phaseIdx_ = 0;
  base::Clock::time_point phaseEnd_{};
  bool started_ = false;
  PacerClock* clock_;
};

// The source of the counted copy (iobuffer::CopyAsync) wrapped in a
// schedule.
class AsyncPacedReader final : public iobuffer::AsyncReader {
 public:
  AsyncPacedReader(iobuffer::AsyncReader& r, Pacer pacer) : r_(r), pacer_(std::move(pacer)) {}
  // Pacer::Wait, then the read; the pacer's error without reading.
  boost::asio::awaitable<base::Result<std::span<const char>>> Read(std::span<char> buf) override;
  bool Stable() const override { return r_.Stable(); }
  Pacer& pacer() { return pacer_; }

 private:
  iobuffer::AsyncReader& r_;
  Pacer pacer_;
};

}  // namespace pacing
