/*
 * Builds log events as JSON text and carries them to writers. A Logger points at an immutable
 * LoggerState; deriving a logger copies that state, changes the copy and normally keeps the shared
 * output. newEvent() opens the object with level and context, the field calls append to one
 * buffer, and Msg() adds time, hook fields and message before finish() writes the line under the
 * output's mutex. On the console path the same line is parsed back by EventParser and laid out by
 * ConsoleWriter::Format(). The global level, the global logger and the exit function are
 * process-wide.
 */
#include "base/log.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/json.h"
#include "base/text.h"

namespace base::log {

// ---------------------------------------------------------------------------
// Levels

namespace {

std::atomic<Level> gLevel{Level::Debug};

// Indexed by the numeric value of Level, so the order must follow the enum. The empty entry at 7
// is NoLevel and "disabled" at 8 is Disabled.
constexpr std::string_view kLevelNames[] = {"trace", "debug", "info",  "warn",    "error",
                                            "fatal", "panic", "",      "disabled"};

// A colour of 0 makes colorize() return the label without escape codes, which is how DBG stays
// uncoloured.
struct LevelStyle {
  std::string_view label;
  int colour;
};
// Console labels and ANSI colours, trace to panic.
constexpr LevelStyle kLevelStyles[] = {{"TRC", 34}, {"DBG", 0},  {"INF", 32}, {"WRN", 33},
                                       {"ERR", 31}, {"FTL", 31}, {"PNC", 31}};

// Bold is an attribute rather than a colour, but it uses the same escape form, so colorize() takes
// it as its colour argument.
constexpr int kColourBold = 1;
constexpr int kColourRed = 31;
constexpr int kColourCyan = 36;
constexpr int kColourDarkGray = 90;

}  // namespace

// The cast to an unsigned type turns a negative value into a huge index, so the one comparison
// covers both ends of the range.
std::string_view LevelName(Level level) {
  auto i = static_cast<std::size_t>(level);
  return i < std::size(kLevelNames) ? kLevelNames[i] : std::string_view();
}

// The match is exact and case-sensitive: "warn" gives index 3, Level::Warn, while "WARN" is an
// error. An empty text matches the empty entry and gives NoLevel.
Result<Level> ParseLevel(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kLevelNames); ++i) {
    if (kLevelNames[i] == text) return static_cast<Level>(i);
  }
  return Errorf("unknown level %s", Quote(text).c_str());
}

// Relaxed order is enough because the level guards no other data. Another thread may still use the
// old threshold for a moment after a change.
void SetGlobalLevel(Level level) { gLevel.store(level, std::memory_order_relaxed); }
Level GlobalLevel() { return gLevel.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// Writers

namespace {

// Overrides only Write(); the inherited WriteLevel() forwards there, which is where the level is
// dropped.
class WriterAdapter final : public LevelWriter {
 public:
  explicit WriterAdapter(std::shared_ptr<Writer> w) : w_(std::move(w)) {}
  Result<std::size_t> Write(std::string_view data) override { return w_->Write(data); }

 private:
  std::shared_ptr<Writer> w_;
};

}  // namespace

std::shared_ptr<LevelWriter> AdaptWriter(std::shared_ptr<Writer> w) {
  // The cast keeps shared ownership of the same object. Wrapping a level writer instead would hide
  // its own WriteLevel(), and a FilteredWriter would then pass everything.
  if (auto lw = std::dynamic_pointer_cast<LevelWriter>(w)) return lw;
  return std::make_shared<WriterAdapter>(std::move(w));
}

// The empty deleter means the handle never destroys w, so w must outlive every copy of the handle,
// including those held inside loggers.
std::shared_ptr<Writer> Unowned(Writer& w) { return std::shared_ptr<Writer>(&w, [](Writer*) {}); }

Result<std::size_t> MultiLevelWriter::Write(std::string_view data) {
  Error first;
  for (auto& w : writers_) {
    auto r = w->Write(data);
    if (!r.ok() && !first) first = r.error();
  }
  if (first) return first;
  return data.size();
}

// Repeats the loop of Write() rather than calling it, so that each target receives the level and
// filters among them can still decide.
Result<std::size_t> MultiLevelWriter::WriteLevel(Level level, std::string_view data) {
  Error first;
  for (auto& w : writers_) {
    auto r = w->WriteLevel(level, data);
    if (!r.ok() && !first) first = r.error();
  }
  if (first) return first;
  return data.size();
}

Result<std::size_t> FilteredWriter::WriteLevel(Level lvl, std::string_view data) {
  // With level Warn and exact false, Error (4 >= 3) passes and Info (2) does not. NoLevel (7) also
  // passes a threshold, but an exact filter for Info drops it.
  bool pass = exact ? lvl == level : lvl >= level;
  if (!pass) return data.size();
  return w->WriteLevel(lvl, data);
}

// ---------------------------------------------------------------------------
// Console formatter

std::string colorize(std::string_view value, int colour, bool disabled) {
  if (colour == 0 || disabled) return std::string(value);
  std::string out = "\x1b[";
  out += std::to_string(colour);
  out += 'm';
  out += value;
  out += "\x1b[0m";
  return out;
}

std::string stripLevel(std::string_view text) {
  if (text.empty()) return "???";
  std::string out(text.substr(0, 3));
  for (char& c : out) {
    // Only ASCII letters are changed, without regard to the locale: "notice" becomes "NOT".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {

// One member of an event: a decoded text, or the JSON text of anything else.
struct JSONValue {
  // Null is a kind of its own so that Format() can treat a null part such as "job":null as absent.
  // Other covers true, false, objects and lists.
  enum Kind { Text, Number, Null, Other };
  Kind kind;
  std::string text;
};

// Expects a code point up to 0x10ffff that is not a surrogate; readString() replaces lone
// surrogates first. U+20AC takes the three-byte branch and gives e2 82 ac.
void appendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

// Reads the one JSON object of an event: its members' values are decoded
// texts, or the JSON text of numbers, literals, objects and lists. A member
// named twice keeps its last value.
class EventParser {
 public:
  explicit EventParser(std::string_view s) : s_(s) {}

  Result<std::map<std::string, JSONValue>> Parse() {
    std::map<std::string, JSONValue> members;
    skipSpace();
    if (!eat('{')) return fail("expected '{'");
    skipSpace();
    if (eat('}')) return members;
    for (;;) {
      skipSpace();
      std::string key;
      // This also rejects a comma before the closing brace: after ',' the loop demands another
      // quoted name.
      if (peek() != '"' || !readString(key)) return fail("invalid member name");
      skipSpace();
      if (!eat(':')) return fail("expected ':'");
      skipSpace();
      JSONValue value;
      if (peek() == '"') {
        value.kind = JSONValue::Text;
        if (!readString(value.text)) return fail("invalid string");
      } else {
        std::size_t start = pos_;
        if (!skipValue()) return fail("invalid value");
        value.text.assign(s_.substr(start, pos_ - start));
        // Index 0 exists because skipValue() succeeds only after advancing. The first character is
        // enough to tell a number from the other kinds.
        char c = value.text[0];
        value.kind = (c == '-' || (c >= '0' && c <= '9')) ? JSONValue::Number
                     : value.text == "null"               ? JSONValue::Null
                                                          : JSONValue::Other;
      }
      members[std::move(key)] = std::move(value);
      skipSpace();
      // Parsing stops at the closing brace, so the newline that Event::finish() puts after it is
      // not read.
      if (eat('}')) return members;
      if (!eat(',')) return fail("expected ',' or '}'");
    }
  }

 private:
  Error fail(const char* what) const {
    return Errorf("cannot decode event: %s at offset %zu", what, pos_);
  }
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool eat(char c) {
    // peek() returns '\0' at the end of the text as well as for a real zero byte, hence the
    // separate position check.
    if (peek() != c || pos_ >= s_.size()) return false;
    ++pos_;
    return true;
  }
  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Moves the position even when a digit is bad. The caller must then give up or restore the
  // position, as the surrogate branch of readString() does.
  bool readHex4(uint32_t& v) {
    if (pos_ + 4 > s_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // At the opening quote; decodes the escapes (lone surrogates as U+FFFD).
  bool readString(std::string& out) {
    ++pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return true;
      // Raw control characters are not allowed inside a JSON string. The cast matters where char
      // is signed: bytes of UTF-8 text from 0x80 up would compare as negative and be refused.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t r;
          if (!readHex4(r)) return false;
          if (r >= 0xd800 && r < 0xdc00) {
            uint32_t lo;
            std::size_t save = pos_;
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' && (pos_ += 2, readHex4(lo)) &&
                lo >= 0xdc00 && lo < 0xe000) {
              // Each half carries ten bits: d83d and de00 give 0x10000 + (0x3d << 10) + 0x200 =
              // 0x1f600.
              r = 0x10000 + ((r - 0xd800) << 10) + (lo - 0xdc00);
            } else {
              // Going back lets the next pass decode what follows on its own, so an ordinary
              // escape after a lone high surrogate is kept.
              pos_ = save;
              r = 0xfffd;
            }
          } else if (r >= 0xdc00 && r < 0xe000) {
            r = 0xfffd;
          }
          appendUTF8(out, r);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // Skips a number, a literal, an object or a list.
  bool skipValue() {
    std::size_t start = pos_;
    int depth = 0;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '"') {
        // Strings at the top level are handled by Parse(). Nested ones are read in full so that
        // brackets and commas inside quotes do not affect the depth.
        if (depth == 0) return false;
        std::string ignored;
        if (!readString(ignored)) return false;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // At depth 0 this bracket belongs to the enclosing object: in {"n":5} the value ends after
        // 5 and the brace is left for Parse().
        if (depth == 0) break;
        if (--depth == 0) {
          ++pos_;
          return true;
        }
      } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
        break;
      }
      ++pos_;
    }
    // Reached for a number or literal, or when the text runs out. An empty value, as in "a":,
    // fails because nothing was consumed, and an unclosed object or list fails on its depth.
    return depth == 0 && pos_ > start;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe 135080,
  // and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly n digits at a fixed position. On failure v may hold a partial number and must not
// be used.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& v) {
  if (at + n > s.size()) return false;
  v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

// "HH:MM:SS" in local time of an RFC 3339 time; false when it is not one.
bool localClock(std::string_view t, std::string& out) {
  int y, mo, d, h, mi, s;
  if (!digits(t, 0, 4, y) || t[4] != '-' || !digits(t, 5, 2, mo) || t[7] != '-' || !digits(t, 8, 2, d) ||
      (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2, h) || t[13] != ':' || !digits(t, 14, 2, mi) ||
      t[16] != ':' || !digits(t, 17, 2, s)) {
    return false;
  }
  std::size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    // Fractions of a second are skipped, since the clock shows whole seconds.
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  }
  int64_t offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    int oh, om;
    if (!digits(t, i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !digits(t, i + 4, 2, om)) return false;
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 12:00:00+02:00
    // gives 7200 and becomes 10:00:00 UTC.
    offset = (oh * 60 + om) * 60 * (t[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  // Text after the zone is refused. Second 60 is allowed for leap seconds and comes out as second
  // 00 of the next minute.
  if (i != t.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
  auto secs = static_cast<std::time_t>(daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                                       h * 3600 + mi * 60 + s - offset);
  std::tm tm{};
  if (!localtime_r(&secs, &tm)) return false;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  out = buf;
  return true;
}

// These names are kept out of the name=value list even when their part is switched off, so hiding
// the level does not make it reappear as level=info.
bool isPartField(std::string_view name) {
  return name == "job" || name == "level" || name == "time" || name == "message" || name == "caller";
}

}  // namespace

Result<std::string> ConsoleWriter::Format(std::string_view event) const {
  auto parsed = EventParser(event).Parse();
  if (!parsed.ok()) return parsed.error();
  const auto& members = *parsed;
  const bool nc = options_.noColor;
  auto find = [&](const char* name) -> const JSONValue* {
    auto it = members.find(name);
    // An absent member and a null one look the same to the parts below.
    return it == members.end() || it->second.kind == JSONValue::Null ? nullptr : &it->second;
  };

  std::string line;
  auto part = [&](const std::string& s) {
    if (s.empty()) return;
    if (!line.empty()) line += ' ';
    line += s;
  };

  if (options_.showTime) {
    if (const JSONValue* t = find("time")) {
      std::string clock;
      // A time that cannot be converted is shown as it came instead of being dropped.
      if (t->kind != JSONValue::Text || !localClock(t->text, clock)) clock = t->text;
      part(colorize(clock, kColourDarkGray, nc));
    }
  }
  if (const JSONValue* job = find("job")) part(job->text + " |");

  // Looked up even when the label is hidden, because the message's bold style depends on it too.
  const JSONValue* level = find("level");
  if (options_.showLevel) {
    if (!level) {
      part("???");
    } else {
      const LevelStyle* style = nullptr;
      if (level->kind == JSONValue::Text) {
        // Stops at Panic because kLevelStyles has no entries for NoLevel and Disabled. Other level
        // texts, and levels that are not texts, fall back to stripLevel().
        for (int i = 0; i <= static_cast<int>(Level::Panic); ++i) {
          if (level->text == kLevelNames[i]) style = &kLevelStyles[i];
        }
      }
      part(style ? colorize(style->label, style->colour, nc) : stripLevel(level->text));
    }
  }
  if (const JSONValue* caller = find("caller")) part(caller->text);
  if (const JSONValue* message = find("message")) {
    bool bold = level && level->kind == JSONValue::Text &&
                (level->text == "info" || level->text == "warn" || level->text == "error" ||
                 level->text == "fatal" || level->text == "panic");
    part(bold ? colorize(message->text, kColourBold, nc) : message->text);
  }

  // Holds pointers into the parsed map, which stays unchanged until the line is finished. The map
  // supplies name order, and "error" is put in front: a, error, z becomes error, a, z.
  std::vector<const std::pair<const std::string, JSONValue>*> fields;
  fields.reserve(members.size());
  for (const auto& m : members) {
    if (isPartField(m.first)) continue;
    if (m.first == "error") fields.insert(fields.begin(), &m);
    else fields.push_back(&m);
  }
  if (!line.empty() && !fields.empty()) line += ' ';
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& [name, value] = *fields[i];
    line += colorize(name + "=", kColourCyan, nc);
    std::string text = value.kind == JSONValue::Text && !IsPlainToken(value.text) ? Quote(value.text) : value.text;
    if (name == "error") {
      // Bold is set inside red; the two attributes add up, and both resets come after the text.
      line += colorize(colorize(text, kColourBold, nc), kColourRed, nc);
    } else {
      line += text;
      line += " |";
    }
    if (i + 1 < fields.size()) line += ' ';
  }
  line += '\n';
  return line;
}

// Receives levelled events too, since WriteLevel() is inherited and forwards here; the level shown
// comes from the JSON itself.
Result<std::size_t> ConsoleWriter::Write(std::string_view data) {
  auto line = Format(data);
  if (!line.ok()) return line.error();
  auto r = out_->Write(*line);
  if (!r.ok()) return r.error();
  // Reports the length of the event consumed, not of the formatted line, so the caller does not
  // see a short write.
  return data.size();
}

// ---------------------------------------------------------------------------
// Events

void Event::key(std::string_view k) {
  // back() needs a non-empty buffer. newEvent() guarantees it by writing '{' for enabled events,
  // and the field methods test state_ before they call this.
  if (buf_.back() != '{') buf_ += ',';
  AppendJSONString(buf_, k);
  buf_ += ':';
}

Event& Event::Str(std::string_view k, std::string_view value) {
  if (!state_) return *this;
  key(k);
  AppendJSONString(buf_, value);
  return *this;
}

Event& Event::Int(std::string_view k, int64_t value) {
  if (!state_) return *this;
  key(k);
  buf_ += std::to_string(value);
  return *this;
}

Event& Event::Uint(std::string_view k, uint64_t value) {
  if (!state_) return *this;
  key(k);
  buf_ += std::to_string(value);
  return *this;
}

namespace {

void appendFloat(std::string& buf, double v) {
  // JSON has no number form for these values, so they are written as quoted texts.
  if (std::isnan(v)) buf += "\"NaN\"";
  else if (std::isinf(v)) buf += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
  else buf += JSONFloat(v);
}

}  // namespace

Event& Event::Float(std::string_view k, double value) {
  if (!state_) return *this;
  key(k);
  appendFloat(buf_, value);
  return *this;
}

Event& Event::Bool(std::string_view k, bool value) {
  if (!state_) return *this;
  key(k);
  buf_ += value ? "true" : "false";
  return *this;
}

Event& Event::Dur(std::string_view k, Duration value) {
  if (!state_) return *this;
  key(k);
  // The count is divided by a million to get milliseconds: 1500000000 gives 1500.
  appendFloat(buf_, static_cast<double>(value.count()) / 1e6);
  return *this;
}

Event& Event::Err(const base::Error& err) { return AnErr("error", err); }

Event& Event::AnErr(std::string_view k, const base::Error& err) {
  if (!state_ || !err) return *this;
  return Str(k, err.Message());
}

Event& Event::Time(std::string_view k, WallClock::time_point t) {
  if (!state_) return *this;
  return Str(k, FormatRFC3339(t));
}

Event& Event::RawJSON(std::string_view k, std::string_view json) {
  if (!state_) return *this;
  key(k);
  buf_ += json;
  return *this;
}

Event& Event::Strs(std::string_view k, const std::vector<std::string>& values) {
  if (!state_) return *this;
  key(k);
  buf_ += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) buf_ += ',';
    AppendJSONString(buf_, values[i]);
  }
  buf_ += ']';
  return *this;
}

void Event::Msg(std::string_view message) {
  // Hooks run while the object is still open, so their fields land between the time and the
  // message. finish() must come last because it closes the object and disables the event.
  if (state_) {
    if (state_->timestamp) Time("time", WallClock::now());
    for (const auto& hook : state_->hooks) hook->Run(*this, level_, message);
    if (!message.empty()) Str("message", message);
    finish();
  }
  // Outside the test on state_, so a filtered-out fatal event still ends the process. By now the
  // line is written and the output's lock released.
  if (level_ == Level::Fatal) Exit(1);
  if (level_ == Level::Panic) std::abort();
}

void Event::Msgf(const char* fmt, ...) {
  if (!state_) {
    // Skips the formatting for a disabled event but still goes through Msg(), which handles fatal
    // and panic levels.
    Msg({});
    return;
  }
  va_list args;
  va_start(args, fmt);
  std::string text = VSprintf(fmt, args);
  va_end(args);
  Msg(text);
}

void Event::finish() {
  buf_ += "}\n";
  auto state = std::move(state_);  // written once, whatever happens next
  // The local state is declared before the lock and so destroyed after it; the mutex stays alive
  // until it is unlocked, even if this event held the last reference.
  std::lock_guard lock(state->out->mu);
  (void)state->out->w->WriteLevel(level_, buf_);  // a lost line is not the caller's problem
}

// ---------------------------------------------------------------------------
// Loggers

Logger::Logger(std::shared_ptr<LevelWriter> w) {
  // Without a state the logger is disabled, and the events it makes write nothing.
  if (!w) return;
  auto st = std::make_shared<LoggerState>();
  st->out = std::make_shared<LoggerOutput>(std::move(w));
  state_ = std::move(st);
}

Logger Logger::withRaw(std::string_view key, std::string_view json) const {
  if (!state_) return *this;
  // The current state may be shared with other loggers and pending events, so the change is made
  // on a copy. The context holds neither braces nor an outer comma: "job":"a" followed by n = 3
  // becomes "job":"a","n":3, which newEvent() can insert whole.
  auto st = std::make_shared<LoggerState>(*state_);
  if (!st->context.empty()) st->context += ',';
  AppendJSONString(st->context, key);
  st->context += ':';
  st->context += json;
  Logger l;
  l.state_ = std::move(st);
  return l;
}

Logger Logger::With(std::string_view key, std::string_view value) const {
  return withRaw(key, JSONString(value));
}
Logger Logger::With(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) const {
  if (!state_) return *this;
  auto st = std::make_shared<LoggerState>(*state_);
  for (const auto& [key, value] : fields) {
    if (!st->context.empty()) st->context += ',';
    AppendJSONString(st->context, key);
    st->context += ':';
    AppendJSONString(st->context, value);
  }
  Logger l;
  l.state_ = std::move(st);
  return l;
}

Logger Logger::With(std::string_view key, bool value) const { return withRaw(key, value ? "true" : "false"); }
Logger Logger::withInt(std::string_view key, int64_t value) const { return withRaw(key, std::to_string(value)); }
Logger Logger::withUint(std::string_view key, uint64_t value) const { return withRaw(key, std::to_string(value)); }

Logger Logger::WithTimestamp() const {
  if (!state_) return *this;
  auto st = std::make_shared<LoggerState>(*state_);
  st->timestamp = true;
  Logger l;
  l.state_ = std::move(st);
  return l;
}

Logger Logger::WithHook(std::shared_ptr<Hook> hook) const {
  // A null hook is accepted and changes nothing, so the result of NewLineInfoHook() can be passed
  // without a test.
  if (!state_ || !hook) return *this;
  auto st = std::make_shared<LoggerState>(*state_);
  st->hooks.push_back(std::move(hook));
  Logger l;
  l.state_ = std::move(st);
  return l;
}

Logger Logger::AtLevel(Level level) const {
  if (!state_) return *this;
  auto st = std::make_shared<LoggerState>(*state_);
  // Replaces the threshold, so a derived logger can be more verbose than its parent. The global
  // level still applies.
  st->level = level;
  Logger l;
  l.state_ = std::move(st);
  return l;
}

Logger Logger::Output(std::shared_ptr<LevelWriter> w) const {
  if (!w) return Logger();
  if (!state_) return Logger(std::move(w));
  auto st = std::make_shared<LoggerState>(*state_);
  // The new output has a mutex of its own, so the original and the derived logger no longer wait
  // for each other.
  st->out = std::make_shared<LoggerOutput>(std::move(w));
  Logger l;
  l.state_ = std::move(st);
  return l;
}

Event Logger::newEvent(Level level, std::source_location loc) const {
  // Level and position are set even for a disabled event, because Msg() needs the level to act on
  // Fatal and Panic.
  Event e(level, loc);
  if (!Enabled(level)) return e;
  // Shares the logger's state, so the event stays valid if the logger is replaced or destroyed
  // before Msg().
  e.state_ = state_;
  e.buf_.reserve(256);
  e.buf_ += '{';
  if (level != Level::NoLevel) {
    e.buf_ += "\"level\":\"";
    e.buf_ += LevelName(level);
    e.buf_ += '"';
  }
  if (!state_->context.empty()) {
    // The comma is needed only after a level; an event from Log() starts directly with the
    // context.
    if (e.buf_.back() != '{') e.buf_ += ',';
    e.buf_ += state_->context;
  }
  return e;
}

// ---------------------------------------------------------------------------
// Source positions

namespace {

std::filesystem::path cleanDir(const std::filesystem::path& p) {
  // Purely textual, with no access to the file system. "/src/lib/base/../.." normalizes to
  // "/src/", and the step below cuts it to "/src"; a bare root is left alone.
  auto n = p.lexically_normal();
  // "a/b/" has an empty last element that would spoil relative forms.
  if (!n.empty() && !n.has_filename() && n != n.root_path()) n = n.parent_path();
  return n;
}

}  // namespace

void LineInfoHook::Run(Event& event, Level, std::string_view) {
  const char* file = event.Location().file_name();
  if (!file || !*file) return;
  std::filesystem::path full = std::filesystem::path(file).lexically_normal();
  // With base /src, the file /src/lib/a.cpp becomes lib/a.cpp. The result is empty when no
  // relative form exists, for example between an absolute and a relative path, and the full path
  // is used instead.
  std::filesystem::path rel = full.lexically_relative(cleanDir(base));
  const std::string shown = rel.empty() ? full.string() : rel.string();
  event.Str("line", Sprintf("%s:%u", shown.c_str(), static_cast<unsigned>(event.Location().line())));
}

std::shared_ptr<LineInfoHook> NewLineInfoHook(std::string_view relative, std::source_location where) {
  const char* file = where.file_name();
  if (!file || !*file) return nullptr;
  // The default argument is evaluated at the call, so this is the directory of the calling source
  // file as the compiler recorded it.
  std::filesystem::path dir = std::filesystem::path(file).parent_path();
  std::filesystem::path base = cleanDir(dir / std::filesystem::path(relative));
  return std::make_shared<LineInfoHook>(base.string(), 3);
}

// ---------------------------------------------------------------------------
// Process-wide state

Logger& Global() {
  // Created on first use, so it also works during the start-up of other static objects. Standard
  // error is owned elsewhere, hence the non-owning handle.
  static Logger global = Logger(AdaptWriter(Unowned(Stderr()))).WithTimestamp();
  return global;
}

void SetGlobal(Logger logger) { Global() = std::move(logger); }

namespace {

void defaultExit(int status) {
  // _Exit() runs no exit handlers or static destructors and need not flush stdio, so buffered
  // output has to be flushed first.
  std::fflush(nullptr);
  std::_Exit(status);
}

std::atomic<ExitFunc> gExit{defaultExit};

}  // namespace

// Null restores the default. The previous function is returned so that a caller can put it back
// later.
ExitFunc SetExitFunc(ExitFunc f) { return gExit.exchange(f ? f : defaultExit); }

// If the installed function returns, so does this call, and Msg() of a fatal event then returns to
// its caller.
void Exit(int status) { gExit.load()(status); }

}  // namespace base::log
