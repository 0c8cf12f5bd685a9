// Duration texts (the Go time.Duration forms) and RFC 3339 time texts.
#include "base/duration.h"

#include <ctime>

namespace base {

namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// One past the largest int64, so that the parser can hold the size of the most negative duration
// before it applies the sign.
constexpr uint64_t kLimit = uint64_t(1) << 63;  // |min int64|

// Writes the fraction of v (prec digits, trailing zeros dropped, no dot when
// nothing is left) right to left ending before buf[w]; returns the new start
// and v without the fraction digits.
int formatFraction(char* buf, int w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    char digit = char(v % 10);
    // Digits come lowest first, so zeros seen before any other digit are the trailing ones: 1500
    // with prec 3 writes 5, then the dot, and leaves v at 1.
    print = print || digit != 0;
    if (print) buf[--w] = char('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int formatInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = char('0' + v % 10);
    v /= 10;
  }
  return w;
}

// The quoting of the duration parser's error texts: printable ASCII as it
// is with '"' and '\\' escaped, every other byte of a rune as \xNN.
std::string quoteForError(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += char(c);
    }
  }
  out += '"';
  return out;
}

Error invalidDuration(std::string_view orig) {
  return NewError("time: invalid duration " + quoteForError(orig));
}

// Returns 0 for an unknown unit, which ParseDuration turns into an error.
uint64_t unitValue(std::string_view u) {
  if (u == "ns") return kNanosecond;
  if (u == "us" || u == "\xC2\xB5s" /* µs, micro sign */ || u == "\xCE\xBCs" /* μs, mu */)
    return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; false on overflow beyond 2^63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); i++) {
    // Keeps x * 10 from wrapping, so that the check after the digit is added sees the true value.
    // Exactly 2^63 passes, because a negative duration can use it.
    if (x > kLimit / 10) return false;
    x = x * 10 + uint64_t(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading fraction digits; precision beyond 2^63 is dropped.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); i++) {
    // Further digits are still consumed, so that the unit is found behind them, but they no longer
    // change x or scale.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + uint64_t(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    // The fraction is x / scale: .25 gives x 25 and scale 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Seconds since the epoch (floored) and the nanoseconds within that second.
void splitTime(WallClock::time_point t, int64_t& sec, int64_t& nsec) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  sec = ns / 1000000000;
  nsec = ns % 1000000000;
  // Division rounds toward zero, so times before the epoch need a step back: -1 ns splits into 0
  // and -1, which becomes second -1 and 999999999 ns.
  if (nsec < 0) {
    nsec += 1000000000;
    sec--;
  }
}

void appendPadded(std::string& out, long v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  std::string digits = std::to_string(v);
  if (int(digits.size()) < width) out.append(size_t(width) - digits.size(), '0');
  out += digits;
}

std::string formatRFC3339(WallClock::time_point t, bool utc, bool nanos) {
  int64_t sec, nsec;
  splitTime(t, sec, nsec);
  time_t tt = time_t(sec);
  struct tm tm {};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  long offset = utc ? 0 : tm.tm_gmtoff;

  std::string out;
  out.reserve(36);
  appendPadded(out, long(tm.tm_year) + 1900, 4);
  out += '-';
  appendPadded(out, tm.tm_mon + 1, 2);
  out += '-';
  appendPadded(out, tm.tm_mday, 2);
  out += 'T';
  appendPadded(out, tm.tm_hour, 2);
  out += ':';
  appendPadded(out, tm.tm_min, 2);
  out += ':';
  appendPadded(out, tm.tm_sec, 2);
  // A zero fraction is left out with its dot; otherwise trailing zeros go, so 120000000 prints as
  // .12.
  if (nanos && nsec != 0) {
    char frac[10];
    int64_t v = nsec;
    for (int i = 8; i >= 0; i--) {
      frac[i] = char('0' + v % 10);
      v /= 10;
    }
    int n = 9;
    while (n > 0 && frac[n - 1] == '0') n--;
    out += '.';
    out.append(frac, size_t(n));
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    // Whole minutes of the offset; seconds of historical offsets are dropped.
    long zone = offset / 60;
    // The sign is taken off first, so that / and % work on a positive number: an offset of -12600
    // seconds is -210 minutes and prints as -03:30.
    if (zone < 0) {
      out += '-';
      zone = -zone;
    } else {
      out += '+';
    }
    appendPadded(out, zone / 60, 2);
    out += ':';
    appendPadded(out, zone % 60, 2);
  }
  return out;
}

}  // namespace

// Fills the buffer from its end backwards, since the lowest digits are known first. The longest
// text, -2562047h47m16.854775808s, has 25 characters and fits.
std::string FormatDuration(Duration d) {
  char buf[32];
  int w = sizeof(buf);
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating as unsigned also works for the most negative int64, whose size does not fit in an
  // int64.
  uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);

  if (u < kSecond) {
    // Below one second: a smaller unit, so 1.5µs rather than 0.0000015s.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, buf + sizeof(buf));
    } else if (u < kMicrosecond) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5, the micro sign, in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = formatFraction(buf, w, u, prec);
    w = formatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Leaves whole seconds in u, and the divisions below then move on to minutes and hours. For
    // 3661500000000 ns, u goes 3661, 61, 1 and the text is 1h1m1.5s. Smaller units are printed
    // even when zero, as in 1h0m0s.
    w = formatFraction(buf, w, u, 9);
    w = formatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = formatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = formatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, buf + sizeof(buf));
}

// Reads an optional sign, then numbers each followed by a unit, and adds them up as unsigned
// nanoseconds: 1h30m is 3600 s plus 1800 s. Units may come in any order and repeat, so 30m1h gives
// the same result.
Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;

  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalidDuration(text);

  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;

    if (!(s[0] == '.' || isDigit(s[0]))) return invalidDuration(text);
    size_t before = s.size();
    if (!leadingInt(s, v)) return invalidDuration(text);
    bool pre = before != s.size();

    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      leadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return invalidDuration(text);  // ".s", "-.s"

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) i++;
    if (i == 0) return NewError("time: missing unit in duration " + quoteForError(text));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = unitValue(u);
    if (unit == 0) {
      return NewError("time: unknown unit " + quoteForError(u) + " in duration " +
                      quoteForError(text));
    }
    // Dividing the limit avoids an overflow in the test itself.
    if (v > kLimit / unit) return invalidDuration(text);
    v *= unit;
    // For 1.5h, f is 5 and scale 10, so 5 * 360000000000 ns, half an hour, is added to the whole
    // hour in v.
    if (f > 0) {
      // A double is exact enough for nanoseconds of fractions of an hour.
      v += uint64_t(double(f) * (double(unit) / scale));
      if (v > kLimit) return invalidDuration(text);
    }
    d += v;
    if (d > kLimit) return invalidDuration(text);
  }
  // Here d may be 2^63, which negates to the smallest int64; without the minus it is one too
  // large, and the next test refuses it.
  if (neg) return Duration(int64_t(uint64_t(0) - d));
  if (d > kLimit - 1) return invalidDuration(text);
  return Duration(int64_t(d));
}

std::string FormatRFC3339Nano(WallClock::time_point t, bool utc) {
  return formatRFC3339(t, utc, true);
}

std::string FormatRFC3339(WallClock::time_point t, bool utc) {
  return formatRFC3339(t, utc, false);
}

// Uses the monotonic readings only when both times have one, so that a change of the wall clock
// does not distort the difference. A zero reading counts as none.
Duration Time::Sub(const Time& earlier) const {
  if (mono != Clock::time_point{} && earlier.mono != Clock::time_point{}) {
    return std::chrono::duration_cast<Duration>(mono - earlier.mono);
  }
  return std::chrono::duration_cast<Duration>(wall - earlier.wall);
}

Time Time::Add(Duration d) const {
  Time t = *this;
  t.wall += std::chrono::duration_cast<WallClock::duration>(d);
  // A missing monotonic reading must stay zero, or Sub would take it for a real one.
  if (t.mono != Clock::time_point{}) t.mono += std::chrono::duration_cast<Clock::duration>(d);
  return t;
}

}  // namespace base
