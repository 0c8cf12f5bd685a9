// Pacing of a transfer: a schedule of durations that alternately hold the
// stream still and let it work ("2s,10s": wait 2 s, then transfer for 10 s,
// then run unpaced), the pacer that the transfer consults before every read
// or write, and reader and writer wrappers that do the consulting.
//
// Two forms of each wrapper:
//  - PacedReader / PacedWriter wrap the blocking interfaces (iobuffer::Reader,
//    base::Writer) and hold with Pacer::WaitBlocking; for sources whose calls
//    block anyway (files, memory, tests).
//  - AsyncPacedReader / AsyncPacedWriter wrap a coroutine read or write given
//    as a std::function and hold with the awaitable Pacer::Wait; this is the
//    form for the transfer loops:
//
//      pacing::AsyncPacedReader body(
//          [&](std::span<char> buf) { return readSome(stream, buf); },
//          pacing::Pacer(ctx, *schedule));
//      for (;;) {
//        auto n = co_await body.Read(buf);  // holds here during a hold phase
//        ...
//      }
//
//    A loop may also call `co_await pacer.Wait()` itself before each
//    operation; the wrappers do exactly that.
//
// A pacer belongs to one stream and is used by one task at a time; it has no
// lock. The awaitable Wait needs an executor that does not run handlers
// concurrently (one io_context thread or a strand), as base::Context::Wait.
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
#include "base/writer.h"
#include "iobuffer/async_copy.h"
#include "iobuffer/copy.h"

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

// The time source and the sleeps of a pacer; tests put in a clock of their
// own. Both sleeps end early when ctx ends and then return its error.
class PacerClock {
 public:
  virtual ~PacerClock() = default;
  virtual base::Clock::time_point Now() = 0;
  virtual boost::asio::awaitable<base::Error> SleepUntil(const base::ContextPtr& ctx,
                                                         base::Clock::time_point until) = 0;
  virtual base::Error SleepUntilBlocking(const base::ContextPtr& ctx,
                                         base::Clock::time_point until) = 0;
};

// The steady clock with an Asio timer (Wait) or a condition variable
// (WaitBlocking).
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
  // The same for blocking streams: a hold blocks the calling thread.
  base::Error WaitBlocking();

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

// A blocking reader that consults its pacer before every read: on an error
// of the pacer it returns that error without reading.
class PacedReader : public iobuffer::Reader {
 public:
  PacedReader(iobuffer::Reader& r, Pacer pacer) : r_(r), pacer_(std::move(pacer)) {}
  base::Result<std::size_t> Read(std::span<char> buf) override;
  Pacer& pacer() { return pacer_; }

 private:
  iobuffer::Reader& r_;
  Pacer pacer_;
};

// A blocking writer that consults its pacer before every write: on an error
// of the pacer it returns that error without writing.
class PacedWriter : public base::Writer {
 public:
  PacedWriter(base::Writer& w, Pacer pacer) : w_(w), pacer_(std::move(pacer)) {}
  base::Result<std::size_t> Write(std::string_view data) override;
  Pacer& pacer() { return pacer_; }

 private:
  base::Writer& w_;
  Pacer pacer_;
};

// The coroutine form of PacedReader: one end of the counted copy
// (iobuffer::CopyAsync) wrapped in a schedule.
class AsyncPacedReader final : public iobuffer::AsyncReader {
 public:
  AsyncPacedReader(iobuffer::AsyncReader& r, Pacer pacer) : r_(r), pacer_(std::move(pacer)) {}
  // Pacer::Wait, then the read; the pacer's error without reading.
  boost::asio::awaitable<base::Result<std::span<const char>>> Read(std::span<char> buf) override;
  Pacer& pacer() { return pacer_; }

 private:
  iobuffer::AsyncReader& r_;
  Pacer pacer_;
};

// The coroutine form of PacedWriter.
class AsyncPacedWriter final : public iobuffer::AsyncWriter {
 public:
  AsyncPacedWriter(iobuffer::AsyncWriter& w, Pacer pacer) : w_(w), pacer_(std::move(pacer)) {}
  // Pacer::Wait, then the write; the pacer's error without writing.
  boost::asio::awaitable<base::Result<std::size_t>> Write(std::string_view data) override;
  Pacer& pacer() { return pacer_; }

 private:
  iobuffer::AsyncWriter& w_;
  Pacer pacer_;
};

}  // namespace pacing
