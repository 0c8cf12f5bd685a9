// The process-wide structured logger: levelled events of named fields,
// encoded as one JSON object per line, handed to level-aware writers
// (filters, fan-out, the console formatter), with context fields carried by
// derived loggers and hooks that add fields when an event is written.
//
//   base::log::Global().Info().Str("url", url).Int("n", n).Msg("starting");
//   auto jlog = base::log::Global().With("job", id).With("jobid", 3);
//   jlog.Warn().Err(err).Msgf("retry %d", k);
//
// An event below the logger's level or the global level is a disabled
// Event: every field call and Msg return at once, nothing is formatted or
// allocated. Each enabled event is encoded completely and then handed to the
// output in one call under the output's lock, so lines of concurrent events
// never interleave.
//
// JSON form: {"level":"info",<context fields>,<event fields>,"time":...,
// <hook fields>,"message":"..."}\n. No-level events have no "level"; an
// empty message writes no "message". "time" is RFC 3339 in seconds (local
// zone), durations (Dur) are milliseconds as a float (1500.5), time fields
// (Time) RFC 3339 in seconds.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/writer.h"

namespace base::log {

// Ordered from the lowest; NoLevel passes every threshold, Disabled none.
enum class Level { Trace, Debug, Info, Warn, Error, Fatal, Panic, NoLevel, Disabled };

// "trace" … "panic", "" for NoLevel, "disabled".
std::string_view LevelName(Level level);
// The inverse of LevelName; unknown texts give an error.
Result<Level> ParseLevel(std::string_view text);

// Every logger drops events below the global level. The default is Debug:
// trace events need an explicit lowering.
void SetGlobalLevel(Level level);
Level GlobalLevel();

// ---------------------------------------------------------------------------
// Writers

// A writer that is told the level of each event. Plain Write carries no
// level (bytes that are not an event, or a writer that does not care).
class LevelWriter : public Writer {
 public:
  virtual Result<std::size_t> WriteLevel(Level /*level*/, std::string_view data) { return Write(data); }
};

// A plain writer seen as a level writer (the level is ignored); a writer
// that already is one is returned as it is.
std::shared_ptr<LevelWriter> AdaptWriter(std::shared_ptr<Writer> w);
// A shared handle on a writer owned elsewhere (Stderr(), a test's buffer).
std::shared_ptr<Writer> Unowned(Writer& w);

// Hands every write to each writer in turn. All of them are written even
// when one fails; the first error is returned.
class MultiLevelWriter : public LevelWriter {
 public:
  explicit MultiLevelWriter(std::vector<std::shared_ptr<LevelWriter>> writers)
      : writers_(std::move(writers)) {}
  Result<std::size_t> Write(std::string_view data) override;
  Result<std::size_t> WriteLevel(Level level, std::string_view data) override;

 private:
  std::vector<std::shared_ptr<LevelWriter>> writers_;
};

// Lets an event through to w by its level: with exact false, events at or
// above level; with exact true, events of exactly that level. A dropped
// event reports success with its full length. Write without a level always
// passes.
class FilteredWriter : public LevelWriter {
 public:
  FilteredWriter(std::shared_ptr<LevelWriter> w, Level level, bool exact)
      : w(std::move(w)), level(level), exact(exact) {}
  Result<std::size_t> Write(std::string_view data) override { return w->Write(data); }
  Result<std::size_t> WriteLevel(Level lvl, std::string_view data) override;

  std::shared_ptr<LevelWriter> w;
  Level level;
  bool exact;
};

// The text as it is when colour is 0 or colouring is disabled, otherwise
// wrapped in "\x1b[<colour>m" … "\x1b[0m".
std::string colorize(std::string_view value, int colour, bool disabled);
// "???" for an empty text, otherwise its first three bytes in upper case.
std::string stripLevel(std::string_view text);

struct ConsoleOptions {
  bool noColor = false;    // no escape codes at all
  bool showLevel = false;  // the TRC/DBG/INF… labels
  bool showTime = false;   // HH:MM:SS of "time", local, dark grey
};

// Turns each JSON event into one human-readable line on out:
//   [time] [job |] [level] [caller] [message] [error=… ]name=value | …
// Parts that are empty are left out. Fields other than job, level, time,
// message and caller follow in name order, "error" first: name= in cyan,
// then the value (plain when it is a plain token, %q-quoted otherwise,
// numbers and other JSON values as they came) and " |"; the error value in
// bold red without " |". A text that is not a JSON object is an error
// ("cannot decode event: …") and writes nothing.
class ConsoleWriter : public LevelWriter {
 public:
  ConsoleWriter(std::shared_ptr<Writer> out, ConsoleOptions options)
      : out_(std::move(out)), options_(options) {}
  Result<std::size_t> Write(std::string_view data) override;

  // The line for one event, without writing it (line end included).
  Result<std::string> Format(std::string_view event) const;

 private:
  std::shared_ptr<Writer> out_;
  ConsoleOptions options_;
};

// ---------------------------------------------------------------------------
// Events, hooks and loggers

class Event;

// Runs on every enabled event just before its message is added.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual void Run(Event& event, Level level, std::string_view message) = 0;
};

// Adds "line" = "file:line" of the statement that logged the event, the file
// relative to base (the full path when it has no relative form). The
// position is the one the event builder captured at the call site, so skip
// (call frames between that statement and the hook) is informational.
class LineInfoHook : public Hook {
 public:
  LineInfoHook(std::string base, int skip) : base(std::move(base)), skip(skip) {}
  void Run(Event& event, Level level, std::string_view message) override;

  std::string base;
  int skip;
};

// A LineInfoHook whose base is the directory of the source file that calls
// this function joined with relative ("../.." from two levels down gives the
// root of the source tree), skip 3. Null when that file is unknown.
std::shared_ptr<LineInfoHook> NewLineInfoHook(
    std::string_view relative, std::source_location where = std::source_location::current());

class Logger;
struct LoggerState;

class Event {
 public:
  Event(Event&& other) noexcept = default;
  Event& operator=(Event&&) = delete;
  Event(const Event&) = delete;
  ~Event() = default;

  // False for an event that will write nothing.
  bool Enabled() const { return state_ != nullptr; }
  Level GetLevel() const { return level_; }
  // Where the event was built (the logging statement).
  const std::source_location& Location() const { return loc_; }

  Event& Str(std::string_view key, std::string_view value);
  Event& Int(std::string_view key, int64_t value);
  Event& Uint(std::string_view key, uint64_t value);
  // NaN and infinities as the texts "NaN", "+Inf", "-Inf".
  Event& Float(std::string_view key, double value);
  Event& Bool(std::string_view key, bool value);
  // Milliseconds as a float: 1.5s is 1500.
  Event& Dur(std::string_view key, Duration value);
  // "error": the error's message; nothing when there is no error.
  Event& Err(const base::Error& err);
  Event& AnErr(std::string_view key, const base::Error& err);
  // RFC 3339 in seconds, local zone.
  Event& Time(std::string_view key, WallClock::time_point t);
  // An already encoded JSON value, written as it is.
  Event& RawJSON(std::string_view key, std::string_view json);
  Event& Strs(std::string_view key, const std::vector<std::string>& values);

  // Writes the event with this message (none when empty). A fatal event then
  // ends the process with status 1 (through the exit function), a panic
  // event aborts; both do so even when the event itself is disabled.
  void Msg(std::string_view message);
  void Msgf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void Send() { Msg({}); }

 private:
  friend class Logger;

  Event(Level level, std::source_location loc) : level_(level), loc_(loc) {}
  void key(std::string_view k);
  void finish();

  std::shared_ptr<const LoggerState> state_;  // null when disabled
  std::string buf_;
  Level level_;
  std::source_location loc_;
};

// Shared by a logger and everything derived from it.
struct LoggerOutput {
  explicit LoggerOutput(std::shared_ptr<LevelWriter> w) : w(std::move(w)) {}
  std::shared_ptr<LevelWriter> w;
  std::mutex mu;  // one event at a time per output
};

struct LoggerState {
  std::shared_ptr<LoggerOutput> out;
  Level level = Level::Trace;
  std::string context;  // encoded fields, "k":v,"k2":v2
  std::vector<std::shared_ptr<Hook>> hooks;
  bool timestamp = false;
};

// A cheap-to-copy handle: copies and derived loggers share the output.
// A default-constructed Logger writes nothing.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<LevelWriter> w);
  static Logger Nop() { return Logger(); }

  // Derived loggers.
  Logger With(std::string_view key, std::string_view value) const;
  // Several text fields at once: one copy of the logger instead of one each.
  Logger With(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) const;
  Logger With(std::string_view key, const char* value) const { return With(key, std::string_view(value)); }
  Logger With(std::string_view key, bool value) const;
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Logger With(std::string_view key, T value) const {
    if constexpr (std::is_signed_v<T>) return withInt(key, static_cast<int64_t>(value));
    else return withUint(key, static_cast<uint64_t>(value));
  }
  // Adds "time" to every event when it is written.
  Logger WithTimestamp() const;
  Logger WithHook(std::shared_ptr<Hook> hook) const;
  // The same logger with this minimum level.
  Logger AtLevel(Level level) const;
  // The same context and hooks writing to w.
  Logger Output(std::shared_ptr<LevelWriter> w) const;
  // Where the events go now (null for a logger that writes nothing): to
  // send them somewhere more as well (Output of a MultiLevelWriter).
  std::shared_ptr<LevelWriter> Sink() const { return state_ && state_->out ? state_->out->w : nullptr; }

  Level GetLevel() const { return state_ ? state_->level : Level::Disabled; }
  // True when an event of this level would be written.
  bool Enabled(Level level) const {
    return state_ && level != Level::Disabled && level >= state_->level && level >= GlobalLevel();
  }

  using Loc = std::source_location;
  Event Trace(Loc loc = Loc::current()) const { return newEvent(Level::Trace, loc); }
  Event Debug(Loc loc = Loc::current()) const { return newEvent(Level::Debug, loc); }
  Event Info(Loc loc = Loc::current()) const { return newEvent(Level::Info, loc); }
  Event Warn(Loc loc = Loc::current()) const { return newEvent(Level::Warn, loc); }
  Event Error(Loc loc = Loc::current()) const { return newEvent(Level::Error, loc); }
  Event Fatal(Loc loc = Loc::current()) const { return newEvent(Level::Fatal, loc); }
  Event Panic(Loc loc = Loc::current()) const { return newEvent(Level::Panic, loc); }
  // An event without a level.
  Event Log(Loc loc = Loc::current()) const { return newEvent(Level::NoLevel, loc); }
  Event WithLevel(Level level, Loc loc = Loc::current()) const { return newEvent(level, loc); }

 private:
  Logger withInt(std::string_view key, int64_t value) const;
  Logger withUint(std::string_view key, uint64_t value) const;
  Logger withRaw(std::string_view key, std::string_view json) const;
  Event newEvent(Level level, std::source_location loc) const;

  std::shared_ptr<const LoggerState> state_;
};

// The process-wide logger. Until SetGlobal it writes JSON events with
// "time" to standard error. SetGlobal belongs to start-up, before other
// threads log.
Logger& Global();
void SetGlobal(Logger logger);

// What a fatal event calls after writing (default: flush stdio and end the
// process at once with the status). Returns the previous function.
using ExitFunc = void (*)(int status);
ExitFunc SetExitFunc(ExitFunc f);
// Calls the current exit function.
void Exit(int status);

}  // namespace base::log
